/*
** The image caches (see image.h): cache keys, the entries of the three
** caches, the setters and getters, the purges and invalidation, the saving
** of the edit cache, colour-mapped duplication and image sizes.
**
** References.  A slot a setter allocates holds one reference that belongs
** to the cache (a slot of an image-stack node holds the node's instead).
** The cache's references are listed per cache, under that cache's lock, so
** each is given back exactly once: by the purges that remove slots, by
** ILoadCachePurgeImmediate, and at ImageShutdown.
**
** Holds.  An operation that reads an entry holds the slot's data
** (CacheSlotGetData with acquire) and a slot reference, or reads it under
** the cache's lock, where the data cannot be replaced; entry fields are
** read and changed under the entry lock only, and no cache function is
** called while that lock is held.
*/
#include <stdio.h>
#include <string.h>

#include "brevik/colormgmt.h"
#include "brevik/db.h"
#include "brevik/heap.h"
#include "brevik/log.h"
#include "brevik/ord.h"
#include "brevik/scratch.h"
#include "brevik/sysinfo.h"
#include "brevik/tempbuf.h"
#include "image/imageint.h"

/* Letter case is folded in keys only where file systems fold it. */
#if defined(_WIN32) || defined(__APPLE__)
#define IMAGE_KEYS_FOLD_CASE 1
#else
#define IMAGE_KEYS_FOLD_CASE 0
#endif
#if IMAGE_KEYS_FOLD_CASE
#include "parlo/compare.h"
#endif

namespace {

/* ---- The cache's own references ------------------------------------------------------------ */

Ord gOwned[3]; /* CacheSlot *, sorted by address: stack, load, edit */

Ord *OwnedOf(Cache *c) {
  if (!c)
    return NULL;
  if (c == ImageStackCache())
    return &gOwned[0];
  if (c == ImageLoadCache())
    return &gOwned[1];
  if (c == ImageEditCache())
    return &gOwned[2];
  return NULL;
}

/* With the cache's lock held.  Own raises 0x80000002. */
void Own(Cache *c, CacheSlot *slot) {
  Ord *owned = OwnedOf(c);
  if (owned)
    OrdInsert(owned, slot, ComparePointers);
}

int Disown(Cache *c, CacheSlot *slot) {
  Ord *owned = OwnedOf(c);
  return owned && OrdDelete(owned, slot, ComparePointers) != NULL;
}

void LeaveArm(void *cache) { CacheLeaveCS((Cache *)cache); }
void ReleaseSlotArm(void *slot) { CacheSlotRelease((CacheSlot *)slot); }
void OrdFreeArm(void *ord) { OrdFree((Ord *)ord); }

/* Gives back the references collected in a list (outside the cache's lock). */
void ReleaseAll(Ord *slots) {
  for (uint32_t i = 0; i < slots->count; i++)
    CacheSlotRelease((CacheSlot *)slots->elements[i]);
  OrdFree(slots);
}

void ReleaseAllArm(void *slots) { ReleaseAll((Ord *)slots); }

/* ---- Keys ------------------------------------------------------------------------------------ */

void FoldCase(char *text) {
#if IMAGE_KEYS_FOLD_CASE
  ParloCapitalize(text, 8);
#else
  (void)text;
#endif
}

/* A pattern or target text as the key rule forms it: at most 511 bytes. */
char *PatternKey(const char *text, char *out) {
  size_t n = text ? strnlen(text, IMAGE_PATTERN_MAX) : 0;
  memcpy(out, text ? text : "", n);
  out[n] = 0;
  FoldCase(out);
  return out;
}

/* ---- Entries ------------------------------------------------------------------------------------ */

void EntryFreeArm(void *entry) { ImageEntryFree(entry); }

/* The entry of a slot, held, or made and given to it; *made tells which. */
ImageCacheEntry *HoldOrMake(CacheSlot *slot, int *made) {
  *made = 0;
  ImageCacheEntry *e = (ImageCacheEntry *)CacheSlotGetData(slot, 1);
  if (e)
    return e;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Cache *c = CacheSlotCache(slot);
  CacheEnterCS(c);
  CkptArm1(1, LeaveArm, c);
  /* Another thread may have given it one meanwhile. */
  e = (ImageCacheEntry *)CacheSlotGetData(slot, 1);
  if (!e) {
    e = ImageEntryCreate();
    CkptArm1(0, EntryFreeArm, e);
    e->slot = slot;
    CacheSlotSetData(slot, e, 0, 0, ImageEntryFree, 1);
    *made = 1;
  }
  CkptEnd();
  return e;
}

/* ---- Put --------------------------------------------------------------------------------------- */

struct PutJob {
  Cache *cache;
  const char *target;   /* edit cache: the document, copied */
  const char *fileName;
  Image image;          /* or null for a layered put */
  LayeredImage layered;
  const ImageMetrics *metrics;
  int edit;
};

void EntryReleaseArm(void *slot) { ImageEntryRelease((CacheSlot *)slot); }

/* The slot of the key, found or allocated (and named, and its entry made),
** with a reference and the entry held for the caller (give both back with
** ImageEntryRelease and CacheSlotRelease).  Raises. */
CacheSlot *SlotForPut(Cache *c, const char *key, ImageCacheEntry **entry) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CacheEnterCS(c);
  CkptArm1(1, LeaveArm, c);
  CacheSlot *slot = CacheSlotLookup(c, key);
  int fresh = 0;
  if (!slot) {
    slot = CacheSlotAllocate(c);
    if (!slot)
      CkptRecover(KXe_OUTOFMEMORY);
    /* Until it is listed, the new slot's reference is given back on failure. */
    CkptArm1(0, ReleaseSlotArm, slot);
    fresh = 1;
  }
  CacheSlotAddRef(slot);
  CkptArm1(0, ReleaseSlotArm, slot);
  int made = 0;
  ImageCacheEntry *e = HoldOrMake(slot, &made);
  CkptArm1(0, EntryReleaseArm, slot);
  if (made || fresh)
    CacheSlotSetName(slot, key);
  if (fresh)
    Own(c, slot);
  CkptEnd();
  *entry = e;
  return slot;
}

