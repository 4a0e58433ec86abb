/*
** The image map layer ("imageMap"): the channels it reads, its evaluator
** "sfilt.imageMap" and the MIP maps it samples, of the main image or of
** one of several tiles (the clips of a group or of an image folder, each
** with its UDIM tile number).
**
** Threads.  The record is written by alloc and Setup only; render workers
** share it.  What is made on a first sample (the base image of the main
** source or of a tile, its MIP map, the source range measured from the
** image) is made under the unit's image-map lock, tested again inside it,
** and published with a release store; workers read it with an acquire
** load and take no lock once it is there.  The "images" listener, called
** with the image cache's lock held, takes no lock: it swaps a cached image
** out of its slot with a compare-and-swap and pushes the reference onto the
** record's retired stack until the evaluator goes, so a worker that read
** the image before still holds a live one.  (An image that leaves the
** cache while it is being fetched stays in use: its reference is the
** evaluator's own.)
*/
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <brevik/heap.h>
#include <brevik/hygraph.h>
#include <brevik/image.h>
#include <brevik/iutils.h>
#include <brevik/port.h>

#include "talmor/clip.h"
#include "talmor/grad.h"
#include "talmor/imesh.h"
#include "talmor/rndr.h"
#include "talmor/svpacket.h"
#include "talmor/txtr.h"

#include "shade/shadeint.h"

#define TLOC_CHAN_STACK 41
#define UDIM_FIRST 1001

/* A reference the "images" listener swapped out of a slot. */
typedef struct RetiredImage {
  struct RetiredImage *next;
  Image image;
} RetiredImage;

/* One tile: a clip of the source group or folder (an empty tile for a member that is not one). */
struct ImageMapTile {
  CineItem *clip;
  EvalStack *stack;      /* a copy with the channel filter, or null */
  int32_t width, height; /* the stack's metrics (Setup) */
  Image image;           /* the cached base image (one reference), atomic */
  MIPmap *mip;           /* owned, atomic */
  GradStack *ranges[4];  /* colour range of red, green, blue, alpha; null counts as 1 */
  int32_t tile;
};

struct ImageMapEval {
  CineItem *item, *baseLayer, *source, *locator;
  EvalStack *stack;      /* the source stack with the channel filter (owned), or null */
  TLocStack *tloc;       /* the locator stack (owned), or null */
  XObject vtype;         /* the layer type's packets (referenced) */
  int32_t width, height; /* the source stack's metrics (Setup) */
  char *effect, *uvMap;
  UVSMap *seams;         /* the UV seam map of a displacement layer, or null */
  Image image;           /* the cached base image (one reference), atomic */
  MIPmap *mip;           /* owned, atomic */
  ImageMapTile *tiles;
  int32_t tileCount;
  double aaVal, minSpot, uvWrap[2], min, max, brightness, contrast, sourceLow, sourceHigh, opacity, gamma,
      invGamma;
  double rangeLow, rangeHigh; /* the source range in use, published by rangeReady */
  int32_t rangeReady;         /* atomic */
  int32_t aa, pixBlend, channelMode, uvTile[2], mainTile, inv[3], enable, invert, blend, displace,
      vectorDisplace, fur, folder, clamp;
  RetiredImage *retired; /* atomic: the images the "images" listener swapped out */
  int32_t listening;
};

/* ---- The image-map lock ---------------------------------------------------------------------------- */

static void LeaveImageLock(void *cs) { MTLeaveCS((MTCriticalSection)cs); }

/* Enters the image-map lock, left by an action armed in the caller's frame. */
static void ImageLockArmed(void) {
  CkptArm1(1, LeaveImageLock, gShade.imageMapLock);
  MTEnterCS(gShade.imageMapLock);
}

/* ---- Record ------------------------------------------------------------------------------------------ */

static Image LoadImage(Image *slot) { return __atomic_load_n(slot, __ATOMIC_ACQUIRE); }
static MIPmap *LoadMip(MIPmap **slot) { return __atomic_load_n(slot, __ATOMIC_ACQUIRE); }

static void ImagesListener(void *key, void *clientData, uint32_t event, uint64_t data);

