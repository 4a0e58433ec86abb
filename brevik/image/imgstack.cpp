/*
** Image stacks (see image.h): evaluation stacks of the type "imageStack"
** whose nodes keep the images they made in entries of the image cache.
**
** A node is reached through its view (the stack that ends at it).  Entering
** a node gives it a slot on first use (a filter node a slot of its own; a
** base node the slot of its file's key, shared by every base node of that
** file and layer) and holds the slot's entry for the operation.  The image
** list and the other entry fields are read and changed under the entry
** lock; producing images (filters, generation, resampling) runs outside
** it, so two threads may make the same size at once, and the entry then
** keeps both.
*/
#include <math.h>
#include <string.h>

#include "brevik/heap.h"
#include "brevik/sysinfo.h"
#include "image/imageint.h"

namespace {

void EntryReleaseArm(void *slot) { ImageEntryRelease((CacheSlot *)slot); }
void ReleaseSlotArm(void *slot) { CacheSlotRelease((CacheSlot *)slot); }
void MetricsFreeArm(void *m) { FreeHeap(m, sizeof(ImageMetrics)); }

ImageMetrics *NewMetrics(void) {
  ImageMetrics *m = (ImageMetrics *)StdAlloc(sizeof *m);
  if (!m)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, MetricsFreeArm, m);
  return m;
}

XObject ImagePath(EvalStack *stack) { return EvalStackPath(stack, ImageStackPathIndex()); }
XObject MetricsPath(EvalStack *stack) { return EvalStackPath(stack, ImageMetricsPathIndex()); }

/* The node's slot, made on first use.  Raises. */
CacheSlot *NodeSlot(EvalStack *stack) {
  CacheSlot *slot = EvalStackFilterCache(stack);
  if (slot)
    return slot;
  if (EvalStackSource(stack))
    return EvalStackAddCache(stack);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  ImageMetrics *m = NewMetrics();
  m->layer = -1;
  XObject path = MetricsPath(stack);
  if (path)
    XCOM_METHOD(path, METRICSPATH_SLOT_BASE, ImageMetricsPathFunc)(path, m);
  m->fileName[sizeof m->fileName - 1] = 0;
  if (m->fileName[0]) {
    char key[IMAGE_KEY_MAX + 1];
    ImageCacheKey(m->fileName, m->layer, key);
    CacheSlot *found = ImageCacheFind(ImageStackCache(), key);
    if (found) {
      /* Every base node of the file shares the entry. */
      CkptArm1(1, ReleaseSlotArm, found);
      slot = EvalStackFilterRefCache(stack, found);
    } else {
      slot = EvalStackAddCache(stack);
      CacheSlotSetName(slot, key);
    }
  } else {
    slot = EvalStackAddCache(stack);
  }
  CkptEnd();
  return slot;
}

/* Enters the node: its slot's entry, held (ImageEntryRelease gives it
** back).  A stale node's entry is marked invalid first.  Raises. */
ImageCacheEntry *EnterNode(EvalStack *stack, CacheSlot **out) {
  CacheSlot *slot = NodeSlot(stack);
  ImageCacheEntry *e = ImageEntryHold(slot);
  *out = slot;
  if (EvalStackFilterCacheIsStale(stack)) {
    ImageEntryLock();
    e->invalid = 1;
    int32_t cost = e->cost;
    ImageEntryUnlock();
    EvalStackFilterRefreshCache(stack, cost);
  }
  return e;
}

void Fetch(EvalStack *stack, ImageMetrics *out);

/* Resamples best into a new image kept by the entry; null when the image
** cannot be made. */
Image ResampleInto(ImageCacheEntry *e, Image best, ImagePixelFormat format, int32_t w, int32_t h) {
  int32_t t0 = MSRuntime();
  Image made = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  made = ImageResampledCopy(best, format, w, h);
  ImageEntryAddImage(e, made, MSRuntime() - t0);
  CkptEnd();
  return made;
}

/* The pixel format a lazy filter image reports: the node's metrics' format
** (without the indexed flag), else the source's. */
ImagePixelFormat LazyFormat(EvalStack *stack, Image source) {
  ImageMetrics *m = NewMetrics();
  Fetch(stack, m);
  ImagePixelFormat f = m->format & ~IMAGE_INDEXED;
  if (!ImageFormatValid(f))
    f = ImageGetFormat(source) & ~IMAGE_INDEXED;
  return f;
}