int32_t Put(const PutJob *job) {
  if (!job->cache || !job->fileName || (!job->image && !job->layered))
    return 0;
  char key[IMAGE_KEY_MAX + 1];
  ImageCacheKey(job->fileName, job->metrics ? job->metrics->layer : -1, key);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  ImageCacheEntry *e = NULL;
  CacheSlot *slot = SlotForPut(job->cache, key, &e);
  CkptArm1(1, ReleaseSlotArm, slot);
  CkptArm1(1, EntryReleaseArm, slot);
  char *target = job->edit ? StringCopy(job->target) : NULL;
  CkptArm1(0, StringFreeArm, target);
  XObject old = NULL;
  ImageEntryLock();
  CkptArm0(0, ImageEntryUnlockArm);
  if (job->image) {
    if (e->images.count) {
      old = (XObject)e->images.elements[0];
      e->images.elements[0] = XObjectAddRef(job->image);
    } else {
      OrdAppend(&e->images, job->image);
      XObjectAddRef(job->image);
    }
    e->size = ImageSizeOf(job->image);
    e->cost = MSRuntime();
  } else {
    old = e->layered;
    e->layered = XObjectAddRef(job->layered);
  }
  if (job->metrics) {
    e->metrics = *job->metrics;
    e->metricsValid = 1;
  }
  char *oldTarget = e->target;
  e->target = target;
  int32_t cost = e->cost;
  uint64_t size = e->size;
  ImageEntryUnlock();
  XObjectRelease(old);
  StringFree(oldTarget);
  CacheSlotUpdate(slot, cost, ImageSlotSize(size));
  CkptEnd();
  return 1;
}

/* ---- Get ----------------------------------------------------------------------------------------- */

