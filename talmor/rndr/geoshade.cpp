/*
** Surface shading setup from the element: the vertex feature offsets, the
** UV-gradient description, a vector type of its own, the displacement and
** fur probes that widen the local box, the shader slices (displacement,
** stencil, bump, output, opacity, fur), the shading flags, modes and fog
** derived from the shader's surface flags, dissolve and fog, the sharing
** of slices between a surface and its instances, and the rebuild after a
** shader change.
**
** A shader layer that answers no probe leaves the defaults: no slice, not
** displaced, no fur, and the default surface flags (every ray visibility
** bit; the option bit, light linking in exclude mode, so a surface without
** a default-shader layer is lit).
**
** Failures travel by checkpoints: every object made here is armed to be
** released; nothing here has a destructor.
*/
#include <math.h>
#include <stdarg.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/ord.h>
#include <brevik/xcom.h>
#include <brevik/xtra.h>

#include "talmor/rndr.h"
#include "talmor/svec.h"
#include "talmor/svpacket.h"
#include "talmor/tblx.h"
#include "talmor/vertex.h"

#include "rndr/geocache_private.h"

static void Log(const char *fmt, ...) {
  if (!DBtest("rndr"))
    return;
  va_list args;
  va_start(args, fmt);
  DBVprintf("rndr", fmt, args);
  va_end(args);
}

/* The default flag word of "surfFlags": the visibility bits (4, 8-13), bits 5 and 21. */
#define GEO_SURF_FLAG_DEFAULTS 0x203f30u
/* The frame's fur spacing factor: the frame settings always set it to 1. */
#define GEO_FUR_SPACING_FACTOR 1.0f
/* The smallest fur spacing a probe keeps. */
#define GEO_MIN_FUR_SPACING 1e-7f

/* ---- Shading flags ---------------------------------------------------------------------------- */

/* Where each kept flag-word bit lives on the surface: a flag byte (offset) or shadeBits. */
typedef struct KeptFlag {
  uint8_t bit;    /* the flag word's bit number */
  uint8_t where;  /* 0..5 flagsN; 6 shadeBits */
  uint16_t mask;
} KeptFlag;

#define IN_SHADE 6
static const KeptFlag kKept[] = {
    {0, 1, GEOf1_TWO_SIDED},        {1, 4, GEOf4_TRANSPARENT},     {4, 2, GEOf2_VIS_SHADOW},
    {5, IN_SHADE, GEOsh_FLAG5},     {8, 2, GEOf2_VIS_CAMERA},      {9, 2, GEOf2_VIS_INDIRECT},
    {10, 2, GEOf2_VIS_REFLECTION},  {11, 2, GEOf2_VIS_REFRACTION}, {12, 3, GEOf3_VIS_SUBSURFACE},
    {13, 3, GEOf3_VIS_OCCLUSION},   {21, 4, GEOf4_CLIPPED},        {22, IN_SHADE, GEOsh_FLAG22},
    {24, IN_SHADE, GEOsh_FLAG24},   {25, IN_SHADE, GEOsh_FLAG25},  {26, IN_SHADE, GEOsh_FLAG26},
    {27, IN_SHADE, GEOsh_FLAG27},   {29, 5, GEOf5_INVISIBLE},
};

static uint8_t *FlagByte(GeoSurface *s, int where) {
  uint8_t *bytes[6] = {&s->flags0, &s->flags1, &s->flags2, &s->flags3, &s->flags4, &s->flags5};
  return bytes[where];
}

static int KeptHas(const GeoSurface *s, const KeptFlag *k) {
  if (k->where == IN_SHADE)
    return (s->shadeBits & k->mask) != 0;
  if (k->where == 5)
    return (GeoFlags5(s) & k->mask) != 0;
  return (*FlagByte((GeoSurface *)s, k->where) & k->mask) != 0;
}

static void KeptPut(GeoSurface *s, const KeptFlag *k, int on) {
  if (k->where == IN_SHADE) {
    s->shadeBits = (uint16_t)(on ? (s->shadeBits | k->mask) : (s->shadeBits & ~k->mask));
  } else if (k->where == 5) {
    if (on)
      GeoFlags5Set(s, (uint8_t)k->mask);
    else
      GeoFlags5Clear(s, (uint8_t)k->mask);
  } else {
    uint8_t *b = FlagByte(s, k->where);
    *b = (uint8_t)(on ? (*b | k->mask) : (*b & ~k->mask));
  }
}

