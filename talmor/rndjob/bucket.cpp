/*
** Buckets: their sample vectors per ray depth, environment slices and
** output masks, the fixed sub-pixel sample positions, and a bucket's tile
** and camera.
*/
#include <assert.h>
#include <math.h>
#include <string.h>
#include <sys/mman.h>

#include <atomic>

#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/matrix.h>
#include <brevik/vector.h>

#include "talmor/raytrace.h"
#include "talmor/rndjob.h"
#include "talmor/rndr.h"
#include "talmor/svpacket.h"
#include "talmor/tblx.h"

#include "rndr/geocache_private.h"
#include "svec/svecint.h"

/* ---- Output masks ----------------------------------------------------------------- */

static int CompareMaskKeys(const void *a, const void *b) {
  return ComparePointers(((const BucketOutputMask *)a)->key, ((const BucketOutputMask *)b)->key);
}

/* The index of key's entry in list, -1 when absent: a scan below 4 entries, else a binary search. */
static int32_t FindMask(const Ord *list, void *key) {
  if (list->count < 4) {
    for (uint32_t i = 0; i < list->count; i++)
      if (((const BucketOutputMask *)list->elements[i])->key == key)
        return (int32_t)i;
    return -1;
  }
  BucketOutputMask probe = {key, 0.0f};
  return OrdLookup(list, &probe, CompareMaskKeys);
}

/* key's entry in list, made (value 0) at its sorted place when absent. */
static BucketOutputMask *FindOrMakeMask(Ord *list, void *key) {
  int32_t at = FindMask(list, key);
  if (at >= 0)
    return (BucketOutputMask *)list->elements[at];
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  BucketOutputMask *entry = (BucketOutputMask *)StdAlloc(sizeof(BucketOutputMask));
  CkptArm2PS(0, StdFreeArm, entry, sizeof(BucketOutputMask));
  entry->key = key;
  OrdInsert(list, entry, CompareMaskKeys);
  CkptEnd();
  return entry;
}

static Ord *CurrentMasks(Bucket *bucket) {
  assert(bucket->rayDepth >= 0 && bucket->rayDepth < BUCKET_DEPTHS);
  return &bucket->outputMasks[bucket->rayDepth];
}

/* BucketSetOutputMask: see rndjob.h. */
BucketOutputMask *BucketSetOutputMask(Bucket *bucket, void *key, float value) {
  BucketOutputMask *entry = FindOrMakeMask(CurrentMasks(bucket), key);
  entry->value = value;
  return entry;
}

/* BucketGetOutputMask: see rndjob.h. */
float BucketGetOutputMask(Bucket *bucket, void *hit, void *key, int32_t outputType) {
  if (!hit)
    return outputType == 0 || (outputType >= 42 && outputType <= 44) ? 1.0f : 0.0f;
  const Ord *list = CurrentMasks(bucket);
  int32_t at = FindMask(list, key);
  return at < 0 ? 0.0f : ((const BucketOutputMask *)list->elements[at])->value;
}

/* BucketMergeOutputMasks: see rndjob.h. */
void BucketMergeOutputMasks(Bucket *bucket, Ord *target, float factor) {
  if (bucket->rayDepth < 0)
    return;
  const Ord *list = CurrentMasks(bucket);
  for (uint32_t i = 0; i < list->count; i++) {
    const BucketOutputMask *from = (const BucketOutputMask *)list->elements[i];
    FindOrMakeMask(target, from->key)->value = from->value * factor;
  }
}

static void FreeMask(void *entry) { FreeHeap(entry, sizeof(BucketOutputMask)); }

/* BucketFreeOutputMasks: see rndjob.h. */
void BucketFreeOutputMasks(Ord *list) {
  if (list)
    OrdFreeAll(list, FreeMask);
}

/* ---- The bucket in its sample vectors ---------------------------------------------- */

/* The index of "renderBucket" in the vector types of this start of the render
   core: looked up by name once and kept until the sample-vector unit starts
   again (a restarted core numbers its packets anew). */
static int32_t BucketPacketIndex(void) {
  int32_t index = gSV.bucketIndex.load(std::memory_order_acquire);
  if (index < 0) {
    index = VPacketOffset("sample", "renderBucket");
    if (index >= 0)
      gSV.bucketIndex.store(index, std::memory_order_release);
  }
  return index;
}

/* SVGetBucket: see rndjob.h.  A typed vector's packet found at its cursor level keeps its
   offset for SVGetBucketIn (rndjob/bucketpacket_private.h). */
Bucket *SVGetBucket(GV *vector) {
  int32_t index = vector ? BucketPacketIndex() : -1;
  if (index < 0)
    return NULL;
  if (vector->type && vector->block.cursorLevel == (int32_t)vector->current) {
    const VTypeEntry *e = SVec_HeldEntry(vector, index);
    if (e && e->isObject)
      __atomic_store_n(&vector->bucketAt, e->offset, __ATOMIC_RELAXED);
  }
  XObject object = (XObject)SVec_Packet(vector, index, GV_READ | GV_IFPRESENT);
  if (!object || !object->instance)
    return NULL;
  return (Bucket *)((XCOMInstance *)object->instance)->data;
}

static XObject ExportWith(Bucket *bucket, const GUID *iid) {
  return iid ? XObjectAllocate(BUCKET_WRAP_TYPE, bucket, iid) : NULL;
}

