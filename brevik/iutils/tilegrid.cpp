/*
** Tile grids: the pixels of one level cut into square tiles of four floats
** or four bytes a pixel, in the machine's byte order; filled from images,
** reduced by 2 x 2 box means, turned back into images, and, for stored
** levels, read tile by tile from the image store.
*/
#include <string.h>

#include "brevik/heap.h"
#include "iutils/iutilsint.h"

namespace {

// Adapter for CkptArm2PS, which hands back the block and its size when the checkpoint unwinds.
void FreeBlockArm(void *block, size_t size) { FreeHeap(block, size); }

void UnlockArm(void *lock) { MTLockUnlock((MTLock)lock); }

uint64_t TileCount(const ImgTileGrid *g) { return (uint64_t)g->across * (uint64_t)g->down; }

}  // namespace

// The tile side is a power of two, so shift and mask can locate a pixel. A 100 x 60 byte level
// gets side 32, shift 5, mask 31, 4 tiles across and 2 down. Full-size tiles take 4096 bytes in
// either format.
void GridGeometry(ImgTileGrid *g, int32_t w, int32_t h, int32_t isFloat) {
  g->width = w;
  g->height = h;
  g->isFloat = isFloat ? 1 : 0;
  int32_t smaller = w < h ? w : h, cap = g->isFloat ? 16 : 32;
  int32_t t = 1, shift = 0;
  while (t < smaller && t < cap) {
    t <<= 1;
    shift++;
  }
  g->tileSize = t;
  g->shift = shift;
  g->mask = t - 1;
  // Widened to 64 bits because w + t - 1 can pass the int32_t limit.
  g->across = (int32_t)(((int64_t)w + t - 1) / t);
  g->down = (int32_t)(((int64_t)h + t - 1) / t);
  g->pixelSize = g->isFloat ? 16 : 4;
  g->rowStride = (uint64_t)t * g->pixelSize;
  g->tileBytes = (uint64_t)t * g->rowStride;
}

// Makes the slot table but no tiles. A NULL slot means a missing tile, so the code relies on
// StdAlloc returning zeroed memory.
ImgTileGrid *GridCreate(int32_t w, int32_t h, int32_t isFloat) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  if (w < 1 || h < 1)
    CkptRecover(KXe_BADARG);
  ImgTileGrid *g = (ImgTileGrid *)StdAlloc(sizeof *g);
  CkptArm1(0, GridFreeArm, g);
  GridGeometry(g, w, h, isFloat);
  g->tiles = (uint8_t **)StdAlloc((size_t)(TileCount(g) * sizeof(uint8_t *)));
  CkptEnd();
  return g;
}

// Block sizes are recomputed from the geometry, so across, down and tileBytes must not change once
// tiles exist.
void GridFree(ImgTileGrid *g) {
  if (!g)
    return;
  if (g->tiles) {
    uint64_t n = TileCount(g);
    for (uint64_t i = 0; i < n; i++)
      if (g->tiles[i])
        FreeHeap(g->tiles[i], (size_t)g->tileBytes);
    FreeHeap(g->tiles, (size_t)(n * sizeof(uint8_t *)));
  }
  StringFree(g->key);
  StringFree(g->levelName);
  XObjectRelease(g->object);
  FreeHeap(g, sizeof *g);
}

void GridFreeArm(void *grid) { GridFree((ImgTileGrid *)grid); }

// Fills only the empty slots. If an allocation raises, the tiles already made stay in the grid for
// GridFree.
void GridAllocateTiles(ImgTileGrid *g) {
  uint64_t n = TileCount(g);
  for (uint64_t i = 0; i < n; i++)
    if (!g->tiles[i])
      __atomic_store_n(&g->tiles[i], (uint8_t *)StdAlloc((size_t)g->tileBytes), __ATOMIC_RELEASE);
}

