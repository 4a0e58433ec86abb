/*
** Rendering one pass of a frame: the frame settings, the frame buffer, the
** region background, the render caches of every time sample, the worker
** states, and the end of the frame (denoising, report, saving, storing).
*/
#include <dlfcn.h>
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <brevik/cache.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/image.h>
#include <brevik/matrix.h>
#include <brevik/sysinfo.h>
#include <brevik/units.h>
#include <brevik/vector.h>
#include <talmor/raytrace.h>
#include <talmor/rndr.h>
#include <talmor/tblx.h>

#include "orvan/bucket.h"
#include "orvan/renderjob.h"
#include "orvan/stubs.h"
#include "rsrv/denoisers.h"
#include "rsrv/rsrvint.h"

#define BUCKET_MEMORY_LIMIT 2147483648.0 /* 2^31 bytes for the buckets of all workers */

static const RenderJobMethods *J(XObject job) {
  return (const RenderJobMethods *)(const void *)job->methods;
}

static void Status(XObject job, const char *key, const char *text) {
  if (job && !RenderSlaveMode())
    J(job)->SetStatus(job, key, text ? text : "");
}

/* ---- Time samples and gamma -------------------------------------------------------------------- */

int32_t RenderFrameTimeSamples(const RenderSettings *s, double fps, double *times) {
  const int32_t n = s->passCount < 1 ? 1 : s->passCount;
  const double length = s->blurExtend ? 0.5 + 0.5 * (double)s->blurLength : (double)s->blurLength;
  if (fps <= 0.0)
    fps = 1.0;
  for (int32_t i = 0; i <= n; i++) {
    double t = 0.0;
    if (s->motionBlur)
      t = ((double)i / n - 0.5) * length / fps;
    else if (s->motionOnly)
      t = ((double)i - 0.5) * length / fps;
    times[i] = t + (double)s->blurOffset / fps;
  }
  return s->motionOnly && !s->motionBlur ? 1 : n;
}

void RenderViewGammaSet(const RenderSettings *s) {
  if (RenderIndependentGamma() || !s || s->outputCount < 1) {
    gRSrv.viewGamma = RenderViewGamma();
    gRSrv.viewGammaInverse = RenderViewGammaInverse();
    return;
  }
  const int32_t main = gRSrv.progressOutput >= 0 && gRSrv.progressOutput < s->outputCount
                           ? gRSrv.progressOutput
                           : 0;
  const RenderOutputProcess *p = &s->outputs[main].process;
  gRSrv.viewGamma = p->gamma > 0.0f ? p->gamma : 1.0;
  gRSrv.viewGammaInverse = p->invGamma > 0.0f ? p->invGamma : 1.0 / gRSrv.viewGamma;
}

/* ---- Worker states ----------------------------------------------------------------------------- */

/* The per-sample float counts of the bucket renderer: none are kept yet. */
static const int32_t kSampleFloatsA = 0, kSampleFloatsB = 0;

double RenderBucketMemoryEstimate(const RenderSettings *s) {
  const double workers = s->threadCount < 1 ? 1.0 : (double)s->threadCount;
  const double b = (double)s->bucketWidth * (double)s->bucketHeight;
  const double samples = s->aaSamples < 1 ? 1.0 : (double)s->aaSamples;
  const double outputs = s->outputCount < 0 ? 0.0 : (double)s->outputCount;
  return workers * (14352.0 + 4.0 * outputs * b + 32.0 * b + 312.0 * b * samples +
                    4.0 * b * samples * (double)(kSampleFloatsA + kSampleFloatsB));
}

void RenderBucketShrink(RenderSettings *s) {
  while (RenderBucketMemoryEstimate(s) > BUCKET_MEMORY_LIMIT &&
         (s->bucketWidth > 4 || s->bucketHeight > 4)) {
    s->bucketWidth = s->bucketWidth / 2 < 4 ? 4 : s->bucketWidth / 2;
    s->bucketHeight = s->bucketHeight / 2 < 4 ? 4 : s->bucketHeight / 2;
  }
}

static void FreeWorkerEnvironment(Bucket *b) {
  BucketDestroySampleVectors(b);
  BucketFreeEnvSlice(b);
}

void RenderBucketStatesFree(void) {
  if (!gRSrv.workerBuckets)
    return;
  for (int32_t i = 0; i < gRSrv.workerBucketCount; i++) {
    Bucket *b = gRSrv.workerBuckets[i];
    if (!b)
      continue;
    FreeWorkerEnvironment(b);
    BucketFreeSamples(b);
    OrdFree(&b->runtimeList);
    AlignedFree(b);
  }
  FreeHeap(gRSrv.workerBuckets, (size_t)gRSrv.workerBucketCount * sizeof(Bucket *));
  gRSrv.workerBuckets = NULL;
  gRSrv.workerBucketCount = 0;
}

int32_t RenderLoadIrradianceCache(void) {
  const RenderSettings *s = gRSrv.settings;
  if (!s || !gRSrv.irrCache || !s->irrLoadName || !*s->irrLoadName)
    return -1;
  return IrrCacheLoad(gRSrv.irrCache, s->irrLoadName) == 1 ? 1 : -1;
}

static void FreeStatesArm(void) { RenderBucketStatesFree(); }

/* A worker's state record rounded up to whole cache lines. */
static size_t WorkerStateBytes(void) {
  return (sizeof(Bucket) + WORKER_STATE_ALIGN - 1) & ~(size_t)(WORKER_STATE_ALIGN - 1);
}