/* BucketToExport: see rndjob.h. */
XObject BucketToExport(Bucket *bucket) { return ExportWith(bucket, GUIDLookup(BUCKET_IID_TEXT)); }

/* Stores wrap (null: no object) as the vector's bucket packet at index; the vector takes a reference of its own. */
static void StoreShared(GV *vector, int32_t index, XObject wrap) {
  KxResult rc = wrap ? GVSetPacket(vector, index, wrap) : GVSetObject(vector, index, NULL);
  if (KX_FAILED(rc))
    CkptRecover(rc);
}

/* StoreShared, after which the caller's reference to wrap is let go. */
static void StoreWrap(GV *vector, int32_t index, XObject wrap) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  if (wrap)
    CkptArm1(1, [](void *o) { XObjectRelease((XObject)o); }, wrap);
  StoreShared(vector, index, wrap);
  CkptEnd();
}

/* SVSetBucket with the bucket packet's index and the bucket interface looked up by the caller. */
static void SetBucketWith(GV *vector, Bucket *bucket, int32_t index, const GUID *iid) {
  if (index < 0)
    CkptRecover(KXe_NOTFOUND);
  StoreWrap(vector, index, ExportWith(bucket, iid));
}

/* SVSetBucket: see rndjob.h. */
void SVSetBucket(GV *vector, Bucket *bucket) {
  SetBucketWith(vector, bucket, BucketPacketIndex(), GUIDLookup(BUCKET_IID_TEXT));
}

/* ---- Sample vectors ---------------------------------------------------------------- */

static void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

static void DestroyArm(void *bucket) { BucketDestroySampleVectors((Bucket *)bucket); }

static int32_t PacketIndex(const char *name) {
  int32_t index = VPacketOffset("sample", name);
  if (index < 0)
    CkptRecover(KXe_NOTFOUND);
  return index;
}

static void *WriteAt(GV *vector, int32_t index) {
  void *p = GVPacket(vector, index, GV_WRITE);
  if (!p)
    CkptRecover(KXe_NOTFOUND);
  return p;
}

static void *WritePacket(GV *vector, const char *name) { return WriteAt(vector, PacketIndex(name)); }

/* The packets FillGlobals writes, in its order: looked up once for all of a bucket's vectors. */
enum { kGlobalPackets = 7 };
static const char *const kGlobalNames[kGlobalPackets] = {
    "global.displacement", "global.lighting", "global.indirect",  "global.caustics",
    "camera.resolution",   "camera.frustum",  "camera.frustum_T1"};

static int32_t Bit(const RenderSettings *s, uint32_t flag) { return (s->renderFlags & flag) != 0; }

static void MatrixToRows(const Matrix *m, double out[3][3]) { memcpy(out, m->m, sizeof(double[3][3])); }

/* The global and camera packets of one sample vector from the settings; at holds their
   indices, in the order of kGlobalNames. */