static void FreeTile(ImageMapTile *t) {
  MIPmapDestroy(t->mip);
  XObjectRelease(t->image);
  if (t->stack)
    EvalStackRelease(t->stack);
  for (GradStack *g : t->ranges)
    GradStackRelease(g);
}

static void FreeEval(ImageMapEval *e) {
  if (e->listening)
    GlobalPortDetach(IMAGE_PORT, e);
  for (int32_t i = 0; i < e->tileCount; i++)
    FreeTile(&e->tiles[i]);
  if (e->tiles)
    FreeHeap(e->tiles, sizeof(ImageMapTile) * (size_t)e->tileCount);
  MIPmapDestroy(e->mip);
  XObjectRelease(e->image);
  for (RetiredImage *r = e->retired, *next; r; r = next) {
    next = r->next;
    XObjectRelease(r->image);
    FreeHeap(r, sizeof *r);
  }
  StringFree(e->effect);
  StringFree(e->uvMap);
  if (e->stack)
    EvalStackRelease(e->stack);
  if (e->tloc)
    EvalStackRelease(e->tloc);
  XObjectRelease(e->vtype);
  FreeHeap(e, sizeof *e);
}

static void EvalRef(void *data, int32_t first) {
  if (!first && data)
    FreeEval((ImageMapEval *)data);
}

static void FreeEvalArm(void *data) { FreeEval((ImageMapEval *)data); }

static ImageMapEval *EvalOf(XObject self) { return (ImageMapEval *)XObjectCastTrans(self); }

/* ---- Links --------------------------------------------------------------------------------------------- */

static int32_t IsImageClip(CineItem *item) { return Shade_IsType(item, CLIP_TYPE_VIDEOCLIP); }
static int32_t IsFolder(CineItem *item) { return Shade_IsType(item, ClipFolderItemType()); }
static int32_t IsSource(CineItem *item) {
  return Shade_IsType(item, SHADE_T_GROUP) || Shade_IsType(item, SHADE_T_MEDIACLIP);
}

/* The members of a group source or the sub-items of a folder source. */
static int32_t MemberCount(CineItem *source) {
  if (IsFolder(source))
    return CineSubItemCount(CineItemContext(source), source);
  return Shade_IsType(source, SHADE_T_GROUP) ? GroupMemberCount(source, 0) : 0;
}

static CineItem *Member(CineItem *source, int32_t i) {
  if (IsFolder(source))
    return CineSubItemByIndex(CineItemContext(source), source, i);
  return GroupMemberByIndex(source, 0, i, NULL);
}

/* What the layer links to: its locator, its source and the source's first clip. */
typedef struct Sources {
  CineItem *locator, *source, *first;
} Sources;

static void FindSources(CineItem *item, Sources *s) {
  memset(s, 0, sizeof *s);
  HyGraph *graph = Shade_LocGraph(item);
  int32_t n = graph ? HyGraphFwdCount(graph, item) : 0;
  for (int32_t i = 0; i < n && (!s->locator || !s->source); i++) {
    CineItem *to = (CineItem *)HyGraphFwdByIndex(graph, item, i);
    if (!s->locator && Shade_IsType(to, SHADE_T_TXTRLOCATOR))
      s->locator = to;
    else if (!s->source && IsSource(to))
      s->source = to;
  }
  if (!s->source || IsImageClip(s->source))
    return;
  int32_t members = MemberCount(s->source);
  for (int32_t i = 0; i < members && !s->first; i++) {
    CineItem *m = Member(s->source, i);
    if (IsFolder(s->source) || IsImageClip(m))
      s->first = m;
  }
}

/* The clip whose "imageStack" and "udim" give the main image, or null. */
static CineItem *MainClip(const Sources *s) {
  CineItem *clip = IsImageClip(s->source) ? s->source : s->first;
  return IsImageClip(clip) ? clip : NULL;
}

static void AddNamed(CineModEvalObj *eval, CineItem *item, const char *name) {
  CineEval2AddChannelName(eval, item, name, CINE_MODCHAN_INPUT);
}

/* The four channels of a clip's colour range, from "colorRange.R" on. */
static int32_t RangeChannel(CineItem *clip) { return CineItemLookupChannel(clip, "colorRange.R"); }

