/*
** MIP maps: creation and sharing, the levels of each kind, building
** computed levels, the choice of levels for a sample and the blend between
** two, elongated footprints, invalidation when an image's edit ends, and
** destruction.
*/
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "brevik/blk.h"
#include "brevik/db.h"
#include "brevik/heap.h"
#include "iutils/iutilsint.h"

namespace {

// Makes shared, counted MIP maps and samples them. Create looks for a map with the same source and
// settings and otherwise builds the level records, while the pixels of computed levels wait until
// a sample needs them. MIPmapSample pins the thread, picks one or two levels, has them built under
// the map's levelLock when they are not valid, and blends what they give. When a source image is
// edited the listener only clears the valid flags, so the next sample rebuilds. Replaced grids are
// retired rather than freed, because pinned threads may still be reading them.
inline void Zero4(float *o) { o[0] = o[1] = o[2] = o[3] = 0.0f; }

inline int32_t Larger(int32_t a, int32_t b) { return a > b ? a : b; }

// A level without a build function is always ready. The acquire pairs with the release store at
// the end of BuildComputed, so a thread that sees 1 also sees the finished grid.
inline int32_t IsValid(const MIPmapLevel *level) {
  return !level->build || __atomic_load_n(&level->valid, __ATOMIC_ACQUIRE);
}

/* ---- Levels -------------------------------------------------------------------------------- */

void FreeMap(MIPmap *m) {
  // Also runs on a map whose creation failed halfway, so the level array, the lock or a level's
  // data may not be there yet. Image and sampler levels have no free function: they borrow
  // m->image and m->levelIfc, which are released once below.
  for (int32_t i = 0; i < m->levelCount; i++) {
    MIPmapLevel *level = m->levels[i];
    if (level->free && level->data)
      level->free(level->data);
    FreeHeap(level, sizeof *level);
  }
  if (m->levels)
    FreeHeap(m->levels, (IUTIL_MAX_LEVELS + 1) * sizeof(MIPmapLevel *));
  XObjectRelease(m->levelIfc);
  XObjectRelease(m->image);
  if (m->levelLock)
    MTDestroySemaphore(m->levelLock);
  StringFree(m->key);
  FreeHeap(m, sizeof *m);
}

void FreeMapArm(void *m) { FreeMap((MIPmap *)m); }

MIPmapLevel *AddLevel(MIPmap *m, int32_t kind, int32_t w, int32_t h) {
  // The array has one slot more than the longest chain, for the image level that MakeLevels puts
  // in front.
  if (m->levelCount >= IUTIL_MAX_LEVELS + 1)
    CkptRecover(KXe_BADARG);
  MIPmapLevel *level = (MIPmapLevel *)StdAlloc(sizeof *level);
  level->kind = kind;
  level->width = w;
  level->height = h;
  // Levels count as ready unless the caller says otherwise; GridLevels clears this for computed
  // ones. The fields not set here are taken to be zero from the allocation.
  level->valid = 1;
  m->levels[m->levelCount++] = level;
  return level;
}

/* The image of a size made from the source: resampled (Gaussian). */
Image ImageLevelImage(MIPmapLevel *level, int32_t w, int32_t h, int32_t isFloat) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Image image = ImageCreate(isFloat ? IMAGE_RGBAFP : IMAGE_RGBA, w, h);
  // Armed with 0: the image is released only if the resampling raises; otherwise its reference
  // passes to the caller.
  CkptArm1(0, IUtilReleaseArm, image);
  ImageResample(image, (Image)level->data, IMAGE_RESAMPLE_GAUSSIAN);
  CkptEnd();
  return image;
}

int32_t IsBuilt(MIPmapLevel *level) { return __atomic_load_n(&level->valid, __ATOMIC_ACQUIRE); }