static void FillGlobals(GV *v, const RenderSettings *s, const int32_t at[kGlobalPackets]) {
  GlobalDisplacementPacket *disp = (GlobalDisplacementPacket *)WriteAt(v, at[0]);
  disp->dispRate = s->dispRate;
  disp->dispRatio = s->dispRatio;
  disp->dispJitter = s->dispJitter;
  disp->edgeMin = s->dispEdgeMin;
  disp->dispEnable = Bit(s, RENDERf_DISPLACE);
  disp->dispSmooth = Bit(s, RENDERf_DISP_SMOOTH);
  disp->dispBump = (int32_t)s->dispBump;

  GlobalLightingPacket *light = (GlobalLightingPacket *)WriteAt(v, at[1]);
  float largest = s->ambient[0];
  for (int k = 1; k < 3; k++)
    if (s->ambient[k] > largest)
      largest = s->ambient[k];
  for (int k = 0; k < 3; k++)
    light->ambColor[k] = largest > 0.0f ? s->ambient[k] / largest : s->ambient[k];
  light->ambRad = largest;
  light->rayThresh = s->rayThreshold;
  light->rayClamp = s->rayClamp;
  light->rayOffset = s->rayOffset;
  light->rayShadow = s->rayShadow;
  light->reflDepth = s->reflDepth;
  light->unbiased = Bit(s, RENDERf_UNBIASED);
  light->specSmps = s->specSamples;
  light->animNoise = s->animatedNoise;
  light->rayAccel = s->rayAccel;
  light->batchSize = s->batchSize;
  light->impBoost = s->importanceBoost;
  light->directSmps = s->directSamples;
  light->directMIS = s->directMIS;
  light->reflSmps = s->reflSamples;
  light->refrSmps = s->refrSamples;
  light->subsSmps = s->subsSamples;
  light->noiseSeed = s->noiseSeed;
  light->smpThresh = s->sampleThreshold;

  GlobalIndirectPacket *ind = (GlobalIndirectPacket *)WriteAt(v, at[2]);
  ind->globRange = s->indirectRange;
  ind->irrRays2 = s->irrRays ? (float)s->irrRays2 / (float)s->irrRays : 0.0f;
  ind->irrRate = s->irrRate;
  ind->irrRatio = s->irrRatio;
  ind->irrSmooth = s->irrSmooth;
  ind->irrRetrace = s->irrRetrace;
  ind->globEnable = Bit(s, RENDERf_INDIRECT);
  ind->globScope = s->indirectScope;
  ind->globLimit = s->indirectLimit;
  ind->globRays = s->indirectRays;
  ind->globSubs = (int32_t)((s->renderFlags >> 5) & 3u);
  ind->globBump = Bit(s, RENDERf_GI_BUMP);
  ind->globSuper = s->indirectSuper;
  ind->globReject = s->indirectReject;
  ind->globCaus = s->indirectCaustics;
  ind->zero = s->indirectZero;
  ind->irrUsage = s->irrUsage;
  ind->irrDirect2 = s->irrDirect2;
  ind->irrRays = s->irrRays;
  ind->irrVals = s->irrValues;
  ind->irrGrads = s->irrGradients;
  ind->irrSample = s->irrSampling;
  ind->irrData = s->irrData;
  ind->irrStart = s->irrStart;
  ind->irrEnd = s->irrEnd;
  ind->irrWalk = s->irrWalk;
  ind->radCache = s->radianceCache;
  ind->envSample = s->envSample;
  ind->envRays = s->envRays;
  ind->envMIS = s->envMIS;
  ind->irrLName = (void *)s->irrLoadName;
  ind->irrSName = (void *)s->irrSaveName;

  GlobalCausticsPacket *caus = (GlobalCausticsPacket *)WriteAt(v, at[3]);
  caus->causMult = s->causticsMultiplier;
  caus->causTotal = s->causticsTotal;
  caus->causLocal = s->causticsLocal;
  caus->causWalk = s->causticsWalk;

  CameraResolutionPacket *res = (CameraResolutionPacket *)WriteAt(v, at[4]);
  res->width = s->width;
  res->height = s->height;
  res->pAspect = s->pixelAspect;
  res->dpi = s->dpi;
  for (int k = 0; k < 4; k++)
    res->region[k] = (float)s->region[k];

  CameraFrustumPacket *f = (CameraFrustumPacket *)WriteAt(v, at[5]);
  f->camera = s->cameraItem;
  MatrixToRows(&s->cameraOrient[0], f->orientation);
  MatrixToRows(&s->cameraInverse[0], f->inverse);
  for (int k = 0; k < 3; k++)
    f->position[k] = (float)s->cameraPos[0][k];
  f->focalLen = s->focalLength[0];
  f->apertureX = s->filmWidth;
  f->apertureY = s->filmHeight;
  f->offsetX = s->filmOffsetX;
  f->offsetY = s->filmOffsetY;
  f->squeeze = s->squeeze;
  f->filmRoll = s->filmRoll;
  f->filmFit = 0; /* the film is fitted already */
  f->focusDist = s->focusDistance;
  f->fStop = s->fStop;
  f->irisBlades = s->irisBlades;
  f->irisRot = s->irisRotation;
  f->irisBias = s->irisBias;
  f->distort = s->distortion[0];
  f->ioDist = s->eyeSeparation;
  f->convDist = s->convergence;
  f->target = s->targetDistance;
  f->overscan = s->overscan;
  f->clipDist = s->clipDistance;
  f->clipping = s->clipping != 0.0f;

  CameraFrustumPacket *f1 = (CameraFrustumPacket *)WriteAt(v, at[6]);
  MatrixToRows(&s->cameraOrient[1], f1->orientation);
  MatrixToRows(&s->cameraInverse[1], f1->inverse);
  for (int k = 0; k < 3; k++)
    f1->position[k] = (float)s->cameraPos[1][k];
  f1->focalLen = s->focalLength[1];
  f1->distort = s->distortion[1];
}

/* Bytes of one vector's first level in the bucket's vector block: whole cache lines. */
static size_t LevelRoom(size_t levelBytes) { return (levelBytes + 63) & ~(size_t)63; }

/* A zero-filled block of the heap whose whole pages are given back to the kernel rather
   than written: they read as zero and are backed again only as they are first written.
   (A heap block of this size may be memory the heap handed out before, which a zero fill
   would write whole: on the job thread, for every worker in turn.)  No memory raises
   0x80000002 into the caller's frame.  Release it with FreeHeap. */
static void *ZeroedUnbacked(size_t bytes) {
  uint8_t *block = (uint8_t *)AllocHeap(bytes);
  if (!block) {
    RipcordArmCleanup(bytes);
    CkptRecover(KXe_OUTOFMEMORY);
  }
  const uintptr_t page = 4096, at = (uintptr_t)block, from = (at + page - 1) & ~(page - 1),
                  to = (at + bytes) & ~(page - 1);
  if (to > from && madvise((void *)from, to - from, MADV_DONTNEED) == 0) {
    memset(block, 0, from - at);
    memset((void *)to, 0, at + bytes - to);
  } else {
    memset(block, 0, bytes);
  }
  return block;
}

/* The bucket's one zero-filled block, in place of a block per vector, per depth and per
   buffer: its vectors' first levels (BUCKET_DEPTHS + 1 of levelBytes), then the scratch
   records, the two work buffers and the two hemisphere-sample arrays.  Only the parts of
   pages at its two ends are written here: its whole pages stay unbacked until the levels
   are filled (BucketFillSampleVectors), on the thread that renders with them, and a page
   nothing writes (the hemisphere samples of a render without gathers) is never backed. */
