/*
** The global-illumination stores of a frame (the environment map, the
** irradiance cache with its file, the photon map) and hemisphere
** gathering at a surface point.
**
** Luminance here is 0.3 R + 0.59 G + 0.11 B in single precision.
*/
#include <math.h>
#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <brevik/ckpt.h>
#include <brevik/dstring.h>
#include <brevik/heap.h>
#include <brevik/matrix.h>
#include <brevik/opalfile.h>
#include <brevik/strm.h>
#include <brevik/umath.h>
#include <brevik/vector.h>
#include <talmor/rndr.h>
#include <talmor/shdr.h>

#include "raytrace_private.h"

// Keeps three stores of incoming light and traces the rays that fill the gaps between them.
// IrrCacheEstimateIrradiance searches an octree of earlier results first, and when too little is
// found and the cache is not locked it makes a new value, stores it and answers with it;
// RaySampleHemisphere gathers directly, ray by ray or in batches. The environment map must be
// filled by EnvMapInit before it is looked up or sampled, and the photon map must be balanced
// after the last photon is stored and before it is queried. Octree readers take no lock: they rely
// on nodes, blocks and counts being published only once their contents are written. The pass
// parameters are shared by every irradiance cache, and bucket->nestingCounters[3] is the indirect
// depth that chooses value sets, ray counts and acceptance rules.
static const double kPi = 3.14159265358979323846;

