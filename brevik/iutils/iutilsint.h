/*
** What the files of the image utilities share (unit iutils, internal): the
** unit's state, tile grids, MIP maps and their levels, the level samplers,
** the sampler guards that keep retired tiles alive while samplers may read
** them, and the level sizes.
*/
#ifndef BREVIK_IUTILS_IUTILSINT_H
#define BREVIK_IUTILS_IUTILSINT_H

#include <stdint.h>

#include "brevik/elist.h"
#include "brevik/iutils.h"
#include "brevik/mt.h"
#include "brevik/recstore.h"

/* Byte channels to floats. */
#define IUTIL_BYTE_SCALE 0.003921569f

/* Most levels a chain can have (sides up to 2^31: 1 + 31 + 1). */
#define IUTIL_MAX_LEVELS 40

/* XObjectRelease in the shape of a kind-1 checkpoint action. */
void IUtilReleaseArm(void *object);

/* The unit's state (iutils.cpp). */
typedef struct IUtilState {
  int32_t startCount;
  EList mipList;           /* every MIPmap */
  MTSemaphore listLock;    /* guards mipList */
  const GUID *levelIID;    /* the image-level interface */
  int64_t built;           /* levels built (test counts) */
} IUtilState;

extern IUtilState gIUtil;

/* Takes / gives back a semaphore; the take arms the give when armed is set. */
void IUtilSemTake(MTSemaphore semaphore, int armed);
void IUtilSemGive(void *semaphore);

/*
** Level sizes: level 0 is w x h; level 1 the largest power of two below
** each side (1 for a side of 1), and every further level halves both
** sides (never below 1) down to 1 x 1.  A 1 x 1 source has level 0 only,
** unless forStore is set (the store keeps two 1 x 1 levels).  Writes the
** sizes into sizes (at most IUTIL_MAX_LEVELS) and returns their count.
*/
int32_t IUtilLevelSizes(int32_t w, int32_t h, int forStore, int32_t sizes[][2]);

/* ---- Tile grids --------------------------------------------------------------------- */

struct ImgTileGrid {
  uint8_t **tiles;       /* tiles across x down pointers, accessed atomically */
  int32_t width, height;
  int32_t tileSize, shift, mask;
  int32_t across, down;
  int32_t isFloat;       /* four floats a pixel, else four bytes */
  uint64_t pixelSize, rowStride, tileBytes;
  /* A grid of a stored level: the store, the key, the level's name, and the
  ** store object (one reference) and saved position once the first tile
  ** was read. */
  ManagedStore *store;
  char *key;
  char *levelName;
  RecordStore object;
  RecBookmark *position;
  /* Retirement: the next retired grid and the epoch it was retired in. */
  ImgTileGrid *retiredNext;
  uint64_t retiredEpoch;
};

/*
** GridCreate: a grid of w x h pixels without tiles (raises 0x80000002).
** The tile size is the smallest power of two not below min(w, h) (1 below
** 2), at most 16 for floats and 32 for bytes.
*/
ImgTileGrid *GridCreate(int32_t w, int32_t h, int32_t isFloat);
/* The size fields of a grid of w x h (nothing allocated). */
void GridGeometry(ImgTileGrid *grid, int32_t w, int32_t h, int32_t isFloat);
/* GridFree: every tile, the tile array, the store parts and the record. */
void GridFree(ImgTileGrid *grid);
void GridFreeArm(void *grid);
/* Allocates every tile (zero-filled); raises 0x80000002. */
void GridAllocateTiles(ImgTileGrid *grid);
/* The tile index of pixel (x, y) and the pixel's byte offset in its tile. */
static inline uint32_t GridTileIndex(const ImgTileGrid *g, int32_t x, int32_t y) {
  return (uint32_t)(y >> g->shift) * (uint32_t)g->across + (uint32_t)(x >> g->shift);
}
static inline uint64_t GridOffset(const ImgTileGrid *g, int32_t x, int32_t y) {
  return (uint64_t)(y & g->mask) * g->rowStride + (uint64_t)(x & g->mask) * g->pixelSize;
}
static inline uint8_t *GridTile(const ImgTileGrid *g, uint32_t index) {
  return __atomic_load_n(&g->tiles[index], __ATOMIC_ACQUIRE);
}
/* Copies the image's rows (IMAGE_RGBAFP for a float grid, IMAGE_RGBA
** otherwise) into the allocated tiles; the image must have the grid's size. */
void GridFillFromImage(ImgTileGrid *grid, Image image);
/* dst (tiles allocated) becomes the 2 x 2 box reduction of src. */
void GridReduce(ImgTileGrid *dst, const ImgTileGrid *src);
/* A new plain image of the format with the grid's pixels (raises). */
Image GridToImage(const ImgTileGrid *grid, ImagePixelFormat format);
/*
** The tile of a stored grid, read from the store on first use under the
** store's mutex (each tile once); raises the read's failure.
*/
uint8_t *GridLoadTile(ImgTileGrid *grid, uint32_t index);