static void AllocVectorBlock(Bucket *bucket, size_t levelBytes) {
  const size_t levels = (BUCKET_DEPTHS + 1) * LevelRoom(levelBytes);
  const size_t scratch = (size_t)bucket->slotCount * RAY_SLOT_BYTES;
  const size_t hemi = BUCKET_HEMI_SAMPLES * sizeof(HemiSample);
  const size_t bytes = levels + BUCKET_DEPTHS * scratch + 2 * (BUCKET_WORK_BYTES + hemi);
  uint8_t *at = (uint8_t *)ZeroedUnbacked(bytes);
  bucket->vectorBlock = at;
  bucket->vectorBlockBytes = bytes;
  at += levels;
  for (int32_t d = 0; d < BUCKET_DEPTHS; d++, at += scratch)
    bucket->depthScratch[d] = at;
  for (int k = 0; k < 2; k++, at += BUCKET_WORK_BYTES)
    bucket->workBuffers[k] = at;
  for (int k = 0; k < 2; k++, at += hemi)
    bucket->hemiSamples[k] = (HemiSample *)at;
}

/* The first levels are all written by the fill: a block the allocator mapped fresh has
   its pages backed in one call rather than one fault a page (a hint; nothing if it fails). */
static void BackLevels(Bucket *bucket, size_t levelBytes) {
  const size_t levels = (BUCKET_DEPTHS + 1) * LevelRoom(levelBytes);
  const uintptr_t page = 4096, at = (uintptr_t)bucket->vectorBlock,
                  from = (at + page - 1) & ~(page - 1), to = (at + levels) & ~(page - 1);
  if (to > from)
    madvise((void *)from, to - from, MADV_POPULATE_WRITE);
}

/* Sample vector k (0 ... BUCKET_DEPTHS) of the bucket on its type, its first level in the
   bucket's vector block, stored at once in *vectorOut. */
static GV *NewVector(Bucket *bucket, int32_t k, size_t levelBytes, GV **vectorOut) {
  uint8_t *level = (uint8_t *)bucket->vectorBlock + (size_t)k * LevelRoom(levelBytes);
  GV *v = GVCreateOver("sample", bucket->sampleType, 0, level, levelBytes);
  if (!v)
    CkptRecover(KXe_OUTOFMEMORY);
  *vectorOut = v;
  return v;
}

/* Whether model's vector type is what the bucket's would be merged from: the same caches
   and environment type. */
static int32_t SameSources(const Bucket *bucket, const Bucket *model) {
  return model && model != bucket && model->sampleType &&
         model->geometryCache == bucket->geometryCache && model->lightCache == bucket->lightCache &&
         model->volumeCache == bucket->volumeCache && model->envType == bucket->envType;
}

/* BucketAllotSampleVectorsAs: see rndjob.h. */
void BucketAllotSampleVectorsAs(Bucket *bucket, const Bucket *model) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(0, DestroyArm, bucket);
  const RenderSettings *s = bucket->settings;
  const GeoCache *geo = (const GeoCache *)bucket->geometryCache;
  const LgtCache *lights = (const LgtCache *)bucket->lightCache;
  const VolCache *volumes = (const VolCache *)bucket->volumeCache;
  if (!s || !geo || !lights || !volumes)
    CkptRecover(KXe_BADARG);
  if (bucket->sampleType) {
    XObjectRelease(bucket->sampleType);
    bucket->sampleType = NULL;
  }
  if (SameSources(bucket, model)) {
    bucket->sampleType = XObjectAddRef(model->sampleType);
  } else {
    XObject type = VTypeAllocate("sample");
    if (!type)
      CkptRecover(KXe_OUTOFMEMORY);
    bucket->sampleType = type;
    const XObject merged[] = {geo->vtype, lights->vtype, volumes->vtype, bucket->envType,
                              RenderBucketVectorType(), RenderSampleVType()};
    for (XObject other : merged)
      if (other)
        VTypeMerge(type, other);
  }
  XObject type = bucket->sampleType;
  bucket->slotCount = geo->slotCount > 1 ? geo->slotCount : 1;
  bucket->uvCount = s->extraVertexFeatures;
  /* One bump record per material layer of the surface with the most bump levels, and one
     at least: the material layers take their shading normals from them (ShaderUpdateNormal),
     a layer without bump its smooth normal and normal map. */
  bucket->bumpRecordCount = geo->maxBump > 1 ? geo->maxBump : 1;
  const int32_t bucketIndex = BucketPacketIndex();
  if (bucketIndex < 0)
    CkptRecover(KXe_NOTFOUND);
  bucket->cameraRayPacket = bucket->envColorPacket = NULL;
  const size_t levelBytes = GVLevelBytes(type);
  AllocVectorBlock(bucket, levelBytes);
  for (int32_t d = 0; d < BUCKET_DEPTHS; d++) {
    NewVector(bucket, d, levelBytes, &bucket->depthVectors[d]);
    if (bucket->bumpRecordCount > 0)
      bucket->bumpRecords[d] = StdAlloc((size_t)bucket->bumpRecordCount * sizeof(SVPktBump));
  }
  GV *env = NewVector(bucket, BUCKET_DEPTHS, levelBytes, &bucket->envVector);
  /* The depth vectors' interface objects in one batch, then the environment vector's. */
  if (!GVToExportEach(bucket->depthVectors, BUCKET_DEPTHS, bucket->depthExports) ||
      !(bucket->envExport = GVToExport(env)))
    CkptRecover(KXe_OUTOFMEMORY);
  /* One wrap of the bucket (it holds nothing but the bucket) for all of its vectors: the
     environment vector keeps it until the fill stores it in the others. */
  StoreWrap(env, bucketIndex, ExportWith(bucket, GUIDLookup(BUCKET_IID_TEXT)));
  bucket->facetRead = bucket->envType && VTypeTestNameGet(bucket->envType, "sample.facet") ? 1 : 0;
  bucket->lightFacetRead = (lights->vtype && VTypeTestNameGet(lights->vtype, "sample.facet")) ||
                           (volumes->vtype && VTypeTestNameGet(volumes->vtype, "sample.facet"));
  bucket->rayBatch = RayBatchCreate();
  bucket->lightCount = lights->nSources > 0 ? lights->nSources : 0;
  bucket->lightArray = StdAlloc((size_t)(bucket->lightCount + 1) * LGT_RECORD_BYTES);
  bucket->runtimeW2 = 0;
  memset(bucket->runtimeP, 0, sizeof bucket->runtimeP);
  OrdInit(&bucket->runtimeList);
  memset(bucket->runtimeW, 0, sizeof bucket->runtimeW);
  CkptEnd();
}