/* addInputs: the layer's own channels, the source's image stack and tile
** number, the locator's stack, then per clip tile its stack, colour range
** and tile number.  Raises. */
static void IM_AddInputs(XObject view, CineModEvalObj *eval, CineItem *item) {
  (void)view;
  Shade_DefaultInputs(eval, item);
  Sources s;
  FindSources(item, &s);
  CineItem *main = MainClip(&s);
  if (main) {
    AddNamed(eval, main, "imageStack");
    AddNamed(eval, main, "udim");
  }
  if (s.locator)
    CineEval2AddChannel(eval, s.locator, TLOC_CHAN_STACK, CINE_MODCHAN_INPUT);
  int32_t members = s.source && !IsImageClip(s.source) ? MemberCount(s.source) : 0;
  for (int32_t i = 0; i < members; i++) {
    CineItem *clip = Member(s.source, i);
    if (!IsImageClip(clip))
      continue;
    AddNamed(eval, clip, "imageStack");
    int32_t range = RangeChannel(clip);
    for (int32_t k = 0; k < 4; k++)
      CineEval2AddChannel(eval, clip, range + k, CINE_MODCHAN_INPUT);
    AddNamed(eval, clip, "udim");
  }
}

/* ---- Creation ---------------------------------------------------------------------------------------------- */

/* The channel filter of a channel mode: 0 strip alpha, 2 alpha only, 3 to
** 5 one colour; 1 (use) none. */
static void AddChannelFilter(EvalStack *stack, int32_t mode) {
  static const int32_t kFilter[6] = {0, -1, 1, 2, 3, 4};
  if (stack && mode >= 0 && mode < 6 && kFilter[mode] >= 0)
    ImageStackAddColorFilter(stack, kFilter[mode]);
}

/* A copy of the image stack of attribute index with the channel filter, or
** null for an empty one.  Raises (a copy made is released). */
static EvalStack *StackAttr(CineModAttrs *attrs, int32_t index, int32_t mode) {
  void *value = CineEval2AttrReadVal(attrs, index);
  EvalStack *source = value ? EvalStackExoExtract(value) : NULL;
  if (!source || EvalStackIsEmpty(source))
    return NULL;
  EvalStack *stack = EvalStackCopy(source);
  if (!stack)
    CkptRecover(KXe_OUTOFMEMORY);
  if (CKPT_BEGIN()) {
    EvalStackRelease(stack);
    CkptPropagate();
    return NULL;
  }
  AddChannelFilter(stack, mode);
  CkptEnd();
  return stack;
}

static GradStack *GradAttr(CineModAttrs *attrs, int32_t index) {
  GradStack **cell = (GradStack **)CineEval2AttrReadVal(attrs, index);
  return cell && *cell ? GradStackCopy(*cell) : NULL;
}

static double Clamp01(double x) { return !(x > 0.0) ? 0.0 : x > 1.0 ? 1.0 : x; }

/* The number of the item's channels the default rule adds (the base ones included). */
static int32_t DefaultInputCount(CineItem *item) {
  int32_t count = CineChannelCount(item), n = 0;
  for (int32_t c = 0; c < count; c++) {
    CinePackage *package = CineChannelPackage(item, c);
    if (c < TLAYER_CHAN_FIRST || (package && package != gShade.outputPackage))
      n++;
  }
  return n;
}

/* The "CUE " tag's source range, when its low end lies below its high end. */
static void CueRange(ImageMapEval *e) {
  const char *text = CineItemGetTag(e->item, SHADE_TAG_ROLE);
  if (!text)
    return;
  float low = 0.0f, high = 0.0f;
  if (sscanf(text, "%f", &low) != 1)
    return;
  const char *second = strchr(text, ';');
  if (!second || sscanf(second + 1, "%f", &high) != 1)
    high = 0.0f;
  if (low < high) {
    e->sourceLow = low;
    e->sourceHigh = high;
  }
}