void RenderBucketStatesCreate(RenderSettings *s) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  RenderBucketStatesFree();
  RenderBucketShrink(s);
  const int32_t workers = s->threadCount < 1 ? 1 : s->threadCount;
  CkptArm0(0, FreeStatesArm);
  gRSrv.workerBuckets = (Bucket **)StdAlloc((size_t)workers * sizeof(Bucket *));
  gRSrv.workerBucketCount = workers;
  for (int32_t i = 0; i < workers; i++) {
    /* Whole cache lines of its own: a worker writes its state on every ray, and a line it
       shared with the block before it would move between two workers' caches. */
    Bucket *b = (Bucket *)AlignedAlloc(WORKER_STATE_ALIGN, WorkerStateBytes());
    memset(b, 0, WorkerStateBytes());
    gRSrv.workerBuckets[i] = b;
    b->settings = s;
    b->workerIndex = i;
    b->rayDepth = -1;
    b->randomState = i + 1;
    OrdInit(&b->runtimeList);
    BucketAllocSamples(b);
  }
  CkptEnd();
}

Bucket *RenderWorkerState(int32_t index) {
  return index >= 0 && index < gRSrv.workerBucketCount ? gRSrv.workerBuckets[index] : NULL;
}

int32_t RenderWorkerCount(void) { return gRSrv.workerBucketCount; }

void RenderBucketEnvInit(Tableau *tableau) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  for (int32_t i = 0; i < gRSrv.workerBucketCount; i++)
    FreeWorkerEnvironment(gRSrv.workerBuckets[i]);
  Bucket *previous = NULL;
  for (int32_t i = 0; i < gRSrv.workerBucketCount; i++) {
    Bucket *b = gRSrv.workerBuckets[i];
    previous = BucketAllocEnvSlice(b, previous, tableau);
    b->geometryCache = gRSrv.geoCache;
    b->lightCache = gRSrv.lgtCache;
    BucketForgetSoleLight(b);
    b->volumeCache = gRSrv.volCache;
    b->numCameraRays = b->numShadowRays = b->numIndirectRays = 0;
    b->numReflectionRays = b->numRefractionRays = b->numOcclusionRays = 0;
    b->numShaderEvals = 0;
    /* Every worker fills its own vectors at its first bucket (or the pre-passes fill them
       first), in parallel; worker 0's are filled sooner when the set-up evaluates with them
       (PrepareSampleFor).  With the same caches and environment type, the workers share
       one vector type. */
    BucketAllotSampleVectorsAs(b, i > 0 ? gRSrv.workerBuckets[i - 1] : NULL);
    b->irrCache = gRSrv.irrCache;
    b->photonMap = gRSrv.photonMap;
    b->envMap = gRSrv.envMap;
  }
  CkptEnd();
}

/* ---- Denoiser probe ---------------------------------------------------------------------------- */

/* The entry points of the two denoising layers, bound at the first probe. */
static DenoiserLibs gDenoisers;
static int32_t gDenoisersBound;

/* Entry 1 caches the OptiX answer; beside it the image-filter answer and device. */
static int32_t gDenoiserTable[6] = {-1, -1, 12, 13, 14, 30};
static int32_t gRifAnswer = -1, gRifDevice = 0, gRifProcessor = 0;

/* Opens a denoising library: the one beside this library first, else by name. */
static void *OpenBeside(const char *name) {
  Dl_info self;
  if (dladdr((void *)&OpenBeside, &self) && self.dli_fname) {
    const char *slash = strrchr(self.dli_fname, '/');
    char path[4096];
    if (slash && snprintf(path, sizeof path, "%.*s/%s", (int)(slash - self.dli_fname), self.dli_fname, name) <
                     (int)sizeof path) {
      void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
      if (lib)
        return lib;
    }
  }
  return dlopen(name, RTLD_NOW | RTLD_LOCAL);
}

/* The entry name of lib (null without lib); all is cleared when it is missing. */
static void *BindEntry(void *lib, const char *name, int32_t *all) {
  void *entry = lib ? dlsym(lib, name) : NULL;
  *all &= entry != NULL;
  return entry;
}

/* Binds the entries of both libraries; a layer missing a name is not used. */
static void BindDenoisers(void) {
  if (gDenoisersBound)
    return;
  gDenoisersBound = 1;
#define BIND(name) gDenoisers.name = (decltype(gDenoisers.name))BindEntry(lib, #name, &all);
  void *lib = OpenBeside("liboptix.so.6.0.0");
  int32_t all = lib != NULL;
  DENOISER_OPTIX_ENTRIES(BIND)
  gDenoisers.optix = all;
  lib = OpenBeside("libRadeonImageFilters.so");
  all = lib != NULL;
  DENOISER_RIF_ENTRIES(BIND)
  gDenoisers.rif = all;
#undef BIND
}

const DenoiserLibs *RSrvDenoisers(void) {
  BindDenoisers();
  return &gDenoisers;
}

int32_t DenoiserFilterType(int32_t kind) { return kind >= 2 && kind <= 5 ? gDenoiserTable[kind] : -1; }

void DenoiserProbeResetForTest(void) {
  gDenoiserTable[1] = -1;
  gRifAnswer = -1;
  gRifDevice = gRifProcessor = 0;
}

static int32_t ProbeOptix(void) {
  if (gDenoiserTable[1] != -1)
    return gDenoiserTable[1];
  BindDenoisers();
  void *context = NULL;
  int32_t ok = gDenoisers.optix && gDenoisers.rtContextCreate(&context) == 0;
  if (ok)
    gDenoisers.rtContextDestroy(context);
  gDenoiserTable[1] = ok;
  return ok;
}