/*
** Builds a computed level into a new grid, the map's level lock held: from
** the finer level's grid (built first, under the same hold) or from an
** image the finer level makes.  The new grid is published before the old
** one is retired; the level is valid last.
*/
void BuildComputed(MIPmap *m, MIPmapLevel *level) {
  MIPmapLevel *finer = level->finer;
  if (!finer)
    CkptRecover(KXe_BADARG);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  ImgTileGrid *grid = GridCreate(level->width, level->height, (int32_t)m->isFloat);
  CkptArm1(0, GridFreeArm, grid);
  GridAllocateTiles(grid);
  if (finer->kind == MIP_LEVEL_COMPUTED) {
    // Calls itself rather than Ensure, because Ensure would wait for the level lock that this
    // thread already holds. Asking for level 3 of a fresh map thus builds levels 1, 2 and 3 in one
    // hold.
    if (!IsBuilt(finer))
      BuildComputed(m, finer);
    GridReduce(grid, LevelGrid(finer));
  } else {
    if (!finer->makeImage)
      CkptRecover(KXe_NOTIMPL);
    Image image = finer->makeImage(finer, level->width, level->height, (int32_t)m->isFloat);
    CkptArm1(1, IUtilReleaseArm, image);
    GridFillFromImage(grid, image);
  }
  ImgTileGrid *old = LevelGrid(level);
  __atomic_store_n(&level->data, (void *)grid, __ATOMIC_SEQ_CST);
  // From the store above on the grid belongs to the level, so the armed GridFreeArm has to be
  // dropped before anything else can raise; otherwise a failure would free a grid that samplers
  // can reach.
  CkptEnd();
  GridRetire(old);
  // Set last, since a sampler that sees 1 reads the grid without taking the lock.
  __atomic_store_n(&level->valid, 1, __ATOMIC_RELEASE);
  __atomic_add_fetch(&gIUtil.built, 1, __ATOMIC_RELAXED);
}

/* Builds the level when it is not valid (tested again under the level lock). */
void Ensure(MIPmap *m, MIPmapLevel *level) {
  if (IsValid(level))
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  // Another thread may have built the level while this one waited, hence the second test. The
  // armed give returns the lock whether the build succeeds or raises.
  IUtilSemTake(m->levelLock, 1);
  if (!IsBuilt(level))
    level->build(m, level);
  CkptEnd();
}

/* Sorts the levels by their larger side, largest first (stable). */
void SortLevels(MIPmap *m) {
  for (int32_t i = 1; i < m->levelCount; i++) {
    MIPmapLevel *l = m->levels[i];
    int32_t key = Larger(l->width, l->height), j = i;
    // The strict comparison keeps levels of equal size in their source order, such as the two 1 x
    // 1 levels of a stored 1 x 1 image.
    while (j > 0 && Larger(m->levels[j - 1]->width, m->levels[j - 1]->height) < key) {
      m->levels[j] = m->levels[j - 1];
      j--;
    }
    m->levels[j] = l;
  }
}

/*
** The levels held in tile grids: stored levels for every level size (read
** when first fetched), or computed levels for every size after the first.
*/
void GridLevels(MIPmap *m, int32_t stored) {
  int32_t sizes[IUTIL_MAX_LEVELS][2];
  int32_t n = IUtilLevelSizes(m->width, m->height, stored, sizes);
  // Computed levels start at 1 because the source image itself serves as the first level. A 1 x 1
  // image gets no computed level at all.
  for (int32_t i = stored ? 0 : 1; i < n; i++) {
    MIPmapLevel *level =
        AddLevel(m, stored ? MIP_LEVEL_STORED : MIP_LEVEL_COMPUTED, sizes[i][0], sizes[i][1]);
    level->index = i;
    level->fetch = MIPGridFetch((int32_t)m->isFloat, (int32_t)m->noWrap, stored);
    level->free = GridFreeArm;
    if (stored) {
      // If this raises, data is still null and FreeMap passes over the level's free function.
      level->data = ImgStoreLevelGrid(m->store, m->key, i, sizes[i][0], sizes[i][1],
                                      (int32_t)m->isFloat);
    } else {
      level->build = BuildComputed;
      level->valid = 0;
    }
  }
  m->hasStored = stored;
}

