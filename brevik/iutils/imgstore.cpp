/*
** The image store: images with their levels kept in an "imagarch" record
** store, written once and read back at any size or as the stored levels of
** MIP maps.
*/
#include <stdio.h>
#include <string.h>

#include "brevik/blk.h"
#include "brevik/heap.h"
#include "brevik/strm.h"
#include "brevik/strmunit.h"
#include "brevik/umath.h"
#include "iutils/iutilsint.h"

namespace {

/* Sides beyond this are refused when read (a level grid must fit 32-bit counts). */
const int32_t kLargestSide = 1 << 30;

void Check(KxResult code) {
  if (code < 0)
    CkptRecover(code);
}

void UnlockArm(void *lock) { MTLockUnlock((MTLock)lock); }

void ClearBaseArm(void *store) { RecBase((RecordStore)store, RECBASE_CLEAR); }
void PopBaseArm(void *store) { RecBase((RecordStore)store, RECBASE_POP); }

/* The managed store of path with its mutex held (released when the frame ends). */
ManagedStore *Locked(const char *path) {
  ManagedStore *store = ManagedStoreLookup(path, RECSTORE_KIND_IMAGES);
  if (!store)
    CkptRecover(KXe_FAILED);
  MTLock lock = ManagedStoreMutex(store);
  MTLockLock(lock);
  CkptArm1(1, UnlockArm, lock);
  return store;
}

/* The store object of path opened for reading, its mutex held until the frame ends. */
RecordStore Reading(const char *path) {
  RecordStore s = ManagedStoreOpen(Locked(path), 0);
  if (!s)
    CkptRecover(KXe_NOTFOUND);
  return s;
}

void LevelName(char *text, size_t size, int32_t level) { snprintf(text, size, "%d", level); }

/* Bytes of the tiles of a w x h level. */
uint64_t LevelBytes(int32_t w, int32_t h, int32_t isFloat) {
  ImgTileGrid g;
  GridGeometry(&g, w, h, isFloat);
  return (uint64_t)g.across * (uint64_t)g.down * g.tileBytes;
}

/* The size an image of W x H is read at for size (below 1: W x H). */
void TargetSize(int32_t W, int32_t H, int32_t size, int32_t *w, int32_t *h) {
  if (size < 1) {
    *w = W;
    *h = H;
    return;
  }
  double a = (double)W / (double)H;
  *w = *h = size;
  if (a > 1.0)
    *h = Dnint(size / a);
  else if (a < 1.0)
    *w = Dnint(size * a);
  if (*w < 1)
    *w = 1;
  if (*h < 1)
    *h = 1;
}

/* The grids being written, freed on every path. */
struct Grids {
  ImgTileGrid *grid[IUTIL_MAX_LEVELS];
  int32_t count;
};

void FreeGridsArm(void *p) {
  Grids *g = (Grids *)p;
  for (int32_t i = 0; i < g->count; i++)
    GridFree(g->grid[i]);
}

/* The progress monitor: the total and single steps; a failure code aborts. */
void MonitorTotal(XObject monitor, uint32_t steps) {
  if (monitor)
    Check(XCOM_METHOD(monitor, STRM_MONITOR_SLOT_TOTAL, StrmMonitorTotalFunc)(monitor, steps));
}

void MonitorStep(XObject monitor) {
  if (monitor)
    Check(XCOM_METHOD(monitor, STRM_MONITOR_SLOT_STEP, StrmMonitorStepFunc)(monitor, 1));
}

/*
** The current record's data becomes count 32-bit words, in the machine's
** byte order (the bytes the store's block writer gives them, which keeps
** bytes it could not store for a later record after a failure).
*/
void WriteWords(RecordStore s, const uint32_t *words, int32_t count) {
  Check(RecSetSize(s, (uint64_t)count * 4));
  Check(RecWrite(s, words, 0, (uint64_t)count * 4));
}

/* Writes the grid of level i: its 'LEVL' size, then its tiles as the 'BLKS' data. */
void WriteLevel(RecordStore s, int32_t i, const ImgTileGrid *g) {
  char name[16];
  LevelName(name, sizeof name, i);
  Check(RecSelect(s, IMGSTORE_LEVL, name, NULL));
  const uint32_t size[2] = {(uint32_t)g->width, (uint32_t)g->height};
  WriteWords(s, size, 2);
  Check(RecSelect(s, IMGSTORE_BLKS, name, NULL));
  uint64_t n = (uint64_t)g->across * (uint64_t)g->down;
  Check(RecSetSize(s, n * g->tileBytes));
  for (uint64_t t = 0; t < n; t++)
    Check(RecWrite(s, g->tiles[t], t * g->tileBytes, g->tileBytes));
}

/* Reads the tiles of level i of the key (the object on its 'IMAG' record) into a new grid. */
ImgTileGrid *ReadLevel(RecordStore s, int32_t i, int32_t w, int32_t h, int32_t isFloat) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  ImgTileGrid *g = GridCreate(w, h, isFloat);
  CkptArm1(0, GridFreeArm, g);
  GridAllocateTiles(g);
  char name[16];
  LevelName(name, sizeof name, i);
  Check(RecBase(s, RECBASE_PUSH));
  CkptArm1(1, PopBaseArm, s);
  if (RecSelect(s, IMGSTORE_BLKS, name, NULL) != 0)
    CkptRecover(BLK_E_FAILED);
  uint64_t n = (uint64_t)g->across * (uint64_t)g->down;
  for (uint64_t t = 0; t < n; t++)
    Check(RecRead(s, g->tiles[t], t * g->tileBytes, g->tileBytes));
  CkptEnd();
  return g;
}