/* The first image of the entry (no reference; with take one for the
** caller), the metrics copied when asked and valid; null for a stale entry.
** layered: copy the metrics only. */
Image Get(Cache *c, const char *fileName, int32_t layer, ImageMetrics *metrics, int layered,
          int take = 0) {
  if (!c || !fileName)
    return NULL;
  char key[IMAGE_KEY_MAX + 1];
  CacheSlot *slot = ImageCacheFind(c, ImageCacheKey(fileName, layer, key));
  if (!slot)
    return NULL;
  ImageCacheEntry *e = (ImageCacheEntry *)CacheSlotGetData(slot, 1);
  Image image = NULL;
  if (e) {
    ImageEntryLock();
    int stale = e->invalid != 0;
    if (metrics && e->metricsValid && !stale)
      *metrics = e->metrics;
    if (!stale && !layered && e->images.count)
      image = (Image)e->images.elements[0];
    if (take)
      XObjectAddRef(image);
    ImageEntryUnlock();
    ImageEntryRelease(slot);
  }
  CacheSlotRelease(slot);
  return image;
}

/* ---- Purges ----------------------------------------------------------------------------------------- */

struct PurgeJob {
  int32_t idle;        /* ms a slot must be unused, -1 for none (target test) */
  int32_t now;
  const char *target;  /* the edit cache's test: the document */
  Cache *cache;
  Ord released;        /* the cache's references of removed slots */
};

/* The idle test: unused for more than job->idle ms. */
int32_t IdleTest(CacheSlot *slot, const CacheSlotInfo *info, void *data) {
  PurgeJob *job = (PurgeJob *)data;
  return job->now - info->useTime > job->idle;
}

/* The edit cache's test: the entry belongs to the document.  Runs under the
** cache's lock, where the slot's data stays as it is. */
int32_t TargetTest(CacheSlot *slot, const CacheSlotInfo *, void *data) {
  PurgeJob *job = (PurgeJob *)data;
  ImageCacheEntry *e = (ImageCacheEntry *)CacheSlotData(slot, 0);
  if (!e)
    return 0;
  ImageEntryLock();
  int same = e->target && strcmp(e->target, job->target) == 0;
  ImageEntryUnlock();
  return same;
}

/* A removing purge: the slots taken lose their cache's reference once the
** purge is over (they are collected under the lock). */
struct RemoveJob {
  CachePurgeTestFunc test;
  PurgeJob *job;
};

int32_t CollectingTest(CacheSlot *slot, const CacheSlotInfo *info, void *data) {
  RemoveJob *r = (RemoveJob *)data;
  if (!r->test(slot, info, r->job))
    return 0;
  if (Disown(r->job->cache, slot))
    OrdAppend(&r->job->released, slot);
  return 1;
}

void RemovePurge(Cache *c, CachePurgeTestFunc test, PurgeJob *job) {
  if (!c)
    return;
  job->cache = c;
  OrdInit(&job->released);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, ReleaseAllArm, &job->released);
  RemoveJob r = {test, job};
  CachePurge(c, CollectingTest, &r, 1);
  CkptEnd();
}

/* ---- Saving the edit cache ----------------------------------------------------------------------------- */

/* Logs and reports one failed save of an edited image. */
void ReportFailedSave(const char *fileName, const char *format, KxResult code) {
  DBLprintf(1, "#[fail] <%s>:%d %s %s (%s, %08x)\n", IMAGE_UNIT, (int)__LINE__,
            "IEditCacheSave()", fileName, format, (unsigned)code);
  XObject log = ImageLogSubSystem();
  if (!log)
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  LogMessage(log, LOG_TYPE_WARNING, "Edited image not saved: %s (%s, error %08x)", fileName,
             format, (unsigned)code);
  CkptEnd();
}