static float Luminance(const float c[3]) { return 0.3f * c[0] + 0.59f * c[1] + 0.11f * c[2]; }
static float Dot(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
// A null pointer is accepted, so callers can pass optional outputs such as secondColour or
// colorNoSurfaces straight through.
static void Zero3(float c[3]) {
  if (c)
    c[0] = c[1] = c[2] = 0.0f;
}
static int32_t Finite3(const float v[3]) { return isfinite(v[0]) && isfinite(v[1]) && isfinite(v[2]); }

/* ---- The environment map --------------------------------------------------------------------- */

/* The centre of row r (pitch) and of column c (heading). */
static double RowPitch(int32_t r) { return ((double)(r - 128) + 0.5) * kPi / 256.0; }
// Rows and columns both step by pi/256: 256 rows cover -pi/2 to pi/2 and 512 columns cover -pi to
// pi. Column 0 is centred at -255.5 pi/256 and row 0 at -127.5 pi/256, so no row centre falls on a
// pole and cos(pitch) stays above zero where EnvMapLookup divides by it.
static double ColumnHeading(int32_t c) { return ((double)(c - 256) + 0.5) * kPi / 256.0; }

/* EnvMapCreate: see raytrace.h. */
EnvMap *EnvMapCreate(void) {
  // The branch is taken when something before CkptEnd raises, here StdAlloc; the error is then
  // passed on to the caller's frame.
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  EnvMap *map = (EnvMap *)StdAlloc(sizeof(EnvMap));
  CkptEnd();
  return map;
}

/* EnvMapDestroy: see raytrace.h. */
void EnvMapDestroy(EnvMap *map) { FreeHeap(map, sizeof(EnvMap)); }

/* Running sums of a distribution of n entries into its cumulative table of n + 1. */
static void Cumulate(const float *pdf, float *cdf, int32_t n) {
  cdf[0] = 0.0f;
  for (int32_t k = 1; k < n; k++)
    cdf[k] = cdf[k - 1] + pdf[k - 1];
  // The last entry is set to exactly 1 instead of the running sum, so rounding cannot leave a
  // random number near 1 above the whole table. Four entries of 0.25 give 0, 0.25, 0.5, 0.75, 1.
  cdf[n] = 1.0f;
}

/* EnvMapInit: see raytrace.h. */
void EnvMapInit(EnvMap *map, Bucket *bucket) {
  if (!map || !bucket || !bucket->depthVectors[0])
    return;
  // The sample vector of depth 0 is borrowed for shading, so its ray packet is overwritten; the
  // map must not be filled while that vector holds a sample still in use.
  GV *vector = bucket->depthVectors[0];
  SVPktRay *ray = SVRayPacket(vector);
  ray->spread = (float)(kPi / 256.0);
  ray->rayFlags = RAYf_SURFACES | RAYf_ENVIRONMENT | RAYf_CLIP | RAYf_SHADE | RAYf_INDIRECT;
  // Raised for the whole fill and lowered after it, so that the environment is shaded at an
  // indirect level and not as a camera sample.
  bucket->nestingCounters[3]++;
  for (int32_t r = 0; r < ENVMAP_ROWS; r++) {
    const double pitch = RowPitch(r);
    // Cells shrink towards the poles, so each colour is weighted by cos(pitch) before its
    // luminance becomes a probability. Beside the horizon w is about 3.14, in the top row about
    // 0.019. EnvMapLookup divides the same factor out again.
    const float w = (float)(cos(pitch) * kPi);
    float weights[ENVMAP_COLUMNS];
    map->rowSum[r] = 0.0f;
    for (int32_t c = 0; c < ENVMAP_COLUMNS; c++) {
      const double angles[2] = {ColumnHeading(c), pitch};
      Vector d;
      AnglesToVector(angles, &d);
      ray->direction[0] = (float)d.x, ray->direction[1] = (float)d.y, ray->direction[2] = (float)d.z;
      EnvironmentShade(bucket, vector);
      float *cell = map->radiance[r][c];
      for (int k = 0; k < 3; k++)
        cell[k] = ray->color[k] * w;
      // The small term keeps a black cell's probability above zero. Under a wholly black
      // environment every weight is 1e-6, a row sums to about 0.000512 and each column gets about
      // 1/512, an even distribution instead of a division by zero.
      weights[c] = (float)((double)Luminance(cell) + 1e-6);
      map->rowSum[r] = (float)((double)map->rowSum[r] + (double)Luminance(cell) + 1e-6);
    }
    const float f = map->rowSum[r] != 0.0f ? 1.0f / map->rowSum[r] : 1.0f;
    for (int32_t c = 0; c < ENVMAP_COLUMNS; c++)
      map->columnPdf[r][c] = weights[c] * f;
    Cumulate(map->columnPdf[r], map->columnCdf[r], ENVMAP_COLUMNS);
  }
  bucket->nestingCounters[3]--;
  double total = 0.0;
  for (int32_t r = 0; r < ENVMAP_ROWS; r++)
    total += map->rowSum[r];
  // The row pdf times the column pdf is the cell's share of the whole map: a cell of 2 in a row of
  // 8, in a map that totals 32, gets 8/32 times 2/8 = 0.0625, which is 2/32.
  const float f = total != 0.0 ? (float)(1.0 / total) : 1.0f;
  for (int32_t r = 0; r < ENVMAP_ROWS; r++)
    map->rowPdf[r] = map->rowSum[r] * f;
  Cumulate(map->rowPdf, map->rowCdf, ENVMAP_ROWS);
}

/* EnvMapLookup: see raytrace.h. */
void EnvMapLookup(EnvMap *map, const float direction[3], float radiance[3], float *pdf) {
  // The outputs are cleared first, so each early return below answers black with a pdf of 0.
  Zero3(radiance);
  *pdf = 0.0f;
  if (!map)
    return;
  Vector d = {direction[0], direction[1], direction[2]};
  const double l = sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
  // Written as a negated comparison so that a NaN length is turned away together with a zero one.
  if (!(l > 0.0) || !isfinite(l))
    return;
  d.x /= l, d.y /= l, d.z /= l;
  double angles[2];
  VectorToAngles(&d, angles);
  /* Straight up belongs to the top row, not (by wrapping) to the bottom one. */
  const double y = (angles[1] / kPi + 0.5) * 256.0;
  const int32_t row = y >= 255.0 ? 255 : (y > 0.0 ? (int32_t)y : 0);
  // Heading wraps round: pi gives 512, which the remainder brings back to column 0, the same
  // column as -pi. Adding 512 first keeps the index from going negative when rounding puts the
  // heading a little below -pi.
  const int32_t column = ((int32_t)((angles[0] / (2.0 * kPi) + 0.5) * 512.0) + 512) % 512;
  const float *cell = map->radiance[row][column];
  /* The stored colour: the cell's value over its row centre's pi cos(pitch). */
  const double centre = cos(RowPitch(row)) * kPi;
  for (int k = 0; k < 3; k++)
    radiance[k] = (float)((double)cell[k] / centre);
  // The pitch of the direction itself is used here, not that of the row centre. The pdf is the
  // cell's density over the unit square (row pdf times 256, column pdf times 512) over 2 pi
  // cos(pitch), so a density of 1 at the horizon gives about 0.159. EnvMapSample must use the same
  // formula, since the two pdfs are meant to be compared.
  const float kDirection = (float)(1.0 / (cos(angles[1]) * kPi));
  *pdf = map->rowPdf[row] * 256.0f * map->columnPdf[row][column] * 512.0f * kDirection * 0.5f;
}

/* The last index mid of the bisection of cdf (n + 1 entries) that u falls below. */
static int32_t Bisect(const float *cdf, int32_t n, float u) {
  // The answer is the cell with cdf[mid] < u <= cdf[mid + 1], or cell 0 for u = 0. With the table
  // 0, 0.25, 0.5, 0.75, 1 and u = 0.6, lo moves to 2, then hi to 3, and the answer is 2. A u equal
  // to an entry belongs to the cell below it.
  int32_t lo = 0, hi = n, mid = n / 2;
  for (;;) {
    if (u <= cdf[mid])
      hi = mid;
    else
      lo = mid;
    mid = (lo + hi) / 2;
    if (hi - lo <= 1)
      return mid;
  }
}

/* EnvMapSample: see raytrace.h. */
void EnvMapSample(EnvMap *map, float u1, float u2, float direction[3], float radiance[3], float *pdf) {
  // Without a map the caller still gets a unit direction, with black radiance and a pdf of 0.
  direction[0] = direction[1] = 0.0f;
  direction[2] = 1.0f;
  Zero3(radiance);
  *pdf = 0.0f;
  if (!map)
    return;
  // The row is drawn first from the row totals, then the column from that row's own table, so u2
  // steers the pitch and u1 the heading.
  const int32_t r = Bisect(map->rowCdf, ENVMAP_ROWS, u2);
  const float *cdf = map->columnCdf[r];
  const int32_t c = Bisect(cdf, ENVMAP_COLUMNS, u1);
  // How far u1 lies between the two entries places the direction inside the cell, so directions
  // are continuous and not confined to cell centres. With entries 0.5 and 0.75, u1 = 0.6 lands 0.4
  // of the way across.
  const float fc = (u1 - cdf[c]) / (cdf[c + 1] - cdf[c]);
  const float fr = (u2 - map->rowCdf[r]) / (map->rowCdf[r + 1] - map->rowCdf[r]);
  const double angles[2] = {((double)c + fc - 256.0) * kPi / 256.0, ((double)r + fr - 128.0) * kPi / 256.0};
  Vector d;
  AnglesToVector(angles, &d);
  direction[0] = (float)d.x, direction[1] = (float)d.y, direction[2] = (float)d.z;
  // 131072 is 256 times 512, which turns the cell's probability into a density over the unit
  // square.
  const float p = map->rowPdf[r] * 131072.0f * map->columnPdf[r][c];
  // The radiance answered here is already divided by the density and still carries the row's pi
  // cos(pitch) weight. EnvMapLookup answers the plain colour instead, so the two results are not
  // interchangeable.
  const float inverse = 1.0f / p;
  for (int k = 0; k < 3; k++)
    radiance[k] = map->radiance[r][c][k] * inverse;
  *pdf = p * (float)(1.0 / (cos(angles[1]) * kPi)) * 0.5f;
}

/* ---- Irradiance-cache parameters ------------------------------------------------------------- */

/* The process-wide pass parameters; written only between passes, while no worker runs. */
static struct {
  int32_t pass;
  // Both follow from the pass: a stored value is rejected when its normal is further from the
  // query's than the angle of cosMax, and normalScale turns the remaining difference into an error
  // between 0 and 1.
  float cosMax, normalScale;
  // The spacings are held already multiplied by scale. Until IrrCacheSetPass is called they are
  // zero, LookupRadius then gives 0, and no stored value can be accepted.
  float scale, minSpacing, maxSpacing;
} gIrrPass = {0, 0.93969262f, 4.0859318f, 0.0f, 0.0f, 0.0f};

/* IrrCachePass: see raytrace.h. */
int32_t IrrCachePass(IrrCache *) { return gIrrPass.pass; }

/* IrrCacheSetPass: see raytrace.h. */
void IrrCacheSetPass(IrrCache *, int32_t pass, float minSpacing, float maxSpacing, float scale) {
  // The cache argument plays no part: setting a pass changes the acceptance rules for every cache
  // in the process, so it must not happen while another cache is being searched.
  gIrrPass.pass = pass;
  gIrrPass.cosMax = (float)cos((pass == 0 ? 20.0 : 10.0) * kPi / 180.0);
  // Chosen so that the normal error in TestLane reaches 1, and the weight 0, just at the limiting
  // angle. For 10 degrees cosMax is about 0.9848 and the factor about 8.11.
  gIrrPass.normalScale = (float)(1.0 / sqrt(1.0 - (double)gIrrPass.cosMax));
  gIrrPass.scale = scale;
  gIrrPass.minSpacing = minSpacing * scale;
  gIrrPass.maxSpacing = maxSpacing * scale;
}

/* ---- Irradiance-cache records ---------------------------------------------------------------- */

static void SetBox(IrrCacheNode *node) {
  for (int k = 0; k < 3; k++)
    node->centre[k] = (node->boxMin[k] + node->boxMax[k]) * 0.5f;
}

/* IrrCacheCreate: see raytrace.h. */
IrrCache *IrrCacheCreate(struct GeoCache *geometry, struct VolCache *volumes) {
  if (!geometry)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  // The counts, lists and child links are not set here: the code relies on StdAlloc handing out
  // zeroed memory. The root node lies inside the cache record, which is why nodeCount starts at 1.
  IrrCache *cache = (IrrCache *)StdAlloc(sizeof(IrrCache));
  cache->nodeCount = 1;
  const RenderSettings *rs = geometry->frame;
  // Fixed for the life of the cache, because storing, searching and saving must agree on where a
  // value lies. Values placed one way would be missed or counted twice by the other search.
  cache->overlapPlacement = rs && rs->irrData != 0;
  float lo[3], hi[3];
  double extent = 0.0;
  for (int k = 0; k < 3; k++) {
    lo[k] = geometry->bounds[k];
    hi[k] = geometry->bounds[k + 3];
    if (volumes) {
      lo[k] = fminf(lo[k], volumes->bounds[k]);
      hi[k] = fmaxf(hi[k], volumes->bounds[k + 3]);
    }
    extent = fmax(extent, (double)hi[k] - (double)lo[k]);
  }
  /* An empty scene (no box) gets a unit cube about the origin. */
  const int32_t empty = !(extent > 0.0) || !isfinite(extent);
  // The root is a cube around the longest side with a small margin: an extent of 10 gives a half
  // size of 5.1, so 0.1 is left beyond each end of that side.
  const float half = empty ? 1.0f : (float)(0.51 * extent);
  IrrCacheNode *root = &cache->root;
  for (int k = 0; k < 3; k++) {
    const float c = empty ? 0.0f : (lo[k] + hi[k]) * 0.5f;
    root->boxMin[k] = c - half;
    root->boxMax[k] = c + half;
    root->centre[k] = c;
  }
  root->halfSize = half;
  CkptEnd();
  return cache;
}

// Frees the descendants but not the node passed in, since the root is part of the cache record.
// Value blocks are not touched, as they belong to the slabs.
static void FreeNodes(IrrCacheNode *node) {
  for (int c = 0; c < 8; c++)
    if (IrrCacheNode *child = node->children[c]) {
      FreeNodes(child);
      FreeHeap(child, sizeof(IrrCacheNode));
    }
}

/* The slab's link to the previous slab, after its blocks. */
static void **SlabLink(void *slab) { return (void **)((char *)slab + IRR_SLAB_BLOCKS * sizeof(IrrCacheBlock)); }

/* IrrCacheDestroy: see raytrace.h. */
void IrrCacheDestroy(IrrCache *cache) {
  if (!cache)
    return;
  for (void *slab = cache->slabs; slab;) {
    // The link lies inside the slab, so it has to be read before the slab is freed.
    void *previous = *SlabLink(slab);
    AlignedFree(slab);
    slab = previous;
  }
  FreeNodes(&cache->root);
  FreeHeap(cache, sizeof(IrrCache));
}

/* IrrCacheNumValues, IrrCacheNumMults, IrrCacheMemoryUsage: see raytrace.h. */
int32_t IrrCacheNumValues(IrrCache *cache, int32_t set) {
  return cache ? (set == 0 ? cache->firstBounceCount : cache->secondaryCount) : 0;
}
int32_t IrrCacheNumMults(IrrCache *cache) { return cache ? cache->blockCount : 0; }
uint64_t IrrCacheMemoryUsage(IrrCache *cache) {
  return cache ? (uint64_t)cache->blockCount * 400u + (uint64_t)cache->nodeCount * 120u : 0u;
}

/* IrrCacheLock, IrrCacheSetLock: see raytrace.h. */
int32_t IrrCacheLock(IrrCache *cache) { return cache ? cache->locked : 0; }
void IrrCacheSetLock(IrrCache *cache, int32_t locked) {
  if (cache)
    cache->locked = locked;
}

static IrrCacheBlock **SetList(IrrCacheNode *node, int32_t set) {
  return set == 0 ? &node->firstBounceBlocks : &node->secondaryBlocks;
}

static void ResetNode(IrrCacheNode *node) {
  for (int32_t set = 0; set < 2; set++)
    for (IrrCacheBlock *b = *SetList(node, set); b; b = b->next)
      memset(b->passMark, 0, sizeof b->passMark);
  for (int c = 0; c < 8; c++)
    if (node->children[c])
      ResetNode(node->children[c]);
}

/* IrrCacheResetPasses: see raytrace.h. */
void IrrCacheResetPasses(IrrCache *cache) {
  if (cache)
    ResetNode(&cache->root);
}

/* ---- Insertion ------------------------------------------------------------------------------- */

/* The octant of p in node: 1 for x above the centre, 2 for y, 4 for z (equal goes below). */
static int32_t Octant(const IrrCacheNode *node, const float p[3]) {
  // Bits add up, so a point above the centre in x and z goes to octant 5. Insertion, the overlap
  // search and OnPath all depend on this one rule, ties included; changing it in one place would
  // make stored values unreachable.
  return (p[0] > node->centre[0] ? 1 : 0) + (p[1] > node->centre[1] ? 2 : 0) + (p[2] > node->centre[2] ? 4 : 0);
}

/* The child of octant c, made (whole, then published) when missing; under the lock. */
static IrrCacheNode *Child(IrrCache *cache, IrrCacheNode *node, int32_t c) {
  IrrCacheNode *child = node->children[c];
  if (child)
    return child;
  child = (IrrCacheNode *)StdAlloc(sizeof(IrrCacheNode));
  for (int k = 0; k < 3; k++) {
    // Bit k of the octant number picks the upper or lower half along axis k, the inverse of
    // Octant: child 5 takes the upper half in x and z and the lower half in y.
    const int32_t upper = (c >> k) & 1;
    child->boxMin[k] = upper ? node->centre[k] : node->boxMin[k];
    child->boxMax[k] = upper ? node->boxMax[k] : node->centre[k];
  }
  SetBox(child);
  child->halfSize = node->halfSize * 0.5f;
  cache->nodeCount++;
  // The release store pairs with the acquire loads in SearchSingle and SearchOverlap. Searches run
  // without the lock, so a child linked before its box is written could be read half made.
  __atomic_store_n(&node->children[c], child, __ATOMIC_RELEASE);
  return child;
}

/* A block from the pool, its count 0 and its lanes cleared; under the lock. */
static IrrCacheBlock *TakeBlock(IrrCache *cache) {
  if (!cache->freeBlocks) {
    // The 16-byte alignment is what the aligned loads in IrrCacheCandidates4 need. The room for
    // two pointers after the blocks holds the link to the previous slab, by which IrrCacheDestroy
    // finds them all.
    void *slab = AlignedAlloc(16, IRR_SLAB_BLOCKS * sizeof(IrrCacheBlock) + sizeof(void *) * 2);
    IrrCacheBlock *blocks = (IrrCacheBlock *)slab;
    for (int32_t i = 0; i < IRR_SLAB_BLOCKS; i++)
      blocks[i].next = i + 1 < IRR_SLAB_BLOCKS ? &blocks[i + 1] : NULL;
    *SlabLink(slab) = cache->slabs;
    cache->slabs = slab;
    cache->freeBlocks = blocks;
  }
  IrrCacheBlock *block = cache->freeBlocks;
  cache->freeBlocks = block->next;
  // Clearing the block also drops its free-list link, so it must come after freeBlocks has been
  // moved on.
  memset(block, 0, sizeof *block);
  cache->blockCount++;
  return block;
}

/* One value's fields, as IrrCacheStoreValue takes them. */
typedef struct IrrValue {
  // The pointers are borrowed from the caller of IrrCacheStoreValue and are read only during that
  // call; WriteLane copies what they point to.
  const float *position, *normal, *tangent, *irradiance, *secondColour;
  const float *translationGradient, *rotationGradient;
  float radius, minorRadius;
  uint32_t samplePosition;
} IrrValue;

// Fields are laid out by component and then lane, so that one vector load takes the same component
// of four values. The mark is the current pass, which is why IrrCacheLoad changes the pass while
// it stores.
static void WriteLane(IrrCacheBlock *b, int32_t i, const IrrValue *v) {
  for (int k = 0; k < 3; k++) {
    b->position[k][i] = v->position[k];
    b->normal[k][i] = v->normal[k];
    b->tangent[k][i] = v->tangent[k];
    b->irradiance[k][i] = v->irradiance[k];
    b->secondColour[k][i] = v->secondColour[k];
    b->translationGradient[k][i] = v->translationGradient[k];
    b->rotationGradient[k][i] = v->rotationGradient[k];
  }
  b->radius[i] = v->radius;
  b->minorRadius[i] = v->minorRadius;
  b->passMark[i] = (uint8_t)gIrrPass.pass;
  b->samplePosition[i] = v->samplePosition;
}

/* Appends the value to the node's list of the set: the lane is filled before the count rises. */
static void Append(IrrCache *cache, IrrCacheNode *node, int32_t set, const IrrValue *v) {
  IrrCacheBlock **list = SetList(node, set);
  IrrCacheBlock *head = *list;
  // Only the newest block of a list can have free lanes; those behind it are full and stay as they
  // are. Readers depend on that when they test a block of four at once.
  if (head && head->count < 4) {
    WriteLane(head, head->count, v);
    // Pairs with the acquire load of the count in TestNode: a reader that sees the new count also
    // sees the finished lane.
    __atomic_store_n(&head->count, head->count + 1, __ATOMIC_RELEASE);
    return;
  }
  IrrCacheBlock *block = TakeBlock(cache);
  WriteLane(block, 0, v);
  block->count = 1;
  block->next = head;
  __atomic_store_n(list, block, __ATOMIC_RELEASE);
}

/* Overlap placement: the value in every node of its level whose cube its square touches. */
static void PlaceOverlap(IrrCache *cache, IrrCacheNode *node, int32_t depth, int32_t set, const IrrValue *v) {
  const float r = v->radius;
  // The root itself takes no values; below it the descent ends at the first level where the radius
  // exceeds half the node's half size, or at the greatest depth. With a root half size of 8 and a
  // radius of 1.5 it passes the level of 4 (1.5 <= 2) and stops at the level of 2 (1.5 > 1).
  if (depth == 0 || (depth < IRR_MAX_DEPTH && r <= node->halfSize * 0.5f)) {
    for (int32_t c = 0; c < 8; c++) {
      int32_t touches = 1;
      for (int k = 0; k < 3 && touches; k++) {
        const int32_t upper = (c >> k) & 1;
        const float lo = upper ? node->centre[k] : node->boxMin[k];
        const float hi = upper ? node->boxMax[k] : node->centre[k];
        // Both ends are inclusive, so a square that just meets a dividing plane goes to both
        // sides. SearchOverlap reads only the nodes on the query point's path and depends on a
        // copy being in each cube the value can reach.
        touches = lo <= v->position[k] + r && v->position[k] - r <= hi;
      }
      if (touches)
        PlaceOverlap(cache, Child(cache, node, c), depth + 1, set, v);
    }
    return;
  }
  Append(cache, node, set, v);
}

/* IrrCacheStoreValue: see raytrace.h. */
void IrrCacheStoreValue(IrrCache *cache, const float position[3], const float normal[3], const float tangent[3],
                        const float irradiance[3], const float secondColour[3], const float translationGradient[3],
                        const float rotationGradient[3], float radius, float minorRadius, int32_t set,
                        uint32_t samplePosition) {
  if (!cache)
    return;
  set = set == 0 ? 0 : 1;
  // Without a second colour the irradiance stands in for it, so that every lane holds usable
  // numbers.
  IrrValue v = {position, normal, tangent, irradiance, secondColour ? secondColour : irradiance,
                translationGradient, rotationGradient, radius, minorRadius, samplePosition};
  MTLock lock = RayIrradianceLock();
  if (lock)
    MTLockLock(lock);
  if (set == 0)
    cache->firstBounceCount++;
  else
    cache->secondaryCount++;
  if (CKPT_BEGIN()) {
    /* Out of memory: the value is not stored; the caller goes on. */
    CkptSuckCode(NULL);
  } else {
    if (cache->overlapPlacement) {
      PlaceOverlap(cache, &cache->root, 0, set, &v);
    } else {
      // The cap, with the stop rule below, keeps the radius no larger than the half size of the
      // node it ends in; at the first level down it is at most 0.75 of it. SearchSingle sizes its
      // margin on that bound, so loosening either rule would make lookups miss values.
      v.radius = (float)fmin((double)radius, 0.375 * (double)cache->root.halfSize);
      IrrCacheNode *node = &cache->root;
      for (int32_t depth = 1;; depth++) {
        node = Child(cache, node, Octant(node, position));
        // With a root half size of 8 the cap is 3. A radius of 3 stops in the first child (3 > 2),
        // while a radius of 0.8 goes on through half sizes 4 and 2 and stops at 1 (0.8 > 0.5).
        if (v.radius > node->halfSize * 0.5f || depth == IRR_MAX_DEPTH)
          break;
      }
      Append(cache, node, set, &v);
    }
    CkptEnd();
  }
  if (lock)
    MTLockUnlock(lock);
}

/* ---- Lookup ---------------------------------------------------------------------------------- */

/* The lookup radius of a value of major radius r1: the value second, so that NaN rejects. */
static float LookupRadius(float r1, float low, float high, float scale) {
  // Half the scaled radius, held between low and high; high wins if the two cross. With scale 1, a
  // radius of 4, low 0.5 and high 1.5, the 2 is cut to 1.5.
  float rho = 0.5f * scale * r1;
  rho = low > rho ? low : rho;
  return high < rho ? high : rho;
}

/* IrrCacheCandidatesScalar: see raytrace_private.h. */
uint32_t IrrCacheCandidatesScalar(const IrrCacheBlock *b, int32_t lane, const float q[3], float low, float high,
                                  float scale) {
  const float rho = LookupRadius(b->radius[lane], low, high, scale);
  const float dx = q[0] - b->position[0][lane], dy = q[1] - b->position[1][lane], dz = q[2] - b->position[2][lane];
  // The comparison is strict, so a lookup radius of 0 rejects even a value at the very same point.
  return dx * dx + dy * dy + dz * dz < rho * rho ? 1u : 0u;
}

/* IrrCacheCandidates4: see raytrace_private.h. */
uint32_t IrrCacheCandidates4(const IrrCacheBlock *b, const float q[3], float low, float high, float scale) {
#if defined(__SSE2__)
  const __m128 dx = _mm_sub_ps(_mm_set1_ps(q[0]), _mm_load_ps(b->position[0]));
  const __m128 dy = _mm_sub_ps(_mm_set1_ps(q[1]), _mm_load_ps(b->position[1]));
  const __m128 dz = _mm_sub_ps(_mm_set1_ps(q[2]), _mm_load_ps(b->position[2]));
  const __m128 d2 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz));
  __m128 rho = _mm_mul_ps(_mm_set1_ps(0.5f * scale), _mm_load_ps(b->radius));
  // The operand order matters: this instruction answers its second operand when either one is NaN,
  // just as the scalar version does. Swapped, a NaN radius would turn into low and the lane could
  // pass.
  rho = _mm_max_ps(_mm_set1_ps(low), rho);
  rho = _mm_min_ps(_mm_set1_ps(high), rho);
  // Bit i of the result stands for lane i, the same layout as the loop for other processors
  // builds.
  return (uint32_t)_mm_movemask_ps(_mm_cmplt_ps(d2, _mm_mul_ps(rho, rho)));