/* BucketAllotSampleVectors: see rndjob.h. */
void BucketAllotSampleVectors(Bucket *bucket) { BucketAllotSampleVectorsAs(bucket, NULL); }

/* BucketFillSampleVectors: see rndjob.h. */
void BucketFillSampleVectors(Bucket *bucket) {
  /* The environment vector's packet pointers are the last thing the fill sets. */
  if (!bucket || bucket->cameraRayPacket || !bucket->envVector)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  const RenderSettings *s = bucket->settings;
  const int32_t rayIndex = PacketIndex("sample.ray"), positionIndex = PacketIndex("sample.position");
  int32_t globals[kGlobalPackets];
  for (int32_t k = 0; k < kGlobalPackets; k++)
    globals[k] = PacketIndex(kGlobalNames[k]);
  const int32_t bucketIndex = BucketPacketIndex();
  if (bucketIndex < 0)
    CkptRecover(KXe_NOTFOUND);
  BackLevels(bucket, GVLevelBytes(bucket->sampleType));
  GV *env = bucket->envVector;
  XObject wrap = (XObject)SVec_Packet(env, bucketIndex, GV_READ | GV_IFPRESENT);
  for (int32_t d = 0; d < BUCKET_DEPTHS; d++) {
    GV *v = bucket->depthVectors[d];
    SVPktPosition *pos = (SVPktPosition *)GVPacket(v, positionIndex, GV_WRITE);
    SVPktRay *ray = (SVPktRay *)GVPacket(v, rayIndex, GV_WRITE);
    if (!pos || !ray)
      CkptRecover(KXe_NOTFOUND);
    SVPositionUVNew(pos, bucket->uvCount);
    ray->depth = d;
    ray->bucketWord = bucket->workerIndex;
    FillGlobals(v, s, globals);
    StoreShared(v, bucketIndex, wrap);
  }
  SVPktRay *envRay = (SVPktRay *)GVPacket(env, rayIndex, GV_WRITE);
  if (!envRay)
    CkptRecover(KXe_NOTFOUND);
  envRay->bucketWord = bucket->workerIndex;
  void *envColor = WritePacket(env, "environment.color");
  bucket->cameraRayPacket = WritePacket(env, "camera.ray");
  bucket->envColorPacket = envColor;
  CkptEnd();
}

/* BucketCreateSampleVectors: see rndjob.h. */
void BucketCreateSampleVectors(Bucket *bucket) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(0, DestroyArm, bucket);
  BucketAllotSampleVectors(bucket);
  BucketFillSampleVectors(bucket);
  CkptEnd();
}

static void ReleaseField(XObject *object) {
  if (*object) {
    XObjectRelease(*object);
    *object = NULL;
  }
}

static void FreeField(void **block, size_t size) {
  if (*block) {
    FreeHeap(*block, size);
    *block = NULL;
  }
}

/* BucketDestroySampleVectors: see rndjob.h. */
void BucketDestroySampleVectors(Bucket *bucket) {
  if (!bucket)
    return;
  for (int k = 0; k < 2; k++) {
    bucket->workBuffers[k] = NULL;
    bucket->hemiSamples[k] = NULL;
  }
  FreeField(&bucket->lightArray, (size_t)(bucket->lightCount + 1) * LGT_RECORD_BYTES);
  if (bucket->rayBatch) {
    RayBatchDestroy((RayBatch *)bucket->rayBatch);
    bucket->rayBatch = NULL;
  }
  ReleaseField(&bucket->envExport);
  if (bucket->envVector) {
    GVDestroy(bucket->envVector);
    bucket->envVector = NULL;
  }
  bucket->cameraRayPacket = bucket->envColorPacket = NULL;
  int32_t positionIndex = VPacketOffset("sample", "sample.position");
  for (int32_t d = 0; d < BUCKET_DEPTHS; d++) {
    ReleaseField(&bucket->depthExports[d]);
    if (GV *v = bucket->depthVectors[d]) {
      SVPktPosition *pos = positionIndex >= 0 ? (SVPktPosition *)GVPacket(v, positionIndex, GV_READ) : NULL;
      if (pos)
        SVPositionUVFree(pos, bucket->uvCount);
      GVDestroy(v);
      bucket->depthVectors[d] = NULL;
    }
    bucket->depthScratch[d] = NULL;
    FreeField(&bucket->bumpRecords[d], (size_t)bucket->bumpRecordCount * sizeof(SVPktBump));
    BucketFreeOutputMasks(&bucket->outputMasks[d]);
  }
  /* The vectors that kept their first level in the block are gone. */
  FreeField(&bucket->vectorBlock, bucket->vectorBlockBytes);
  bucket->vectorBlockBytes = 0;
  ReleaseField(&bucket->sampleType);
  OrdFree(&bucket->runtimeList);
}