/* Saves the first image of one held entry; 1 when it was written. */
int SaveEntry(CacheSlot *slot, XObject monitor, XObject mapping) {
  ImageCacheEntry *e = (ImageCacheEntry *)CacheSlotData(slot, 0);
  if (!e)
    return 0;
  char fileName[512], format[512];
  ImageEntryLock();
  Image image = e->images.count ? XObjectAddRef((Image)e->images.elements[0]) : NULL;
  memcpy(fileName, e->metrics.fileName, sizeof fileName);
  memcpy(format, e->metrics.formatName, sizeof format);
  ImageEntryUnlock();
  fileName[511] = format[511] = 0;
  if (!image)
    return 0;
  volatile KxResult code = 0;
  volatile int saved = 0;
  Image copy = ImageDuplicateWithColorMapping(image, ImageGetFormat(image), mapping, 0);
  if (!copy && mapping) {
    /* Without its mapped copy the image would be written in the wrong
    ** colours: not written. */
    code = KXe_FAILED;
  } else if (CKPT_BEGIN()) {
    KxResult raised = 0;
    CkptSuckCode(&raised);
    code = raised;
  } else {
    KxResult result = 0;
    saved = SaverSave(fileName, format, copy ? copy : image, monitor, &result);
    code = result;
    CkptEnd();
  }
  XObjectRelease(copy);
  XObjectRelease(image);
  if (!saved)
    ReportFailedSave(fileName, format, code < 0 ? code : KXe_FAILED);
  return saved;
}

/* Gives back the holds of collected entries and frees the list. */
void ReleaseHeldArm(void *list) {
  Ord *slots = (Ord *)list;
  for (uint32_t i = 0; i < slots->count; i++)
    ImageEntryRelease((CacheSlot *)slots->elements[i]);
  OrdFree(slots);
}

int32_t SaveEdited(const char *target, XObject monitor, XObject mapping) {
  Cache *c = ImageEditCache();
  if (!c || !target)
    return 0;
  ImageCollect collect;
  collect.name = target;
  OrdInit(&collect.slots);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  CkptArm1(1, ReleaseHeldArm, &collect.slots);
  CacheSlotEnumerate(c, ImageWalkCollect, &collect);
  for (uint32_t i = 0; i < collect.slots.count; i++)
    SaveEntry((CacheSlot *)collect.slots.elements[i], monitor, mapping);
  int32_t found = (int32_t)collect.slots.count;
  CkptEnd();
  return found;
}

/* ---- Invalidation -------------------------------------------------------------------------------------- */

/* The action of the invalidation walks: mark the entry, drop the data. */
void MarkStale(ImageWalk *walk, CacheSlot *slot) {
  ImageCacheEntry *e = (ImageCacheEntry *)CacheSlotData(slot, 0);
  if (e) {
    ImageEntryLock();
    if (walk->data)
      e->metricsValid = 0;
    else
      e->invalid = 1;
    ImageEntryUnlock();
  }
  CacheSlotPurge(slot);
}

void Invalidate(const char *name, const char *filter, int metrics) {
  Cache *c = ImageStackCache();
  if (!c || !name)
    return;
  ImageWalk walk = {name, filter, MarkStale, metrics ? (void *)1 : NULL};
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  CacheSlotEnumerate(c, ImageWalkByName, &walk);
  CkptEnd();
}

/* ---- Duplication --------------------------------------------------------------------------------------- */

struct Duplication {
  XObject destination;
  Image source;
  XObject mapping;
  int32_t slot;  /* the mapping's line conversion */
  int32_t width, height, rows;
  volatile KxResult failure;
};

void TempReleaseArm(void *buffer) { TempRelease(buffer); }

/* Rows first .. first + rows - 1: read as IMAGE_RGBAFP, copied, converted
** in place by the mapping, written. */
void MappedBand(Duplication *d, int32_t first) {
  size_t bytes = (size_t)d->width * 16;
  float *in = (float *)TempAcquire(bytes);
  if (!in)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, TempReleaseArm, in);
  float *out = (float *)TempAcquire(bytes);
  if (!out)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, TempReleaseArm, out);
  ColorMappingLineFunc convert = XCOM_METHOD(d->mapping, d->slot, ColorMappingLineFunc);
  for (int32_t y = first; y < first + d->rows && y < d->height; y++) {
    const void *line = ImageDataLine(d->source, (uint32_t)y, IMAGE_RGBAFP, in);
    if (!line)
      CkptRecover(KXe_FAILED);
    memcpy(out, line, bytes);
    CkptRecover(convert(d->mapping, out, d->width));
    ImageSetLine(d->destination, (uint32_t)y, IMAGE_RGBAFP, out);
  }
}

