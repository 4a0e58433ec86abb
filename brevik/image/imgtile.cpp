/*
** Tile images and level samplers (see image.h): the flat wrappers of the
** tile image interface, the tiles fetched through each thread's four
** recent tiles and the process-wide tile cache, the level sampler view of
** a tile image (a translator), the "level.image" object that shows one
** level of a level sampler as an image, and the choice of a level for a
** wanted size.
*/
#include <algorithm>
#include <stdio.h>
#include <string.h>

#include "brevik/cache.h"
#include "brevik/db.h"
#include "brevik/hash.h"
#include "brevik/ord.h"
#include "brevik/heap.h"
#include "brevik/mt.h"
#include "brevik/scratch.h"
#include "brevik/sysinfo.h"
#include "image/imageint.h"

namespace {

// Serves the tiles of multi-level tiled images and shows their levels in two other forms: as a
// level sampler and, through any sampler, as an ordinary image object. A tile request enters at
// TileImageGetTile, which opens a checkpoint; FetchTile then tries the thread's recent tiles and a
// cache slot, and SlotTile makes the tile when the slot is empty. The sampler view reads pixels,
// point lists and lines by that same path after reversing the level number. ImageTilesStartup must
// have created the locks and the cache before a tile is fetched.
const char kLevelType[] = "level.image";

/* ---- Recent tiles and the tile cache ------------------------------------------------- */

struct Recent {
  // Compared by address only; unlike the tile below, no reference is taken on it.
  XObject tiles;
  int32_t level, column, row;
  Image tile; /* referenced */
};

/* A thread's value: its four recent tiles and the cache slots it found by
** name (each with a reference of the thread's). */
struct RecentTiles {
  Recent entries[4];
  // Index of the entry to be overwritten next. It runs 0, 1, 2, 3, 0, so the fifth tile stored
  // replaces the first; a hit does not move it.
  int32_t next;
  StrHash *names;
};

const char kTileCacheName[] = "imageTile";

MTSlot gRecentSlot;
// Held while a tile is made, so one thread at a time makes tiles, whichever image they belong to.
MTLock gGenerationLock;
// Guards the step from "no slot has this name" to "a named slot exists", so that two threads
// cannot both make a slot for one tile.
MTRWLock gLookupLock;
Cache *gTileCache;
// These references last until ImageTilesShutdown, so a slot outlives the tiles that pass through
// it.
Ord gTileSlots; /* CacheSlot *: the slots made, each with the image system's reference */
MTLock gTileSlotsLock;

void ReleaseSlotName(void *, const char *, void *slot) { CacheSlotRelease((CacheSlot *)slot); }

// Leaves the value fit for further use: the entries hold no tile and names is null, which makes
// FetchTile create a new table. The slot references must go back before the table is destroyed, as
// the table is what lists them.
void ClearRecent(void *value, void *) {
  RecentTiles *r = (RecentTiles *)value;
  for (int i = 0; i < 4; i++) {
    XObjectRelease(r->entries[i].tile);
    memset(&r->entries[i], 0, sizeof r->entries[i]);
    r->entries[i].level = r->entries[i].column = r->entries[i].row = -1;
  }
  r->next = 0;
  if (r->names) {
    StrHashEnumerate(r->names, ReleaseSlotName, NULL);
    StrHashDestroy(r->names);
    r->names = NULL;
  }
}

/* The tile key: ((row << 20) xor (column << 8) xor level) x 0x9E3779B1. */
uint32_t TileKey(int32_t level, int32_t column, int32_t row) {
  return (((uint32_t)row << 20) ^ ((uint32_t)column << 8) ^ (uint32_t)level) * 0x9E3779B1u;
}

void UnlockGeneration(void) { MTLockUnlock(gGenerationLock); }
void WriteEndArm(void) { MTRWLockWriteEnd(gLookupLock); }
void UnlockSlotsArm(void) { MTLockUnlock(gTileSlotsLock); }

/* The slot of the name (with a reference for the caller), or null. */
CacheSlot *FindSlot(const char *name) {
  // Lookup and reference form one step under the cache's lock; otherwise the slot could be
  // released between the two.
  CacheEnterCS(gTileCache);
  CacheSlot *slot = CacheSlotAddRef(CacheSlotLookup(gTileCache, name));
  CacheLeaveCS(gTileCache);
  return slot;
}

/* The cache slot of the name, made when missing (with a reference for the
** caller): looked up under the shared side of the lookup lock, made under
** the exclusive side. */
CacheSlot *SharedSlot(const char *name) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  MTRWLockReadBegin(gLookupLock);
  CacheSlot *slot = FindSlot(name);
  MTRWLockReadEnd(gLookupLock);
  if (!slot) {
    MTRWLockWriteBegin(gLookupLock);
    CkptArm0(1, WriteEndArm);
    // Looked up again because another thread may have made the slot after the shared side was
    // given up and before the exclusive side was gained.
    slot = FindSlot(name);
    if (!slot) {
      MTLockLock(gTileSlotsLock);
      CkptArm0(1, UnlockSlotsArm);
      slot = CacheSlotAllocate(gTileCache);
      OrdAppend(&gTileSlots, slot);
      CacheSlotSetName(slot, name);
      // The allocation's own reference belongs to gTileSlots; this second one is the caller's.
      CacheSlotAddRef(slot);
    }
  }
  // Runs the arms set with 1, which give back the slots lock and the exclusive side. The normal
  // way out thus unlocks by the same route as a failure, and no explicit unlock appears above.
  CkptEnd();
  return slot;
}