/* One level per level of the source's level interface (levels of no pixels left out). */
void SamplerLevels(MIPmap *m) {
  XObject ifc = m->levelIfc;
  int32_t n = XCOM_METHOD(ifc, SAMPLER_SLOT_COUNT, SamplerCountFunc)(ifc);
  if (n > IUTIL_MAX_LEVELS)
    n = IUTIL_MAX_LEVELS;
  for (int32_t i = 0; i < n; i++) {
    int32_t w = 0, h = 0;
    CkptRecover(XCOM_METHOD(ifc, SAMPLER_SLOT_SIZE, SamplerSizeFunc)(ifc, i, &w, &h));
    if (w < 1 || h < 1)
      continue;
    MIPmapLevel *level = AddLevel(m, MIP_LEVEL_SAMPLER, w, h);
    // The interface's own number, which may differ from the position in m->levels once sizes are
    // skipped or sorted.
    level->index = i;
    level->fetch = MIPSamplerFetch((int32_t)m->noWrap);
    level->data = ifc;
  }
}

void MakeLevels(MIPmap *m) {
  m->levels = (MIPmapLevel **)StdAlloc((IUTIL_MAX_LEVELS + 1) * sizeof(MIPmapLevel *));
  if (m->width < 1 || m->height < 1) {
    // A source without pixels is treated as 1 x 1. This keeps the divisions by width and height in
    // Create valid, and it matches the empty level's size, so the test below adds no image level.
    m->width = m->height = 1;
    AddLevel(m, MIP_LEVEL_EMPTY, 1, 1)->fetch = MIPEmptyFetch();
  } else if (m->store) {
    GridLevels(m, 1);
  } else if (m->levelIfc) {
    SamplerLevels(m);
  } else {
    GridLevels(m, 0);
  }
  SortLevels(m);
  // The source image becomes the first level unless a level of full size is already there, as a
  // level interface may supply. It goes in after the sort: AddLevel appends it, then the others
  // move up by one.
  if (m->image && (m->levelCount == 0 || m->levels[0]->width != m->width ||
                   m->levels[0]->height != m->height)) {
    MIPmapLevel *level = AddLevel(m, MIP_LEVEL_IMAGE, m->width, m->height);
    level->fetch = MIPImageFetch((int32_t)m->noWrap);
    level->makeImage = ImageLevelImage;
    level->data = m->image;
    level->raw = ImageRawPointer(m->image);
    memmove(m->levels + 1, m->levels, (size_t)(m->levelCount - 1) * sizeof(MIPmapLevel *));
    m->levels[0] = level;
  }
  if (m->levelCount == 0) /* a level interface without levels and no image: empty */
    AddLevel(m, MIP_LEVEL_EMPTY, 1, 1)->fetch = MIPEmptyFetch();
  m->largest = Larger(m->width, m->height);
  // Has to follow the sorting and the insertion, because finer is simply the neighbour before. For
  // a 100 x 30 image the scales run 1, 1.5625 (64 x 16), 3.125 (32 x 8) and so on to 100 for 1 x
  // 1.
  for (int32_t i = 0; i < m->levelCount; i++) {
    MIPmapLevel *level = m->levels[i];
    level->finer = i > 0 ? m->levels[i - 1] : NULL;
    level->scale = (float)m->largest / (float)Larger(level->width, level->height);
  }
}

/* ---- Creation ------------------------------------------------------------------------------ */

int32_t WrapMode(int32_t mode) { return mode >= MIP_WRAP_REPEAT && mode <= MIP_WRAP_CLAMP ? mode : 0; }

void UnlockArm(void *lock) { MTLockUnlock((MTLock)lock); }

/* The map with the same source and settings, with one more reference; null when none. */
MIPmap *Lookup(EvalStack *stack, Image image, int32_t wrapU, int32_t wrapV, int32_t filterMode,
               float filterScale, float minWidth) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  // The reference is added under the same lock that MIPmapDestroy holds to count down, so a map
  // found here cannot be freed before its count goes up.
  IUtilSemTake(gIUtil.listLock, 1);
  MIPmap *found = NULL;
  for (ENode *n = gIUtil.mipList.head; n->succ; n = n->succ) {
    MIPmap *m = (MIPmap *)n;
    if (m->stack == stack && m->made == image && m->wrapU == wrapU && m->wrapV == wrapV &&
        m->filterMode == filterMode && m->filterScale == filterScale && m->minWidth == minWidth) {
      m->refCount++;
      found = m;
      break;
    }
  }
  CkptEnd();
  return found;
}