void BandWorker(void *element, void *data, void **) {
  Duplication *d = (Duplication *)data;
  if (CKPT_BEGIN()) {
    KxResult code = 0;
    CkptSuckCode(&code);
    ImageKeepFailure(&d->failure, code);
    return;
  }
  int32_t first = (int32_t)(intptr_t)element;
  if (d->mapping)
    MappedBand(d, first);
  else
    ImageBandCopy(d->destination, d->source, first, d->rows);
  CkptEnd();
}

}  // namespace

/* ---- Keys, entries and slots (shared with the image stacks) -------------------------------------- */

char *ImageCacheKey(const char *name, int32_t layer, char *key) {
  size_t n = name ? strnlen(name, IMAGE_KEY_MAX) : 0;
  memcpy(key, name ? name : "", n);
  key[n] = 0;
  if (layer >= 0)
    snprintf(key + n, IMAGE_KEY_MAX + 1 - n, ":layer(%d)", (int)layer);
  FoldCase(key);
  return key;
}

int32_t ImageSlotSize(uint64_t bytes) { return bytes > INT32_MAX ? INT32_MAX : (int32_t)bytes; }

ImageCacheEntry *ImageEntryCreate(void) {
  ImageCacheEntry *e = (ImageCacheEntry *)StdAlloc(sizeof *e);
  if (!e)
    CkptRecover(KXe_OUTOFMEMORY);
  e->metrics.pixelAspect = 1.0;
  e->metrics.layer = -1;
  OrdInit(&e->images);
  return e;
}

void ImageEntryFree(void *data) {
  ImageCacheEntry *e = (ImageCacheEntry *)data;
  if (!e)
    return;
  for (uint32_t i = 0; i < e->images.count; i++) {
    Image image = (Image)e->images.elements[i];
    ImagePostEvent(IMAGE_EVENT_UNCACHED, image, 0, 0, 0, 0);
    XObjectRelease(image);
  }
  OrdFree(&e->images);
  XObjectRelease(e->layered);
  StringFree(e->target);
  FreeHeap(e, sizeof *e);
}

ImageCacheEntry *ImageEntryHold(CacheSlot *slot) {
  int made;
  return HoldOrMake(slot, &made);
}

void ImageEntryRelease(CacheSlot *slot) {
  CacheSlotReleaseData(slot);
  CacheSlotRelease(slot);
}

CacheSlot *ImageCacheFind(Cache *cache, const char *key) {
  if (!cache)
    return NULL;
  CacheEnterCS(cache);
  CacheSlot *slot = CacheSlotLookup(cache, key);
  if (slot)
    CacheSlotAddRef(slot);
  CacheLeaveCS(cache);
  return slot;
}

void ImageEntryAddImage(ImageCacheEntry *entry, Image image, int32_t ms) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(0, ImageReleaseArm, image);
  CacheSlot *slot = entry->slot;
  CacheSlotSetLock(slot, 1);
  CacheSlotAddRef(slot);
  ImageEntryLock();
  CkptArm0(0, ImageEntryUnlockArm);
  OrdAppend(&entry->images, image);
  entry->size += ImageSizeOf(image);
  entry->cost += ms;
  int32_t cost = entry->cost;
  uint64_t size = entry->size;
  ImageEntryUnlock();
  CkptEnd();
  CacheSlotUpdate(slot, cost, ImageSlotSize(size));
  CacheSlotRelease(slot);
  CacheSlotSetLock(slot, 0);
}

/* Drops the data of every slot of an image cache and gives back the
** cache's own references (the shut-down of the image system). */
void ImageCacheEmpty(Cache *cache) {
  if (!cache)
    return;
  CachePurge(cache, NULL, NULL, 0);
  Ord *owned = OwnedOf(cache);
  if (!owned)
    return;
  CacheEnterCS(cache);
  Ord slots = *owned;
  OrdInit(owned);
  CacheLeaveCS(cache);
  ReleaseAll(&slots);
}

int32_t ImageCachePut(Cache *cache, const char *target, const char *fileName, Image image,
                      const ImageMetrics *metrics) {
  PutJob job = {cache, target, fileName, image, NULL, metrics, cache == ImageEditCache()};
  return Put(&job);
}

Image ImageCacheGet(Cache *cache, const char *fileName, int32_t layer, ImageMetrics *metrics) {
  return Get(cache, fileName, layer, metrics, 0);
}