void ReleaseSlotArm(void *slot) { CacheSlotRelease((CacheSlot *)slot); }

/* Makes the tile: its image interface (one reference) or null. */
Image MakeTile(XObject tiles, int32_t level, int32_t column, int32_t row) {
  XObject made = NULL;
  KxResult code = XCOM_METHOD(tiles, TILE_SLOT_MAKE, TileMakeFunc)(tiles, level, column, row,
                                                                   &made);
  if (code < 0 || !made) {
    XObjectRelease(made);
    return NULL;
  }
  return ImageObjToImageID(made);
}

/* The slot's tile, made under the generation lock when it has none (one
** reference for the caller), or null. */
Image SlotTile(CacheSlot *slot, XObject tiles, int32_t level, int32_t column, int32_t row) {
  Image tile = (Image)CacheSlotGetData(slot, 1);
  if (!tile) {
    MTLockLock(gGenerationLock);
    CkptArm0(1, UnlockGeneration);
    // A thread that waited for the lock usually finds here the tile that the previous holder made,
    // and does not make it twice.
    tile = (Image)CacheSlotGetData(slot, 1);
    if (!tile) {
      int32_t start = MSRuntime();
      Image made = MakeTile(tiles, level, column, row);
      // Nothing is stored in the slot, so the next request for this tile tries to make it again.
      if (!made)
        return NULL;
      int32_t cost = MSRuntime() - start;
      uint64_t size = ImageSizeOf(made);
      // The made reference passes to the cache, which gives it back through ReleaseTileData. The
      // size field is 32 bits wide, so a tile of 3 GiB is entered as 2147483647 rather than as a
      // negative number. The elapsed milliseconds are entered as the cost of making it again.
      CacheSlotSetData(slot, made, cost, size > INT32_MAX ? INT32_MAX : (int32_t)size, NULL, 1);
      tile = made;
    }
  }
  // The caller's reference comes before the hold on the data is dropped; after that the cache is
  // free to discard the tile.
  XObjectAddRef(tile);
  CacheSlotReleaseData(slot);
  CacheSlotRelease(slot);
  return tile;
}