#else
  uint32_t mask = 0;
  for (int32_t i = 0; i < 4; i++)
    mask |= IrrCacheCandidatesScalar(b, i, q, low, high, scale) << i;
  return mask;
#endif
}

/* A lookup: the query and the sums the values it accepts add to. */
typedef struct IrrQuery {
  float x[3], n[3], m[3];      /* position, smooth and shading normals */
  float footprint;
  float low, high;             /* minSpacing and maxSpacing times the footprint */
  int32_t gradients;           /* 1 rotational, 2 translational */
  int32_t set;
  int32_t overlap;
  int32_t wantSecond;
  double sum[3], second[3], weight;
  // Not a plain count: a value practically at the query point adds 16.
  int32_t count;
  float best;                  /* the best weight so far */
  float nearest[3];
} IrrQuery;

/* The tests and sums of lane i of block b. */
static void TestLane(IrrQuery *q, const IrrCacheBlock *b, int32_t i) {
  const float ni[3] = {b->normal[0][i], b->normal[1][i], b->normal[2][i]};
  const float cosine = Dot(q->n, ni);
  // A NaN cosine fails the comparison and is rejected here too.
  if (!(cosine > gIrrPass.cosMax))
    return;
  const float r1 = b->radius[i], r2 = b->minorRadius[i];
  const float d[3] = {q->x[0] - b->position[0][i], q->x[1] - b->position[1][i], q->x[2] - b->position[2][i]};
  // Drops values too far in front of or behind the surface through the point, such as those on a
  // parallel step nearby. The limit is the footprint or half the value's radius, whichever is
  // smaller.
  if (!(fabsf(Dot(q->n, d)) <= fminf(q->footprint, 0.5f * r1)))
    return;
  const float rho = LookupRadius(r1, q->low, q->high, gIrrPass.scale);
  float delta2;
  if (q->overlap && r1 > r2) {
    const float t[3] = {b->tangent[0][i], b->tangent[1][i], b->tangent[2][i]};
    const float across[3] = {ni[1] * t[2] - ni[2] * t[1], ni[2] * t[0] - ni[0] * t[2], ni[0] * t[1] - ni[1] * t[0]};
    // Distance across the tangent is stretched by the ratio of the radii, which makes the area an
    // ellipse with its long side along the tangent. With radii 2 and 1, an offset of 0.5 across
    // counts as 1. The candidate test knew only the enclosing circle, so the limit has to be
    // tested again.
    const float along = Dot(d, t), side = (r1 / r2) * Dot(across, d);
    delta2 = along * along + side * side;
    if (!(delta2 < rho * rho))
      return;
  } else {
    delta2 = Dot(d, d);
  }
  // Rounding can push the cosine of two equal normals above 1, which would give the square root a
  // negative argument.
  const float a = cosine >= 1.0f ? 0.0f : gIrrPass.normalScale * sqrtf(1.0f - cosine);
  const float delta = sqrtf(delta2);
  // The worse of the two errors decides: a distance of 0.25 of the radius and a normal error of
  // 0.4 give a weight of 0.6.
  float w = 1.0f - fmaxf(delta / rho, a);
  float gamma = 0.0f;
  if (q->gradients & 2) {
    gamma = b->translationGradient[0][i] * d[0] + b->translationGradient[1][i] * d[1] +
            b->translationGradient[2][i] * d[2];
    // A value extrapolated by a large amount counts for less: with a change of 0.2, a weight of
    // 0.6 falls to 0.48. A change of 1 or more leaves no weight, and the value is dropped below.
    w *= 1.0f - fabsf(gamma);
  }
  if (!(w > 0.0f))
    return;
  // The rotational term is added after the weight is settled, so it changes the colour but not the
  // acceptance. It turns towards the shading normal, while the tests above use the smooth one.
  if (q->gradients & 1) {
    const float c[3] = {ni[1] * q->m[2] - ni[2] * q->m[1], ni[2] * q->m[0] - ni[0] * q->m[2],
                        ni[0] * q->m[1] - ni[1] * q->m[0]};
    gamma += c[0] * b->rotationGradient[0][i] + c[1] * b->rotationGradient[1][i] + c[2] * b->rotationGradient[2][i];
  }
  const float g = 1.0f + gamma;
  float e[3];
  for (int k = 0; k < 3; k++)
    e[k] = g * b->irradiance[k][i];
  if (w > q->best) {
    q->best = w;
    memcpy(q->nearest, e, sizeof e);
  }
  for (int k = 0; k < 3; k++) {
    q->sum[k] += (double)(w * e[k]);
    if (q->wantSecond)
      q->second[k] += (double)(w * g * b->secondColour[k][i]);
  }
  q->weight += w;
  // A value within 0.0001 of the point counts as 16, so that alone it can satisfy the minimum
  // number of values asked for in IrrCacheEstimateIrradiance.
  q->count += (double)delta > 0.0001 ? 1 : 16;
}