/* Reads the layer's settings from attributes first (7) on.  Raises. */
static void ReadSettings(ImageMapEval *e, CineModAttrs *attrs, int32_t first) {
  e->aa = CineEval2AttrGetInt(attrs, first);
  e->aaVal = CineEval2AttrGetFloat(attrs, first + 1);
  e->pixBlend = CineEval2AttrGetInt(attrs, first + 2);
  e->minSpot = CineEval2AttrGetFloat(attrs, first + 3);
  e->min = CineEval2AttrGetFloat(attrs, first + 4);
  e->max = CineEval2AttrGetFloat(attrs, first + 5);
  e->sourceLow = CineEval2AttrGetFloat(attrs, first + 6);
  e->sourceHigh = CineEval2AttrGetFloat(attrs, first + 7);
  for (int32_t k = 0; k < 3; k++)
    e->inv[k] = CineEval2AttrGetInt(attrs, first + 8 + k);
  e->gamma = CineEval2AttrGetFloat(attrs, first + 11);
  double g = e->gamma > 0.01 ? e->gamma : 0.01;
  e->invGamma = 1.0 / g;
  e->channelMode = CineEval2AttrGetInt(attrs, CineEval2AttrGetInt(attrs, first + 12) ? first + 14 : first + 13);
  e->brightness = CineEval2AttrGetFloat(attrs, first + 15);
  e->contrast = CineEval2AttrGetFloat(attrs, first + 16);
  e->clamp = CineEval2AttrGetInt(attrs, first + 17);
  char *effect = Shade_AttrText(attrs, TLAYER_CHAN_EFFECT);
  if (TLayerIsMaskLayer(e->item)) {
    StringFree(effect);
    effect = StringCopy("layerMask");
  }
  e->effect = effect;
  e->enable = CineEval2AttrGetInt(attrs, TLAYER_CHAN_ENABLE);
  e->invert = CineEval2AttrGetInt(attrs, TLAYER_CHAN_INVERT);
  e->blend = CineEval2AttrGetInt(attrs, TLAYER_CHAN_BLEND);
  e->opacity = Clamp01(CineEval2AttrGetFloat(attrs, TLAYER_CHAN_OPACITY));
}

/* The source, its tiles and the locator, from attribute n on.  Raises. */
static void ReadSources(ImageMapEval *e, CineModAttrs *attrs, const Sources *s) {
  int32_t n = DefaultInputCount(e->item);
  if (MainClip(s)) {
    e->stack = StackAttr(attrs, n, e->channelMode);
    e->mainTile = CineEval2AttrGetInt(attrs, n + 1);
    n += 2;
  }
  void *locator = CineEval2AttrReadVal(attrs, n);
  e->tloc = locator ? TLocStackCopy(EvalStackExoExtract(locator)) : NULL;
  n++;
  const char *uv = NULL;
  TLocStackUVMap(e->tloc, &uv, e->uvTile, e->uvWrap, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
  if (uv && *uv)
    e->uvMap = StringCopy(uv);
  for (int32_t i = 0; i < e->tileCount; i++) {
    ImageMapTile *t = &e->tiles[i];
    if (!t->clip)
      continue;
    t->stack = StackAttr(attrs, n, e->channelMode);
    for (int32_t k = 0; k < 4; k++)
      t->ranges[k] = GradAttr(attrs, n + 1 + k);
    t->tile = CineEval2AttrGetInt(attrs, n + 5);
    n += 6;
  }
}

/* The UV seam map kept for the layer and its UV map; none when it cannot be had. */
static UVSMap *SeamMap(ImageMapEval *e) {
  if (!e->uvMap)
    return NULL;
  UVSMap *map = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  map = UVSMapGet(e->item, e->uvMap, NULL);
  CkptEnd();
  return map;
}

/* alloc: the "sfilt.imageMap" evaluator of the layer.  Raises (nothing kept). */
static XObject IM_Alloc(XObject view, CineModAttrs *attrs, CineItem *item, int32_t first) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  ImageMapEval *e = (ImageMapEval *)StdAlloc(sizeof *e);
  memset(e, 0, sizeof *e);
  CkptArm1(0, FreeEvalArm, e);
  e->item = item;
  TextureLayerWrapper *w = Shade_Wrapper(view);
  e->vtype = XObjectAddRef(w && w->type ? w->type->vtype : NULL);
  ReadSettings(e, attrs, first);
  e->baseLayer = CineItemParent(item);
  if (!e->baseLayer && e->effect && strcmp(e->effect, "layerMask") == 0)
    e->baseLayer = TLayerBaseLayer(item);
  Sources s;
  FindSources(item, &s);
  e->source = s.source;
  e->locator = s.locator;
  if (s.source && !IsImageClip(s.source)) {
    e->folder = IsFolder(s.source);
    int32_t members = MemberCount(s.source);
    if (members > 0) {
      e->tiles = (ImageMapTile *)StdAlloc(sizeof(ImageMapTile) * (size_t)members);
      memset(e->tiles, 0, sizeof(ImageMapTile) * (size_t)members);
      e->tileCount = members;
      for (int32_t i = 0; i < members; i++) {
        CineItem *m = Member(s.source, i);
        e->tiles[i].clip = IsImageClip(m) ? m : NULL;
      }
    }
  }
  if (s.source && s.locator && e->enable)
    ReadSources(e, attrs, &s);
  const char *effect = e->effect ? e->effect : "";
  if (!strcmp(effect, "displace") || !strcmp(effect, "vectorDisplace")) {
    e->displace = 1;
    e->vectorDisplace = !strcmp(effect, "vectorDisplace");
    e->seams = SeamMap(e);
  }
  e->fur = strstr(effect, "fur") != NULL;
  CueRange(e);
  if (!strcmp(effect, "stencil"))
    e->aa = 0;
  if (!GlobalPortAttach(IMAGE_PORT, e, ImagesListener))
    CkptRecover(KXe_FAILED);
  e->listening = 1;
  XObject object = XObjectAllocate("sfilt.imageMap", e, gShade.evalIID);
  if (!object)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd(); /* the object owns the record now */
  return object;
}