// Tries the cheapest source first: the thread's four entries need no lock, its own name table
// spares the shared lookup, and SharedSlot comes last. Needs an open checkpoint, because this
// function and SlotTile arm clean-up that runs when it ends. Without a thread value it still
// works, going through SharedSlot each time.
Image FetchTile(XObject tiles, int32_t level, int32_t column, int32_t row) {
  RecentTiles *recent = (RecentTiles *)MTSlotGet(gRecentSlot);
  for (int i = 0; recent && i < 4; i++) {
    Recent *e = &recent->entries[i];
    if (e->tile && e->tiles == tiles && e->level == level && e->column == column && e->row == row)
      return XObjectAddRef(e->tile);
  }
  char name[64];
  // The image's address is part of the name, so equal tile positions in two live images get
  // different slots.
  snprintf(name, sizeof name, "%p,%x", (void *)tiles, TileKey(level, column, row));
  if (recent && !recent->names)
    recent->names = StrHashCreate(1);
  CacheSlot *slot = recent ? (CacheSlot *)StrHashLookup(recent->names, name) : NULL;
  if (slot && !CacheSlotCache(slot)) {
    /* The slot left the cache (a purge): forget it and find the new one. */
    StrHashRemove(recent->names, name);
    CacheSlotRelease(slot);
    slot = NULL;
  }
  if (!slot) {
    slot = SharedSlot(name);
    if (recent) {
      // When the table takes the slot, the reference from SharedSlot becomes the table's. When it
      // does not, or when there is no table, the reference is armed to be released at the end of
      // the checkpoint, after SlotTile has finished with the slot.
      if (StrHashAdd(recent->names, name, slot, 0) != 1)
        CkptArm1(1, ReleaseSlotArm, slot);
    } else {
      CkptArm1(1, ReleaseSlotArm, slot);
    }
  }
  Image tile = SlotTile(slot, tiles, level, column, row);
  if (tile && recent) {
    Recent *e = &recent->entries[recent->next];
    XObjectRelease(e->tile);
    e->tiles = tiles;
    e->level = level;
    e->column = column;
    e->row = row;
    // A second reference, separate from the one returned, so the entry keeps the tile alive even
    // after the cache has dropped it.
    e->tile = XObjectAddRef(tile);
    recent->next = (recent->next + 1) % 4;
  }
  return tile;
}

void ReleaseTileData(void *tile) { XObjectRelease((XObject)tile); }

/* ---- The level sampler view of a tile image ------------------------------------------- */

XObject TilesOf(XObject self) { return XTransOther(self); }

// The sampler and the tile image count levels in opposite directions. With 5 levels, sampler level
// 0 is tile level 4 and sampler level 4 is tile level 0. Each view method that takes a level
// converts it once here; the helpers that receive tiles expect the converted number.
int32_t TileLevel(XObject tiles, int32_t level) {
  return XCOM_METHOD(tiles, TILE_SLOT_COUNT, TileCountFunc)(tiles) - 1 - level;
}

int32_t ViewCount(XObject self) {
  XObject tiles = TilesOf(self);
  return XCOM_METHOD(tiles, TILE_SLOT_COUNT, TileCountFunc)(tiles);
}

KxResult ViewSize(XObject self, int32_t level, int32_t *w, int32_t *h) {
  XObject tiles = TilesOf(self);
  int32_t across, down;
  return TileImageGetLevelSize(tiles, TileLevel(tiles, level), w, h, &across, &down);
}

/* One pixel of the tile image's level (the tile image's numbering). */
KxResult SampleOne(XObject tiles, int32_t level, int32_t x, int32_t y, ImagePixelFormat format,
                   void *out) {
  int32_t column, row, tx, ty;
  KxResult code = TileImageDetermineTile(tiles, level, x, y, &column, &row);
  if (code < 0)
    return code;
  Image tile = TileImageGetTile(tiles, level, column, row);
  if (!tile)
    return IMAGE_E_RANGE;
  code = TileImageDeterminePixel(tiles, level, x, y, &tx, &ty);
  if (code >= 0)
    code = ImageGetPixel(tile, (uint32_t)tx, (uint32_t)ty, format, out);
  XObjectRelease(tile);
  return code;
}