/* ---- Environment slices ------------------------------------------------------------ */

static void DestroyVectorArm(void *vector) { GVDestroy((GV *)vector); }

/* A "sample" type of the named packets, marked written, released at the end of the frame. */
static XObject TempType(const char *const *names, int32_t count) {
  XObject type = VTypeAllocate("sample");
  if (!type)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, ReleaseArm, type);
  for (int32_t i = 0; i < count; i++)
    VTypeAddPacket(type, names[i], VTYPE_WRITE);
  return type;
}

/* shader's slice of type into *slice; its code. */
static KxResult SliceOf(XObject shader, XObject type, XObject *slice) {
  *slice = NULL;
  KxResult rc = TBX_CALL(TBXSHADER, TbxShader, shader, Slice)(shader, type, NULL, slice);
  if (KX_FAILED(rc) && *slice) {
    XObjectRelease(*slice);
    *slice = NULL;
  }
  return rc;
}

static void Evaluate(XObject slice, GV *vector) {
  KxResult rc = TBX_CALL(TBXSLICE, TbxSlice, slice, Evaluate)(slice, vector);
  if (KX_FAILED(rc))
    CkptRecover(rc);
}

/* The environment-shape packet as the bucket keeps it: words 0, 3, 2, 1, then the rest. */
static void CopyEnvShape(uint8_t *to, const uint8_t *from) {
  static const int kWords[4] = {0, 3, 2, 1};
  for (int k = 0; k < 4; k++)
    memcpy(to + 4 * k, from + 4 * kWords[k], 4);
  memcpy(to + 16, from + 16, BUCKET_ENV_SHAPE_BYTES - 16);
}

/* BucketAllocEnvSlice: see rndjob.h. */
Bucket *BucketAllocEnvSlice(Bucket *bucket, Bucket *previous, Tableau *tableau) {
  BucketFreeEnvSlice(bucket);
  if (previous && previous != bucket && previous->envSlices[BUCKET_ENV_CAMERA]) {
    for (int k = 0; k < BUCKET_ENV_SLICES; k++)
      bucket->envSlices[k] = previous->envSlices[k] ? XObjectAddRef(previous->envSlices[k]) : NULL;
    bucket->envType = previous->envType ? XObjectAddRef(previous->envType) : NULL;
    memcpy(bucket->envShape, previous->envShape, sizeof bucket->envShape);
    memcpy(bucket->fog, previous->fog, sizeof bucket->fog);
    bucket->fogActive = previous->fogActive;
    return previous;
  }
  bucket->fogActive = 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  const int32_t sphere = RenderEnvSphereIsEnabled();
  static const char *const kVisibility[] = {"environment.visibility", "environment.shape"};
  static const char *const kColor[] = {"environment.color", "shadeFog"};
  XObject visibility = TempType(kVisibility, sphere ? 2 : 1);
  XObject color = TempType(kColor, 2);
  XObject all = RenderSampleVType();
  GV *scratch = all ? GVCreate("sample", all, 0) : NULL;
  if (!scratch)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, DestroyVectorArm, scratch);
  XObject scratchExport = GVToExport(scratch);
  if (!scratchExport)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, ReleaseArm, scratchExport);
  bucket->envType = VTypeAllocate("sample");
  if (!bucket->envType)
    CkptRecover(KXe_OUTOFMEMORY);
  VTypeMerge(bucket->envType, color);
  const int32_t visIndex = PacketIndex("environment.visibility");
  const int32_t shapeIndex = sphere ? PacketIndex("environment.shape") : -1;
  int32_t made = 0;
  const int32_t count = tableau ? TableauEnvironmentCount(tableau) : 0;
  for (int32_t i = 0; i < count && made < BUCKET_ENV_SLICES; i++) {
    XObject env = TableauEnvironment(tableau, i);
    XObject slice = NULL;
    KxResult rc = env ? SliceOf(env, visibility, &slice) : KXe_NOTFOUND;
    if (rc == KXe_NOTFOUND)
      continue;
    if (KX_FAILED(rc) || !slice)
      CkptRecover(KX_FAILED(rc) ? rc : KXe_FAILED);
    CkptArm1(1, ReleaseArm, slice);
    Evaluate(slice, scratch);
    const int32_t *flags = (const int32_t *)GVPacket(scratch, visIndex, GV_READ);
    if (!flags)
      CkptRecover(KXe_NOTFOUND);
    int32_t seen[BUCKET_ENV_SLICES];
    memcpy(seen, flags, sizeof seen);
    for (int k = 0; k < BUCKET_ENV_SLICES; k++) {
      if (!seen[k] || bucket->envSlices[k])
        continue;
      if (KX_FAILED(SliceOf(env, color, &bucket->envSlices[k])) || !bucket->envSlices[k])
        continue;
      made++;
      if (k != BUCKET_ENV_CAMERA)
        continue;
      const uint8_t *shape = sphere ? (const uint8_t *)GVPacket(scratch, shapeIndex, GV_READ) : NULL;
      if (shape)
        CopyEnvShape(bucket->envShape, shape);
      else
        memset(bucket->envShape, 0, 4);
    }
    XObject own = XObjectQuery(env, GUIDLookup(VTYPE_IID_TEXT));
    if (!own)
      CkptRecover(KXe_NOINTERFACE);
    CkptArm1(1, ReleaseArm, own);
    VTypeMerge(bucket->envType, own);
  }
  XObject fallback = RenderDefaultEnvironment();
  for (int k = 0; k < BUCKET_ENV_SLICES; k++) {
    if (bucket->envSlices[k])
      continue;
    KxResult rc = fallback ? SliceOf(fallback, color, &bucket->envSlices[k]) : KXe_NOTFOUND;
    if (KX_FAILED(rc) || !bucket->envSlices[k])
      CkptRecover(KX_FAILED(rc) ? rc : KXe_FAILED);
  }
  Evaluate(bucket->envSlices[BUCKET_ENV_CAMERA], scratch);
  const void *fog = GVPacket(scratch, PacketIndex("shadeFog"), GV_READ);
  if (!fog)
    CkptRecover(KXe_NOTFOUND);
  memcpy(bucket->fog, fog, sizeof bucket->fog);
  /* The camera environment's fog model word is its enable word: "none" (0) leaves the rays clear. */
  bucket->fogActive = ((const SVPktShadeFog *)fog)->fogType != 0;
  CkptEnd();
  return bucket;
}