/* ---- Lazy images and MIP maps ----------------------------------------------------------------------------- */

/* IMap_AllocMipmap: see shadeint.h. */
int32_t IMap_AllocMipmap(ImageMapEval *e, ImageMapTile *tile) {
  MIPmap **slot = tile ? &tile->mip : &e->mip;
  EvalStack *stack = tile ? tile->stack : e->stack;
  if (LoadMip(slot) || !stack)
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  ImageLockArmed();
  if (!LoadMip(slot)) {
    float filter = e->aa ? (float)e->aaVal : 0.0f;
    MIPmap *mip = MIPmapCreateStack(stack, e->uvTile[0], e->uvTile[1], e->pixBlend, filter, (float)e->minSpot);
    __atomic_store_n(slot, mip, __ATOMIC_RELEASE);
  }
  CkptEnd();
  return 0;
}

/* The base image of the stack in the slot, fetched once under the lock. */
static Image CachedImage(Image *slot, EvalStack *stack) {
  Image image = LoadImage(slot);
  if (image || !stack)
    return image;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  ImageLockArmed();
  image = LoadImage(slot);
  if (!image) {
    image = ImageStackBaseImage(stack);
    if (image) {
      XObjectAddRef(image);
      __atomic_store_n(slot, image, __ATOMIC_RELEASE);
    }
  }
  CkptEnd();
  return image;
}

/* The image and MIP map of the tile (or of the main source) ready for
** sampling: 1, or 0 when there is no image (a failure to make one too). */
static int32_t Ready(ImageMapEval *e, ImageMapTile *tile, Image *image, MIPmap **mip) {
  Image *slot = tile ? &tile->image : &e->image;
  MIPmap **mipSlot = tile ? &tile->mip : &e->mip;
  *image = LoadImage(slot);
  *mip = LoadMip(mipSlot);
  if (*image && *mip)
    return 1;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  *image = CachedImage(slot, tile ? tile->stack : e->stack);
  if (*image) {
    IMap_AllocMipmap(e, tile);
    *mip = LoadMip(mipSlot);
  }
  CkptEnd();
  return *image && *mip;
}