/* Chooses the image-filter device; every failure answers 0. */
static int32_t ProbeRif(void) {
  BindDenoisers();
  if (!gDenoisers.rif)
    return 0;
  int32_t processor = RIFLAYER_PROCESSOR_GPU;
  int count = 0;
  int rc = gDenoisers.rifGetDeviceCount(processor, &count);
  DBLSprintf(2, "denoise", "rifGetDeviceCount() returns %d; GPU devices: %d\n", rc, count);
  if (rc != 0 || count < 1) {
    processor = RIFLAYER_PROCESSOR_CPU;
    rc = gDenoisers.rifGetDeviceCount(processor, &count);
    DBLSprintf(2, "denoise", "rifGetDeviceCount() returns %d; CPU devices: %d\n", rc, count);
    if (rc != 0 || count < 1)
      return 0;
  }
  int32_t intel = -1, other = -1, chosen = -1, lastFailed = 0;
  for (int d = 0; d < count; d++) {
    void *context = NULL;
    rc = gDenoisers.rifCreateContext(1, 0, processor, d, NULL, &context);
    DBLSprintf(2, "denoise", "rifCreateContext() returns %d; context: 0x%p\n", rc, context);
    lastFailed = rc != 0;
    if (rc != 0)
      continue;
    char name[128] = "", vendor[128] = "";
    const int named = gDenoisers.rifContextGetDeviceInfo(context, RIFLAYER_DEVICE_NAME, sizeof name, name, NULL);
    gDenoisers.rifContextGetDeviceInfo(context, RIFLAYER_DEVICE_VENDOR, sizeof vendor, vendor, NULL);
    name[sizeof name - 1] = vendor[sizeof vendor - 1] = 0;
    DBLSprintf(2, "denoise", "device %d: status: %d  Type: %d  Name: <%s>  Vendor: <%s>\n", d, named,
               processor, name, vendor);
    gDenoisers.rifObjectDelete(context);
    if (processor == RIFLAYER_PROCESSOR_CPU) {
      chosen = d;
      break;
    }
    for (char *c = vendor; *c; c++)
      *c = (char)(*c >= 'A' && *c <= 'Z' ? *c + 32 : *c);
    if (strstr(vendor, "intel")) {
      if (intel < 0)
        intel = d;
    } else if (other < 0) {
      other = d;
    }
  }
  if (processor == RIFLAYER_PROCESSOR_GPU)
    chosen = DBtest("intelDenoiser") ? (intel >= 0 ? intel : other)
                                     : (other >= 0 ? other : intel);
  if (chosen < 0 || lastFailed)
    return 0;
  void *context = NULL, *queue = NULL;
  rc = gDenoisers.rifCreateContext(1, 0, processor, chosen, NULL, &context);
  DBLSprintf(2, "denoise", "rifCreateContext() device: %d returns %d; context: 0x%p\n", chosen, rc, context);
  int32_t ok = rc == 0;
  if (ok) {
    rc = gDenoisers.rifContextCreateCommandQueue(context, &queue);
    DBLSprintf(2, "denoise", "CommandQueue() returns %d; queue: 0x%p\n", rc, queue);
    ok = rc == 0;
  }
  if (queue)
    gDenoisers.rifObjectDelete(queue);
  if (context)
    gDenoisers.rifObjectDelete(context);
  gRifDevice = chosen;
  gRifProcessor = processor;
  return ok;
}

int32_t DenoiserProbe(int32_t kind, int32_t *device, int32_t *processorType) {
  if (kind == 1)
    return ProbeOptix();
  if (kind < 2 || kind > 5)
    return kind == 0;
  if (gRifAnswer == -1)
    gRifAnswer = ProbeRif();
  if (device)
    *device = gRifDevice;
  if (processorType)
    *processorType = gRifProcessor;
  return gRifAnswer;
}

/* ---- The frame's pieces ------------------------------------------------------------------------ */

void RenderSvcCleanupDeferred(void) {
  if (!gRSrv.cleanupPending)
    return;
  gRSrv.cleanupPending = 0;
  RSrv_Trace("RenderSvcCleanup enter\n");
  if (gRSrv.frameBuffer) {
    XFrameBufferDestroy(gRSrv.frameBuffer);
    gRSrv.frameBuffer = NULL;
    memset(gRSrv.outputBuffers, 0, sizeof gRSrv.outputBuffers);
  }
  if (gRSrv.settings)
    RenderSettingsFreeState(gRSrv.settings);
  MTLockLock(gRSrv.progressLock);
  XObjectRelease(gRSrv.progressImage);
  XObjectRelease(gRSrv.progressObject);
  gRSrv.progressImage = gRSrv.progressObject = NULL;
  MTLockUnlock(gRSrv.progressLock);
  RenderFrameStateFree();
  RenderAbort(0);
  RSrv_Trace("RenderSvcCleanup exit\n");
}

void RenderFrameStateFree(void) {
  RenderBucketStatesFree();
  if (gRSrv.envMap)
    EnvMapDestroy(gRSrv.envMap);
  if (gRSrv.photonMap)
    PhotonMapDestroy(gRSrv.photonMap);
  if (gRSrv.irrCache)
    IrrCacheDestroy(gRSrv.irrCache);
  gRSrv.envMap = NULL;
  gRSrv.photonMap = NULL;
  gRSrv.irrCache = NULL;
  LgtCacheFree(gRSrv.lgtCache);
  VolCacheFree(gRSrv.volCache);
  GeoCacheFree(gRSrv.geoCache);
  gRSrv.lgtCache = NULL;
  gRSrv.volCache = NULL;
  gRSrv.geoCache = NULL;
  if (gRSrv.recallSettings) {
    RenderFreeOutputs(gRSrv.recallSettings);
    RenderSettingsFreeState(gRSrv.recallSettings);
    FreeHeap(gRSrv.recallSettings, sizeof(RenderSettings));
    gRSrv.recallSettings = NULL;
  }
}