/* For a stack whose metrics name a stored key: the store, the key and the stored facts. */
void FromStore(MIPmap *m, const ImageMetrics *metrics) {
  ManagedStore *store = ManagedStoreLookup(metrics->storePath, RECSTORE_KIND_IMAGES);
  if (!store)
    CkptRecover(KXe_FAILED);
  MTLock lock = ManagedStoreMutex(store);
  MTLockLock(lock);
  CkptArm1(1, UnlockArm, lock);
  RecordStore s = ManagedStoreOpen(store, 0);
  int32_t w, h;
  ImagePixelFormat format;
  float range[2];
  int32_t levels = 0, sizes[IUTIL_MAX_LEVELS][2];
  // When the key is not stored, m->store stays null and Create falls back to the stack's base
  // image.
  if (s && ImgStoreReadHeader(s, metrics->storeKey, &w, &h, &format, range, &levels)) {
    if (levels != IUtilLevelSizes(w, h, 1, sizes))
      CkptRecover(BLK_E_FAILED); /* a map reads every level */
    m->store = store;
    m->key = StringCopy(metrics->storeKey);
    m->width = w;
    m->height = h;
    m->format = format;
  }
}

MIPmap *Create(EvalStack *stack, Image image, int32_t wrapU, int32_t wrapV, int32_t filterMode,
               float filterScale, float minWidth) {
  MIPmap *found = Lookup(stack, image, wrapU, wrapV, filterMode, filterScale, minWidth);
  if (found)
    return found;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  MIPmap *m = (MIPmap *)StdAlloc(sizeof *m);
  // Armed before anything is filled in, so that a failure in any later step frees what the map has
  // gathered so far.
  CkptArm1(0, FreeMapArm, m);
  m->stack = stack;
  m->made = image;
  m->format = IMAGE_RGBFP;
  if (stack) {
    ImageMetrics metrics;
    CkptMethod(ImageStackFetchMetrics(stack, &metrics));
    if (metrics.storePath[0])
      FromStore(m, &metrics);
  }
  if (!m->store) {
    Image source = image ? image : stack ? ImageStackBaseImage(stack) : NULL;
    if (source) {
      m->image = XObjectAddRef(source);
      // When the image offers no level interface this is null, and MakeLevels uses computed levels
      // instead.
      m->levelIfc = XObjectQuery(source, gIUtil.levelIID);
      ImageGetSize(source, &m->width, &m->height);
      m->format = ImageGetFormat(source);
    }
  }
  if (DBtest("mip"))
    DBLprintf(0, "MIP create %p: %p (%d %d) %d\n", (void *)m, (void *)m->image, m->width,
              m->height, m->format);
  m->levelLock = MTCreateSemaphore(1, 1);
  m->filterScale = filterScale;
  m->minWidth = minWidth;
  m->halfFilterScale = filterScale * 0.5f;
  m->isFloat = (m->format & IMAGE_FLOAT_BIT) ? 1 : 0;
  m->wrapU = wrapU;
  m->wrapV = wrapV;
  m->noWrap = wrapU == MIP_WRAP_NONE || wrapV == MIP_WRAP_NONE;
  m->filterMode = filterMode;
  // With no wrapping, pixels outside the image are fetched as transparent black. The
  // alpha-weighted functions keep that black from darkening the colour at the edges, even for
  // images without an alpha channel.
  if ((m->format & IMAGE_CHANNELS_MASK) == 4 || m->noWrap) {
    m->nearest = MIPSampleNearest;
    m->linear = MIPSampleLinearAlpha;
    m->cubic = MIPSampleCubicAlpha;
  } else {
    m->nearest = MIPSampleNearest;
    m->linear = MIPSampleLinear;
    m->cubic = MIPSampleCubic;
  }
  MakeLevels(m);
  // The footprint never falls below one source pixel: with minWidth 0 and a width of 512,
  // minWidthU is 1/512.
  float least = fmaxf(minWidth, 1.0f);
  m->minWidthU = least / (float)m->width;
  m->minWidthV = least / (float)m->height;
  m->minWidthSmall = m->minWidthU < m->minWidthV ? m->minWidthU : m->minWidthV;
  m->refCount = 1;
  // Listing the map is the last step. Every failure before it frees a map that no other thread can
  // find, and a map found by Lookup has all its levels.
  IUtilSemTake(gIUtil.listLock, 0);
  AddTail(&gIUtil.mipList, &m->node);
  IUtilSemGive(gIUtil.listLock);
  CkptEnd();
  return m;
}