Image ImageCacheTake(Cache *cache, const char *fileName) {
  return Get(cache, fileName, -1, NULL, 0, 1);
}

/* ---- Setters ----------------------------------------------------------------------------------------- */

int32_t ILoadCacheSetImage(const char *fileName, Image image, const ImageMetrics *metrics) {
  return ImageCachePut(ImageLoadCache(), NULL, fileName, image, metrics);
}

int32_t ILoadCacheSetLayeredImage(const char *fileName, LayeredImage image,
                                  const ImageMetrics *metrics) {
  PutJob job = {ImageLoadCache(), NULL, fileName, NULL, image, metrics, 0};
  return Put(&job);
}

int32_t ImageCacheSetImageLayer(Image image, const char *fileName, int32_t layer) {
  if (!image)
    return 0;
  ImageMetrics *m = (ImageMetrics *)StdAlloc(sizeof *m);
  if (!m)
    return 0;
  m->layer = layer;
  ImageGetSize(image, &m->width, &m->height);
  m->format = ImageGetFormat(image);
  int32_t done = ImageCachePut(ImageStackCache(), NULL, fileName, image, m);
  FreeHeap(m, sizeof *m);
  return done;
}

int32_t IEditCacheSetImage(const char *target, const char *fileName, Image image,
                           const ImageMetrics *metrics) {
  return ImageCachePut(ImageEditCache(), target, fileName, image, metrics);
}

/* ---- Getters ----------------------------------------------------------------------------------------- */

Image ImageCacheBaseImage(const char *fileName, ImageMetrics *metrics) {
  return Get(ImageStackCache(), fileName, -1, metrics, 0);
}

Image ImageCacheBaseImageLayer(const char *fileName, int32_t layer, ImageMetrics *metrics) {
  return Get(ImageStackCache(), fileName, layer, metrics, 0);
}

LayeredImage ImageCacheBaseLayeredImage(const char *fileName, ImageMetrics *metrics) {
  return Get(ImageStackCache(), fileName, -1, metrics, 1);
}

Image ILoadCacheBaseImage(const char *fileName, ImageMetrics *metrics) {
  return Get(ImageLoadCache(), fileName, -1, metrics, 0);
}

Image ILoadCacheBaseImageLayer(const char *fileName, int32_t layer, ImageMetrics *metrics) {
  return Get(ImageLoadCache(), fileName, layer, metrics, 0);
}

LayeredImage ILoadCacheBaseLayeredImage(const char *fileName, ImageMetrics *metrics) {
  return Get(ImageLoadCache(), fileName, -1, metrics, 1);
}

Image IEditCacheBaseImage(const char *fileName, ImageMetrics *metrics) {
  return Get(ImageEditCache(), fileName, -1, metrics, 0);
}

ImageMetrics *ILoadCacheMetrics(const char *fileName) {
  Cache *c = ImageLoadCache();
  if (!c || !fileName)
    return NULL;
  char key[IMAGE_KEY_MAX + 1];
  ImageCacheKey(fileName, -1, key);
  CacheEnterCS(c);
  CacheSlot *slot = CacheSlotLookup(c, key);
  ImageCacheEntry *e = slot ? (ImageCacheEntry *)CacheSlotData(slot, 0) : NULL;
  CacheLeaveCS(c);
  return e ? &e->metrics : NULL;
}

/* ---- Purges and invalidation -------------------------------------------------------------------------- */

void ImageCachePurge(void) {
  Cache *c = ImageStackCache();
  if (!c)
    return;
  PurgeJob job = {5000, MSRuntime(), NULL, c, {}};
  CachePurge(c, IdleTest, &job, 0);
}

void ILoadCachePurge(void) {
  PurgeJob job = {5000, MSRuntime(), NULL, NULL, {}};
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  RemovePurge(ImageLoadCache(), IdleTest, &job);
  CkptEnd();
}