/* ---- Sampler guards ---------------------------------------------------------------------
**
** A thread pins the current epoch while it samples (nested pins count);
** a retired grid is freed once every pinned thread pinned a later epoch.
** Pin answers 0 (nothing pinned) only when a thread's first guard cannot
** be had.
*/
int32_t SamplerPin(void);
void SamplerUnpin(void);
void SamplerUnpinArm(void);
/* Retires a grid no sampler can newly reach (its pointer was replaced). */
void GridRetire(ImgTileGrid *grid);
/* Frees the retired grids no sampler can hold; all of them with force. */
void GridReclaim(int force);
void SamplerGuardsCounts(int64_t *retired, int64_t *pending);
/* The retire lock, made and destroyed with the unit (the shut-down frees every retired grid). */
void SamplerGuardsStartup(void);
void SamplerGuardsShutdown(void);

/* ---- Levels ------------------------------------------------------------------------------ */

/*
** A fetch: n x n pixels (n 1, 2 or 4) at columns xs and rows ys, rows
** outer, four floats each into out.  The masked forms leave a pixel whose
** column or row is flagged outside (0, 0, 0, 0) without reading it and
** return 1 when every pixel was outside; the unmasked forms read them all
** and return 0.
*/
typedef int32_t (*MIPFetchFunc)(MIPmapLevel *level, float *out, const int32_t *xs,
                                const int32_t *ys, const uint8_t *xout, const uint8_t *yout,
                                int32_t n);
/* A level's build (under the map's level lock; raises). */
typedef void (*MIPBuildFunc)(MIPmap *map, MIPmapLevel *level);
/* An image of the size made from the level (image levels). */
typedef Image (*MIPImageFunc)(MIPmapLevel *level, int32_t width, int32_t height,
                              int32_t isFloat);
typedef void (*MIPFreeFunc)(void *data);

/* Level kinds. */
#define MIP_LEVEL_IMAGE    1
#define MIP_LEVEL_SAMPLER  2
#define MIP_LEVEL_COMPUTED 3
#define MIP_LEVEL_STORED   4
#define MIP_LEVEL_EMPTY    5

struct MIPmapLevel {
  MIPmapLevel *finer;      /* the level before it, null for the first */
  MIPFetchFunc fetch;
  MIPBuildFunc build;      /* null: the level needs no building */
  MIPImageFunc makeImage;  /* image levels only */
  MIPFreeFunc free;        /* called with data when the map is freed */
  void *data;              /* the image, the level interface, or the tile grid
                           ** (computed and stored levels; read atomically) */
  float scale;             /* the map's larger side / the level's larger side */
  int32_t width, height;
  int32_t valid;           /* 1 when the pixels are ready (read atomically) */
  int32_t index;           /* the level's number in the source */
  int32_t kind;
  const DirectImageData *raw; /* image levels of plain images: their record */
};