/* ---- Sampling ------------------------------------------------------------------------------ */

/* What a sample reads: one level with a function, or two levels blended. */
struct Choice {
  MIPmapLevel *level;
  MIPmapLevel *finer; /* non-null: blend the two */
  MIPSampleFunc func;
  float t;            /* the finer level's weight */
  int at0;            /* sample at (0, 0) */
};

void Choose(MIPmap *m, double width, Choice *c) {
  double w = width > m->minWidthSmall ? width : m->minWidthSmall; /* NaN: the minimum */
  // Half the filter's footprint in pixels of the larger side, the same unit as a level's scale.
  double s = w * m->halfFilterScale * m->largest;
  c->finer = NULL;
  c->at0 = 0;
  // The footprint covers the whole image, so the position no longer matters and one read of the
  // coarsest level will do.
  if (s >= m->largest) {
    c->level = m->levels[m->levelCount - 1];
    c->func = m->nearest;
    c->at0 = 1;
    return;
  }
  // Less than one source pixel, or no second level to blend with. Only here does the filter mode
  // choose the function; between two levels it is linear.
  if (s < 1.0 || m->levelCount == 1) {
    c->level = m->levels[0];
    c->func = m->filterMode == MIP_FILTER_NEAREST ? m->nearest
              : m->filterMode == MIP_FILTER_CUBIC ? m->cubic
                                                  : m->linear;
    return;
  }
  MIPmapLevel *level = m->levels[m->levelCount - 1];
  // Starts at 1, so the chosen level has a finer neighbour. For the 100 x 30 image with
  // filterScale 2 and width 0.02, s is 2: the first larger scale is 3.125, its finer neighbour has
  // 1.5625, and t is (3.125 - 2) / 1.5625 = 0.72 for the finer level.
  for (int32_t i = 1; i < m->levelCount; i++)
    if (m->levels[i]->scale > s) {
      level = m->levels[i];
      break;
    }
  c->level = level;
  c->finer = level->finer;
  c->func = m->linear;
  c->t = (float)((level->scale - s) / (level->scale - level->finer->scale));
}

void SampleChoice(MIPmap *m, const Choice *c, double u, double v, float *out) {
  if (c->at0) {
    c->func(c->level, 0.0, 0.0, m->wrapU, m->wrapV, out);
  } else if (!c->finer) {
    c->func(c->level, u, v, m->wrapU, m->wrapV, out);
  } else {
    float coarse[4], fine[4];
    c->func(c->level, u, v, m->wrapU, m->wrapV, coarse);
    c->func(c->finer, u, v, m->wrapU, m->wrapV, fine);
    MIPAlphaBlend(coarse, fine, c->t, out);
  }
}

/* ---- Invalidation and destruction ---------------------------------------------------------- */

/* Marks the levels after the first not valid (those that are built). */
void Invalidate(MIPmap *m) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  // The lock keeps this apart from a running build, which would otherwise set valid again after
  // reading the old pixels. The grids stay in place until a rebuild replaces them.
  IUtilSemTake(m->levelLock, 1);
  for (int32_t i = 1; i < m->levelCount; i++)
    if (m->levels[i]->build)
      __atomic_store_n(&m->levels[i]->valid, 0, __ATOMIC_RELEASE);
  CkptEnd();
}

}  // namespace

