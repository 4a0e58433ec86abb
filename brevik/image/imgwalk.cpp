/*
** The name walks of the image caches (see imageint.h): the callbacks the
** cache service calls for each slot while its lock is held
** (CacheSlotEnumerate, CacheSlotLookupPattern).  Under that lock a slot's
** data stays as it is, so the entries are read without a hold; a slot the
** walk passes on is referenced for the duration, and an entry that must
** outlive the walk is held.
*/
#include <string.h>

#include "image/imageint.h"

namespace {

/* The walk's texts as keys, formed once per walk. */
struct WalkKeys {
  char filter[IMAGE_KEY_MAX + 1];
  char name[IMAGE_KEY_MAX + 1];
};

void EntryReleaseArm(void *slot) { ImageEntryRelease((CacheSlot *)slot); }

/* 1 when the walk takes the slot: its name is the filter's key (a slot
** without a name is taken), or without a filter its entry belongs to the
** walk's document (an entry without one is taken). */
int Takes(ImageWalk *walk, CacheSlot *slot, ImageCacheEntry *entry) {
  WalkKeys keys;
  if (walk->filter) {
    CacheSlotInfo info;
    memset(&info, 0, sizeof info);
    CacheSlotGetInfo(slot, &info);
    return !info.name || strcmp(info.name, ImageCacheKey(walk->filter, -1, keys.filter)) == 0;
  }
  /* The document's text is cut to 511 bytes before it becomes a key. */
  char cut[IMAGE_PATTERN_MAX + 1];
  size_t n = walk->name ? strnlen(walk->name, IMAGE_PATTERN_MAX) : 0;
  memcpy(cut, walk->name ? walk->name : "", n);
  cut[n] = 0;
  ImageCacheKey(cut, -1, keys.name);
  ImageEntryLock();
  int takes = !entry->target || strcmp(entry->target, keys.name) == 0;
  ImageEntryUnlock();
  return takes;
}

}  // namespace

void ImageWalkPatternPurge(void *, CacheSlot *slot) { CacheSlotPurge(slot); }

void ImageWalkByName(CacheSlot *slot, void *data) {
  ImageWalk *walk = (ImageWalk *)data;
  ImageCacheEntry *entry = (ImageCacheEntry *)CacheSlotData(slot, 0);
  if (!entry)
    return;
  CacheSlotAddRef(slot);
  if (Takes(walk, slot, entry))
    walk->callback(walk, slot);
  /* Never the last reference: the cache's list still holds the slot. */
  CacheSlotRelease(slot);
}

void ImageWalkCollect(CacheSlot *slot, void *data) {
  ImageCollect *collect = (ImageCollect *)data;
  ImageCacheEntry *entry = (ImageCacheEntry *)CacheSlotData(slot, 0);
  if (!entry)
    return;
  ImageEntryLock();
  int match = entry->target && collect->name && strcmp(entry->target, collect->name) == 0 &&
              entry->images.count > 0;
  ImageEntryUnlock();
  if (!match)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  /* Held until the collector has saved it. */
  CacheSlotData(slot, 1);
  CacheSlotAddRef(slot);
  CkptArm1(0, EntryReleaseArm, slot);
  OrdAppend(&collect->slots, slot);
  CkptEnd();
}