void ILoadCachePurgeImmediate(const char *fileName) {
  Cache *c = ImageLoadCache();
  if (!c)
    return;
  if (!fileName) {
    PurgeJob job = {0, MSRuntime(), NULL, NULL, {}};
    if (CKPT_BEGIN()) {
      CkptSuckCode(NULL);
      return;
    }
    RemovePurge(c, IdleTest, &job);
    CkptEnd();
    return;
  }
  char key[IMAGE_KEY_MAX + 1];
  ImageCacheKey(fileName, -1, key);
  CacheEnterCS(c);
  CacheSlot *slot = CacheSlotLookup(c, key);
  int mine = slot && Disown(c, slot);
  CacheLeaveCS(c);
  /* The cache's reference goes once: a second call finds nothing of it. */
  if (mine)
    CacheSlotRelease(slot);
}

void ILoadCachePurgeImmediatePattern(const char *text) {
  if (!text) {
    ILoadCachePurgeImmediate(NULL);
    return;
  }
  Cache *c = ImageLoadCache();
  if (!c)
    return;
  char pattern[IMAGE_PATTERN_MAX + 1];
  PatternKey(text, pattern);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  CacheSlotLookupPattern(c, pattern, ImageWalkPatternPurge, NULL);
  CkptEnd();
}

CacheSlot *ImageCachePurgeByName(const char *fileName) {
  Cache *c = ImageStackCache();
  if (!c || !fileName)
    return NULL;
  char key[IMAGE_KEY_MAX + 1];
  CacheSlot *slot = ImageCacheFind(c, ImageCacheKey(fileName, -1, key));
  if (!slot)
    return NULL;
  CacheSlotPurge(slot);
  CacheSlotRelease(slot);
  return slot;
}

void IEditCachePurge(const char *target) {
  if (!target)
    return;
  PurgeJob job = {-1, 0, target, NULL, {}};
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  RemovePurge(ImageEditCache(), TargetTest, &job);
  CkptEnd();
}

void ImageCacheInvalidate(const char *fileName) { Invalidate(fileName, fileName, 0); }

void ImageCacheMetricsInvalidate(const char *fileName) { Invalidate(fileName, fileName, 1); }

void ImageCacheInvalidatePattern(const char *text) { Invalidate(text, NULL, 0); }

void ImageCacheMetricsInvalidatePattern(const char *text) { Invalidate(text, NULL, 1); }

/* ---- Saving -------------------------------------------------------------------------------------------- */

int32_t IEditCacheSave(const char *target, XObject monitor) {
  return SaveEdited(target, monitor, NULL);
}

int32_t IEditCacheSaveWithColorMapping(const char *target, XObject monitor, XObject mapping) {
  return SaveEdited(target, monitor, mapping);
}

/* ---- Sizes and duplication ------------------------------------------------------------------------------ */

uint64_t ImageSizeOf(Image image) {
  int32_t w, h;
  ImageGetSize(image, &w, &h);
  ImagePixelFormat f = ImageGetFormat(image);
  return (uint64_t)w * (uint64_t)h * (uint64_t)(f & IMAGE_CHANNELS_MASK) *
         (f & IMAGE_FLOAT_BIT ? 4u : 1u);
}

Image ImageDuplicateWithColorMapping(Image image, ImagePixelFormat format, XObject mapping,
                                     int32_t inverse) {
  int32_t w, h;
  ImageGetSize(image, &w, &h);
  if (w > 16384 && h > 16384)
    return XObjectAddRef(image);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  Image copy = ImageCreate(format, w, h);
  CkptArm1(0, ImageReleaseArm, copy);
  XObject writable = XObjectMorph(copy, &kWritableImageIID);
  CkptArm1(1, ImageReleaseArm, writable);
  Duplication d = {writable, image, mapping,
                   inverse ? COLORMAPPING_SLOT_LINEFLAG : COLORMAPPING_SLOT_LINE,
                   w, h, (h + 15) / 16, 0};
  Ord bands;
  OrdInit(&bands);
  CkptArm1(1, OrdFreeArm, &bands);
  for (int32_t first = 0; first < h; first += d.rows)
    OrdAppend(&bands, (void *)(intptr_t)first);
  ImageRunWorklist(BandWorker, &bands, 0, &d);
  CkptRecover(d.failure);
  CkptEnd();
  return copy;
}