/* A filter node with nothing cached: the filter applied to the source's
** result (null when it gives nothing). */
Image ApplyFilter(EvalStack *stack, ImageCacheEntry *e, int32_t w, int32_t h, int32_t mode) {
  Image source = ImageStackEvaluate(EvalStackSource(stack), w, h, mode);
  XObject path = ImagePath(stack);
  if (!source || !path)
    return NULL;
  XObjectAddRef(source);
  CkptArm1(1, ImageReleaseArm, source);
  int32_t t0 = MSRuntime();
  Image made = NULL;
  int32_t how = XCOM_METHOD(path, STACKPATH_SLOT_MODE, StackPathModeFunc)(path, source);
  if (how == 1 || how == 3) {
    made = ImageFilterCreate(source, path, LazyFormat(stack, source), how == 3);
  } else if (how == 2) {
    Image out = NULL;
    KxResult code = XCOM_METHOD(path, STACKPATH_SLOT_APPLY, StackPathApplyFunc)(path, 0, source, &out);
    if (code >= 0)
      made = out;
    else
      XObjectRelease(out);
  }
  if (made)
    ImageEntryAddImage(e, made, MSRuntime() - t0);
  return made;
}

/* A base node with nothing cached: the image its object generates, and a
** copy resampled to the size asked when it made another. */
Image Generate(EvalStack *stack, ImageCacheEntry *e, int32_t w, int32_t h, volatile int *failed) {
  XObject path = ImagePath(stack);
  if (!path)
    return NULL;
  int32_t t0 = MSRuntime();
  XObject object = NULL;
  KxResult code =
      XCOM_METHOD(path, STACKPATH_SLOT_GENERATE, StackPathGenerateFunc)(path, w, h, 0, &object);
  Image image = NULL;
  if (code >= 0 && object) {
    image = ImageObjToImageID(object);
    if (!image)
      ImageFailLine2(__LINE__, "IStack_Evaluate()", "Image Generate Failed");
  } else {
    XObjectRelease(object);
  }
  if (!image)
    return NULL;
  ImageEntryAddImage(e, image, MSRuntime() - t0);
  ImageMetrics *m = NewMetrics();
  Fetch(stack, m);
  int32_t iw, ih;
  ImageGetSize(image, &iw, &ih);
  if ((w > 0 && w != iw) || (h > 0 && h != ih)) {
    Image sized = ResampleInto(e, image, ImageGetFormat(image), w > 0 ? w : iw, h > 0 ? h : ih);
    if (!sized)
      *failed = 1;
    return sized;
  }
  return image;
}

/* Nothing cached fits: the filter applied, or the base generated; null when
** that fails (the caller then hands out the placeholder). */
Image Produce(EvalStack *stack, ImageCacheEntry *e, int32_t w, int32_t h, int32_t mode,
              volatile int *failed) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  Image made = EvalStackSource(stack) ? ApplyFilter(stack, e, w, h, mode)
                                      : Generate(stack, e, w, h, failed);
  CkptEnd();
  return made;
}

/* The images of a stale entry dropped (released by the caller). */
void DropStale(ImageCacheEntry *e, Ord *dropped) {
  *dropped = e->images;
  OrdInit(&e->images);
  e->size = 0;
  e->cost = 0;
  e->invalid = 0;
}

/* The scan of a node's images (under the entry lock): the image of the
** size and format asked, else the best candidate for the mode (mode 0 the
** largest no larger, others the smallest no smaller, in both sides). */
void Scan(const ImageCacheEntry *e, int32_t w, int32_t h, int32_t mode, ImagePixelFormat format,
          Image *exact, Image *best) {
  int32_t bw = 0, bh = 0;
  for (uint32_t i = 0; i < e->images.count; i++) {
    Image im = (Image)e->images.elements[i];
    int32_t iw, ih;
    ImageGetSize(im, &iw, &ih);
    if (iw == w && ih == h && (format == 0 || ImageGetFormat(im) == format)) {
      *exact = im;
      return;
    }
    if (mode == 0 ? (iw <= w && ih <= h && (!*best || (bw < iw && bh < ih)))
                  : (iw >= w && ih >= h && (!*best || (iw < bw && ih < bh)))) {
      *best = im;
      bw = iw;
      bh = ih;
    }
  }
}

void LeaveArm(void *cache) { CacheLeaveCS((Cache *)cache); }

/* A cache hit answered under the image cache's lock, where the node's entry
** stays as it is, so that no hold is taken: the image scanned for, or a
** candidate the mode hands out as it is.  Null when the node has no entry
** yet, is stale, or needs work.  Raises. */
Image Hit(EvalStack *stack, int32_t w, int32_t h, int32_t mode, ImagePixelFormat format) {
  Cache *c = ImageStackCache();
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CacheEnterCS(c);
  CkptArm1(1, LeaveArm, c);
  Image found = NULL;
  CacheSlot *slot = EvalStackFilterCache(stack);
  ImageCacheEntry *e = slot ? (ImageCacheEntry *)CacheSlotGetData(slot, 0) : NULL;
  if (e && !EvalStackFilterCacheIsStale(stack)) {
    Image exact = NULL, best = NULL;
    ImageEntryLock();
    if (!e->invalid)
      Scan(e, w, h, mode, format, &exact, &best);
    ImageEntryUnlock();
    found = exact;
    if (!found && best && mode != 1 && (format == 0 || ImageGetFormat(best) == format))
      found = best;
  }
  CkptEnd();
  return found;
}