/* The level's tile grid (computed and stored levels). */
static inline ImgTileGrid *LevelGrid(const MIPmapLevel *level) {
  return (ImgTileGrid *)__atomic_load_n(&((MIPmapLevel *)level)->data, __ATOMIC_ACQUIRE);
}

/* Fetches of the level kinds (mipsample.cpp); masked selects the form. */
MIPFetchFunc MIPGridFetch(int32_t isFloat, int32_t masked, int32_t stored);
MIPFetchFunc MIPImageFetch(int32_t masked);
MIPFetchFunc MIPSamplerFetch(int32_t masked);
MIPFetchFunc MIPEmptyFetch(void);

/*
** Sampling functions: the level at (u, v) (units of its size) with the
** two wrap modes, four floats into out; they return the fetch's result.
*/
typedef int32_t (*MIPSampleFunc)(MIPmapLevel *level, double u, double v, int32_t wrapU,
                                 int32_t wrapV, float *out);
int32_t MIPSampleNearest(MIPmapLevel *level, double u, double v, int32_t wrapU, int32_t wrapV,
                         float *out);
int32_t MIPSampleLinear(MIPmapLevel *level, double u, double v, int32_t wrapU, int32_t wrapV,
                        float *out);
int32_t MIPSampleLinearAlpha(MIPmapLevel *level, double u, double v, int32_t wrapU,
                             int32_t wrapV, float *out);
int32_t MIPSampleCubic(MIPmapLevel *level, double u, double v, int32_t wrapU, int32_t wrapV,
                       float *out);
int32_t MIPSampleCubicAlpha(MIPmapLevel *level, double u, double v, int32_t wrapU,
                            int32_t wrapV, float *out);
/* The alpha-weighted blend of a and b: b weighs t, a 1 - t. */
void MIPAlphaBlend(const float *a, const float *b, float t, float *out);

/* ---- MIP maps ------------------------------------------------------------------------------ */

struct MIPmap {
  ENode node;              /* in the MIP list */
  EvalStack *stack;        /* the image stack, or null */
  Image made;              /* the image the map was made for (null for a stack) */
  Image image;             /* the source image (one reference), or null */
  XObject levelIfc;        /* its level interface (one reference), or null */
  ManagedStore *store;     /* the image store holding the levels, or null */
  char *key;               /* the store key (owned) */
  int32_t format;
  MTSemaphore levelLock;   /* serialises building and invalidation */
  MIPSampleFunc nearest, linear, cubic;
  MIPmapLevel **levels;    /* largest first */
  int32_t levelCount;
  float halfFilterScale;
  float minWidthU, minWidthV, minWidthSmall;
  float filterScale, minWidth;
  int32_t width, height, largest;
  uint32_t isFloat;
  int32_t wrapU, wrapV;
  uint32_t noWrap;
  int32_t filterMode;
  int32_t refCount;
  int32_t hasStored;       /* some level loads tiles from the store */
};

/* The MIP invalidation listener on "images" (mipmap.cpp). */
void MIPImagesListener(void *key, void *clientData, uint32_t event, uint64_t data);

/* ---- The image store (imgstore.cpp) ------------------------------------------------------- */

/*
** Reads the 'IMAG' header of key and checks the levels stored inside it,
** level 0 on, until one is missing: each 'LEVL' size and 'BLKS' length
** must be those the header implies.  1 with width, height, format (the
** indexed flag dropped), range and the number of levels present when the
** key is stored, 0 when not; the object is left on the 'IMAG' record with
** its base paths as they were.  A header or level record that disagrees
** raises 0x84000001.  The caller holds the store's mutex.
*/
int32_t ImgStoreReadHeader(RecordStore store, const char *key, int32_t *width, int32_t *height,
                           ImagePixelFormat *format, float range[2], int32_t *levels);
/* The grid of a stored level (tiles read when first fetched). */
ImgTileGrid *ImgStoreLevelGrid(ManagedStore *store, const char *key, int32_t level, int32_t w,
                               int32_t h, int32_t isFloat);

#endif