/* BucketFreeEnvSlice: see rndjob.h. */
void BucketFreeEnvSlice(Bucket *bucket) {
  if (!bucket)
    return;
  ReleaseField(&bucket->envType);
  for (int k = 0; k < BUCKET_ENV_SLICES; k++)
    ReleaseField(&bucket->envSlices[k]);
}

/* Sample positions in sixty-fourths of a pixel, x then y, for 2 ... 32 samples. */
static const uint8_t kSubPix2[2][2] = {{16, 16}, {48, 48}};
static const uint8_t kSubPix4[4][2] = {{24, 8}, {56, 24}, {40, 56}, {8, 40}};
static const uint8_t kSubPix8[8][2] = {{20, 28}, {60, 20}, {44, 36}, {4, 44},
                                       {12, 4},  {36, 12}, {52, 60}, {28, 52}};
static const uint8_t kSubPix16[16][2] = {{22, 30}, {50, 22}, {58, 54}, {26, 62}, {2, 26},  {34, 18},
                                         {46, 50}, {10, 58}, {6, 10},  {38, 2},  {42, 34}, {14, 42},
                                         {18, 14}, {54, 6},  {62, 38}, {30, 46}};
static const uint8_t kSubPix32[32][2] = {
    {27, 29}, {59, 31}, {57, 63}, {25, 61}, {15, 25}, {47, 27}, {45, 59}, {13, 57},
    {11, 13}, {43, 15}, {41, 47}, {9, 45},  {31, 9},  {63, 11}, {61, 43}, {29, 41},
    {23, 17}, {55, 19}, {53, 51}, {21, 49}, {3, 21},  {35, 23}, {33, 55}, {1, 53},
    {7, 1},   {39, 3},  {37, 35}, {5, 33},  {19, 5},  {51, 7},  {49, 39}, {17, 37}};

/* GetSubPix: see rndjob.h. */
void GetSubPix(int32_t n, int32_t i, int32_t *x, int32_t *y) {
  const uint8_t(*table)[2] = NULL;
  switch (n) {
  case 2: table = kSubPix2; break;
  case 4: table = kSubPix4; break;
  case 8: table = kSubPix8; break;
  case 16: table = kSubPix16; break;
  case 32: table = kSubPix32; break;
  default: break;
  }
  int32_t px = 0, py = 0;
  if (table && i >= 0 && i < n) {
    px = table[i][0];
    py = table[i][1];
  }
  if (x)
    *x = px;
  if (y)
    *y = py;
}

/* BucketTileRect: see rndjob.h. */
int32_t BucketTileRect(const RenderSettings *s, int32_t row, int32_t column, int32_t rect[4]) {
  int64_t w = s->bucketWidth, h = s->bucketHeight;
  int32_t x0 = (int32_t)(w * column), x1 = (int32_t)((column + 1) * w - 1);
  int32_t y0 = (int32_t)(h * row), y1 = (int32_t)((row + 1) * h - 1);
  const int32_t meets = !(x0 > s->region[1] || x1 < s->region[0] || y0 > s->region[3] || y1 < s->region[2]);
  if (meets) {
    x0 = x0 < s->region[0] ? s->region[0] : x0;
    x1 = x1 > s->region[1] ? s->region[1] : x1;
    y0 = y0 < s->region[2] ? s->region[2] : y0;
    y1 = y1 > s->region[3] ? s->region[3] : y1;
  }
  rect[0] = x0, rect[1] = y0, rect[2] = x1, rect[3] = y1;
  return meets;
}