MIPmap *MIPmapCreate(Image image, int32_t wrapU, int32_t wrapV, int32_t filterMode,
                     float filterScale, float minWidth) {
  if (!image)
    return NULL;
  return Create(NULL, image, WrapMode(wrapU), WrapMode(wrapV), filterMode, filterScale, minWidth);
}

MIPmap *MIPmapCreateStack(EvalStack *imageStack, int32_t wrapU, int32_t wrapV, int32_t filterMode,
                          float filterScale, float minWidth) {
  if (!imageStack)
    return NULL;
  return Create(imageStack, NULL, WrapMode(wrapU), WrapMode(wrapV), filterMode, filterScale,
                minWidth);
}

void MIPmapSample(MIPmap *m, double u, double v, double width, float *out) {
  if (!out)
    return;
  if (!m || u != u || v != v) {
    Zero4(out);
    return;
  }
  // The pin must come before any grid pointer is read; it keeps a grid that another thread retires
  // meanwhile from being freed.
  if (!SamplerPin()) {
    Zero4(out);
    CkptRecover(KXe_OUTOFMEMORY);
    return;
  }
  Choice c;
  Choose(m, width, &c);
  // Nothing has to be built or loaded, so the cost of a checkpoint is saved and the pin is dropped
  // by hand. Maps with stored levels take the long way, since a fetch may read a tile and raise.
  if (!m->hasStored && IsValid(c.level) && (!c.finer || IsValid(c.finer))) {
    SampleChoice(m, &c, u, v, out);
    SamplerUnpin();
    return;
  }
  if (CKPT_BEGIN()) {
    Zero4(out);
    CkptPropagate();
    return;
  }
  CkptArm0(1, SamplerUnpinArm);
  // An edit may invalidate a level again before it is sampled. The sample then reads the previous
  // grid, which is still there and held by the pin.
  if (c.finer)
    Ensure(m, c.finer);
  Ensure(m, c.level);
  SampleChoice(m, &c, u, v, out);
  CkptEnd();
}

void MIPmapSample2(MIPmap *m, double u, double v, double du, double dv, float *out) {
  if (!m || !out)
    return;
  double wu = du < m->minWidthU ? m->minWidthU : fmin(du, 1.0);
  double wv = dv < m->minWidthV ? m->minWidthV : fmin(dv, 1.0);
  double widest = fmax(du, dv);
  double small = wu < wv ? wu : wv, big = wu < wv ? wv : wu;
  double r = big / small;
  // Footprints that are nearly square, or below the smallest width, take a single sample. The
  // negated test also sends a NaN ratio this way.
  if (widest < m->minWidthSmall || !(r > 1.1) || !isfinite(r)) {
    MIPmapSample(m, u, v, widest, out);
    return;
  }
  if (CKPT_BEGIN()) {
    Zero4(out);
    CkptPropagate();
    return;
  }
  // h is the total weight of the samples along the longer axis. It rises from 1 at a ratio of 1.1
  // to 2 at a ratio of 2, where both formulas meet, so there is no visible step. Beyond 9 the
  // footprint is cut short.
  double h = r < 2.0 ? (r - 1.1) * 1.1111111111111112 + 1.0 : fmin(r, 9.0);
  // Full pairs around the centre; the rest goes to one outer pair. For h 5.5, n is 2 and the outer
  // pair weighs 0.25 each: 1 + 4 + 0.5 = 5.5.
  int32_t n = ((int32_t)h - 1) / 2;
  float p[4];
  MIPmapSample(m, u, v, small, p);
  float colour[3] = {p[0] * p[3], p[1] * p[3], p[2] * p[3]};
  float weight = p[3];
  int alongU = wu >= wv;
  for (int32_t k = 1; k <= n + 1; k++) {
    double offset = k * small;
    float part = k == n + 1 ? (float)((h - 1.0 - 2.0 * n) * 0.5) : 1.0f;
    for (int side = 0; side < 2; side++) {
      double d = side ? -offset : offset;
      MIPmapSample(m, alongU ? u + d : u, alongU ? v : v + d, small, p);
      float wk = p[3] * part;
      for (int ch = 0; ch < 3; ch++)
        colour[ch] += wk * p[ch];
      weight += wk;
    }
  }
  // Colours were summed weighted by alpha, so they are divided by the summed alpha, while the
  // result's alpha is the mean over h. When all samples were transparent there is nothing to
  // divide by.
  if (weight != 0.0f) {
    for (int ch = 0; ch < 3; ch++)
      out[ch] = colour[ch] / weight;
    out[3] = (float)(weight / h);
  } else {
    for (int ch = 0; ch < 3; ch++)
      out[ch] = colour[ch];
    out[3] = 0.0f;
  }
  CkptEnd();
}