Image Evaluate(EvalStack *stack, int32_t w, int32_t h, int32_t mode, ImagePixelFormat format) {
  if (!stack)
    return NULL;
  volatile int failed = 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  Image hit = Hit(stack, w, h, mode, format);
  if (hit) {
    CkptEnd();
    return hit;
  }
  CacheSlot *slot = NULL;
  ImageCacheEntry *e = EnterNode(stack, &slot);
  CkptArm1(1, EntryReleaseArm, slot);
  Ord dropped;
  OrdInit(&dropped);
  Image exact = NULL, best = NULL;
  ImageEntryLock();
  if (e->invalid)
    DropStale(e, &dropped);
  Scan(e, w, h, mode, format, &exact, &best);
  if (!exact && best)
    XObjectAddRef(best);
  ImageEntryUnlock();
  if (dropped.count) {
    for (uint32_t i = 0; i < dropped.count; i++)
      XObjectRelease((XObject)dropped.elements[i]);
    OrdFree(&dropped);
    CacheSlotUpdate(slot, 0, 0);
  }
  Image result = exact;
  if (!result && best) {
    CkptArm1(1, ImageReleaseArm, best);
    ImagePixelFormat bf = ImageGetFormat(best);
    if (mode != 1 && (format == 0 || bf == format))
      result = best;
    else if (!(result = ResampleInto(e, best, format ? format : bf, w, h)))
      failed = 1;
  }
  if (!result && !best)
    result = Produce(stack, e, w, h, mode, &failed);
  CkptEnd();
  if (!result && !failed)
    result = ImagePlaceholder();
  return result;
}

/* The node's metrics into out (the entry's, else asked of the node and
** kept).  Raises. */
void Fetch(EvalStack *stack, ImageMetrics *out) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CacheSlot *slot = NULL;
  ImageCacheEntry *e = EnterNode(stack, &slot);
  CkptArm1(1, EntryReleaseArm, slot);
  ImageEntryLock();
  *out = e->metrics;
  int valid = e->metricsValid != 0;
  ImageEntryUnlock();
  if (valid) {
    CkptEnd();
    return;
  }
  memset(out, 0, sizeof *out);
  out->layer = -1;
  int32_t t0 = MSRuntime();
  EvalStack *source = EvalStackSource(stack);
  XObject path = MetricsPath(stack);
  /* A path that fails leaves the entry's metrics as they were. */
  if (source) {
    Fetch(source, out);
    if (path) {
      CkptRecover(XCOM_METHOD(path, METRICSPATH_SLOT_ADJUST, ImageMetricsPathFunc)(path, out));
      out->fileName[0] = out->formatName[0] = out->storePath[0] = out->storeKey[0] = 0;
    }
  } else if (path) {
    CkptRecover(XCOM_METHOD(path, METRICSPATH_SLOT_BASE, ImageMetricsPathFunc)(path, out));
  }
  /* Texts a path filled end within their fields. */
  out->fileName[sizeof out->fileName - 1] = 0;
  out->formatName[sizeof out->formatName - 1] = 0;
  out->colorName[sizeof out->colorName - 1] = 0;
  out->storePath[sizeof out->storePath - 1] = 0;
  out->storeKey[sizeof out->storeKey - 1] = 0;
  int32_t ms = MSRuntime() - t0;
  CacheSlotSetLock(slot, 1);
  CacheSlotAddRef(slot);
  ImageEntryLock();
  e->metrics = *out;
  e->cost += ms;
  e->size += sizeof(ImageMetrics);
  e->metricsValid = 1;
  int32_t cost = e->cost;
  uint64_t size = e->size;
  ImageEntryUnlock();
  CacheSlotUpdate(slot, cost, ImageSlotSize(size));
  if (!source && out->fileName[0]) {
    /* Named by its file and layer, as the node found it: a layer's entry
    ** must not answer for the whole file. */
    char key[IMAGE_KEY_MAX + 1];
    CacheSlotSetName(slot, ImageCacheKey(out->fileName, out->layer, key));
  }
  CacheSlotRelease(slot);
  CacheSlotSetLock(slot, 0);
  CkptEnd();
}

}  // namespace

/* ---- Nested stacks ------------------------------------------------------------------------- */

XObject ImageStackQuery(void *, const GUID *iid, void *context) {
  return ImageStackFilterCreate((XObject)context, iid);
}