// Needs an image of exactly the grid's size and a grid whose tiles are all allocated, since slots
// are used unchecked.
void GridFillFromImage(ImgTileGrid *g, Image image) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  int32_t w, h;
  ImageGetSize(image, &w, &h);
  if (w != g->width || h != g->height)
    CkptRecover(KXe_BADARG);
  ImagePixelFormat format = g->isFloat ? IMAGE_RGBAFP : IMAGE_RGBA;
  size_t bytes = (size_t)w * g->pixelSize;
  uint8_t *buffer = (uint8_t *)StdAlloc(bytes);
  CkptArm2PS(1, FreeBlockArm, buffer, bytes);
  for (int32_t y = 0; y < h; y++) {
    const uint8_t *line = (const uint8_t *)ImageDataLine(image, (uint32_t)y, format, buffer);
    if (!line)
      CkptRecover(KXe_FAILED);
    uint8_t **row = g->tiles + (uint64_t)(y >> g->shift) * (uint64_t)g->across;
    uint64_t offset = (uint64_t)(y & g->mask) * g->rowStride;
    for (int32_t tx = 0; tx < g->across; tx++) {
      // The last tile may be partly covered: at width 100, tile 3 starts at 96 and receives 4
      // pixels.
      int32_t x0 = tx << g->shift, n = w - x0 < g->tileSize ? w - x0 : g->tileSize;
      memcpy(row[tx] + offset, line + (uint64_t)x0 * g->pixelSize, (size_t)n * g->pixelSize);
    }
  }
  CkptEnd();
}

// Both grids must share one format, because dst->isFloat decides how the source bytes are read
// too. All tiles involved must be present.
void GridReduce(ImgTileGrid *dst, const ImgTileGrid *src) {
  int32_t sw = src->width, sh = src->height;
  /* A finer level one pixel wide or high pairs pixels along its long side. */
  int pairX = sh == 1 && sw > 1, pairY = sw == 1 && sh > 1;
  for (int32_t y = 0; y < dst->height; y++) {
    for (int32_t x = 0; x < dst->width; x++) {
      int32_t x0 = pairY ? 0 : 2 * x, y0 = pairX ? 0 : 2 * y;
      // The second column or row is held at the edge: with sw 5 and x 2, x0 and x1 are both 4.
      int32_t x1 = x0 + 1 < sw ? x0 + 1 : sw - 1, y1 = y0 + 1 < sh ? y0 + 1 : sh - 1;
      const uint8_t *a = src->tiles[GridTileIndex(src, x0, y0)] + GridOffset(src, x0, y0);
      uint8_t *o = dst->tiles[GridTileIndex(dst, x, y)] + GridOffset(dst, x, y);
      if (pairX || pairY) {
        int32_t bx = pairX ? x1 : x0, by = pairY ? y1 : y0;
        const uint8_t *b = src->tiles[GridTileIndex(src, bx, by)] + GridOffset(src, bx, by);
        if (dst->isFloat) {
          const float *fa = (const float *)a, *fb = (const float *)b;
          float *fo = (float *)o;
          for (int c = 0; c < 4; c++)
            fo[c] = (fa[c] + fb[c]) * 0.5f;
        } else {
          for (int c = 0; c < 4; c++)
            o[c] = (uint8_t)((a[c] + b[c]) >> 1);
        }
        continue;
      }
      const uint8_t *b = src->tiles[GridTileIndex(src, x1, y0)] + GridOffset(src, x1, y0);
      const uint8_t *c = src->tiles[GridTileIndex(src, x0, y1)] + GridOffset(src, x0, y1);
      const uint8_t *d = src->tiles[GridTileIndex(src, x1, y1)] + GridOffset(src, x1, y1);
      if (dst->isFloat) {
        const float *fa = (const float *)a, *fb = (const float *)b;
        const float *fc = (const float *)c, *fd = (const float *)d;
        float *fo = (float *)o;
        for (int k = 0; k < 4; k++)
          fo[k] = (fa[k] + fb[k] + fc[k] + fd[k]) * 0.25f;
      } else {
        // The sum is formed in int and the mean rounds down: 10, 11, 11, 11 give 43 >> 2 = 10.
        for (int k = 0; k < 4; k++)
          o[k] = (uint8_t)((a[k] + b[k] + c[k] + d[k]) >> 2);
      }
    }
  }
}