int32_t GeoSurfaceShadingFlag(const GeoSurface *s, int32_t n) {
  for (const KeptFlag &k : kKept)
    if (k.bit == n)
      return KeptHas(s, &k);
  return 0;
}

int32_t GeoSurfaceShadingMode(const GeoSurface *s, int32_t which) {
  return which ? (s->shadeBits & GEOsh_MODE1) >> GEOsh_MODE1_SHIFT
               : (s->shadeBits & GEOsh_MODE0) >> GEOsh_MODE0_SHIFT;
}

static void SetMode(GeoSurface *s, int which, uint32_t mode) {
  const uint16_t mask = which ? GEOsh_MODE1 : GEOsh_MODE0;
  const int shift = which ? GEOsh_MODE1_SHIFT : GEOsh_MODE0_SHIFT;
  s->shadeBits = (uint16_t)((s->shadeBits & ~mask) | ((mode & 3u) << shift));
}

static void SetShadeBit(GeoSurface *s, uint16_t bit, int on) {
  s->shadeBits = (uint16_t)(on ? (s->shadeBits | bit) : (s->shadeBits & ~bit));
}

/* Every kept bit of a flag word onto the surface (set or cleared). */
static void StoreFlagWord(GeoSurface *s, uint32_t word) {
  for (const KeptFlag &k : kKept)
    KeptPut(s, &k, (word >> k.bit) & 1u);
}

float GeoFurStrandWidth(const FurParms *f) {
  return f->absoluteWidth ? f->widthValue : f->width * f->spacing;
}

/* ---- Slices ----------------------------------------------------------------------------------- */

static void ReleaseAction(void *object) { XObjectRelease((XObject)object); }
static void DestroyVectorAction(void *vector) { GVDestroy((GV *)vector); }

static void Drop(XObject *object) {
  if (*object)
    XObjectRelease(*object);
  *object = NULL;
}

/* A fresh "sample" type holding one packet (written), released when the frame ends.  Raises. */
static XObject OnePacketType(const char *packet) {
  XObject type = VTypeAllocate("sample");
  if (!type)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, ReleaseAction, type);
  VTypeAddPacket(type, packet, VTYPE_WRITE);
  return type;
}

/* The shader's slice for a type, or null when the shader answers a failure code (or no shader). */
static XObject MakeSlice(XObject shader, XObject type, XObject vertex) {
  XObject slice = NULL;
  if (!shader || !type)
    return NULL;
  const KxResult r = TBX_CALL(TBXSHADER, TbxShader, shader, Slice)(shader, type, vertex, &slice);
  if (KX_FAILED(r)) {
    if (slice)
      XObjectRelease(slice);
    return NULL;
  }
  return slice;
}

/* Runs a slice on the vector; its result is not used. */
static void Evaluate(XObject slice, GV *gv) {
  if (slice)
    TBX_CALL(TBXSLICE, TbxSlice, slice, Evaluate)(slice, gv);
}

GV *GeoSurfaceProbeVector(GeoSurface *s, XObject also, XObject *form) {
  XObject type = VTypeAllocate("sample");
  if (!type)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, ReleaseAction, type);
  if (s->vtype)
    VTypeMerge(type, s->vtype);
  if (also)
    VTypeMerge(type, also);
  GV *gv = GVCreate("sample", type, 0);
  if (!gv)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, DestroyVectorAction, gv);
  XObject f = GVToExport(gv);
  if (f)
    CkptArm1(1, ReleaseAction, f);
  if (form)
    *form = f;
  return gv;
}

/* A fresh vector type of the surface, also the twins'; the old one released.  Raises. */
static void FreshVType(GeoSurface *s) {
  XObject type = RenderAllocSampleVType();
  if (!type)
    CkptRecover(KXe_OUTOFMEMORY);
  if (s->vtype)
    XObjectRelease(s->vtype);
  s->vtype = type;
  if (s->coarseTwin)
    s->coarseTwin->vtype = type;
  if (s->bakeTwin)
    s->bakeTwin->vtype = type;
}

static void SetGroupLayer(GV *gv, int32_t value) {
  SVPktGroupLayer *g = SVGroupLayer(gv);
  if (g)
    g->groupCounting = value;
}

static int32_t Displaces(const GeoSurface *s) {
  return s->frame && (s->frame->renderFlags & RENDERf_DISPLACE);
}

static void Grow(float box[6], float d) {
  for (int i = 0; i < 3; i++) {
    box[i] -= d;
    box[i + 3] += d;
  }
}