static void EnsureCaches(void) {
  if (!gRSrv.geoCache)
    gRSrv.geoCache = GeoCacheAllocate();
  if (!gRSrv.lgtCache)
    gRSrv.lgtCache = LgtCacheAllocate();
  if (!gRSrv.volCache)
    gRSrv.volCache = VolCacheAllocate();
  if (!gRSrv.geoCache || !gRSrv.lgtCache || !gRSrv.volCache)
    CkptRecover(KXe_OUTOFMEMORY);
}

/* ---- The turntable ------------------------------------------------------------------------------ */

/* The turn of a turntable job's time sample: about the scene's up axis through
   the pivot, which lies the camera's target distance ahead of its start
   position, from the start to the end angle of the shutter. */
static struct {
  int32_t on;
  int32_t axis;
  float pivot[3];
  float angle[2];
} gTurn;

/* out = R_axis(angle) in, in double precision. */
static void RotateVector(double out[3], const double in[3], double angle, int32_t axis) {
  Matrix r;
  MatrixIdent(&r);
  MatrixRotate(&r, angle, axis);
  for (int i = 0; i < 3; i++)
    out[i] = r.m[i][0] * in[0] + r.m[i][1] * in[1] + r.m[i][2] * in[2];
}

/* Steps 19.3: the turn of this sample; kind 2 turns the camera's shutter transforms
   (and its mid position and axes), kind 3 leaves them for the geometry cache. */
static void TurntableSample(RenderSettings *s) {
  gTurn.on = gRSrv.jobKind == 2 || gRSrv.jobKind == 3;
  if (!gTurn.on)
    return;
  gTurn.axis = s->upAxis >= 0 && s->upAxis <= 2 ? s->upAxis : 1;
  const double d = s->targetDistance;
  for (int k = 0; k < 3; k++)
    gTurn.pivot[k] = (float)(s->cameraPos[0][k] - s->cameraOrient[0].m[k][2] * d);
  const float spread = s->motionBlur ? 0.5f * s->blurLength * gRSrv.turntableAngleStep : 0.0f;
  gTurn.angle[0] = gRSrv.turntableAngle - spread;
  gTurn.angle[1] = gRSrv.turntableAngle + spread;
  if (gRSrv.jobKind != 2)
    return;
  for (int t = 0; t < 2; t++) {
    const double a = gTurn.angle[t];
    double offset[3], turned[3];
    for (int k = 0; k < 3; k++)
      offset[k] = s->cameraPos[t][k] - gTurn.pivot[k];
    RotateVector(turned, offset, a, gTurn.axis);
    for (int k = 0; k < 3; k++)
      s->cameraPos[t][k] = gTurn.pivot[k] + turned[k];
    MatrixRotate(&s->cameraOrient[t], a, gTurn.axis);
    /* The inverse turns the other way, applied first: I' = I R(-a). */
    Matrix back, inv;
    MatrixIdent(&back);
    MatrixRotate(&back, -a, gTurn.axis);
    for (int i = 0; i < 3; i++)
      for (int j = 0; j < 3; j++)
        inv.m[i][j] = s->cameraInverse[t].m[i][0] * back.m[0][j] +
                      s->cameraInverse[t].m[i][1] * back.m[1][j] +
                      s->cameraInverse[t].m[i][2] * back.m[2][j];
    s->cameraInverse[t] = inv;
  }
  for (int k = 0; k < 3; k++)
    s->cameraPosMid[k] = (s->cameraPos[0][k] + s->cameraPos[1][k]) * 0.5;
  Matrix mid;
  MatrixInterpolate(&mid, &s->cameraOrient[0], &s->cameraOrient[1], 0.5);
  Vector axis[3];
  MatrixToXYZ(&mid, &axis[0], &axis[1], &axis[2]);
  for (int k = 0; k < 3; k++)
    VSetLength(&axis[k], (s->cameraScale[0][k] + s->cameraScale[1][k]) * 0.5);
  s->viewRight[0] = (float)axis[0].x, s->viewRight[1] = (float)axis[0].y, s->viewRight[2] = (float)axis[0].z;
  s->viewUp[0] = (float)axis[1].x, s->viewUp[1] = (float)axis[1].y, s->viewUp[2] = (float)axis[1].z;
  s->viewForward[0] = (float)-axis[2].x, s->viewForward[1] = (float)-axis[2].y,
  s->viewForward[2] = (float)-axis[2].z;
}

/* The caches of one time sample (step 19.5 to 19.12): rsrvint.h. */
/* The caches of one time sample; with startWorkers the frame pass's workers start (parked),
   on a starter thread, while the job thread builds the caches. */
