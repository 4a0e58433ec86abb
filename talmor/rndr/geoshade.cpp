/*
** Surface shading setup from the element: the vertex feature offsets, the
** UV-gradient description, a vector type of its own, and the shading flags
** of the default surface flags.
**
** Not yet complete: the shader slices (displacement, stencil, bump,
** output, opacity, fur) and the probes that widen the local box are made
** once the shader layers answer them; until then a surface is neither
** displaced nor furred, and takes the default surface flags: every ray
** visibility bit and the option bit (light linking in exclude mode, so a
** surface without a default-shader layer is lit).
*/
#include <stdarg.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/xcom.h>

#include "talmor/rndr.h"
#include "talmor/svec.h"
#include "talmor/tblx.h"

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

/* The seven ray visibility bits of a surface from the flag word's bits 4 and 8-13. */
static void StoreVisibility(GeoSurface *s, uint32_t word) {
  static const struct {
    uint32_t bit;
    uint8_t *(*byte)(GeoSurface *);
    uint8_t mask;
  } kMap[7] = {
      {1u << 4, [](GeoSurface *t) { return &t->flags2; }, 0x02},
      {1u << 8, [](GeoSurface *t) { return &t->flags2; }, 0x10},
      {1u << 9, [](GeoSurface *t) { return &t->flags2; }, 0x20},
      {1u << 10, [](GeoSurface *t) { return &t->flags2; }, 0x40},
      {1u << 11, [](GeoSurface *t) { return &t->flags2; }, 0x80},
      {1u << 12, [](GeoSurface *t) { return &t->flags3; }, 0x01},
      {1u << 13, [](GeoSurface *t) { return &t->flags3; }, 0x02},
  };
  for (const auto &m : kMap) {
    uint8_t *b = m.byte(s);
    *b = (uint8_t)((word & m.bit) ? (*b | m.mask) : (*b & ~m.mask));
  }
  if (word & (1u << 29))
    GeoFlags5Set(s, GEOf5_INVISIBLE);
  else
    GeoFlags5Clear(s, GEOf5_INVISIBLE);
}

static void ReleaseVType(void *type) { XObjectRelease((XObject)type); }

/*
** GeoSurfaceSetupShading (surface) (not yet complete: no slices and no
** probes): the element's feature offsets and UV gradients (none for a
** surface without features), a fresh vector type (shared by its twins),
** not displaced and without fur, and the default surface flags.  1; a
** failure (0x80000002) passes to the caller's frame.
*/
int32_t GeoSurfaceSetupShading(GeoSurface *s) {
  if (CKPT_BEGIN()) {
    /* Passed on: a surface left out for want of memory would vanish from the render unreported. */
    CkptPropagate();
    return 0;
  }
  TableauElt *e = s->elt;
  if (e && !(GeoFlags5(s) & GEOf5_GROUP)) {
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
  if (e && !(s->flags4 & GEOf4_NO_FEATURES) && !(GeoFlags5(s) & GEOf5_GROUP)) {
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
  if (!(s->flags1 & GEOf1_SHARES_SHADING)) {
    XObject type = RenderAllocSampleVType();
    if (!type)
      CkptRecover(KXe_OUTOFMEMORY);
    CkptArm1(0, ReleaseVType, type);
    if (s->vtype)
      XObjectRelease(s->vtype);
    s->vtype = type;
    if (s->coarseTwin)
      s->coarseTwin->vtype = type;
    if (s->bakeTwin)
      s->bakeTwin->vtype = type;
  }
  s->flags1 &= (uint8_t)~(GEOf1_DISPLACED | GEOf1_FUR | GEOf1_MERGED);
  s->displaceDist = 0.0f;
  s->furReach = s->furHalfWidth = 0.0f;
  StoreVisibility(s, GEO_SURF_FLAG_DEFAULTS);
  s->flags3 |= GEOf3_OPTION;
  CkptEnd();
  return 1;
}

/*
** GeoSurfaceCopyShading (not yet complete: the strand, facet and mode
** flags come with surface shading): the shading values, the displaced and
** fur bits and the seven visibility bits with the option bit.
*/
void GeoSurfaceCopyShading(GeoSurface *d, const GeoSurface *s) {
  const uint8_t f1 = GEOf1_DISPLACED | GEOf1_FUR;
  const uint8_t f3 = GEOf3_VISIBILITY | GEOf3_OPTION;
  d->flags1 = (uint8_t)((d->flags1 & ~f1) | (s->flags1 & f1));
  d->flags2 = (uint8_t)((d->flags2 & ~GEOf2_VISIBILITY) | (s->flags2 & GEOf2_VISIBILITY));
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
}