/* A surface holding a stencil slice has a clip shader: its hits take the
   clip-tested kernels, which evaluate the slice. */
static void FlagClipShader(GeoSurface *s) {
  s->flags4 = (uint8_t)(s->stencilSlice ? (s->flags4 | GEOf4_CLIP_SHADER) : (s->flags4 & ~GEOf4_CLIP_SHADER));
}

static void TakeSlices(GeoSurface *d, const GeoSurface *source) {
  d->displaceSlice = source->displaceSlice;
  d->stencilSlice = source->stencilSlice;
  d->outputSlice = source->outputSlice;
  d->opacitySlice = source->opacitySlice;
  d->bumpSlice = source->bumpSlice;
  FlagClipShader(d);
}

void GeoSurfaceMakeSlices(GeoSurface *s, XObject shader, XObject vertex, XObject type) {
  (void)type;
  struct {
    XObject *slot;
    int32_t purpose;
  } order[5] = {{&s->displaceSlice, GEO_PURPOSE_DISPLACE}, {&s->stencilSlice, GEO_PURPOSE_STENCIL},
                {&s->bumpSlice, GEO_PURPOSE_BUMP},         {&s->outputSlice, GEO_PURPOSE_OUTPUT},
                {&s->opacitySlice, GEO_PURPOSE_OPACITY}};
  for (int i = 0; i < 5; i++) {
    if (*order[i].slot || (order[i].purpose == GEO_PURPOSE_DISPLACE && !Displaces(s)))
      continue;
    *order[i].slot = MakeSlice(shader, GeoPurposeVType(order[i].purpose), vertex);
  }
}

/* ---- Probes of the setup ---------------------------------------------------------------------- */

/* The displacement probe: a kept slice sets the distance and widens the box (by the smooth lift too). */
static void ProbeDisplacement(GeoSurface *s, XObject shader, XObject vertex, GV *gv) {
  XObject slice = MakeSlice(shader, OnePacketType("displace"), vertex);
  SVPktDisplace *d = SVDisplace(gv);
  if (d) {
    d->maxDisp = 0.0f;       /* the distance */
    d->dispSet = 0;          /* the active flag */
    d->dispVectorLock = 1;   /* the probe flag */
  }
  SetGroupLayer(gv, 1);
  Evaluate(slice, gv);
  Drop(&s->displaceSlice);
  if (slice && d && d->dispSet && d->maxDisp > 0.0f) {
    s->displaceSlice = slice;
    s->displaceDist = d->maxDisp;
    Grow(s->localBox, d->maxDisp + GeoSmoothLiftReachInBox(s, s->localBox));
    s->flags1 |= GEOf1_DISPLACED;
  } else {
    if (slice)
      XObjectRelease(slice);
    s->flags1 &= (uint8_t)~GEOf1_DISPLACED;
  }
}

typedef KxResult (*FurLengthFn)(XObject self, float *length);

/* The element's fur length: -1 for a group or a failure, 0 for another success code. */
static float ElementFurLength(GeoSurface *s) {
  if (GeoFlags5(s) & GEOf5_GROUP)
    return -1.0f;
  XObject kind = TableauEltInterface(s->elt);
  if (!kind)
    return -1.0f;
  float length = 0.0f;
  const KxResult r = XCOM_METHOD(kind, TBXSURF_SLOT_MaxDisplacement, FurLengthFn)(kind, &length);
  if (KX_FAILED(r))
    return -1.0f;
  return r == 0 ? length : 0.0f;
}