/* Every value of the node's list of the query's set. */
static void TestNode(IrrQuery *q, const IrrCacheNode *node) {
  IrrCacheBlock *const *list = q->set == 0 ? &node->firstBounceBlocks : &node->secondaryBlocks;
  for (const IrrCacheBlock *b = __atomic_load_n(list, __ATOMIC_ACQUIRE); b; b = b->next) {
    // The count is read once and only lanes below it are looked at, since another thread may be
    // appending to this block at the same time.
    const int32_t n = __atomic_load_n(&b->count, __ATOMIC_ACQUIRE);
    if (n == 4) {
      /* A full block no longer changes: its four lanes are tested at once. */
      uint32_t mask = IrrCacheCandidates4(b, q->x, q->low, q->high, gIrrPass.scale);
      for (int32_t i = 0; mask; i++, mask >>= 1)
        if (mask & 1)
          TestLane(q, b, i);
    } else {
      for (int32_t i = 0; i < n; i++)
        if (IrrCacheCandidatesScalar(b, i, q->x, q->low, q->high, gIrrPass.scale))
          TestLane(q, b, i);
    }
  }
}

/* Single placement: the node, then every child whose grown cube holds the point. */
static void SearchSingle(IrrQuery *q, const IrrCacheNode *node) {
  TestNode(q, node);
  // A value's radius is at most its node's half size, so its lookup radius is at most half of that
  // times scale. Seen from the parent this is a quarter of the parent's half size: with 4 here the
  // child has 2, and both sides come to 1 times scale. The margin has the same low and high limits
  // as LookupRadius, so no child that could hold a match is skipped.
  const float v = 0.25f * gIrrPass.scale * node->halfSize;
  const float mu = v < q->low ? q->low : fminf(v, q->high);
  for (int32_t c = 0; c < 8; c++) {
    const IrrCacheNode *child = __atomic_load_n(&node->children[c], __ATOMIC_ACQUIRE);
    if (!child)
      continue;
    int32_t inside = 1;
    for (int k = 0; k < 3 && inside; k++)
      inside = child->boxMin[k] - mu < q->x[k] && q->x[k] < child->boxMax[k] + mu;
    if (inside)
      SearchSingle(q, child);
  }
}

/* Overlap placement: the nodes on the point's path. */
static void SearchOverlap(IrrQuery *q, const IrrCacheNode *node) {
  // A value is copied into several nodes of a single level, and the path has one node per level,
  // so each value is met at most once and its weight is not added twice.
  while (node) {
    TestNode(q, node);
    node = __atomic_load_n(&node->children[Octant(node, q->x)], __ATOMIC_ACQUIRE);
  }
}

/* ---- Estimates ------------------------------------------------------------------------------- */

/*
** A new value at the point by the variant the settings choose; its major
** radius, or a negative one for no value.
*/
static float NewValue(Bucket *bucket, int32_t variant, const float position[3], const float direction[3],
                      const SurfaceNormals *normals, float roughness, float irradiance[3], float second[3],
                      float gT[3], float gR[3], float tangent[3], float *minor, uint32_t *samplePosition) {
  if (variant == 0)
    return RaySampleHemisphereGradJG(bucket, position, direction, normals, roughness, irradiance, second, gT, gR,
                                     tangent, minor);
  if (variant == 1) {
    // This variant has a single radius, so both radii are made equal and the tangent stays zero,
    // which leads TestLane to the circular test. It is also the only one given samplePosition to
    // fill.
    const float r = RaySampleHemisphereGradPD(bucket, position, direction, normals, roughness, irradiance, second,
                                              gT, gR, samplePosition);
    *minor = r;
    return r;
  }
  return RaySampleHemisphereGradCM(bucket, position, direction, normals, roughness, irradiance, second, gT, gR,
                                   tangent, minor);
}

static float Clamp(float r, float lo, float hi) { return r < lo ? lo : (r > hi ? hi : r); }