/*
** The first count 32-bit words of the current record's data (in the
** machine's byte order); a record shorter than that raises 0x84000001, a
** failed read its code.
*/
void ReadWords(RecordStore s, uint32_t *words, int32_t count) {
  uint64_t size = 0;
  KxResult code = RecSize(s, &size);
  if (code == KXe_NOTFOUND || (code >= 0 && size < (uint64_t)count * 4))
    CkptRecover(BLK_E_FAILED);
  Check(code);
  Check(RecRead(s, words, 0, (uint64_t)count * 4));
}

/*
** The number of levels stored inside the entered-into 'IMAG' record, level
** 0 on until one is missing; a level whose size or tile bytes are not
** those of a W x H image raises 0x84000001.
*/
int32_t CheckLevels(RecordStore s, int32_t W, int32_t H, int32_t isFloat) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  int32_t sizes[IUTIL_MAX_LEVELS][2];
  int32_t n = IUtilLevelSizes(W, H, 1, sizes), present = 0;
  Check(RecBase(s, RECBASE_PUSH));
  CkptArm1(1, PopBaseArm, s);
  for (; present < n; present++) {
    char name[16];
    LevelName(name, sizeof name, present);
    if (RecSelect(s, IMGSTORE_LEVL, name, NULL) != 0)
      break;
    uint32_t size[2] = {0, 0};
    uint64_t bytes = 0;
    ReadWords(s, size, 2);
    if (size[0] != (uint32_t)sizes[present][0] ||
        size[1] != (uint32_t)sizes[present][1] ||
        RecSelect(s, IMGSTORE_BLKS, name, NULL) != 0 || RecSize(s, &bytes) < 0 ||
        bytes != LevelBytes(sizes[present][0], sizes[present][1], isFloat))
      CkptRecover(BLK_E_FAILED);
  }
  CkptEnd();
  return present;
}

}  // namespace