/* ---- Stacks ------------------------------------------------------------------------------------ */

EvalStack *ImageStackCreate(void) {
  EvalStack *stack = EvalStackCreate();
  if (!stack)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    EvalStackRelease(stack);
    return NULL;
  }
  EvalStackSetType(stack, IMAGE_STACK_TYPE);
  CkptEnd();
  return stack;
}

EvalStack *ImageStackAddRef(EvalStack *stack) { return EvalStackAddRef(stack); }

int32_t ImageStackDestroy(EvalStack *stack) { return EvalStackRelease(stack); }

EvalFilterNode *ImageStackAddFilter(EvalStack *stack, XObject filter) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  EvalFilterNode *node = EvalStackAddFilter(stack, filter);
  CkptEnd();
  return node;
}

Image ImageStackEvaluate(EvalStack *stack, int32_t width, int32_t height, int32_t mode) {
  if (width < 1 || height < 1)
    return NULL;
  return Evaluate(stack, width, height, mode, 0);
}

Image ImageStackEvaluateFormat(EvalStack *stack, int32_t width, int32_t height, int32_t mode,
                               ImagePixelFormat format) {
  return Evaluate(stack, width, height, mode, format);
}

KxResult ImageStackFetchMetrics(EvalStack *stack, ImageMetrics *metrics) {
  if (!stack || !metrics)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Fetch(stack, metrics);
  CkptEnd();
  return 0;
}

Image ImageStackBaseImage(EvalStack *stack) {
  if (!stack)
    return NULL;
  ImageMetrics *m = (ImageMetrics *)StdAlloc(sizeof *m);
  if (!m)
    return NULL;
  KxResult code = ImageStackFetchMetrics(stack, m);
  int32_t w = m->width, h = m->height;
  FreeHeap(m, sizeof *m);
  return code >= 0 && w > 0 && h > 0 ? ImageStackEvaluate(stack, w, h, 1) : NULL;
}

int32_t ImageStackEvaluateSample(EvalStack *stack, float u, float v, float size, float out[4]) {
  if (!out)
    return 0;
  out[0] = out[1] = out[2] = out[3] = 0.0f;
  if (!stack || !(size >= 0.0f) || !(u >= 0.0f && u <= 1.0f) || !(v >= 0.0f && v <= 1.0f))
    return 0;
  ImageMetrics *m = (ImageMetrics *)StdAlloc(sizeof *m);
  if (!m)
    return 0;
  KxResult code = ImageStackFetchMetrics(stack, m);
  int32_t w = code >= 0 ? m->width : 0, h = code >= 0 ? m->height : 0;
  FreeHeap(m, sizeof *m);
  if (size > 1.0f) {
    Image image = ImageStackEvaluate(stack, 1, 1, 1);
    if (!image)
      return 0;
    ImageGetPixel(image, 0, 0, IMAGE_RGBAFP, out);
    return 1;
  }
  if (w <= 0 || h <= 0)
    return 0;
  Image image = ImageStackEvaluate(stack, w, h, 1);
  if (!image)
    return 0;
  /* Coordinates stay inside the image actually made. */
  int32_t iw, ih;
  ImageGetSize(image, &iw, &ih);
  int32_t lastX = (iw < w ? iw : w) - 1, lastY = (ih < h ? ih : h) - 1;
  if (lastX < 0 || lastY < 0)
    return 0;
  double px = (double)u * w, py = (double)v * h;
  int32_t x0 = (int32_t)floor(px), y0 = (int32_t)floor(py);
  int32_t x1 = x0 + 1, y1 = y0 + 1;
  x0 = x0 > lastX ? lastX : x0;
  x1 = x1 > lastX ? lastX : x1;
  y0 = y0 > lastY ? lastY : y0;
  y1 = y1 > lastY ? lastY : y1;
  float fx = (float)(px - x0), fy = (float)(py - y0);
  float p00[4] = {0}, p10[4] = {0}, p01[4] = {0}, p11[4] = {0};
  ImageGetPixel(image, (uint32_t)x0, (uint32_t)y0, IMAGE_RGBAFP, p00);
  ImageGetPixel(image, (uint32_t)x1, (uint32_t)y0, IMAGE_RGBAFP, p10);
  ImageGetPixel(image, (uint32_t)x0, (uint32_t)y1, IMAGE_RGBAFP, p01);
  ImageGetPixel(image, (uint32_t)x1, (uint32_t)y1, IMAGE_RGBAFP, p11);
  for (int c = 0; c < 4; c++)
    out[c] = (1 - fy) * (1 - fx) * p00[c] + (1 - fy) * fx * p10[c] + (1 - fx) * fy * p01[c] +
             fx * fy * p11[c];
  return 1;
}