/* The fur probe of a fur-only surface (shader type 2) or a group. */
static void ProbeFur(GeoSurface *s, XObject shader, XObject vertex, GV *gv) {
  const int group = (GeoFlags5(s) & GEOf5_GROUP) != 0;
  XObject slice = MakeSlice(shader, OnePacketType("fur"), vertex);
  FurParms *f = (FurParms *)SVFurParms(gv);
  if (s->furSlice && !s->master)
    XObjectRelease(s->furSlice);
  s->furSlice = NULL;
  if (!f) {
    if (slice)
      XObjectRelease(slice);
    s->flags1 &= (uint8_t)~GEOf1_FUR;
    return;
  }
  f->maxLength = 0.0f;
  f->grow = 0;
  f->clumpsLocked = 1;
  if (slice) {
    SetGroupLayer(gv, 0);
    Evaluate(slice, gv);
    XObjectRelease(slice);
  }
  if (!(f->spacing >= GEO_MIN_FUR_SPACING))
    f->spacing = GEO_MIN_FUR_SPACING;
  if (!f->grow || !(f->maxLength > 0.0f)) {
    if (!group) {
      s->localBox[0] = s->localBox[1] = s->localBox[2] = GEO_EMPTY_MIN;
      s->localBox[3] = s->localBox[4] = s->localBox[5] = GEO_EMPTY_MAX;
    }
  } else {
    const float length = ElementFurLength(s);
    const RenderSettings *frame = s->frame;
    s->furSeed = (int32_t)((uint32_t)(frame ? frame->noiseSeed : 0) + (uint32_t)f->seedOffset);
    s->furReach = length > 0.0f ? length : f->maxLength;
    const float width = GeoFurStrandWidth(f);
    s->furHalfWidth = width / 2.0f;
    s->furSpacing = GEO_FUR_SPACING_FACTOR * f->spacing;
    if (f->guideMode)
      s->flags3 |= GEOf3_GUIDED;
    else
      s->flags3 &= (uint8_t)~GEOf3_GUIDED;
    s->clumpCount = f->clumps;
    s->guideSpacing = f->clumpRange;
    if (!(s->guideSpacing >= 3.0f * s->furSpacing))
      s->guideSpacing = 3.0f * s->furSpacing;
    SetShadeBit(s, GEOsh_STRAND, f->strandOptions & 1u);
    /* What strands reach beyond their length: the root jitter (its offset counts
       twice, up to 2 sqrt 3 spacings per unit of jitter), the root offset, the
       curl around the axis and a ribbon's second half width. */
    const float curls = fminf(fabsf(f->curls), 1.0f);
    s->furReach += 2.0f * sqrtf(3.0f) * fabsf(f->rootJitter) * s->furSpacing + fabsf(f->rootOffset) +
                   0.1f * fabsf(s->furReach) * curls * fmaxf(1.0f, fabsf(f->curlRadius)) + s->furHalfWidth;
    const SVPktShaderType *t = SVShaderType(gv);
    s->shaderTypeKey = t ? (int32_t)t->shaderSelect : 0;
    Grow(s->localBox, s->furReach + s->furHalfWidth);
    s->furSlice = MakeSlice(shader, OnePacketType("fur"), vertex);
  }
  if (s->furSlice) {
    s->flags1 |= GEOf1_FUR;
    if (s->cache)
      s->cache->nonTriangles = 1;
  } else {
    s->flags1 &= (uint8_t)~GEOf1_FUR;
  }
}

/*
** GeoSurfaceSetupShading (surface): in a checkpoint frame, the element's
** bound (with the placement margin), its feature offsets and UV gradients
** (none without features), a fresh vector type (the twins' too), the
** displacement probe (when the frame displaces) and the fur probe (a
** surface of shader type 2, or a group), then the slices
** (GeoSurfaceSliceShader).  1; a failure passes to the caller's frame
** (0x80000002, or a failing bound's code) and the result is 0.
*/
int32_t GeoSurfaceSetupShading(GeoSurface *s) {
  if (CKPT_BEGIN()) {
    /* Passed on: a surface left out for want of memory would vanish from the render unreported. */
    CkptPropagate();
    return 0;
  }
  TableauElt *e = s->elt;
  const int group = (GeoFlags5(s) & GEOf5_GROUP) != 0;
  XObject vertex = e ? TableauEltVertex(e) : NULL;
  XObject shader = e ? TableauEltShader(e) : NULL;
  if (e)
    GeoSurfaceElementBound(s);
  if (e && !group) {
    s->radiusOffset = TableauEltRadiusOffset(e);
    s->radiusUnit = TableauEltRadiusUnit(e);
    s->paramLengthOffset = TableauEltParamLengthOffset(e);
    s->cageBakeOffset = TableauEltCageBakeOffset(e);
    s->radianceOffset = TableauEltRadianceOffset(e);
  } else {
    s->radiusOffset = s->paramLengthOffset = s->cageBakeOffset = s->radianceOffset = -1;
    s->radiusUnit = 0;
  }
  s->uvGradient = NULL;
  s->tangentFlags = 0;
  s->nDerivPairs = 0;
  const int features = !(s->flags4 & GEOf4_NO_FEATURES);
  if (e && features && !group) {
    int32_t count = 0;
    const int32_t *flags = NULL;
    s->uvGradient = TableauEltUVGradient(e, &count, &flags);
    if (!s->uvGradient)
      count = 0;
    s->nDerivPairs = count;
    for (int32_t i = 0; i < count && i < 64; i++)
      if (flags && flags[i])
        s->tangentFlags |= 1ull << i;
  }
  Log("  Adding surface %d:  %d UVs, %d derivative pairs\n", (s->cache ? s->cache->nSrfs : 0) + 1,
      s->nFeat, s->nDerivPairs);
  if (!(s->flags1 & GEOf1_SHARES_SHADING))
    FreshVType(s);
  GV *gv = GeoSurfaceProbeVector(s, NULL, NULL);
  SVPktGeometry *geo = SVGeometryPacket(gv);
  if (geo)
    geo->surface = s;
  s->displaceDist = 0.0f;
  s->furReach = s->furHalfWidth = 0.0f;
  if (Displaces(s) && features && !group)
    ProbeDisplacement(s, shader, vertex, gv);
  else
    s->flags1 &= (uint8_t)~GEOf1_DISPLACED;
  if ((s->shaderType == 2 && features) || group)
    ProbeFur(s, shader, vertex, gv);
  else
    s->flags1 &= (uint8_t)~GEOf1_FUR;
  s->flags1 &= (uint8_t)~GEOf1_MERGED;
  GeoSurfaceSliceShader(s);
  CkptEnd();
  return 1;
}