/* IrrCacheEstimateIrradiance: see raytrace.h. */
int32_t IrrCacheEstimateIrradiance(Bucket *bucket, const float position[3], const float direction[3],
                                   const SurfaceNormals *normals, float roughness, float cameraFootprint,
                                   float rayFootprint, float irradiance[3], float secondColour[3], float nearest[3]) {
  Zero3(secondColour);
  IrrCache *cache = bucket ? (IrrCache *)bucket->irrCache : NULL;
  if (!cache || !normals)
    return 0;
  const RenderSettings *rs = bucket->settings;
  const int32_t depth = bucket->nestingCounters[3];
  IrrQuery q;
  memset(&q, 0, sizeof q);
  memcpy(q.x, position, sizeof q.x);
  memcpy(q.n, normals->wNorm0, sizeof q.n);
  memcpy(q.m, normals->wNorm, sizeof q.m);
  q.footprint = rayFootprint;
  q.low = gIrrPass.minSpacing * rayFootprint;
  q.high = gIrrPass.maxSpacing * rayFootprint;
  // Gradients are applied to first-bounce lookups only; deeper ones use the stored irradiance as
  // it is.
  q.gradients = depth == 0 ? rs->irrGradients : 0;
  q.set = depth == 0 ? 0 : 1;
  q.overlap = cache->overlapPlacement;
  q.wantSecond = secondColour != NULL;
  // Weights do not exceed 1, so starting at 2 keeps the nearest value from being recorded for
  // deeper lookups, which do not return it.
  q.best = depth == 0 ? 0.0f : 2.0f;
  int32_t minimum = 1;
  float threshold = 0.0f;
  // First-bounce lookups must collect enough values and a total weight above 0.5, and after pass 0
  // at least two values. At deeper levels one value of any positive weight will do.
  if (depth == 0) {
    minimum = rs->irrValues;
    if (gIrrPass.pass > 0 && minimum < 2)
      minimum = 2;
    threshold = 0.5f;
  }
  if (q.overlap)
    SearchOverlap(&q, &cache->root);
  else
    SearchSingle(&q, &cache->root);
  if (q.count >= minimum && q.weight > threshold) {
    for (int k = 0; k < 3; k++) {
      irradiance[k] = (float)(q.sum[k] / q.weight);
      if (secondColour)
        secondColour[k] = (float)(q.second[k] / q.weight);
    }
    if (depth == 0 && nearest)
      memcpy(nearest, q.nearest, 3 * sizeof(float));
    return 1;
  }
  Zero3(secondColour);
  // A locked cache only answers from what it holds; 0 tells the caller to find the irradiance
  // another way.
  if (cache->locked)
    return 0;
  float e[3] = {0.0f, 0.0f, 0.0f}, e2[3] = {0.0f, 0.0f, 0.0f};
  float gT[3] = {0.0f, 0.0f, 0.0f}, gR[3] = {0.0f, 0.0f, 0.0f}, tangent[3] = {0.0f, 0.0f, 0.0f};
  float r2 = 0.0f;
  uint32_t samplePosition = 0;
  float r1 = NewValue(bucket, rs->irrSampling, position, direction, normals, roughness, e, secondColour ? e2 : NULL,
                      gT, gR, tangent, &r2, &samplePosition);
  /* No value (the ray stack was full): nothing is stored, the caller gathers instead. */
  if (!(r1 >= 0.0f))
    return 0;
  const int32_t translational = (rs->irrGradients & 2) != 0;
  const float g = sqrtf(Dot(gT, gT));
  // The radius is held to the distance at which the gradient alone would change the value by its
  // whole amount: a gradient length of 0.5 limits both radii to 2.
  if (translational && g > 0.0f) {
    r1 = fminf(r1, 1.0f / g);
    r2 = fminf(r2, 1.0f / g);
  }
  const float rMin = gIrrPass.minSpacing * cameraFootprint, rMax = 2.0f * gIrrPass.maxSpacing * cameraFootprint;
  // The minor radius is clamped first, because the major one may be at most twice the clamped
  // minor. With limits 1 and 10, radii of 9 and 3 become 6 and 3. The limits come from the camera
  // footprint, whereas the lookup above used the ray's.
  const float r2c = Clamp(r2, rMin, rMax);
  const float r1c = fminf(Clamp(r1, rMin, rMax), 2.0f * r2c);
  // True only when the lower limit raised the radius. The gradient is then reduced in the same
  // proportion, so that the change at the edge of the larger area stays what it was: a radius
  // raised from 0.5 to 1 halves the gradient.
  if (translational && r1 < r1c)
    for (float &x : gT)
      x *= r1 / r1c;
  // Runs before the value is stored, so whatever is put into e here is also in the cache for later
  // lookups of the secondary set.
  if (depth == 1 && rs->irrDirect2 && bucket->rayDepth >= 0)
    DiffuseIllumination(bucket->depthVectors[bucket->rayDepth], e);
  IrrCacheStoreValue(cache, position, normals->wNorm0, tangent, e, secondColour ? e2 : NULL, gT, gR, r1c, r2c, depth,
                     samplePosition);
  for (int k = 0; k < 3; k++) {
    irradiance[k] = e[k];
    if (secondColour)
      secondColour[k] = e2[k];
  }
  // In pass 0 the values found, though too few, are blended with the new one, which gets weight 1.
  // Found values of 2 with total weight 0.4 and a new value of 1 give (0.8 + 1) / 1.4, about 1.29.
  // The cache itself keeps the unblended value.
  if (gIrrPass.pass <= 0 && q.weight > 0.0) {
    for (int k = 0; k < 3; k++) {
      irradiance[k] = (float)((q.sum[k] + e[k]) / (q.weight + 1.0));
      if (secondColour)
        secondColour[k] = (float)((q.second[k] + e2[k]) / (q.weight + 1.0));
    }
  }
  if (depth == 0) {
    if (nearest)
      memcpy(nearest, irradiance, 3 * sizeof(float));
    bucket->irradianceCreated = 1;
  }
  return 1;
}

/* ---- The irradiance-cache file ------------------------------------------------------------- */

#define IRR_FILE_MAGIC 0x4B584952u /* "KXIR" */
#define IRR_FILE_VERSION 2u

/* 1 when the value at position is one node's on its descent path: node, at depth levels below the root. */
static int32_t OnPath(const IrrCache *cache, const IrrCacheNode *node, const float position[3]) {
  // Under overlap placement a value lies in several nodes, but only one of them is on the path of
  // its own position; that copy is the one saved.
  const IrrCacheNode *n = &cache->root;
  while (n && n != node)
    n = n->children[Octant(n, position)];
  return n == node;
}

/*
** Visits every value once, by the node on its position's descent path, in
** pre-order and octant order, each node's first-bounce list then its
** secondary list, newest block first, lanes in order.  With a stream each
** value is written; answers the number of values.
*/
static uint32_t WriteNode(const IrrCache *cache, const IrrCacheNode *node, StrmWrite *w) {
  uint32_t n = 0;
  for (int32_t set = 0; set < 2; set++) {
    for (const IrrCacheBlock *b = set == 0 ? node->firstBounceBlocks : node->secondaryBlocks; b; b = b->next) {
      for (int32_t i = 0; i < b->count; i++) {
        const float p[3] = {b->position[0][i], b->position[1][i], b->position[2][i]};
        if (cache->overlapPlacement && !OnPath(cache, node, p))
          continue;
        n++;
        if (!w)
          continue;
        float f[23];
        const float *const fields[7] = {b->position[0],      b->normal[0],
                                        b->tangent[0],       b->irradiance[0],
                                        b->secondColour[0],  b->translationGradient[0],
                                        b->rotationGradient[0]};
        // Each array is four lanes per component, so lane i of component k lies at 4k + i, and the
        // seven vectors fill words 0 to 20. Pass marks and sample positions are not written;
        // IrrCacheLoad gives values pass 0 and position 0.
        for (int32_t j = 0; j < 7; j++)
          for (int k = 0; k < 3; k++)
            f[3 * j + k] = fields[j][4 * k + i];
        f[21] = b->radius[i];
        f[22] = b->minorRadius[i];
        uint32_t words[24];
        memcpy(words, f, sizeof f);
        words[23] = (uint32_t)set;
        // A failed write does not return: it raises into the frame of IrrCacheSave, whose armed
        // steps do the cleaning up.
        if (KX_FAILED(w->writeU4(w, words, 24)))
          CkptRecover(STRM_E_FAILED);
      }
    }
  }
  for (int32_t c = 0; c < 8; c++)
    if (node->children[c])
      n += WriteNode(cache, node->children[c], w);
  return n;
}

/* Closes the stream the slot still holds (none once it was closed). */
static void CloseWriteArm(void *slot) {
  StrmWrite *w = *(StrmWrite *volatile *)slot;
  if (w)
    StrmWriteDestroy(w);
}
static void DeletePartArm(void *path) { FileDelete((const char *)path); }

/* IrrCacheSave: see raytrace.h. */
KxResult IrrCacheSave(IrrCache *cache, const char *path) {
  if (!cache || !path || !*path)
    return KXe_BADARG;
  DString part;
  DStringInit(&part);
  // Volatile because it changes after CKPT_BEGIN and is read again by CloseWriteArm when an error
  // unwinds.
  StrmWrite *volatile w = NULL;
  if (CKPT_BEGIN()) {
    KxResult code = CkptLatchCode();
    DStringFree(&part);
    return code;
  }
  CkptArm1(1, DStringFreeArm, &part);
  /* A new file of its own beside the cache file, never one that exists;
  ** a name that is not a regular file (a pipe, a device) is written as it
  ** stands, since the rename would put a file in its place. */
  const int32_t special = FileIsSpecial(path);
  if (!special) {
    if (!FileMakeTemporary(path, &part))
      CkptRecover(STRM_E_FAILED);
    // Armed with 0, so it runs only on failure; on success the temporary file has been renamed and
    // must stay.
    CkptArm1(0, DeletePartArm, (void *)DStringString(&part));
  }
  w = FileStrmWriteOpen(special ? path : DStringString(&part));
  if (!w)
    CkptRecover(STRM_E_FAILED);
  CkptArm1(0, CloseWriteArm, (void *)&w);
  // The header needs the number of records before any is written, so the tree is walked once
  // without a stream and once with it. Nothing may be stored in the cache between the two walks,
  // or the count would not match.
  const uint32_t header[4] = {IRR_FILE_MAGIC, IRR_FILE_VERSION, 0u, WriteNode(cache, &cache->root, NULL)};
  if (KX_FAILED(w->writeU4(w, header, 4)))
    CkptRecover(STRM_E_FAILED);
  WriteNode(cache, &cache->root, w);
  // Late write errors must show up before the rename: until then an existing cache file is
  // untouched, and a failed save leaves it as it was.
  if (KX_FAILED(w->flush(w)) || w->error)
    CkptRecover(STRM_E_FAILED);
  StrmWrite *done = w;
  // Cleared before the stream is destroyed, so that CloseWriteArm finds nothing and does not close
  // it a second time if a later step raises.
  w = NULL;
  StrmWriteDestroy(done);
  if (!special && !FileRename(DStringString(&part), path))
    CkptRecover(KXe_FAILED);
  CkptEnd();
  return 0;
}