KxResult ViewOne(XObject self, int32_t level, int32_t x, int32_t y, ImagePixelFormat format,
                 void *out) {
  XObject tiles = TilesOf(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  KxResult code = SampleOne(tiles, TileLevel(tiles, level), x, y, format, out);
  CkptEnd();
  return code;
}

struct Located {
  // index is the point's place in the caller's array, needed to write the result back after
  // sorting.
  int32_t column, row, index;
};

/* Reads point p of the tile (its pixel in the tile determined). */
void ReadPoint(XObject tiles, int32_t level, Image tile, ImageSamplePoint *p) {
  int32_t tx, ty;
  CkptRecover(TileImageDeterminePixel(tiles, level, p->x, p->y, &tx, &ty));
  ImageGetPixel(tile, (uint32_t)tx, (uint32_t)ty, IMAGE_RGBAFP, p->out);
}

// Takes the address of the variable, not the tile, so it releases whichever tile is held when the
// checkpoint ends. This is why the loops set the variable to null between releasing one tile and
// fetching the next: a failure in between would otherwise release the old tile twice.
void HeldTileArm(void *place) { XObjectRelease(*(XObject *)place); }
void TempReleaseArm(void *p) { TempRelease(p); }

// Picks one of three ways by count: a single point goes to SampleOne, 2 to 15 points are read in
// the caller's order, and 16 or more are sorted by tile first. When a tile comes back null, the
// out values of its points are left as they were.
void SamplePoints(XObject tiles, int32_t level, ImageSamplePoint *points, int32_t n) {
  if (n == 1) {
    SampleOne(tiles, level, points[0].x, points[0].y, IMAGE_RGBAFP, points[0].out);
    return;
  }
  Image tile = NULL;
  Located *at = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, HeldTileArm, &tile);
  int32_t column = -1, row = -1;
  if (n < 16) {
    for (int32_t i = 0; i < n; i++) {
      int32_t c, r;
      CkptRecover(TileImageDetermineTile(tiles, level, points[i].x, points[i].y, &c, &r));
      // Neighbouring points in one tile share the fetch. A null tile is asked for again at the
      // next point, even when that point lies in the same tile.
      if (c != column || r != row || !tile) {
        XObjectRelease(tile);
        tile = NULL;
        tile = TileImageGetTile(tiles, level, c, r);
        column = c;
        row = r;
      }
      if (tile)
        ReadPoint(tiles, level, tile, &points[i]);
    }
    CkptEnd();
    return;
  }
  /* Many points: in order of their tiles, so that each tile is fetched once. */
  at = (Located *)TempAcquireFast((size_t)n * sizeof *at);
  CkptArm1(1, TempReleaseArm, at);
  for (int32_t i = 0; i < n; i++) {
    CkptRecover(TileImageDetermineTile(tiles, level, points[i].x, points[i].y, &at[i].column,
                                       &at[i].row));
    at[i].index = i;
  }
  // Orders by row, then column, then original index. Points in tiles (column, row) (1,0), (0,1),
  // (1,0) are visited as 0, 2, 1, so tile (1,0) is fetched once. The index makes the order total,
  // which keeps points of one tile in the caller's order although std::sort is not stable.
  std::sort(at, at + n, [](const Located &a, const Located &b) {
    return a.row != b.row ? a.row < b.row : a.column != b.column ? a.column < b.column
                                                                  : a.index < b.index;
  });
  for (int32_t i = 0; i < n; i++) {
    if (i == 0 || at[i].column != column || at[i].row != row) {
      XObjectRelease(tile);
      tile = NULL;
      column = at[i].column;
      row = at[i].row;
      tile = TileImageGetTile(tiles, level, column, row);
    }
    if (tile)
      ReadPoint(tiles, level, tile, &points[at[i].index]);
  }
  CkptEnd();
}

// The outer checkpoint turns a failure raised in SamplePoints into KXe_FAILED, so it does not
// travel on to the sampler's caller.
KxResult ViewPoints(XObject self, int32_t level, ImageSamplePoint *points, int32_t n) {
  XObject tiles = TilesOf(self);
  if (n <= 0)
    return 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return KXe_FAILED;
  }
  SamplePoints(tiles, TileLevel(tiles, level), points, n);
  CkptEnd();
  return 0;
}