int32_t ImgStoreReadHeader(RecordStore s, const char *key, int32_t *width, int32_t *height,
                           ImagePixelFormat *format, float range[2], int32_t *levels) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  KxResult found = RecSelect(s, IMGSTORE_IMAG, key, NULL);
  Check(found);
  if (found != 0) {
    CkptEnd();
    return 0;
  }
  uint32_t words[5];
  ReadWords(s, words, 5);
  uint32_t head[3] = {words[0], words[1], words[2]};
  float values[2];
  memcpy(values, words + 3, sizeof values);
  ImagePixelFormat f = (ImagePixelFormat)(head[2] & ~(uint32_t)IMAGE_INDEXED);
  if (head[0] < 1 || head[0] > (uint32_t)kLargestSide || head[1] < 1 ||
      head[1] > (uint32_t)kLargestSide ||
      !(f == IMAGE_GREY || f == IMAGE_RGB || f == IMAGE_RGBA || f == IMAGE_GREYFP ||
        f == IMAGE_RGBFP || f == IMAGE_RGBAFP))
    CkptRecover(BLK_E_FAILED);
  int32_t W = (int32_t)head[0], H = (int32_t)head[1], isFloat = (f & IMAGE_FLOAT_BIT) ? 1 : 0;
  int32_t present = CheckLevels(s, W, H, isFloat);
  Check(RecSelect(s, IMGSTORE_IMAG, key, NULL));
  CkptEnd();
  *width = W;
  *height = H;
  *format = f;
  range[0] = values[0];
  range[1] = values[1];
  *levels = present;
  return 1;
}

ImgTileGrid *ImgStoreLevelGrid(ManagedStore *store, const char *key, int32_t level, int32_t w,
                               int32_t h, int32_t isFloat) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  ImgTileGrid *g = GridCreate(w, h, isFloat);
  CkptArm1(0, GridFreeArm, g);
  char name[16];
  LevelName(name, sizeof name, level);
  g->store = store;
  g->key = StringCopy(key);
  g->levelName = StringCopy(name);
  CkptEnd();
  return g;
}