static void CloseReadArm(void *r) { StrmReadDestroy((StrmRead *)r); }
static void RestorePassArm(int32_t pass) { gIrrPass.pass = pass; }

/* IrrCacheLoad: see raytrace.h. */
int32_t IrrCacheLoad(IrrCache *cache, const char *path) {
  if (!cache || !path)
    return 0;
  volatile int32_t result = 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return result;
  }
  StrmRead *r = FileStrmReadOpen(path, NULL);
  if (!r) {
    CkptEnd();
    return 0;
  }
  CkptArm1(1, CloseReadArm, r);
  uint32_t header[4];
  if (r->readU4(r, header, 4) == 4 && header[0] == IRR_FILE_MAGIC && header[1] <= 2u) {
    // Seven vectors, two radii and the set number make 24 words. Without tangent and minor radius
    // that is 20, and without the second colour as well 17.
    const uint32_t version = header[1], count = header[3];
    /* Words of a record: version 0 has no tangent, minor radius or second colour, 1 no tangent or minor radius. */
    const int32_t words = version == 2u ? 24 : (version == 1u ? 20 : 17);
    if (count > 0) {
      // Loaded values are to carry pass 0, but WriteLane stamps the process-wide pass, so that is
      // changed for the time being. The arm puts the old pass back both at CkptEnd and when an
      // error unwinds.
      CkptArm1I(1, RestorePassArm, gIrrPass.pass);
      gIrrPass.pass = 0;
    }
    uint32_t read = 0;
    for (; read < count; read++) {
      uint32_t raw[24];
      // A file that ends early stops the loop. The values read so far stay in the cache, but the
      // result is 0, because fewer records were read than the header announced.
      if (r->readU4(r, raw, words) != (uint32_t)words)
        break;
      float f[24];
      memcpy(f, raw, sizeof f);
      float position[3], normal[3], tangent[3] = {0.0f, 0.0f, 0.0f}, e[3], e2[3], gT[3], gR[3];
      const float *p = f;
      memcpy(position, p, sizeof position), p += 3;
      memcpy(normal, p, sizeof normal), p += 3;
      if (version == 2u)
        memcpy(tangent, p, sizeof tangent), p += 3;
      memcpy(e, p, sizeof e), p += 3;
      if (version >= 1u)
        memcpy(e2, p, sizeof e2), p += 3;
      else
        memcpy(e2, e, sizeof e2);
      memcpy(gT, p, sizeof gT), p += 3;
      memcpy(gR, p, sizeof gR), p += 3;
      const float radius = *p++;
      // Older records have one radius. With both equal, and the tangent zero, the lookup takes the
      // circular test and does not use the tangent.
      const float minor = version == 2u ? *p++ : radius;
      // The set is an integer, so it is taken from the raw words; p has by now reached its place
      // in any of the three layouts.
      const uint32_t set = raw[p - f];
      /* A value without a place or a size is skipped. */
      if (!Finite3(position) || !isfinite(radius) || !isfinite(minor))
        continue;
      IrrCacheStoreValue(cache, position, normal, tangent, e, e2, gT, gR, radius, minor, set == 0 ? 0 : 1, 0u);
    }
    result = read == count;
  }
  CkptEnd();
  return result;
}

/* ---- The photon map -------------------------------------------------------------------------- */

static size_t PhotonBytes(int32_t capacity) { return ((size_t)capacity + 1) * sizeof(Photon); }

/* PhotonMapCreate: see raytrace.h. */
PhotonMap *PhotonMapCreate(int32_t capacity) {
  if (capacity < 0)
    capacity = 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  PhotonMap *map = (PhotonMap *)StdAlloc(sizeof(PhotonMap));
  // Armed with 0, so the map is freed only if the photon array cannot be allocated; on success it
  // goes to the caller. PhotonMapBalanceTree arms its work arrays with 1, as they are freed in
  // either case.
  CkptArm2PS(0, StdFreeArm, map, sizeof(PhotonMap));
  map->photons = (Photon *)StdAlloc(PhotonBytes(capacity));
  map->capacity = capacity;
  for (int k = 0; k < 3; k++) {
    // The box starts inside out, so that the first photon sets both bounds.
    map->boxMin[k] = 1e16f;
    map->boxMax[k] = -1e16f;
  }
  CkptEnd();
  return map;
}

/* PhotonMapDestroy: see raytrace.h. */
void PhotonMapDestroy(PhotonMap *map) {
  if (!map)
    return;
  FreeHeap(map->photons, PhotonBytes(map->capacity));
  FreeHeap(map, sizeof(PhotonMap));
}

/* The photons stored: the count, never beyond the capacity. */
static int32_t Stored(const PhotonMap *map) {
  // The counter can run past the capacity when several threads store at once, so readers go
  // through this limit instead of using the count itself.
  const int32_t n = __atomic_load_n(&map->count, __ATOMIC_ACQUIRE);
  return n < map->capacity ? n : map->capacity;
}

/* PhotonMapNumPhotons, PhotonMapMemoryUsage: see raytrace.h. */
int32_t PhotonMapNumPhotons(PhotonMap *map) { return map ? Stored(map) : 0; }
int64_t PhotonMapMemoryUsage(PhotonMap *map) { return map ? (int64_t)PhotonBytes(map->capacity) : 0; }