void MIPmapDestroy(MIPmap *m) {
  if (!m)
    return;
  int32_t left = 1;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  IUtilSemTake(gIUtil.listLock, 1);
  left = --m->refCount;
  // Unlisted under the same lock as the count, so Lookup cannot return a map that is about to be
  // freed.
  if (left == 0)
    Remove(&m->node);
  CkptEnd();
  if (left > 0)
    return;
  if (DBtest("mip"))
    DBLprintf(0, "MIP destroy %p\n", (void *)m);
  // This frees the map's current grids at once, without retiring them, so no thread may still be
  // sampling the map when its last reference goes.
  FreeMap(m);
  GridReclaim(0);
}

void MIPImagesListener(void *, void *, uint32_t event, uint64_t data) {
  if (event != 2 || !data)
    return;
  // data is the address of an Image variable, not the image itself.
  Image edited = *(const Image *)(uintptr_t)data;
  if (!edited)
    return;
  Image root = ImageInstRoot(edited);
  if (!root)
    root = edited;
  // A failure is logged and swallowed here, so it does not reach whoever ended the edit.
  if (CKPT_BEGIN()) {
    KxResult code = 0;
    CkptSuckCode(&code);
    DBLprintf(1, "MIP invalidation failed (%08x)\n", (unsigned)code);
    return;
  }
  // Invalidate takes each map's levelLock while listLock is held. Code that holds a levelLock must
  // therefore not take listLock, or the two could wait for each other.
  IUtilSemTake(gIUtil.listLock, 1);
  for (ENode *n = gIUtil.mipList.head; n->succ; n = n->succ) {
    MIPmap *m = (MIPmap *)n;
    // Compares the source image, so maps made from a stack's base image are caught too. Maps read
    // from the store have no image and are left alone.
    if (m->image == root)
      Invalidate(m);
  }
  CkptEnd();
}

/* ---- Inspection ------------------------------------------------------------------------------- */

int32_t MIPmapTestLevel(MIPmap *m, int32_t level, int32_t *width, int32_t *height, float *scale) {
  if (!m)
    return 0;
  // A level out of range leaves the outputs untouched; the count is returned either way.
  if (level >= 0 && level < m->levelCount) {
    MIPmapLevel *l = m->levels[level];
    if (width)
      *width = l->width;
    if (height)
      *height = l->height;
    if (scale)
      *scale = l->scale;
  }
  return m->levelCount;
}

KxResult MIPmapTestTexel(MIPmap *m, int32_t level, int32_t x, int32_t y, float *out) {
  if (!m || !out)
    return KXe_BADARG;
  if (level < 0 || level >= m->levelCount)
    return IMAGE_E_RANGE;
  MIPmapLevel *l = m->levels[level];
  if (x < 0 || y < 0 || x >= l->width || y >= l->height)
    return IMAGE_E_RANGE;
  if (!SamplerPin())
    return KXe_OUTOFMEMORY;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return CkptLatchCode();
  }
  CkptArm0(1, SamplerUnpinArm);
  Ensure(m, l);
  // One zero flag serves for column and row, since the position was checked above and lies inside.
  uint8_t inside = 0;
  l->fetch(l, out, &x, &y, &inside, &inside, 1);
  CkptEnd();
  return 0;
}

void MIPmapTestCounts(int64_t *built, int64_t *retired, int64_t *pending) {
  if (built)
    *built = __atomic_load_n(&gIUtil.built, __ATOMIC_RELAXED);
  SamplerGuardsCounts(retired, pending);
}