/* The tiles of row r of the level side by side; null when one is missing. */
float *LevelLine(XObject tiles, int32_t level, int32_t y, float *buffer) {
  int32_t w, h, across, down, column, row, tx, ty;
  CkptRecover(TileImageGetLevelSize(tiles, level, &w, &h, &across, &down));
  CkptRecover(TileImageDetermineTile(tiles, level, 0, y, &column, &row));
  CkptRecover(TileImageDeterminePixel(tiles, level, 0, y, &tx, &ty));
  Image tile = NULL;
  float *line = NULL;
  float *volatile result = buffer;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(1, HeldTileArm, &tile);
  int32_t x = 0;
  // For a level 600 wide with tiles 256 wide, x goes 0, 256, 512. The first two tiles are read
  // straight into buffer; the third has only 88 pixels left, so it is read into a temporary line
  // and 88 * 16 = 1408 bytes are copied. Reading it in place would write past the end of buffer.
  for (int32_t c = 0; c < across && x < w && result; c++) {
    XObjectRelease(tile);
    tile = NULL;
    tile = TileImageGetTile(tiles, level, c, row);
    if (!tile) {
      DBprintf("Tile: %d, %d, %d \n", level, c, row);
      result = NULL;
      break;
    }
    int32_t tw = ImageWidth(tile);
    float *at = buffer + 4 * (size_t)x;
    if (w - x < tw) {
      /* The last tile reaches past the level: only its first pixels. */
      if (!line) {
        line = (float *)TempAcquireFast((size_t)tw * 16);
        CkptArm1(1, TempReleaseArm, line);
      }
      const void *got = ImageDataLine(tile, (uint32_t)ty, IMAGE_RGBAFP, line);
      if (got)
        memcpy(at, got, (size_t)(w - x) * 16);
      else
        result = NULL;
    } else {
      // ImageDataLine may return a pointer other than the one it was given, so the pixels are
      // copied whenever the result is not already at its destination.
      const void *got = ImageDataLine(tile, (uint32_t)ty, IMAGE_RGBAFP, at);
      if (!got)
        result = NULL;
      else if (got != at)
        memcpy(at, got, (size_t)tw * 16);
    }
    x += tw;
  }
  CkptEnd();
  return result;
}

float *ViewLine(XObject self, int32_t level, int32_t y, float *buffer) {
  XObject tiles = TilesOf(self);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  float *line = LevelLine(tiles, TileLevel(tiles, level), y, buffer);
  CkptEnd();
  return line;
}

// The methods are found by position, so the order here has to follow the slots of the level
// sampler interface.
XCOMMethod gViewMethods[] = {NULL,
                             NULL,
                             NULL,
                             (XCOMMethod)ViewCount,
                             (XCOMMethod)ViewSize,
                             (XCOMMethod)ViewPoints,
                             (XCOMMethod)ViewOne,
                             (XCOMMethod)ViewLine};

/* ---- "level.image" --------------------------------------------------------------------- */

struct LevelImage {
  XObject sampler;
  // In the sampler's own numbering; it is handed to the sampler unchanged.
  int32_t level;
  int32_t width;
  int32_t height;
};

LevelImage *LevelOf(XObject self) { return (LevelImage *)ImageObjectData(self); }

// Frees the data only when first is zero, giving up the sampler reference taken in
// ImageLevelImageCreate before the memory that holds it.
void LevelRef(void *data, int32_t first) {
  if (first)
    return;
  LevelImage *l = (LevelImage *)data;
  XObjectRelease(l->sampler);
  FreeHeap(l, sizeof *l);
}

void LevelSize(XObject self, int32_t *w, int32_t *h) {
  LevelImage *l = LevelOf(self);
  if (w)
    *w = l->width;
  if (h)
    *h = l->height;
}

ImagePixelFormat LevelFormat(XObject) { return IMAGE_RGBAFP; }

/* The level's pixels come as IMAGE_RGBAFP; other formats asked for are
** converted, so a caller's pixel or line is never written past its size. */
KxResult LevelPixel(XObject self, uint32_t x, uint32_t y, ImagePixelFormat format, void *out) {
  LevelImage *l = LevelOf(self);
  // The size stored at creation bounds the request before x and y are turned into signed numbers
  // for the sampler.
  if (x >= (uint32_t)l->width || y >= (uint32_t)l->height)
    return IMAGE_E_RANGE;
  float pixel[4];
  KxResult code = XCOM_METHOD(l->sampler, SAMPLER_SLOT_ONE, SamplerOneFunc)(
      l->sampler, l->level, (int32_t)x, (int32_t)y, IMAGE_RGBAFP, pixel);
  if (code < 0)
    return code;
  return ImageConvertPixel(pixel, IMAGE_RGBAFP, out, format);
}