static void PrepareSampleFor(XObject job, TxCon *txcon, RenderSettings *s, Tableau *tableau,
                             int32_t startWorkers) {
  Status(job, "initGeometryCache", MessageDictLookup("render.view", "InitGeo"));
  if (startWorkers)
    RenderFramePassStartWorkers(job, s);
  EnsureCaches();
  GeoCacheClear(gRSrv.geoCache);
  GeoCacheAttachTableau(gRSrv.geoCache, tableau, 0);
  GeoCacheGetRootSurfaces(gRSrv.geoCache, s, NULL);
  if (gTurn.on && gRSrv.jobKind == 3)
    GeoCacheTurntable(gRSrv.geoCache, gTurn.pivot, -0.5f * (gTurn.angle[0] + gTurn.angle[1]),
                      gTurn.axis);
  Status(job, "initLightCache", MessageDictLookup("render.view", "InitLight"));
  LgtCacheClear(gRSrv.lgtCache);
  LgtCacheAttachTableau(gRSrv.lgtCache, tableau, 0);
  LgtCacheGetAllSources(gRSrv.lgtCache, gRSrv.geoCache, s);
  Status(job, "initVolumeCache", "Initializing volume cache...");
  VolCacheClear(gRSrv.volCache);
  VolCacheAttachTableau(gRSrv.volCache, tableau, 0);
  VolCacheGetAllObjects(gRSrv.volCache, s);
  LgtCacheInit(gRSrv.lgtCache);
  GeoCacheInit(gRSrv.geoCache);
  int32_t surfaces = 0, nodes = 0;
  double segments, vertices, polygons;
  GeoCacheCounts(gRSrv.geoCache, &surfaces, &segments, &vertices, &polygons, &nodes);
  RSrv_Trace("Geometry cache initialized (%d surfaces)\n", (int)surfaces);
  VolCacheInit(gRSrv.volCache);
  /* Rays evaluate the frame's volumes and clipping volumes (nothing to do while it has none). */
  s->volumesOn = 1;

  RenderSettingsCreateMIPmaps(s, txcon);
  if (gRSrv.envMap) {
    EnvMapDestroy(gRSrv.envMap);
    gRSrv.envMap = NULL;
  }
  if (s->envSample)
    gRSrv.envMap = EnvMapCreate();
  if (gRSrv.photonRebuild) {
    if (gRSrv.photonMap)
      PhotonMapDestroy(gRSrv.photonMap);
    gRSrv.photonMap = NULL;
    if ((s->renderFlags & RENDERf_CAUSTICS) && s->causticsTotal > 0)
      gRSrv.photonMap = PhotonMapCreate(s->causticsTotal);
  }
  if (gRSrv.irradianceRebuild) {
    if (gRSrv.irrCache)
      IrrCacheDestroy(gRSrv.irrCache);
    gRSrv.irrCache = NULL;
    /* Irradiance caching is on when the settings name a use of the cache
       (irrUsage is 0 with the render item's "irrCache" off). */
    if (s->irrUsage && (s->renderFlags & RENDERf_INDIRECT))
      gRSrv.irrCache = IrrCacheCreate(gRSrv.geoCache, gRSrv.volCache);
  } else {
    gRSrv.irradianceRebuild = 1;
  }

  if (s->renderType == 1) {
    s->distortion[0] = s->distortion[1] = 0.0f;
    s->blurLength = s->blurOffset = 0.0f;
  }
  if (s->renderType == 0)
    s->renderType = 2;
  if (s->renderType == 3)
    s->renderFlags &= ~RENDERf_INDIRECT;
  s->bucketShadeMode =
      s->renderType == 1 && (s->motionBlur || (s->renderFlags & RENDERf_DOF)) ? 2 : 0;

  RenderBucketEnvInit(tableau);
  if (gRSrv.workerBucketCount > 0) {
    /* The volumes' and the environment map's set-up evaluate with worker 0's vectors, which
       are filled for them here; without volumes or map the worker fills its own. */
    Bucket *first = gRSrv.workerBuckets[0];
    if (VolCacheMemoryUsage(gRSrv.volCache) > 0 || gRSrv.envMap)
      BucketFillSampleVectors(first);
    VolCacheRenderInit(gRSrv.volCache, first->depthVectors[0]);
    if (gRSrv.envMap)
      EnvMapInit(gRSrv.envMap, first);
  }
  TxConNodalEvalValidate(txcon);
  if (gRSrv.photonRebuild) {
    Status(job, "initPhotoMap", "Initializing photon map...");
    TracePhotons(job);
  }
}

void PrepareSample(XObject job, TxCon *txcon, RenderSettings *s, Tableau *tableau) {
  PrepareSampleFor(job, txcon, s, tableau, 0);
}