void ImgStoreAddImage(const char *path, Image image, const char *key, int32_t replace,
                      XObject monitor) {
  if (!path || !image || !key || !key[0]) {
    CkptRecover(KXe_BADARG);
    return;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  ManagedStore *store = Locked(path);
  RecordStore s = ManagedStoreOpen(store, replace ? RECSTORE_WRITE : RECSTORE_UPDATE);
  if (!s)
    CkptRecover(KXe_FAILED);
  XObject progress = monitor ? XObjectQuery(monitor, GUIDLookup(MONITOR_IID_TEXT)) : NULL;
  CkptArm1(1, IUtilReleaseArm, progress);
  int32_t w, h;
  ImageGetSize(image, &w, &h);
  if (w < 1 || h < 1)
    CkptRecover(KXe_BADARG);
  ImagePixelFormat format = ImageGetFormat(image) & ~IMAGE_INDEXED;
  int32_t isFloat = (format & IMAGE_FLOAT_BIT) ? 1 : 0;
  int32_t sizes[IUTIL_MAX_LEVELS][2];
  int32_t n = IUtilLevelSizes(w, h, 1, sizes);
  /* A key stored before goes with all its levels. */
  if (RecSelect(s, IMGSTORE_IMAG, key, NULL) == 0)
    Check(RecDelete(s));
  Check(RecSelect(s, IMGSTORE_IMAG, key, NULL));
  float range[2] = {0.0f, 1.0f};
  ImageGetRange(image, &range[0], &range[1], 0);
  uint32_t head[5] = {(uint32_t)w, (uint32_t)h, (uint32_t)format, 0, 0};
  memcpy(head + 3, range, sizeof range);
  WriteWords(s, head, 5);
  Check(RecBase(s, RECBASE_PUSH));
  CkptArm1(1, ClearBaseArm, s);
  Grids grids;
  memset(&grids, 0, sizeof grids);
  CkptArm1(1, FreeGridsArm, &grids);
  MonitorTotal(progress, n > 1 ? (uint32_t)(2 * n + 1) : 2u);
  grids.grid[grids.count++] = GridCreate(w, h, isFloat);
  GridAllocateTiles(grids.grid[0]);
  GridFillFromImage(grids.grid[0], image);
  MonitorStep(progress);
  for (int32_t i = 1; i < n; i++) {
    ImgTileGrid *g = grids.grid[grids.count++] = GridCreate(sizes[i][0], sizes[i][1], isFloat);
    GridAllocateTiles(g);
    if (i == 1) {
      Image half = ImageCreate((format & IMAGE_FLOAT_BIT) | IMAGE_RGBA, sizes[1][0], sizes[1][1]);
      CkptArm1(1, IUtilReleaseArm, half);
      ImageResample(half, image, IMAGE_RESAMPLE_GAUSSIAN);
      MonitorStep(progress);
      GridFillFromImage(g, half);
    } else {
      GridReduce(g, grids.grid[i - 1]);
    }
    MonitorStep(progress);
  }
  for (int32_t i = 0; i < n; i++) {
    WriteLevel(s, i, grids.grid[i]);
    MonitorStep(progress);
  }
  CkptEnd();
}

Image ImgStoreGetImage(const char *path, const char *key, int32_t size) {
  if (!path || !key) {
    CkptRecover(KXe_BADARG);
    return NULL;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  RecordStore s = Reading(path);
  int32_t W, H, present = 0;
  ImagePixelFormat format;
  float range[2];
  Image image = NULL;
  if (ImgStoreReadHeader(s, key, &W, &H, &format, range, &present) && present > 0) {
    int32_t sizes[IUTIL_MAX_LEVELS][2];
    IUtilLevelSizes(W, H, 1, sizes);
    /* The smallest level at least size (the largest for size below 1 or beyond them all). */
    int32_t chosen = 0, best = 0;
    for (int32_t i = 0; size >= 1 && i < present; i++) {
      int32_t m = sizes[i][0] > sizes[i][1] ? sizes[i][0] : sizes[i][1];
      if (m >= size && (i == 0 || m < best)) {
        chosen = i;
        best = m;
      }
    }
    int32_t isFloat = (format & IMAGE_FLOAT_BIT) ? 1 : 0;
    ImgTileGrid *g = ReadLevel(s, chosen, sizes[chosen][0], sizes[chosen][1], isFloat);
    CkptArm1(1, GridFreeArm, g);
    image = GridToImage(g, format);
    CkptArm1(0, IUtilReleaseArm, image);
    int32_t tw, th;
    TargetSize(W, H, size, &tw, &th);
    if (tw != g->width || th != g->height) {
      Image sized = ImageCreate(format, tw, th);
      CkptArm1(0, IUtilReleaseArm, sized);
      ImageResample(sized, image, IMAGE_RESAMPLE_GAUSSIAN);
      XObjectRelease(image);
      image = sized;
    }
  }
  CkptEnd();
  return image;
}

void ImgStoreGetMetrics(const char *path, const char *key, int32_t size, ImageMetrics *metrics) {
  if (!metrics)
    return;
  memset(metrics, 0, sizeof *metrics);
  metrics->layer = -1;
  if (!path || !key)
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  RecordStore s = Reading(path);
  int32_t W, H, present;
  ImagePixelFormat format;
  float range[2];
  if (ImgStoreReadHeader(s, key, &W, &H, &format, range, &present)) {
    TargetSize(W, H, size, &metrics->width, &metrics->height);
    metrics->format = format;
    metrics->pixelAspect = (double)W / (double)H;
  }
  CkptEnd();
}

void ImgStoreGetKeys(const char *path, StrHash *keys) {
  if (!path || !keys || !keys->copyKeys)
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  RecordStore s = Reading(path);
  int32_t n = 0;
  Check(RecCount(s, IMGSTORE_IMAG, &n, NULL));
  for (int32_t i = 0; i < n; i++) {
    const char *name = NULL;
    Check(RecSelectChild(s, IMGSTORE_IMAG, i, NULL));
    Check(RecName(s, &name));
    if (name && StrHashAdd(keys, name, NULL, 0) == 0)
      CkptRecover(KXe_OUTOFMEMORY);
  }
  CkptEnd();
}