// The caller receives the image's reference. Slots are read unchecked, so a stored grid must have
// all its tiles loaded first.
Image GridToImage(const ImgTileGrid *g, ImagePixelFormat format) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Image image = ImageCreate(format, g->width, g->height);
  CkptArm1(0, IUtilReleaseArm, image);
  XObject w = XObjectMorph(image, GUIDLookup(WRITABLEIMAGE_IID_TEXT));
  CkptArm1(1, IUtilReleaseArm, w);
  size_t bytes = (size_t)g->width * g->pixelSize;
  uint8_t *line = (uint8_t *)StdAlloc(bytes);
  CkptArm2PS(1, FreeBlockArm, line, bytes);
  for (int32_t y = 0; y < g->height; y++) {
    uint8_t *const *row = g->tiles + (uint64_t)(y >> g->shift) * (uint64_t)g->across;
    uint64_t offset = (uint64_t)(y & g->mask) * g->rowStride;
    for (int32_t tx = 0; tx < g->across; tx++) {
      int32_t x0 = tx << g->shift, n = g->width - x0 < g->tileSize ? g->width - x0 : g->tileSize;
      memcpy(line + (uint64_t)x0 * g->pixelSize, row[tx] + offset, (size_t)n * g->pixelSize);
    }
    ImageSetLine(w, (uint32_t)y, g->isFloat ? IMAGE_RGBAFP : IMAGE_RGBA, line);
  }
  CkptEnd();
  return image;
}

/* ---- Stored tiles ------------------------------------------------------------------------ */

namespace {

void Check(KxResult code) {
  if (code < 0)
    CkptRecover(code);
}

/* Opens the store for reading and keeps the position of the level's 'BLKS' record. */
void OpenStored(ImgTileGrid *g) {
  RecordStore s = ManagedStoreOpen(g->store, 0);
  if (!s)
    CkptRecover(KXe_NOTFOUND);
  RecBookmark *position = NULL;
  Check(RecNewBookmark(s, &position));
  // A negative result is a failure and a positive one means no such record, hence the two separate
  // tests.
  KxResult found = RecSelect(s, IMGSTORE_IMAG, g->key, NULL);
  Check(found);
  if (found != 0)
    CkptRecover(KXe_NOTFOUND);
  Check(RecBase(s, RECBASE_PUSH));
  found = RecSelect(s, IMGSTORE_BLKS, g->levelName, NULL);
  // Cleared before the result is checked, so a failed lookup does not leave the base pushed.
  RecBase(s, RECBASE_CLEAR);
  Check(found);
  if (found != 0)
    CkptRecover(KXe_NOTFOUND);
  Check(RecMark(s, position));
  g->position = position;
  // Set last, because GridLoadTile takes a non-NULL object to mean the store is open; an earlier
  // failure is therefore retried on the next load.
  g->object = XObjectAddRef(s);
}

}  // namespace

// Returns a present tile without locking; otherwise loads it under the store's mutex and raises on
// failure.
uint8_t *GridLoadTile(ImgTileGrid *g, uint32_t index) {
  uint8_t *tile = GridTile(g, index);
  if (tile)
    return tile;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  MTLock lock = ManagedStoreMutex(g->store);
  if (!lock)
    CkptRecover(KXe_BADARG);
  MTLockLock(lock);
  CkptArm1(1, UnlockArm, lock);
  // Looked up again, since another thread may have loaded it while this one waited for the lock.
  tile = GridTile(g, index);
  if (!tile) {
    if (!g->object)
      OpenStored(g);
    uint8_t *fresh = (uint8_t *)StdAlloc((size_t)g->tileBytes);
    CkptArm2PS(0, FreeBlockArm, fresh, (size_t)g->tileBytes);
    Check(RecGoTo(g->object, g->position));
    // Tiles lie back to back in index order: with 4096-byte tiles, index 3 starts at byte 12288.
    Check(RecRead(g->object, fresh, (uint64_t)index * g->tileBytes, g->tileBytes));
    // Published only after the read is complete. Nothing may raise from here to CkptEnd, or the
    // arm would free a tile others can see.
    __atomic_store_n(&g->tiles[index], fresh, __ATOMIC_RELEASE);
    tile = fresh;
  }
  CkptEnd();
  return tile;
}