/* ---- Slices and the shading flags ------------------------------------------------------------- */

/* A fog record made in a frame that then failed: freed, and the surface no longer refers to it. */
static void DropFogAction(void *surface) {
  GeoSurface *s = (GeoSurface *)surface;
  if ((s->flags4 & GEOf4_OWNS_FOG) && s->fog)
    FreeHeap(s->fog, GEO_FOG_BYTES);
  s->fog = NULL;
  s->flags4 &= (uint8_t)~GEOf4_OWNS_FOG;
}

/* The fog record from an enabled "shadeFog" packet; without a slice an owned record goes. */
static void TakeFog(GeoSurface *s, XObject shader, XObject vertex, GV *gv) {
  XObject slice = MakeSlice(shader, GeoPurposeVType(GEO_PURPOSE_FOG), vertex);
  if (!slice) {
    if ((s->flags4 & GEOf4_OWNS_FOG) && s->fog)
      FreeHeap(s->fog, GEO_FOG_BYTES);
    s->flags4 &= (uint8_t)~GEOf4_OWNS_FOG;
    s->fog = NULL;
    return;
  }
  CkptArm1(1, ReleaseAction, slice);
  Evaluate(slice, gv);
  const SVPktShadeFog *fog = SVShadeFog(gv);
  if (fog && fog->fogType != 0) { /* the ninth word: the enable word */
    if (!(s->flags4 & GEOf4_OWNS_FOG) || !s->fog) {
      s->fog = NULL;
      s->flags4 &= (uint8_t)~GEOf4_OWNS_FOG;
      s->fog = StdAlloc(GEO_FOG_BYTES);
      s->flags4 |= GEOf4_OWNS_FOG;
      CkptArm1(0, DropFogAction, s);
    }
    memcpy(s->fog, fog, GEO_FOG_BYTES);
  }
}

/* The "surfFlags" probe: the defaults, the shader's answer, then the kept flags and values. */
static void TakeSurfFlags(GeoSurface *s, XObject shader, XObject vertex, GV *gv, int dissolved) {
  XObject slice = MakeSlice(shader, GeoPurposeVType(GEO_PURPOSE_SURF_FLAGS), vertex);
  SVPktSurfFlags *f = SVShadeFlags(gv);
  if (!f) {
    if (slice)
      XObjectRelease(slice);
    StoreFlagWord(s, GEO_SURF_FLAG_DEFAULTS);
    s->flags3 |= GEOf3_OPTION;
    return;
  }
  memset(f, 0, sizeof *f);
  f->surfFlagBits |= GEO_SURF_FLAG_DEFAULTS;
  f->lightLinkMode = 1; /* the option word: light linking excludes */
  if (slice) {
    Evaluate(slice, gv);
    XObjectRelease(slice);
  }
  StoreFlagWord(s, f->surfFlagBits);
  memcpy(&s->sfPair, &f->lightLinkGroup, sizeof s->sfPair);
  memcpy(&s->sfValues[0], &f->shadingRate, 5 * sizeof(uint32_t));
  memcpy(&s->sfValues[5], &f->surfScalarB, sizeof(uint32_t));
  memcpy(&s->sfLast, &f->alphaValue, sizeof s->sfLast);
  SetMode(s, 0, (uint32_t)f->indirectType);
  SetMode(s, 1, (uint32_t)f->alphaType);
  if (f->lightLinkMode & 1)
    s->flags3 |= GEOf3_OPTION;
  else
    s->flags3 &= (uint8_t)~GEOf3_OPTION;
  memcpy(&s->sfScale, &f->surfScalarC, sizeof s->sfScale);
  if (dissolved)
    s->flags4 |= GEOf4_TRANSPARENT; /* shading flag 1 */
}