/* Steps 10 to 14: the stored-frame index, the frame buffer and the region background. */
static void PrepareFrameBuffer(XObject job, int32_t fresh, int32_t pass, int32_t eye) {
  RenderSettings *s = gRSrv.settings;
  const int32_t slave = RenderSlaveMode();
  int32_t index = 9999;
  if (!slave) {
    index = 0;
    if (job && KX_SUCCEEDED(J(job)->GetFrameStoreIndex(job, &index)) && index >= 0)
      gRSrv.storeIndex = index;
    else
      index = 0;
  }
  if (gRSrv.frameBufferDirty || !gRSrv.frameBuffer) {
    RSrv_Trace("Creating frame buffer at slot %d for pass %d (%s)\n", index, pass,
               gRSrv.frameBufferDirty ? "fbDirty" : "fb == NULL");
    if (gRSrv.frameBuffer) {
      XFrameBufferDestroy(gRSrv.frameBuffer);
      gRSrv.frameBuffer = NULL;
    }
    FrameBufferCreate(job, s, index, pass, 0, index, 0, &gRSrv.frameBuffer);
    if (gRSrv.passName)
      BufferSetRenderPassName(gRSrv.frameBuffer, gRSrv.passName);
  }
  /* Each eye renders into its own side of the buffers: the right eye of a
     both-eyes frame continues the left eye's frame buffer. */
  if (s->renderFlags & (RENDERf_STEREO_LEFT | RENDERf_STEREO_RIGHT))
    BufferSetEyeSide(gRSrv.frameBuffer, eye == RSRV_EYE_RIGHT);
  XFrameBufferRenderBegin(gRSrv.frameBuffer, s);

  /* A pass that continues the frame buffer (the right eye of a both-eyes frame) keeps the
     background recalled into it earlier in the frame: the recall read every eye the stored
     frame holds. */
  const int32_t kept = fresh ? 0 : gRSrv.recalledBackground;
  gRSrv.recalledBackground = 0;
  const int32_t full = s->region[0] == 0 && s->region[1] == s->width - 1 && s->region[2] == 0 &&
                       s->region[3] == s->height - 1;
  if ((s->renderFlags & RENDERf_BKT_WRITE) || full) {
    RSrv_Trace("No render region.\n");
    return;
  }
  int32_t bgFrame = fresh ? index : -1, bgPass = pass;
  if (job) {
    if (KX_FAILED(J(job)->GetRegionBackground(job, &bgFrame, &bgPass)))
      bgFrame = -1;
    else if (bgPass == -1)
      bgFrame = 0;
  }
  RSrv_Trace("Render region in use.\n");
  XObject fbx = NULL;
  if (bgFrame != -1) {
    fbx = XFrameBufferToExport(gRSrv.frameBuffer);
    /* The recall reads into this pass's own frame buffer, which stays the frame's: its dirty
       mark must not make the right eye of a both-eyes frame drop the left eye's buffers. */
    const int32_t dirty = gRSrv.frameBufferDirty;
    int32_t recalled = FrameRecall(NULL, bgFrame, bgPass < 0 ? 0 : bgPass, 1, &fbx);
    gRSrv.frameBufferDirty = dirty;
    XObjectRelease(fbx);
    if (recalled) {
      RSrv_Trace("Recalled previous frame %d for render region background.\n", bgFrame);
      gRSrv.recalledBackground = 1;
      ResetAllBufferImageTrees(gRSrv.frameBuffer);
      RendProg_UpdateProgressFrame(job);
      RenderJobReportProgress(job);
      return;
    }
  }
  gRSrv.recalledBackground = kept;
  RSrv_Trace("No previous frame for render region background.\n");
}

/* Step 15: names of generated outputs and the denoiser check. */
static void CheckDenoisers(RenderSettings *s) {
  if (s->renderType == 3)
    return;
  for (int32_t i = 0; i < s->outputCount && i < RENDER_MAX_OUTPUTS; i++) {
    RenderOutput *o = &s->outputs[i];
    if (o->name[0] == '@') {
      /* The composed name has no text in this runtime: keep the name without "@"
         so that two generated outputs do not save to one path. */
      const char *text = MessageDictLookup("frame.material", "DenoiserGeneratedOutput");
      if (text && *text) {
        DString ds;
        DStringInit(&ds);
        DStringSet(&ds, text);
        DStringStripMarkup(&ds);
        snprintf(o->name, sizeof o->name, "%s", DStringString(&ds));
        DStringFree(&ds);
      } else {
        memmove(o->name, o->name + 1, strlen(o->name));
      }
    }
    if (o->denoiserSelection == 0)
      continue;
    s->filter = 0;
    if (!DenoiserProbe(o->denoiserSelection, NULL, NULL) && gRSrv.denoiserRequired)
      CkptRecover(RDRVe_NODENOISER);
  }
}

/* Step 22.4: saving and storing at the end of the frame. */
static KxResult EndFrameBuffer(XObject job, int32_t complete) {
  RenderSettings *s = gRSrv.settings;
  KxResult result = 0;
  const int32_t onDisk = (s->renderFlags & RENDERf_BKT_WRITE) != 0;
  if (!gRSrv.frameBuffer)
    return 0;
  if (RenderSlaveMode()) {
    if (complete && onDisk)
      XFrameBufferRenderEnd(gRSrv.frameBuffer, s);
    return 0;
  }
  if (!RenderAborted() && s->outputPattern && *s->outputPattern)
    RenderSaveOutputs(job);
  if (!complete)
    return 0;
  if (!onDisk && !(gRSrv.jobFlags & RSRV_JOB_KEEPSTATE))
    XFrameBufferRenderEnd(gRSrv.frameBuffer, s);
  if (RSrv_JobLostMemory()) {
    result = KXe_OUTOFMEMORY; /* not the scene's frame: not stored */
  } else if (!RenderAborted()) {
    const int32_t index = BufferGetSlotIndex(gRSrv.frameBuffer);
    /* With the render state kept the live settings are stored, else the frame buffer's own. */
    RenderSettings *own = XFrameBufferRenderSettings(gRSrv.frameBuffer);
    RenderSettings *stored = (gRSrv.jobFlags & RSRV_JOB_KEEPSTATE) || !own ? s : own;
    errno = 0;
    KxResult rc = FrameStore(job, gRSrv.frameBuffer, stored, index, 0, index, 1, 1);
    if (KX_FAILED(rc)) {
      const int error = errno;
      RSrv_Trace("RenderFrame call to FrameStore failed.\n");
      CompStandardMessageCompose("@render@@20@", 0, RSRVe_FAILED, "render");
      RenderWriteFailed(rc, "the stored frame could not be written to \"%s/frame%04d-pass%04d.tmp\": %s",
                        RenderFrameDir(), index, BufferGetPassIndex(gRSrv.frameBuffer),
                        error ? strerror(error) : "the write failed");
      result = rc;
    }
  }
  if (onDisk)
    XFrameBufferRenderEnd(gRSrv.frameBuffer, s);
  return result;
}