/* *slot = min or max of itself and x (compared in double), by compare and swap. */
static void AtomicBound(float *slot, double x, int32_t upper) {
  float seen;
  __atomic_load(slot, &seen, __ATOMIC_RELAXED);
  for (;;) {
    // A NaN coordinate fails both comparisons and leaves the bound alone. When the exchange below
    // fails, seen has been reloaded and the test is made again.
    if (upper ? !(x > (double)seen) : !(x < (double)seen))
      return;
    float want = (float)x;
    if (__atomic_compare_exchange(slot, &seen, &want, 1, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
      return;
  }
}

/* PhotonMapStorePhoton: see raytrace.h. */
void PhotonMapStorePhoton(PhotonMap *map, const double position[3], const float direction[3], const float power[3]) {
  if (!map || __atomic_load_n(&map->count, __ATOMIC_RELAXED) >= map->capacity)
    return;
  // Each thread gets a slot of its own, starting at 1; slot 0 stays unused so that the children of
  // i can be 2i and 2i + 1. With capacity 100 and count 99, two threads get 100 and 101 and the
  // second gives up. The count rises before the photon is written, so the map may be read only
  // when storing has ended.
  const int32_t n = __atomic_add_fetch(&map->count, 1, __ATOMIC_ACQ_REL);
  if (n > map->capacity)
    return; /* the map filled meanwhile */
  Photon *p = &map->photons[n];
  for (int k = 0; k < 3; k++) {
    p->position[k] = (float)position[k];
    p->direction[k] = direction[k];
    p->power[k] = power[k];
    AtomicBound(&map->boxMin[k], position[k], 0);
    AtomicBound(&map->boxMax[k], position[k], 1);
  }
}

/* The balancing of one map: the photons by slot, the output order, the box. */
typedef struct Balance {
  Photon **in;
  Photon **out;
  float boxMin[3], boxMax[3];
} Balance;

/* Quickselect of [start, end] along axis so that slot m holds the median (last element pivot). */
static void Select(Photon **p, int32_t start, int32_t end, int32_t m, int32_t axis) {
  int32_t left = start, right = end;
  while (right > left) {
    const float v = p[right]->position[axis];
    int32_t i = left - 1, j = right;
    for (;;) {
      // The pivot at the right end stops this scan, so it needs no limit; the scan from the other
      // side has no such stop and tests against left.
      while (p[++i]->position[axis] < v) {
      }
      while (p[--j]->position[axis] > v && j > left) {
      }
      if (i >= j)
        break;
      Photon *t = p[i];
      p[i] = p[j], p[j] = t;
    }
    Photon *t = p[i];
    p[i] = p[right], p[right] = t;
    // The pivot is now in its final place, and only the side that holds m is worked on further.
    // When the pivot is m itself, both conditions hold and the loop ends.
    if (i >= m)
      right = i - 1;
    if (i <= m)
      left = i + 1;
  }
}

static void BalanceSegment(Balance *b, int32_t index, int32_t start, int32_t end) {
  const int32_t n = end - start + 1;
  int32_t k = 1;
  while (4 * k <= n)
    k += k;
  // Picks the median that leaves a tree without gaps, which lets it live in an array with no child
  // links. For 10 photons k is 4 and the median is slot 7, with 6 on the left and 3 on the right;
  // for 12 it is slot 8, with 7 and 4.
  const int32_t m = 3 * k <= n ? start + 2 * k - 1 : end - k + 1;
  const float ex = b->boxMax[0] - b->boxMin[0], ey = b->boxMax[1] - b->boxMin[1], ez = b->boxMax[2] - b->boxMin[2];
  // The split runs across the longest side of the current box, which is narrowed for each half and
  // restored after the recursion.
  const int32_t axis = ex > ey && ex > ez ? 0 : (ey > ez ? 1 : 2);
  Select(b->in, start, end, m, axis);
  Photon *median = b->in[m];
  b->out[index] = median;
  median->plane = axis;
  const float split = median->position[axis];
  if (start < m) {
    if (start < m - 1) {
      const float keep = b->boxMax[axis];
      b->boxMax[axis] = split;
      BalanceSegment(b, 2 * index, start, m - 1);
      b->boxMax[axis] = keep;
    } else {
      // A lone photon is placed without a splitting plane; Locate does not read one for slots
      // beyond lastInner.
      b->out[2 * index] = b->in[start];
    }
  }
  if (m < end) {
    if (m + 1 < end) {
      const float keep = b->boxMin[axis];
      b->boxMin[axis] = split;
      BalanceSegment(b, 2 * index + 1, m + 1, end);
      b->boxMin[axis] = keep;
    } else {
      b->out[2 * index + 1] = b->in[end];
    }
  }
}

/* PhotonMapBalanceTree: see raytrace.h. */
void PhotonMapBalanceTree(PhotonMap *map) {
  if (!map)
    return;
  const int32_t n = Stored(map);
  if (n > 1) {
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return;
    }
    const size_t bytes = ((size_t)n + 1) * sizeof(Photon *);
    Balance b;
    b.in = (Photon **)StdAlloc(bytes);
    CkptArm2PS(1, StdFreeArm, b.in, bytes);
    b.out = (Photon **)StdAlloc(bytes);
    CkptArm2PS(1, StdFreeArm, b.out, bytes);
    /* The box again from the photons themselves. */
    for (int k = 0; k < 3; k++)
      map->boxMin[k] = 1e16f, map->boxMax[k] = -1e16f;
    // Slot 0 is entered only to keep the indices equal to the photon slots; it is left out of the
    // box and the balancing.
    for (int32_t i = 0; i <= n; i++) {
      b.in[i] = &map->photons[i];
      if (i > 0)
        for (int k = 0; k < 3; k++) {
          map->boxMin[k] = fminf(map->boxMin[k], map->photons[i].position[k]);
          map->boxMax[k] = fmaxf(map->boxMax[k], map->photons[i].position[k]);
        }
    }
    memcpy(b.boxMin, map->boxMin, sizeof b.boxMin);
    memcpy(b.boxMax, map->boxMax, sizeof b.boxMax);
    BalanceSegment(&b, 1, 1, n);
    /* Slot i takes the record out[i] names: each cycle of the permutation with one saved record. */
    Photon *base = map->photons;
    for (int32_t i = 1; i <= n; i++) {
      if (!b.out[i])
        continue;
      const Photon saved = base[i];
      int32_t j = i;
      for (;;) {
        // If slot 1 is to take record 3 and slot 3 record 1, then record 1 is saved, record 3
        // moves to slot 1, and the saved one goes to slot 3. Clearing each entry marks its slot as
        // done, so the outer loop does not run a cycle twice.
        const int32_t from = (int32_t)(b.out[j] - base);
        b.out[j] = NULL;
        if (from == i) {
          base[j] = saved;
          break;
        }
        base[j] = base[from];
        j = from;
      }
    }
    CkptEnd();
  }
  // Slots up to n / 2 have at least one child. It is set for 0 or 1 photons too, which makes a
  // single photon a leaf; Locate needs it before any estimate.
  map->lastInner = n / 2;
}

/* The nearest-photon search: at most 1024 candidates, a max-heap by distance once full. */
typedef struct PhotonSearch {
  const PhotonMap *map;
  float q[3];
  float r2;
  int32_t k, found, heap, stored;
  float d2[1024];
  const Photon *photon[1024];
} PhotonSearch;

static void SiftDown(PhotonSearch *s, int32_t i) {
  for (;;) {
    int32_t c = 2 * i + 1;
    if (c >= s->found)
      return;
    if (c + 1 < s->found && s->d2[c + 1] > s->d2[c])
      c++;
    if (!(s->d2[c] > s->d2[i]))
      return;
    const float t = s->d2[i];
    const Photon *p = s->photon[i];
    s->d2[i] = s->d2[c], s->photon[i] = s->photon[c];
    s->d2[c] = t, s->photon[c] = p;
    i = c;
  }
}

static void Offer(PhotonSearch *s, const Photon *p, float d2) {
  // Up to k photons are simply collected. The heap is built only when one more is offered, and
  // from then on the search radius shrinks to the farthest photon held. If no more than k are in
  // range, r2 keeps the full search distance.
  if (s->found < s->k) {
    s->d2[s->found] = d2;
    s->photon[s->found++] = p;
    return;
  }
  if (!s->heap) {
    for (int32_t i = s->found / 2 - 1; i >= 0; i--)
      SiftDown(s, i);
    s->heap = 1;
  }
  /* Only a photon nearer than the farthest held one takes its place. */
  if (d2 < s->d2[0]) {
    s->d2[0] = d2;
    s->photon[0] = p;
    SiftDown(s, 0);
  }
  s->r2 = s->d2[0];
}

static void Locate(PhotonSearch *s, int32_t i) {
  const Photon *node = &s->map->photons[i];
  if (i <= s->map->lastInner) {
    const float delta = s->q[node->plane] - node->position[node->plane];
    const int32_t near = delta > 0.0f ? 2 * i + 1 : 2 * i, far = delta > 0.0f ? 2 * i : 2 * i + 1;
    // The nearer side goes first, so that r2 may have shrunk before the far side is considered.
    // The far side is entered only when the splitting plane is closer than the radius. The slot
    // tests are needed because the last inner node may have a left child only.
    if (near <= s->stored)
      Locate(s, near);
    if (delta * delta < s->r2 && far <= s->stored)
      Locate(s, far);
  }
  const float dx = s->q[0] - node->position[0], dy = s->q[1] - node->position[1], dz = s->q[2] - node->position[2];
  const float d2 = dx * dx + dy * dy + dz * dz;
  if (d2 < s->r2)
    Offer(s, node, d2);
}

/* PhotonMapEstimateIrradiance: see raytrace.h. */
void PhotonMapEstimateIrradiance(PhotonMap *map, const float position[3], const float normal[3], float maxDistance,
                                 int32_t maxPhotons, float irradiance[3]) {
  Zero3(irradiance);
  if (!map || Stored(map) < 1 || maxPhotons < 1)
    return;
  PhotonSearch s;
  s.map = map;
  memcpy(s.q, position, sizeof s.q);
  s.r2 = maxDistance * maxDistance;
  s.k = maxPhotons < 1024 ? maxPhotons : 1024;
  s.found = s.heap = 0;
  s.stored = Stored(map);
  Locate(&s, 1);
  // Fewer than four photons are treated as too few for an estimate, and the answer stays black.
  if (s.found < 4)
    return;
  float sum[3] = {0.0f, 0.0f, 0.0f};
  for (int32_t i = 0; i < s.found; i++)
    if (Dot(s.photon[i]->direction, normal) < 0.0f)
      for (int k = 0; k < 3; k++)
        sum[k] += s.photon[i]->power[k];
  // The power is spread over the disc searched, pi times r2, and then divided by pi once more: for
  // r2 = 0.25 the factor is about 1.273 / 3.1416 = 0.405.
  const float scale = (float)((double)(float)(1.0 / ((double)s.r2 * kPi)) / kPi);
  for (int k = 0; k < 3; k++)
    irradiance[k] = sum[k] * scale;
}

/* ---- Hemisphere gathering ------------------------------------------------------------------- */

/* The gather's state: its level, frame, weighting and sums. */
typedef struct Gather {
  Bucket *b;
  const RenderSettings *rs;
  GV *v;
  SVPktRay *ray;
  const SurfaceNormals *normals;
  float n[3];
  RayRough rough;
  EnvMap *envMap;              /* with envMIS, else null */
  uint32_t flags;              /* the base flags */
  double origin[3];
  float importance;            /* of each ray */
  float color[3], colorNoSurfaces[3];
  // S adds every luminance and O twice that of each odd sample, so the two agree when odd and even
  // samples bring the same light.
  float S, O;                  /* the luminance sums of the convergence test */
  int32_t traced, processed;   /* T and the samples the odd rule counts */
  int32_t interval;            /* c */
  int32_t adaptive;
  float threshold;
} Gather;

/* The convergence test of the sums: 1 to stop. */
static int32_t Converged(const Gather *g) {
  // Tested only at whole multiples of the interval. With S = 10 and O = 10.5 the difference is
  // about 0.05, which stops the gather if the threshold is larger; the small constant avoids
  // dividing by zero when all samples are black.
  return g->adaptive && g->traced > 0 && g->traced % g->interval == 0 &&
         fabsf(g->S - g->O) / (g->S + 0.0001f) < g->threshold;
}

/* A sample's colour into the sums: weighted into the colour, unweighted into the luminance sums. */
static void AddSample(Gather *g, float w, int32_t count) {
  const float y = Luminance(g->ray->color);
  for (int k = 0; k < 3; k++)
    g->color[k] += w * g->ray->color[k];
  g->S += y;
  if (count & 1)
    g->O += 2.0f * y;
}

/* The weighting of a traced sample along d that ended at t (a hit above 0). */
static void Weigh(Gather *g, const float d[3], float t) {
  const float c = Dot(g->n, d);
  if (t <= 0.0f) {
    if (g->envMap)
      RayGatherEnvironment(g->envMap, d, c, g->ray->color);
  } else {
    RayGatherEmitter(g->b, g->v, d, c, t, g->origin, g->flags);
  }
}

/* One sample along d, ray by ray. */
static void TraceOne(Gather *g, const float d[3], float w, int32_t wantNoSurfaces) {
  memcpy(g->ray->direction, d, sizeof g->ray->direction);
  if (wantNoSurfaces) {
    // The same direction is traced twice, first without surfaces for the second output. Flags and
    // direction are set again before the full evaluation, so it does not depend on what the first
    // one left in the packet. AddSample then reads the colour of the full one.
    g->ray->rayFlags = g->flags & ~(RAYf_SURFACES | RAYf_CLIP);
    RayEvaluate(g->b, g->v);
    for (int k = 0; k < 3; k++)
      g->colorNoSurfaces[k] += w * g->ray->color[k];
    g->ray->rayFlags = g->flags;
    memcpy(g->ray->direction, d, sizeof g->ray->direction);
    RayEvaluate(g->b, g->v);
  } else {
    const float t = RayEvaluate(g->b, g->v);
    Weigh(g, d, t);
  }
  AddSample(g, w, g->traced);
}

/* Traces the collected rays and adds each; the batch is empty again. */
static void FlushBatch(Gather *g, float (*dirs)[3], int32_t m) {
  if (m <= 0)
    return;
  RayBatch *batch = (RayBatch *)g->b->rayBatch;
  g->ray->rayFlags = g->flags;
  RayBatchEvaluate(g->b, batch, m, g->v);
  SVPktPosition *position = SVPositionPacket(g->v);
  SVPktSurfNormal *normal = SVSurfNormalPacket(g->v);
  SVPktGeometry *geometry = SVGeometryPacket(g->v);
  for (int32_t i = 0; i < m; i++) {
    const float w = RayRoughWeight(&g->rough, dirs[i]);
    const int32_t hit = RayBatchHitToSampleVector(g->b, batch, i, g->ray, position, normal, SVParticleSample(g->v),
                                                  SVFacetPacket(g->v), geometry);
    // Set anew for each hit, since all rays of the batch are shaded through the same sample
    // vector.
    g->ray->importance = g->importance;
    if (hit) {
      SurfaceSampleShade(geometry->surface, g->b, g->v);
      RayGatherEmitter(g->b, g->v, dirs[i], Dot(g->n, dirs[i]), g->ray->distance, g->origin, g->flags);
    } else if (g->envMap) {
      RayGatherEnvironment(g->envMap, dirs[i], Dot(g->n, dirs[i]), g->ray->color);
    } else {
      EnvironmentShade(g->b, g->v);
    }
    // The whole batch is already in traced at this point, so the odd and even samples are told
    // apart by a counter of their own.
    g->processed++;
    AddSample(g, w, g->processed);
  }
}

/* RaySampleHemisphere: see raytrace.h. */
void RaySampleHemisphere(Bucket *bucket, const float origin[3], const float direction[3],
                         const SurfaceNormals *normals, float roughness, int32_t rayCount, int32_t ignored,
                         float importance, float color[3], float colorNoSurfaces[3]) {
  (void)ignored;
  Zero3(color);
  Zero3(colorNoSurfaces);
  if (!bucket || !normals)
    return;
  const RenderSettings *rs = bucket->settings;
  Gather g;
  memset(&g, 0, sizeof g);
  g.b = bucket;
  g.rs = rs;
  g.normals = normals;
  // After pass 0 a gather takes at most 16 rays and does not adapt; in pass 0 it adapts when the
  // threshold is below 1.
  if (IrrCachePass((IrrCache *)bucket->irrCache) > 0) {
    if (rayCount > 16)
      rayCount = 16;
  } else {
    g.adaptive = rs->sampleThreshold < 1.0f;
  }
  g.threshold = rs->sampleThreshold;
  int32_t N = 1;
  // Only the outermost gather spends the full count, scaled by importance: 64 rays at 0.25 make
  // 16. Nested gathers use one ray each, which keeps the total from multiplying at every bounce.
  if (bucket->nestingCounters[3] <= 0) {
    N = Fnint((float)rayCount * importance);
    if (N < 1)
      N = 1;
  }
  memcpy(g.n, normals->wNorm, sizeof g.n);
  float t[3], bt[3];
  BasisFromNormal(g.n, t, bt);
  g.v = RayPush(bucket);
  // With no free ray level the outputs stay black. The counter below has not been raised yet, so
  // there is nothing to undo.
  if (!g.v)
    return;
  g.ray = SVRayPacket(g.v);
  const int32_t depth = ++bucket->nestingCounters[3];
  if (depth == 1)
    RayRoughBegin(&g.rough, roughness, g.n, normals->gNorm, direction);
  // Each ray stands for its share of the hemisphere's 2 pi: with 64 rays the spread is about
  // 0.313. It follows the requested count, not the number left after scaling by importance.
  g.ray->spread = sqrtf(6.2831855f / (float)(rayCount > 1 ? rayCount : 1));
  for (int k = 0; k < 3; k++)
    g.origin[k] = g.ray->origin[k] = (double)origin[k];
  g.ray->nearDistance = 1e-12f;
  if (rs->indirectRange > 0.0f)
    g.ray->farDistance = rs->indirectRange;
  g.flags = RAYf_SURFACES | RAYf_ENVIRONMENT | RAYf_CLIP | RAYf_SHADE | RAYf_INDIRECT;
  if (rs->renderFlags & RENDERf_GI_VOLUMES)
    g.flags |= RAYf_VOLUMES;
  if (rs->envSample)
    g.flags &= ~RAYf_ENVIRONMENT;
  g.ray->rayFlags = g.flags;
  /* Environment weighting needs the map; without one it is off. */
  g.envMap = rs->envMIS && !colorNoSurfaces ? (EnvMap *)bucket->envMap : NULL;
  int32_t M = N;
  g.interval = N;
  if (g.adaptive)
    AdaptiveSampleCount(N, &g.interval, &M);
  g.importance = importance / (float)N;
  RaySequence seq;
  RaySequenceBegin(&seq, bucket, bucket->gatherCounters, bucket->samplePixelX, bucket->samplePixelY);
  // Batching is left out for small gathers and when the colour without surfaces is wanted, because
  // that needs two traces per direction.
  const int32_t batched =
      N >= 16 && rs->batchSize != 1 && !colorNoSurfaces && !(rs->rayAccel & 0x100) && bucket->rayBatch;
  const int32_t batchSize = rs->batchSize < 1 ? 1 : (rs->batchSize > RAY_BATCH_RAYS ? RAY_BATCH_RAYS : rs->batchSize);
  float dirs[RAY_BATCH_RAYS][3];
  int32_t m = 0, drawn = 0;
  for (int32_t k = 0; k < M; k++) {
    drawn = k + 1;
    float u, v;
    RaySequencePoint(&seq, k, &u, &v);
    FVector h;
    SquareToHemisphere(u, v, &h);
    const float d[3] = {h.x * t[0] + h.y * bt[0] + h.z * g.n[0], h.x * t[1] + h.y * bt[1] + h.z * g.n[1],
                        h.x * t[2] + h.y * bt[2] + h.z * g.n[2]};
    // Directions below the true surface, which a bent shading normal can produce, are not traced.
    // They still use up a point of the sequence but are not in the divisor at the end.
    const int32_t valid = Dot(normals->gNorm, d) > 0.0f;
    if (valid)
      g.traced++;
    if (!batched) {
      if (!valid)
        continue;
      g.ray->importance = g.importance;
      TraceOne(&g, d, RayRoughWeight(&g.rough, d), colorNoSurfaces != NULL);
      if (Converged(&g))
        break;
      continue;
    }
    if (valid) {
      RayBatchInitRay((RayBatch *)bucket->rayBatch, m, g.origin, d, bucket->time);
      memcpy(dirs[m++], d, sizeof dirs[0]);
    }
    // A batch is traced when it is full, when a convergence test is due, or at the last sample,
    // even if that one was rejected. Without the second case Converged would compare sums that
    // lack the rays still waiting.
    if (m > 0 && (m == batchSize || (valid && g.traced % g.interval == 0) || k == M - 1)) {
      FlushBatch(&g, dirs, m);
      m = 0;
      if (Converged(&g))
        break;
    }
  }
  // Told how many points were drawn, rejected ones included, and not how many rays were traced.
  RaySequenceEnd(&seq, drawn);
  bucket->nestingCounters[3]--;
  RayPop(bucket);
  const float f = 1.0f / (float)(g.traced > 1 ? g.traced : 1);
  for (int k = 0; k < 3; k++) {
    color[k] = g.color[k] * f;
    if (colorNoSurfaces)
      colorNoSurfaces[k] = g.colorNoSurfaces[k] * f;
  }
}

/* ---- Ambient occlusion ------------------------------------------------------------------- */

/* RaySampleAmbOcclusion: see raytrace.h. */
float RaySampleAmbOcclusion(Bucket *bucket, const float origin[3], const SurfaceNormals *normals, int32_t rayCount,
                            float countScale, float maxDistance) {
  // Answers the unblocked fraction of the hemisphere, 1 for fully open. Failure to set up also
  // answers 0, which a caller cannot tell from full occlusion.
  if (!bucket || !normals)
    return 0.0f;
  int32_t N = Fnint(countScale * (float)rayCount);
  if (N < 1)
    N = 1;
  Matrix frame;
  RayAxisFrame(&frame, normals->wNorm);
  GV *v = RayOcclusionPush(bucket, rayCount);
  if (!v)
    return 0.0f;
  SVPktRay *ray = SVRayPacket(v);
  for (int k = 0; k < 3; k++)
    ray->origin[k] = (double)origin[k];
  ray->nearDistance = 1e-12f;
  if (maxDistance > 0.0f)
    ray->farDistance = maxDistance;
  const uint32_t flags = RAYf_SURFACES | RAYf_VOLUMES | RAYf_CLIP | RAYf_OPACITY | RAYf_OCCLUSION;
  /* The k-th camera sample of a pixel takes the points from k x rayCount on. */
  RaySequence seq;
  // With a rayCount of 16 and an importance total of 2 the points start at 32, so successive
  // camera samples do not repeat the same directions.
  RaySequenceAt(&seq, bucket, bucket->samplePixelX, bucket->samplePixelY,
                (uint32_t)Fnint((float)rayCount * bucket->importanceTotal), 0);
  const SVPktGeometry *geometry = SVGeometryPacket(v);
  int32_t traced = 0, open = 0;
  for (int32_t i = 0; i < N; i++) {
    float u, w, d[3];
    RaySequencePoint(&seq, i, &u, &w);
    RayCosineDirection(&frame, u, w, d);
    if (!(Dot(normals->gNorm, d) > 0.0f))
      continue;
    traced++;
    memcpy(ray->direction, d, sizeof ray->direction);
    ray->rayFlags = flags;
    RayEvaluate(bucket, v);
    // A ray that ended without a surface counts as open.
    if (!geometry || !geometry->surface)
      open++;
  }
  RayOcclusionPop(bucket);
  // Only directions above the true surface are in the divisor; if none was, the answer is 0 / 1 =
  // 0.
  return (float)open / (float)(traced > 1 ? traced : 1);
}