// An IMAGE_RGBAFP line goes directly into the caller's buffer. Other formats go through a scratch
// line of width * 16 bytes, because the sampler writes four floats a pixel and a smaller format's
// buffer would be overrun. The conversion reads from the pointer the sampler returned, which need
// not be the scratch line.
void *LevelGetLine(XObject self, uint32_t y, ImagePixelFormat format, void *buffer) {
  LevelImage *l = LevelOf(self);
  if (y >= (uint32_t)l->height || !buffer || !ImageFormatValid(format))
    return NULL;
  auto line = XCOM_METHOD(l->sampler, SAMPLER_SLOT_LINE, SamplerLineFunc);
  if (format == IMAGE_RGBAFP)
    return line(l->sampler, l->level, (int32_t)y, (float *)buffer);
  float *scratch = (float *)TempAcquireFast((size_t)l->width * 16);
  float *got = line(l->sampler, l->level, (int32_t)y, scratch);
  if (got)
    ImageLineTranslate(got, buffer, IMAGE_RGBAFP, format, (uint32_t)l->width);
  TempRelease(scratch);
  return got ? buffer : NULL;
}

XCOMMethod gLevelMethods[] = {NULL,
                              NULL,
                              NULL,
                              (XCOMMethod)LevelSize,
                              (XCOMMethod)LevelFormat,
                              (XCOMMethod)LevelPixel,
                              (XCOMMethod)LevelGetLine};

void DestroyGenerationLock(void) {
  MTDestroyLock(gGenerationLock);
  gGenerationLock = NULL;
}

}  // namespace

/* ---- Start and stop --------------------------------------------------------------------------- */

void ImageDefineTiles(void) {
  XCOMAddTranslator(&kTileImageIID, &kLevelSamplerIID, gViewMethods, XCOM_TRANS_PLAIN);
  XCOMDefineObject(kLevelType, LevelRef);
  XCOMAddInterface(kLevelType, &kImageIID, gLevelMethods);
}

void ImageTilesStartup(void) {
  gRecentSlot = MTSlotCreate(sizeof(RecentTiles), ClearRecent, NULL);
  gGenerationLock = MTCreateLock();
  gLookupLock = MTCreateRWLock();
  gTileSlotsLock = MTCreateLock();
  gTileCache = CacheCreate(kTileCacheName, NULL, ReleaseTileData);
  // Raises to the caller's checkpoint with the slot and locks already made; ImageTilesShutdown
  // tests each item separately and so can take down a partial start.
  if (!gTileCache)
    CkptRecover(KXe_FAILED);
  CacheSetAbsoluteMaxMemory(gTileCache, ImageTileLimitBytes());
}

// The thread values go first, since they hold references to tiles and cache slots. The locks go
// last, and each variable is nulled, so a second call finds nothing to do.
void ImageTilesShutdown(void) {
  if (gRecentSlot)
    MTSlotDestroy(gRecentSlot);
  gRecentSlot = NULL;
  if (gTileCache) {
    /* The tiles go; the slots leave with the image system's references. */
    CachePurge(gTileCache, NULL, NULL, 0);
    for (uint32_t i = 0; i < gTileSlots.count; i++)
      CacheSlotRelease((CacheSlot *)gTileSlots.elements[i]);
    OrdFree(&gTileSlots);
    gTileCache = NULL;
  }
  if (gGenerationLock)
    DestroyGenerationLock();
  if (gLookupLock)
    MTDestroyRWLock(gLookupLock);
  gLookupLock = NULL;
  if (gTileSlotsLock)
    MTDestroyLock(gTileSlotsLock);
  gTileSlotsLock = NULL;
}

/* ---- Level choice and level images ---------------------------------------------------------- */