static void EndRendering(void) { gRSrv.rendering = 0; }

/* ---- RenderFrame ------------------------------------------------------------------------------- */

KxResult RenderFrame(XObject job, TxCon *txcon, int32_t firstFrame, int32_t frame,
                     int32_t passCount, int32_t pass) {
  RSrv_Trace("RenderFrame enter\n");
  RenderSettings *volatile frameSettings = NULL;
  volatile KxResult result = 0;
  const int32_t slave = RenderSlaveMode();
  if (CKPT_BEGIN()) {
    KxResult code = CkptLatchCode();
    gRSrv.rendering = 0;
    if (frameSettings) {
      RenderFreeOutputs(frameSettings);
      FreeHeap(frameSettings, sizeof(RenderSettings));
    }
    gRSrv.abortCode = code;
    /* A block asked for without raising (a frame buffer's storage) is not in the heap's
       count: the raise tells the job that memory was short all the same. */
    if (code == KXe_OUTOFMEMORY)
      gRSrv.jobRaisedOutOfMemory = 1;
    RenderAbort(1);
    if (job && !slave)
      J(job)->NotifyAbort(job);
    const char *message = KxResultMsg(code); /* null for a code without a message */
    DBLSprintf(2, "RendC", "RenderFrame EXIT via CkptEnable %s (%x)\n", message ? message : "?",
               (unsigned)code);
    return code;
  }
  gRSrv.rendering = 1;
  CkptArm0(0, EndRendering);
  gRSrv.frameFinished = 0;
  gRSrv.denoiseStatus = 0;
  gRSrv.frameFailure = 0;

  /* Eyes: both eyes of a stereo frame fill one frame buffer. */
  const int32_t eye = gRSrv.current ? gRSrv.current->eye : RSRV_EYE_MONO;
  const int32_t stereoMode = gRSrv.stereoMode & 3;
  int32_t fresh = 1, complete = 1;
  if (stereoMode == 3 && !slave) {
    if (eye == RSRV_EYE_LEFT) {
      fresh = pass == 0;
      complete = 0;
    } else {
      fresh = 0;
      complete = pass == passCount - 1;
    }
  }

  RSrv_Trace("Initializing render settings\n");
  const double fps = TimeGlobalFPS();
  if (txcon)
    TxConSetFrame(txcon, FrameToTime((double)frame));
  frameSettings = (RenderSettings *)StdAlloc(sizeof(RenderSettings));
  RenderSettings *fs = frameSettings;
  Tableau *tableau = txcon ? RenderGetFrameSettings(txcon, fs, FrameToTime((double)frame)) : NULL;
  fs->renderFlags = (fs->renderFlags & ~3u) | (uint32_t)stereoMode;
  fs->stereoActive = stereoMode;
  fs->stereoEye = stereoMode ? gRSrv.stereoDisplay : 0;
  fs->stereoComposition = stereoMode ? gRSrv.stereoComposition : 0;
  fs->eye = eye == RSRV_EYE_RIGHT;
  fs->frame = frame;
  fs->firstFrame = firstFrame;
  fs->outputPattern = RenderGetOutputPattern(gRSrv.renderItem, txcon ? TxConGetEval(txcon) : NULL);
  if ((fs->renderFlags & RENDERf_BKT_WRITE) && fs->passCount > 1)
    CkptRecover(RDRVe_BUCKETFILES);
  if (fs->outputCount < 1)
    CkptRecover(RDRVe_NOOUTPUT);
  RenderViewGammaSet(fs);
  if (slave)
    fs->renderFlags = (fs->renderFlags | RENDERf_BKT_WRITE) & ~RENDERf_BKT_SKIP;
  if (fs->renderType == 4) {
    RenderWriteFailed(0, "the render item's render type is 4, which renders no frame");
    RenderFreeOutputs(fs);
    FreeHeap(fs, sizeof *fs);
    frameSettings = NULL;
    CkptEnd();
    gRSrv.rendering = 0;
    return 0;
  }

  RenderBucketStatesFree();
  if (fresh) {
    gRSrv.frameBufferDirty = 1;
    if (gRSrv.frameBuffer) {
      RSrv_Trace("RenderFrame calling FrameBufferDestroy with fb = %X\n",
                 (unsigned)(uintptr_t)gRSrv.frameBuffer);
    }
    if (gRSrv.settings)
      RenderSettingsFreeState(gRSrv.settings);
  }
  /* The frame settings become the job's; a continued frame buffer keeps its work maps. */
  if (!gRSrv.settings)
    gRSrv.settings = (RenderSettings *)StdAlloc(sizeof(RenderSettings));
  RenderSettings *s = gRSrv.settings;
  RenderWorkArray keep[3] = {s->bucketWork, s->imageWork, s->imageBytes};
  void *mips[4];
  memcpy(mips, s->mipMaps, sizeof mips);
  RenderFreeOutputs(s);
  RenderSettingsDestroyMIPmaps(s);
  memcpy(s, fs, sizeof *s);
  if (!fresh) {
    s->bucketWork = keep[0];
    s->imageWork = keep[1];
    s->imageBytes = keep[2];
  } else {
    memset(&s->bucketWork, 0, sizeof s->bucketWork);
    memset(&s->imageWork, 0, sizeof s->imageWork);
    memset(&s->imageBytes, 0, sizeof s->imageBytes);
  }
  (void)mips;
  /* The outputs' bin lists moved with the copy: the frame record only gives its block back. */
  FreeHeap(fs, sizeof *fs);
  frameSettings = NULL;

  RenderBucketStatesCreate(s);

  if (job && !slave) {
    KxResult rc = RSrv_RefreshProgressImageMetrics();
    RenderViewGammaSet(s);
    if (rc == RDRV_NOPROGRESS || gRSrv.pendingWidth <= 0 || gRSrv.pendingHeight <= 0 ||
        KX_FAILED(rc)) {
      /* Only "no progress image" or a zero side drop the image; other failures render on
         without it. */
      gRSrv.progressWidth = gRSrv.progressHeight = 0;
    }
  } else if (slave) {
    gRSrv.progressWidth = gRSrv.progressHeight = 0;
  }

  PrepareFrameBuffer(job, fresh, pass, eye);
  CheckDenoisers(s);
  RenderSettingsInitWeights(s);
  RSrv_Trace("Clearing the frame buffer.\n");
  FrameBufferClear(s, gRSrv.recalledBackground);

  double times[257];
  const int32_t samples = s->passCount > 256 ? 256 : s->passCount;
  s->passCount = samples;
  const int32_t multiples = RenderFrameTimeSamples(s, fps, times);
  if (txcon) {
    TxConSetMultiples(txcon, multiples, times);
    TxConSetFrame(txcon, FrameToTime((double)frame));
  }

  const int32_t now = MSRuntime();
  gRSrv.passStart = gRSrv.passStamp = now;
  if (pass == 0) {
    gRSrv.frameStart = gRSrv.frameStamp = now;
    gRSrv.sampleStart = now;
    gRSrv.stampsSet |= 2;
    gRSrv.stampsSet &= ~4;
  }
  if (fresh && !(gRSrv.stampsSet & 1)) {
    gRSrv.jobStart = gRSrv.jobStamp = now;
    gRSrv.stampsSet |= 1;
  }

  /* Each pass's workers start while its time sample is set up; the pass ends them, or the
     armed action should the frame stop before it. */
  CkptArm0(1, RenderFramePassEndWorkers);
  for (int32_t i = 0; i < samples && !RenderAborted(); i++) {
    if (i == 0)
      ProgressImageFillBucket(job, gRSrv.recalledBackground);
    else
      ProgressImageDim(job, gRSrv.recalledBackground);
    if (i == 0 || !s->motionOnly || s->motionBlur) {
      Status(job, "initTableau", MessageDictLookup("render.view", "InitTab"));
      if (txcon) {
        tableau = TxConUpdate(txcon, i);
        /* Proxies (the render meshes among them) load their elements into the sample's
           Tableau, as the frame settings' Tableau has them. */
        Tableau *loaded = TxConLoadProxyData(txcon, i, NULL);
        if (loaded)
          tableau = loaded;
        if (tableau)
          TableauSetEltForceUVs(tableau, TxConGetForceEltUVs(txcon));
        RenderGetTimeSettings(tableau, s);
      }
      TurntableSample(s);
    }
    gRSrv.currentSample = s->framePass = i;
    gRSrv.samplePixelsStart = __atomic_load_n(&gRSrv.pixelCounter, __ATOMIC_RELAXED);
    RSrv_Trace("Tableau initialized\n");
    PrepareSampleFor(job, txcon, s, tableau, 1);
    RSrv_Trace("Initialization complete\n");
    if (RenderAborted())
      break;
    if (slave)
      RenderFramePassSlave(s);
    else
      RenderFramePass(job, s);
    if (i == samples - 1 && complete && !s->irrWalk && !slave)
      gRSrv.irradianceRebuild = 1;
    else if (gRSrv.irrCache)
      IrrCacheResetPasses(gRSrv.irrCache);
    if (!s->causticsWalk && complete)
      gRSrv.photonRebuild = 1;
  }
  gRSrv.currentSample = s->framePass = samples;
  ILoadCachePurge();
  ImageCachePurge();
  EvalStackPurge();
  AGLLazyDelFlushQueue();

  if (RenderAborted()) {
    /* A bucket whose stages failed aborted the render and left its code. */
    if (gRSrv.frameFailure)
      CkptRecover(gRSrv.frameFailure);
    gRSrv.frameFinished = 1;
    gRSrv.frameStamp = MSRuntime();
    if (job && !slave)
      J(job)->NotifyAbort(job);
    RenderSvcCleanupDeferred();
    CkptEnd();
    gRSrv.rendering = 0;
    return result;
  }

  if (!slave) {
    OptixDenoise(job, s);
    RifDenoise(job, s);
  }
  gRSrv.frameFinished = 1;
  gRSrv.frameStamp = gRSrv.passStamp = MSRuntime();
  RenderJobReportProgress(job);
  /* The pass's statistics: a new frame list at the first pass, the same list after. */
  RenderStatsRecordPass(pass != 0);
  /* The irradiance cache goes to its file once the frame's last eye is in. */
  if ((s->irrFileMode & 2) && s->irrSaveName && *s->irrSaveName &&
      (!(s->renderFlags & 3u) || !fresh)) {
    Status(job, "savingIrradianceCache", MessageDictLookup("render.view", "SaveIrrad"));
    if (KX_FAILED(IrrCacheSave(gRSrv.irrCache, s->irrSaveName)))
      RSrv_Trace("RenderFrame: the irradiance cache was not saved.\n");
  }
  result = EndFrameBuffer(job, complete);
  if (slave)
    RenderSettingsFreeState(s);
  RenderSvcCleanupDeferred();
  RSrv_Trace("RenderFrame exit\n");
  CkptEnd();
  gRSrv.rendering = 0;
  return result;
}