/* BucketInitRegion: see rndjob.h. */
int32_t BucketInitRegion(Bucket *bucket, int32_t row, int32_t column) {
  int32_t r[4];
  const int32_t meets = BucketTileRect(bucket->settings, row, column, r);
  bucket->row = row;
  bucket->column = column;
  bucket->x0 = r[0], bucket->y0 = r[1], bucket->x1 = r[2], bucket->y1 = r[3];
  BucketForgetSoleLight(bucket);
  return meets;
}

/* a + (b - a) t, with t = 1 giving b itself (a + (b - a) can differ from b
   in its last bit). */
static double Lerp(double a, double b, double t) { return t == 1.0 ? b : a + (b - a) * t; }

/* The length as the vector unit measures it (the same sums in the same order). */
static double Length(const Vector *v) { return sqrt(v->x * v->x + v->y * v->y + v->z * v->z); }

/* BucketInitCamera: see rndjob.h. */
void BucketInitCamera(Bucket *bucket, const RenderSettings *settings) {
  double t = bucket->time;
  Vector axis[3], open[3], close[3];
  if (t == 1.0)
    MatrixCopy(&bucket->cameraMatrix, &settings->cameraOrient[1]);
  else
    MatrixInterpolate(&bucket->cameraMatrix, &settings->cameraOrient[0], &settings->cameraOrient[1], t);
  MatrixToXYZ(&bucket->cameraMatrix, &axis[0], &axis[1], &axis[2]);
  MatrixToXYZ(&settings->cameraOrient[0], &open[0], &open[1], &open[2]);
  MatrixToXYZ(&settings->cameraOrient[1], &close[0], &close[1], &close[2]);
  for (int32_t k = 0; k < 3; k++)
    VSetLength(&axis[k], Lerp(Length(&open[k]), Length(&close[k]), t));
  MatrixFromXYZ(&bucket->cameraMatrix, &axis[0], &axis[1], &axis[2]);
  for (int32_t k = 0; k < 3; k++)
    bucket->cameraPos[k] = (float)Lerp(settings->cameraPos[0][k], settings->cameraPos[1][k], t);
  bucket->focalLength = (float)Lerp(settings->focalLength[0], settings->focalLength[1], t);
  bucket->distortion = (float)Lerp(settings->distortion[0], settings->distortion[1], t);
  bucket->lensRadius = bucket->focalLength * 0.5f / settings->fStop;
  if (settings->renderType != 1)
    return;
  /* The scanline projection: world to camera, scaled to the film. */
  MatrixInvert(&bucket->screenMatrix, &bucket->cameraMatrix);
  float scaleY = bucket->focalLength / (settings->filmHeight * 0.5f);
  if (settings->projection == 1)
    scaleY /= settings->focusDistance;
  bucket->screenScaleY = scaleY;
  bucket->screenScaleX = scaleY / settings->frameAspect;
  for (int32_t c = 0; c < 3; c++) {
    bucket->screenMatrix.m[0][c] *= bucket->screenScaleX;
    bucket->screenMatrix.m[1][c] *= bucket->screenScaleY;
    bucket->screenMatrix.m[2][c] = -bucket->screenMatrix.m[2][c];
  }
  /* The side planes of the tile's frustum from its four corner rays. */
  const int32_t dof = (settings->renderFlags & RENDERf_DOF) != 0;
  const float corner[4][2] = {{(float)bucket->x0, (float)bucket->y0},
                              {(float)bucket->x1, (float)bucket->y0},
                              {(float)bucket->x0, (float)bucket->y1},
                              {(float)bucket->x1, (float)bucket->y1}};
  float dir[4][3];
  for (int32_t k = 0; k < 4; k++) {
    SVPktRay ray;
    memset(&ray, 0, sizeof ray);
    PixelToRay(bucket, corner[k][0], corner[k][1], &ray, dof);
    memcpy(dir[k], ray.direction, sizeof dir[k]);
  }
  enum { A, B, C, D };
  const int32_t sides[4][2] = {{A, C}, {D, B}, {B, A}, {C, D}};
  for (int32_t k = 0; k < 4; k++) {
    const float *u = dir[sides[k][0]], *v = dir[sides[k][1]];
    float *n = bucket->frustumPlanes[k];
    n[0] = u[1] * v[2] - u[2] * v[1];
    n[1] = u[2] * v[0] - u[0] * v[2];
    n[2] = u[0] * v[1] - u[1] * v[0];
    for (int32_t j = 0; j < 3; j++)
      bucket->planeCorners[k][j] = n[j] >= 0.0f ? j : j + 3;
  }
  for (int32_t j = 0; j < 3; j++)
    bucket->viewCorners[j] = bucket->cameraMatrix.m[2][j] >= 0.0 ? j + 3 : j;
}

/* BucketInitStats: see rndjob.h. */
void BucketInitStats(Bucket *bucket) {
  bucket->stats[0] = 0;
  for (int32_t k = 2; k < BUCKET_STATS_WORDS; k++)
    bucket->stats[k] = 0;
}