int32_t ImageChooseLevel(XObject sampler, int32_t w, int32_t h) {
  int32_t count = XCOM_METHOD(sampler, SAMPLER_SLOT_COUNT, SamplerCountFunc)(sampler);
  auto size = XCOM_METHOD(sampler, SAMPLER_SLOT_SIZE, SamplerSizeFunc);
  int32_t best = -1;
  int64_t bestGap = 0;
  for (int32_t l = 0; l < count; l++) {
    int32_t lw, lh;
    if (size(sampler, l, &lw, &lh) < 0 || lw < w || lh < h)
      continue;
    // Taken in 64 bits so that the differences cannot overflow.
    int64_t gap = (int64_t)lw - w > (int64_t)lh - h ? (int64_t)lw - w : (int64_t)lh - h;
    if (best < 0 || gap < bestGap) {
      best = l;
      bestGap = gap;
    }
  }
  return best;
}

Image ImageLevelImageCreate(XObject sampler, int32_t level) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  LevelImage *l = (LevelImage *)StdAlloc(sizeof *l);
  // Armed with 0, so it acts on failure only; after success the new object owns the data and
  // LevelRef frees it.
  CkptArm2PS(0, StdFreeArm, l, sizeof *l);
  // The size is read once here, and LevelSize, LevelPixel and LevelGetLine rely on the stored
  // numbers afterwards. A failing size method raises, and the failure passes on to the caller's
  // checkpoint.
  CkptMethod(XCOM_METHOD(sampler, SAMPLER_SLOT_SIZE, SamplerSizeFunc)(sampler, level, &l->width,
                                                                      &l->height));
  l->level = level;
  l->sampler = XObjectAddRef(sampler);
  Image image = XObjectAllocate(kLevelType, l, &kImageIID);
  CkptEnd();
  return image;
}

/* ---- Flat functions ------------------------------------------------------------------------------- */

XObject ImageToTileImage(XObject object) { return XObjectQuery(object, &kTileImageIID); }

int32_t TileImageLevelCount(XObject tiles) {
  return tiles ? XCOM_METHOD(tiles, TILE_SLOT_COUNT, TileCountFunc)(tiles) : 0;
}

KxResult TileImageGetTileSize(XObject tiles, int32_t level, int32_t *width, int32_t *height) {
  if (!tiles)
    return KXe_BADARG;
  return XCOM_METHOD(tiles, TILE_SLOT_TILESIZE, TileSizeFunc)(tiles, level, width, height);
}

KxResult TileImageGetLevelSize(XObject tiles, int32_t level, int32_t *width, int32_t *height,
                               int32_t *across, int32_t *down) {
  if (!tiles)
    return KXe_BADARG;
  return XCOM_METHOD(tiles, TILE_SLOT_LEVEL, TileLevelFunc)(tiles, level, width, height, across,
                                                            down);
}

// Gives the tile that holds level pixel (x, y); TileImageDeterminePixel gives the position inside
// that tile. Both take coordinates of the whole level, and a null tiles yields KXe_BADARG with the
// outputs unwritten.
KxResult TileImageDetermineTile(XObject tiles, int32_t level, int32_t x, int32_t y,
                                int32_t *column, int32_t *row) {
  if (!tiles)
    return KXe_BADARG;
  return XCOM_METHOD(tiles, TILE_SLOT_TILE, TileWhereFunc)(tiles, level, x, y, column, row);
}

KxResult TileImageDeterminePixel(XObject tiles, int32_t level, int32_t x, int32_t y,
                                 int32_t *tileX, int32_t *tileY) {
  if (!tiles)
    return KXe_BADARG;
  return XCOM_METHOD(tiles, TILE_SLOT_PIXEL, TileWhereFunc)(tiles, level, x, y, tileX, tileY);
}

// The returned tile carries a reference that the caller must release. Any failure raised while
// fetching ends here and becomes null, so callers have just that one result to test. Its
// checkpoint is also the one at whose end the generation lock and any armed slot reference are
// given back.
Image TileImageGetTile(XObject tiles, int32_t level, int32_t column, int32_t row) {
  if (!tiles)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  Image tile = FetchTile(tiles, level, column, row);
  CkptEnd();
  return tile;
}