/* The first mode's correction: fur is two-sided; the irradiance mode needs strands and no flag 27. */
static void CorrectModes(GeoSurface *s) {
  const int flag27 = (s->shadeBits & GEOsh_FLAG27) != 0;
  if (s->flags1 & GEOf1_FUR) {
    s->flags1 |= GEOf1_TWO_SIDED; /* shading flag 0 */
    if (GeoSurfaceShadingMode(s, 0) == 2 && (!(s->shadeBits & GEOsh_STRAND) || flag27))
      SetMode(s, 0, 1);
  } else if (GeoSurfaceShadingMode(s, 0) == 2 && flag27) {
    SetMode(s, 0, 1);
  }
}

/*
** GeoSurfaceSliceShader (surface): makes the purpose vector types on the
** first call (their failure passes to the caller); a sharing surface takes
** its source's five slices and shading values.  Any other surface releases
** its slices and, with a shader (an instance's own, else the element's),
** becomes the shading memo, gets a fresh vector type and its slices: those
** that report no activity are released; then the bump level, the facet
** flag, dissolve, the surface flags with the mode correction, and the fog.
** Raises 0x80000002 (the vector type and vector are released).
*/
void GeoSurfaceSliceShader(GeoSurface *s) {
  GeoPurposeVType(GEO_PURPOSE_DISPLACE);
  const int shares = (s->flags1 & GEOf1_SHARES_SHADING) != 0;
  if (!shares) {
    Drop(&s->stencilSlice);
    Drop(&s->outputSlice);
    Drop(&s->opacitySlice);
    Drop(&s->bumpSlice);
  }
  if (shares) {
    const GeoSurface *source = s->shadingSource;
    if (source) {
      TakeSlices(s, source);
      GeoSurfaceCopyShading(s, source);
    }
    return;
  }
  Drop(&s->displaceSlice);
  XObject shader = NULL;
  if (s->master) {
    TableauInst *ti = s->elt && s->instIndex >= 0 ? TableauInstByIndex(s->elt, s->instIndex) : NULL;
    shader = ti ? TableauInstShader(ti) : NULL;
  } else if (s->elt) {
    shader = TableauEltShader(s->elt);
  }
  if (!shader) {
    /* Nothing to ask: the defaults, or the surface would be hidden from every ray and unlit. */
    FlagClipShader(s);
    StoreFlagWord(s, GEO_SURF_FLAG_DEFAULTS);
    s->flags3 |= GEOf3_OPTION;
    return;
  }
  GeoCache *cache = s->cache;
  if (cache) {
    cache->memoSurface = s;
    cache->memoShader = shader;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  XObject vertex = s->elt ? TableauEltVertex(s->elt) : NULL;
  FreshVType(s);
  GV *gv = GeoSurfaceProbeVector(s, NULL, NULL);
  SVPktGeometry *geo = SVGeometryPacket(gv);
  if (geo)
    geo->surface = NULL;
  SetGroupLayer(gv, 1);
  GeoSurfaceMakeSlices(s, shader, vertex, s->vtype);

  SVPktDisplace *d = SVDisplace(gv);
  if (s->displaceSlice) {
    if (d)
      d->dispSet = 0;
    Evaluate(s->displaceSlice, gv);
    if (d && d->dispSet && d->dispDist != 0.0f) {
      s->flags1 |= GEOf1_DISPLACED;
    } else {
      Drop(&s->displaceSlice);
      s->flags1 &= (uint8_t)~GEOf1_DISPLACED;
    }
  }
  SVPktStencil *st = SVStencilPacket(gv);
  if (s->stencilSlice) {
    if (st) {
      st->stencilCountMode = 1; /* the enable word */
      st->stencilCount = 0;     /* the active word */
    }
    Evaluate(s->stencilSlice, gv);
    if (!st || !st->stencilCount)
      Drop(&s->stencilSlice);
  }
  FlagClipShader(s);
  SVPktBump *b = SVBumpPacket(gv);
  s->bumpLevel = 0;
  if (s->bumpSlice) {
    if (b) {
      b->bumpCountMode = 1; /* the probe word */
      b->bumpCount = 0;     /* the active word */
      b->bumpLayer = 0;     /* the level */
      b->bumpOffsetOn = 0;  /* the word before the probe word */
    }
    Evaluate(s->bumpSlice, gv);
    if (!b || !b->bumpCount)
      Drop(&s->bumpSlice);
    if (b) {
      s->bumpLevel = b->bumpLayer;
      if (cache && s->bumpLevel > cache->maxBump)
        cache->maxBump = s->bumpLevel;
      b->bumpCountMode = 0;
    }
  }
  const int facet = s->bumpSlice || (s->displaceSlice && s->frame && s->frame->dispBump != 0.0f) ||
                    (s->vtype && VTypeTestNameGet(s->vtype, "sample.facet"));
  if (facet)
    s->flags3 |= GEOf3_FACET;
  else
    s->flags3 &= (uint8_t)~GEOf3_FACET;
  /* The surface's vtype holds every packet: what its layers read is the shader's own type. */
  XObject own = XObjectQuery(shader, GUIDLookup(VTYPE_IID_TEXT));
  if (own)
    CkptArm1(1, ReleaseAction, own);
  if (own && VTypeTestNameGet(own, "sample.facet"))
    s->flags3 |= GEOf3_FACET_READ;
  else
    s->flags3 &= (uint8_t)~GEOf3_FACET_READ;

  int dissolved = 0;
  XObject dslice = MakeSlice(shader, GeoPurposeVType(GEO_PURPOSE_DISSOLVE), vertex);
  if (dslice) {
    CkptArm1(1, ReleaseAction, dslice);
    SVPktDissolve *dis = SVDissolvePacket(gv);
    if (dis)
      dis->dissolve = 0.0f;
    Evaluate(dslice, gv);
    dissolved = dis && dis->dissolve > 0.0f;
  }
  TakeSurfFlags(s, shader, vertex, gv, dissolved);
  CorrectModes(s);
  TakeFog(s, shader, vertex, gv);
  CkptEnd();
}

/*
** GeoSurfaceCopyShading (destination, source): the kept shading flags but
** invisible, the two modes, the option bit, the displaced, fur, strand and
** facet flags, the "surfFlags" values, bump level, shader type, UV
** gradients, the fog reference (not its ownership) and the displacement
** distance; the destination's clip-shader flag follows its own stencil
** slice.
*/
void GeoSurfaceCopyShading(GeoSurface *d, const GeoSurface *s) {
  for (const KeptFlag &k : kKept)
    if (k.bit != 29)
      KeptPut(d, &k, KeptHas(s, &k));
  const uint16_t sh = GEOsh_MODE0 | GEOsh_MODE1 | GEOsh_STRAND;
  d->shadeBits = (uint16_t)((d->shadeBits & ~sh) | (s->shadeBits & sh));
  const uint8_t f1 = GEOf1_DISPLACED | GEOf1_FUR;
  const uint8_t f3 = GEOf3_OPTION | GEOf3_FACET | GEOf3_FACET_READ;
  d->flags1 = (uint8_t)((d->flags1 & ~f1) | (s->flags1 & f1));
  d->flags3 = (uint8_t)((d->flags3 & ~f3) | (s->flags3 & f3));
  d->sfPair = s->sfPair;
  memcpy(d->sfValues, s->sfValues, sizeof d->sfValues);
  d->sfLast = s->sfLast;
  d->sfScale = s->sfScale;
  d->bumpLevel = s->bumpLevel;
  d->shaderType = s->shaderType;
  d->uvGradient = s->uvGradient;
  d->tangentFlags = s->tangentFlags;
  d->nDerivPairs = s->nDerivPairs;
  d->fog = s->fog;
  d->displaceDist = s->displaceDist;
  FlagClipShader(d);
}

/* ---- Rebuild after a shader change ------------------------------------------------------------ */

static void CopyToTwin(GeoSurface *t, const GeoSurface *s) {
  if (!t)
    return;
  TakeSlices(t, s);
  t->uvGradient = s->uvGradient;
  t->tangentFlags = s->tangentFlags;
  t->nDerivPairs = s->nDerivPairs;
}

/* One surface that takes its shading from S: shares, takes the memo's, or slices its own. */
static void RebindFollower(GeoSurface *S, GeoSurface *t) {
  GeoCache *cache = S->cache;
  GeoSurfaceReleaseShading(t);
  TableauInst *ti = t->instIndex >= 0 ? TableauInstByIndex(t->elt, t->instIndex) : NULL;
  XObject shader = ti ? TableauInstShader(ti) : NULL;
  if (ti && cache && cache->instXtra)
    XtraSet((Xtra *)cache->instXtra, ti, t);
  GeoSurface *source = NULL;
  if (!ti || shader == TableauEltShader(t->elt))
    source = t->master ? t->master : S; /* a synthetic instance shows its master as it is */
  else if (cache && shader == cache->memoShader)
    source = cache->memoSurface;
  if (!source || source == t) {
    t->flags1 &= (uint8_t)~GEOf1_SHARES_SHADING;
    GeoSurfaceCopyShading(t, S);
    GeoSurfaceSliceShader(t);
    return;
  }
  t->flags1 |= GEOf1_SHARES_SHADING;
  t->shadingSource = source;
  TakeSlices(t, source);
  GeoSurfaceCopyShading(t, source);
}

/*
** GeoSurfaceUpdateShaders (surface): after its element's shader changed:
** the shading released and set up again (world box, twins' slices and UV
** gradients), every surface whose master or shading source it is rebound
** (sharing the element's shader, the memo's, or slicing its own), an
** invisible surface kept invisible, the cache-level hierarchy dropped and
** the coarse twin made again.  The surface is left unvalidated.  Raises
** 0x80000002 or a failing bound's code.
*/
void GeoSurfaceUpdateShaders(GeoSurface *s) {
  const int invisible = (GeoFlags5(s) & GEOf5_INVISIBLE) != 0;
  GeoSurfaceReleaseShading(s);
  if (s->elt) {
    if (!GeoSurfaceSetupShading(s))
      return;
    GeoSurfaceWorldBox(s);
    CopyToTwin(s->coarseTwin, s);
    CopyToTwin(s->bakeTwin, s);
  }
  GeoCache *cache = s->cache;
  if (cache) {
    for (uint32_t i = 0; i < cache->surfaces.count; i++) {
      GeoSurface *t = (GeoSurface *)cache->surfaces.elements[i];
      if (t == s || !t->elt || (t->master != s && t->shadingSource != s))
        continue;
      RebindFollower(s, t);
    }
  }
  if (invisible)
    GeoSurfaceSetInvisible(s);
  if (cache)
    GeoCacheDeoptimize(cache);
  if (s->coarseTwin)
    GeoSurfaceRefreshCoarseTwin(s);
}

/* ---- Small callbacks -------------------------------------------------------------------------- */

static const void *Accumulate(GV *sample, float *sum, float weight, int segment) {
  const SVPktGeometry *geo = sample ? SVGeometryPacket(sample) : NULL;
  if (!geo || !sum)
    return NULL;
  const float *v = segment ? geo->segmentVector : geo->surfaceVector;
  for (int k = 0; k < 3; k++)
    sum[k] += weight * v[k];
  return geo;
}

const void *GeoSurfaceOutputAccum(GV *sample, float *sum, float weight) {
  return Accumulate(sample, sum, weight, 0);
}

const void *GeoSegmentOutputAccum(GV *sample, float *sum, float weight) {
  return Accumulate(sample, sum, weight, 1);
}

typedef int32_t (*VertexSizeFn)(XObject self);

int32_t GeoMaxFeatureVisitor(void *maximum, TableauElt *element) {
  XObject vertex = element ? TableauEltVertex(element) : NULL;
  if (!vertex || !maximum)
    return 1;
  const int32_t n = XCOM_METHOD(vertex, TVERTEX_SLOT_SIZE, VertexSizeFn)(vertex) - 12;
  int32_t *m = (int32_t *)maximum;
  if (n > *m)
    *m = n;
  return 1;
}

int ComparePointedKey(const void *key, const void *pointed) {
  return ComparePointers(key, *(void *const *)pointed);
}

int ComparePointed(const void *a, const void *b) {
  return ComparePointers(*(void *const *)a, *(void *const *)b);
}

void FreeSmallBlock(void *block) {
  if (block)
    FreeHeap(block, 2 * sizeof(void *));
}