/* The "images" listener: an image leaving the image cache is no longer the
** cached one; its reference waits on the retired stack.  Without memory
** for the stack's entry the image stays in its slot. */
static void Retire(ImageMapEval *e, Image *slot, Image image) {
  if (LoadImage(slot) != image)
    return;
  RetiredImage *r = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  r = (RetiredImage *)StdAlloc(sizeof *r);
  CkptEnd();
  Image expected = image;
  if (!__atomic_compare_exchange_n(slot, &expected, (Image)NULL, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    FreeHeap(r, sizeof *r);
    return;
  }
  r->image = image;
  r->next = __atomic_load_n(&e->retired, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(&e->retired, &r->next, r, 1, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
  }
}

static void ImagesListener(void *key, void *clientData, uint32_t event, uint64_t data) {
  (void)clientData;
  ImageMapEval *e = (ImageMapEval *)key;
  const ImageEvent *ev = (const ImageEvent *)(uintptr_t)data;
  if (event != IMAGE_EVENT_UNCACHED || !e || !ev || !ev->image)
    return;
  Retire(e, &e->image, ev->image);
  for (int32_t i = 0; i < e->tileCount; i++)
    Retire(e, &e->tiles[i].image, ev->image);
}

/* The source range in use, measured from the image once when its high end lies below its low end. */
static void SourceRange(ImageMapEval *e, Image image, double *low, double *high) {
  if (!__atomic_load_n(&e->rangeReady, __ATOMIC_ACQUIRE)) {
    MTEnterCS(gShade.imageMapLock);
    if (!__atomic_load_n(&e->rangeReady, __ATOMIC_RELAXED)) {
      e->rangeLow = e->sourceLow, e->rangeHigh = e->sourceHigh;
      if (e->rangeHigh < e->rangeLow) {
        float lo = 0.0f, hi = 1.0f;
        ImageRangeValidate(image, &lo, &hi);
        e->rangeLow = lo, e->rangeHigh = hi;
      }
      __atomic_store_n(&e->rangeReady, 1, __ATOMIC_RELEASE);
    }
    MTLeaveCS(gShade.imageMapLock);
  }
  *low = e->rangeLow;
  *high = e->rangeHigh;
}

/* ---- Evaluation ------------------------------------------------------------------------------------------------- */

/* The tile the sample falls in (null: the main image). */
static ImageMapTile *PickTile(ImageMapEval *e, const SVPktTxtrInput *in) {
  if (in->udimEnable && e->folder) {
    /* Summed as doubles: a position far off (or not a number) names no tile, not a wrapped one. */
    const double number = UDIM_FIRST + floor((double)in->uvw0[0]) + 10.0 * floor((double)in->uvw0[1]);
    for (int32_t i = 0; i < e->tileCount; i++)
      if (e->tiles[i].clip && e->tiles[i].tile == number)
        return &e->tiles[i];
    return NULL;
  }
  if (in->tileIndex > 0 && e->tileCount > 0) {
    int32_t t = in->tileIndex % e->tileCount;
    return t > 0 && t < e->tileCount ? &e->tiles[t] : NULL;
  }
  return NULL;
}

/* The seam-blending sum of a displacement sample. */
typedef struct SeamSum {
  const ImageMapEval *e;
  SVPktTxtrInput *in;
  MIPmap *mip;
  float rgba[4];
  float weight;
} SeamSum;

static void SeamSample(void *data, float w, float u, float v, float angle) {
  SeamSum *s = (SeamSum *)data;
  double uv[3] = {u, v, 0.0};
  UVMapApplyTransform(s->in, uv, uv);
  float pair[2] = {(float)uv[0], (float)uv[1]};
  if (!UVMapApplyRepeat(s->in, pair))
    return;
  float c[4] = {0.5f, 0.5f, 1.0f, 1.0f};
  MIPmapSample(s->mip, pair[0], 1.0 - pair[1], 0.0, c);
  const ImageMapEval *e = s->e;
  if (e->vectorDisplace && angle != 0.0f && e->max != e->min) {
    double range = e->max - e->min;
    double x = c[0] * range + e->min, y = c[1] * range + e->min;
    double cs = cos(angle), sn = sin(angle);
    double rx = x * cs + y * sn, ry = -x * sn + y * cs;
    c[0] = (float)((rx - e->min) / range);
    c[1] = (float)((ry - e->min) / range);
  }
  for (int k = 0; k < 4; k++)
    s->rgba[k] += w * c[k];
  s->weight += w;
}

static void SeamFinish(void *data) {
  SeamSum *s = (SeamSum *)data;
  if (s->weight > 0.0f)
    for (float &c : s->rgba)
      c /= s->weight;
}

static void ClearOutput(SVPktTxtrOutput *out) {
  memset(out, 0, sizeof *out);
  out->outKind = 1;
}

/* Pass 0: the image's colour, alpha and value at (u, v). */
static void ColorPass(ImageMapEval *e, GV *vector, SVPktTxtrInput *in, SVPktTxtrOutput *out,
                      ImageMapTile *tile, MIPmap *mip, int32_t number, double u, double v, double su,
                      double sv) {
  float rgba[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  if (!e->displace) {
    const int32_t filtered = e->aa && !e->fur;
    MIPmapSample2(mip, u, 1.0 - v, filtered ? in->filterWidthU : 0.0, filtered ? in->filterWidthV : 0.0, rgba);
  } else {
    const SVPktGeometry *geo = e->seams ? SVGeometryPacket(vector) : NULL;
    if (geo && geo->surface) {
      SeamSum sum = {e, in, mip, {0.0f, 0.0f, 0.0f, 0.0f}, 0.0f};
      const float pu = number == UDIM_FIRST ? in->uvw0[0] : (float)su;
      const float pv = number == UDIM_FIRST ? in->uvw0[1] : (float)sv;
      const int32_t w = __atomic_load_n(tile ? &tile->width : &e->width, __ATOMIC_RELAXED);
      const int32_t h = __atomic_load_n(tile ? &tile->height : &e->height, __ATOMIC_RELAXED);
      /* The geometry packet does not record the polygon hit yet. */
      UVSMapBlendPixel(e->seams, SeamSample, SeamFinish, &sum, pu, pv, w > h ? w : h, 1.0f, NULL);
      memcpy(rgba, sum.rgba, sizeof rgba);
    } else {
      MIPmapSample(mip, u, 1.0 - v, 0.0, rgba);
    }
  }
  out->outRangeMin = e->min;
  out->outRangeMax = e->max;
  double c[4] = {rgba[0], rgba[1], rgba[2], rgba[3]};
  if (tile)
    for (int k = 0; k < 4; k++)
      if (tile->ranges[k])
        c[k] *= GradStackEvaluate(tile->ranges[k], in->particleID);
  if (e->invGamma != 1.0)
    for (int k = 0; k < 3; k++)
      c[k] = pow(c[k] > 0.0 ? c[k] : 0.0, e->invGamma);
  for (int k = 0; k < 3; k++)
    if (e->inv[k])
      c[k] = 1.0 - c[k];
  const double range = (float)(e->max - e->min);
  double value = (0.3 * c[0] + 0.59 * c[1] + 0.11 * c[2]) * range + e->min;
  for (int k = 0; k < 3; k++)
    c[k] = c[k] * range + e->min;
  if (e->brightness != 1.0 || e->contrast != 1.0) {
    const double offset = (e->brightness - 1.0) + 0.5;
    for (int k = 0; k < 3; k++)
      c[k] = (c[k] - 0.5) * e->contrast + offset;
    value = (value - 0.5) * e->contrast + offset;
  }
  if (e->clamp) {
    for (int k = 0; k < 3; k++)
      c[k] = Clamp01(c[k]);
    value = Clamp01(value);
  }
  out->outKind = 1;
  out->outAlpha0 = c[3];
  out->outValue0 = value;
  for (int k = 0; k < 3; k++)
    out->outColor0[k] = c[k];
}

/* The bounds passes: how far the layer can push the surface or grow fur. */
static void BoundsPass(ImageMapEval *e, GV *vector, Image image) {
  double lo, hi;
  SourceRange(e, image, &lo, &hi);
  const double range = (float)(e->max - e->min);
  if (e->displace) {
    SVPktDisplace *d = SVDisplace(vector);
    double a = (lo * range + e->min) * d->dispDist, b = (hi * range + e->min) * d->dispDist;
    if (e->vectorDisplace)
      a *= 1.74, b *= 1.74;
    double m = d->maxDisp;
    m = fabs(a) > m ? fabs(a) : m;
    m = fabs(b) > m ? fabs(b) : m;
    d->maxDisp = (float)m;
  } else if (e->fur) {
    SVPktFur *f = SVFurParms(vector);
    double m = f->furLengthBase;
    if (e->effect && !strcmp(e->effect, "furVector")) {
      double a = fabs(f->furMaxLength * 1.74 * (lo * range + e->min));
      double b = fabs(f->furMaxLength * 1.74 * (hi * range + e->min));
      m = a > m ? a : m;
      m = b > m ? b : m;
    } else {
      m = f->furMaxLength > m ? f->furMaxLength : m;
    }
    f->furLengthBase = (float)m;
  }
}

static void IM_Evaluate(XObject self, XObject nodal, GV *vector, int32_t pass) {
  (void)nodal;
  ImageMapEval *e = EvalOf(self);
  SVPktTxtrInput *in = SVTxtrInputPacket(vector);
  SVPktTxtrOutput *out = SVTxtrOutputPacket(vector);
  out->outKind = 1;
  out->outValue0 = 0.0;
  out->outColor0[0] = out->outColor0[1] = out->outColor0[2] = 0.0;
  out->outAlpha0 = 0.0;
  if ((!LoadImage(&e->image) && !e->stack) || SVBumpPacket(vector)->bumpCountMode)
    return;
  ImageMapTile *tile = PickTile(e, in);
  Image image;
  MIPmap *mip;
  if (!Ready(e, tile, &image, &mip))
    return;
  const int32_t number = tile ? tile->tile : e->mainTile;
  double u = in->uvw[0], v = in->uvw[1], su = in->uvw0[0], sv = in->uvw0[1];
  if (in->udimEnable) {
    const int32_t column = (number - UDIM_FIRST) % 10, row = (number - UDIM_FIRST) / 10;
    u -= column, v -= row, su -= column, sv -= row;
    if (number > UDIM_FIRST && !(su >= 0.0 && su < 1.0 && sv >= 0.0 && sv < 1.0)) {
      ClearOutput(out);
      return;
    }
  }
  if (pass != 0 && (SVDisplace(vector)->dispVectorLock || SVFurParms(vector)->furFixed)) {
    BoundsPass(e, vector, image);
    return;
  }
  ColorPass(e, vector, in, out, tile, mip, number, u, v, su, sv);
}

/* The stack's size into width and height (atomic stores: workers read them while slices are bound). */
static void FetchSize(EvalStack *stack, int32_t *width, int32_t *height) {
  ImageMetrics m;
  memset(&m, 0, sizeof m);
  if (stack && ImageStackFetchMetrics(stack, &m) == 0) {
    __atomic_store_n(width, m.width, __ATOMIC_RELAXED);
    __atomic_store_n(height, m.height, __ATOMIC_RELAXED);
  }
}

/* Setup: the metrics of the source stack and of every tile's stack. */
static KxResult IM_Setup(XObject self, int32_t pass) {
  (void)pass;
  ImageMapEval *e = EvalOf(self);
  FetchSize(e->stack, &e->width, &e->height);
  for (int32_t i = 0; i < e->tileCount; i++)
    FetchSize(e->tiles[i].stack, &e->tiles[i].width, &e->tiles[i].height);
  return 0;
}

static int32_t WritesPacket(XObject type, const char *name) { return VTypeTestNameSet(type, name) != 0; }

static int32_t IM_Bind(XObject self, XObject passType, const char *context, MeshBin *bin, int32_t kind) {
  (void)context, (void)bin, (void)kind;
  ImageMapEval *e = EvalOf(self);
  if (!e->stack)
    return -1;
  if (WritesPacket(passType, "displace")) {
    if (e->seams)
      UVSMapValidate(e->seams);
    return 1;
  }
  return WritesPacket(passType, "fur") ? 2 : 0;
}

static KxResult IM_GetVType(XObject self, XObject *out) {
  if (!out)
    return KXe_BADARG;
  *out = XObjectAddRef(EvalOf(self)->vtype);
  return 0;
}

static TextureEvalMethods gImageMapMethods = {
    NULL, NULL, NULL, IM_Setup, Nil_Cleanup, IM_Evaluate, NULL, IM_Bind, NULL, Nil_Smoothing, NULL,
    NULL, IM_GetVType, NULL, NULL, NULL, NULL, NULL, NULL, NULL};

const TextureLayerTypeFuncs gImageMapFuncs = {NULL, NULL, NULL, IM_AddInputs, NULL, IM_Alloc,
                                              NULL, NULL, NULL, NULL};

void Shade_DefineImageMapObject(void) {
  if (!XCOMObjectDefined("sfilt.imageMap"))
    XCOMDefineObject("sfilt.imageMap", EvalRef);
  XCOMAddInterface("sfilt.imageMap", gShade.evalIID, (XCOMMethod *)&gImageMapMethods);
}
