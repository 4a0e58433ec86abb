/*
** The statistics object "renderstats.internal": an ordered list of passes,
** each an ordered list of value objects it holds one reference on; and the
** progress attributes of the running job with the fractions, times and
** counts they report, the progress report and abort poll, and the number
** formatters of the render log.
*/
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <brevik/attrib.h>
#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/sysinfo.h>
#include <talmor/raytrace.h>
#include <talmor/rndr.h>

#include "orvan/renderjob.h"
#include "orvan/stubs.h"

#include "rsrv/rsrvint.h"

// Gathers the figures of the running job into one attribute object, keeps value objects by pass in
// a statistics object, and turns both into progress reports and log text. RenderStatsReset
// prepares a job; RenderStatsUpdate then refreshes gRSrv.progressAttrs from the settings, caches,
// buckets and clocks in gRSrv. RenderJobReportProgress passes the resulting fractions to the job
// and polls it for an abort, while RenderStatsLog reads the attributes back by name. The scene
// fraction joins the two objects, adding the current frame's fraction to those of the stored
// values. The statistics type has to be defined before an object of it is created.
#define STATS_TYPE "renderstats.internal"

typedef struct StatsData {
  Ord passes; /* of Ord *, each of XObject */
} StatsData;

static StatsData *Data(XObject self) { return (StatsData *)XObjectCastTrans(self); }

// Gives null for a negative or too large index, which the methods below turn into
// RENDERSTATSe_RANGE. The sign is tested before the cast, since -1 would become a huge unsigned
// number.
static Ord *Pass(StatsData *d, int32_t pass) {
  return pass >= 0 && (uint32_t)pass < d->passes.count ? (Ord *)d->passes.elements[pass] : NULL;
}

// Releases the values while the list can still be walked, then frees the list's storage and last
// the heap block that holds the list itself.
static void FreePass(Ord *pass) {
  for (uint32_t i = 0; i < pass->count; i++)
    XObjectRelease((XObject)pass->elements[i]);
  OrdFree(pass);
  FreeHeap(pass, sizeof *pass);
}

/* Reference callback: the last release frees every pass and its values. */
static void StatsRef(void *data, int32_t first) {
  StatsData *d = (StatsData *)data;
  if (first || !d)
    return;
  for (uint32_t i = 0; i < d->passes.count; i++)
    FreePass((Ord *)d->passes.elements[i]);
  OrdFree(&d->passes);
  FreeHeap(d, sizeof *d);
}

static KxResult PassCount(XObject self, int32_t *count) {
  *count = (int32_t)Data(self)->passes.count;
  return 0;
}

static KxResult ValueCount(XObject self, int32_t pass, int32_t *count) {
  // A bad pass yields a count of 0 as well as the error, so a loop over the count runs zero times
  // even if the result is ignored.
  Ord *p = Pass(Data(self), pass);
  *count = p ? (int32_t)p->count : 0;
  return p ? 0 : RENDERSTATSe_RANGE;
}

static KxResult ValueByIndex(XObject self, int32_t pass, int32_t index, XObject *value) {
  // The value is cleared before the range test, so a failed call leaves null behind. On success
  // the caller owns the added reference and must release it.
  Ord *p = Pass(Data(self), pass);
  *value = NULL;
  if (!p || index < 0 || (uint32_t)index >= p->count)
    return RENDERSTATSe_RANGE;
  *value = XObjectAddRef((XObject)p->elements[index]);
  return 0;
}

static KxResult LastValueOfPass(XObject self, int32_t pass, XObject *value) {
  Ord *p = Pass(Data(self), pass);
  *value = NULL;
  if (!p)
    return RENDERSTATSe_RANGE;
  if (!p->count)
    return RENDERSTATSe_EMPTY;
  *value = XObjectAddRef((XObject)p->elements[p->count - 1]);
  return 0;
}

static KxResult LastValue(XObject self, XObject *value) {
  StatsData *d = Data(self);
  *value = NULL;
  if (!d->passes.count)
    return RENDERSTATSe_EMPTY;
  // The index is in range here, so the one failure possible is an empty last pass. Earlier passes
  // are not searched: with three passes and pass 2 empty, the answer is RENDERSTATSe_EMPTY even if
  // pass 1 has values.
  return LastValueOfPass(self, (int32_t)d->passes.count - 1, value) ? RENDERSTATSe_EMPTY : 0;
}

// Filled by position, so the entries must stay in the member order of RenderStatsMethods.
static RenderStatsMethods gMethods = {NULL,         NULL,       NULL,           PassCount,
                                      ValueCount,   ValueByIndex, LastValueOfPass, LastValue};

void RSrv_DefineStats(void) {
  // The service can start again after a shutdown, and the type stays defined from the first time.
  if (XCOMObjectDefined(STATS_TYPE))
    return;
  XCOMDefineObject(STATS_TYPE, StatsRef);
  XCOMAddInterface(STATS_TYPE, GUIDLookup(RENDERSTATS_IID_TEXT), (XCOMMethod *)(void *)&gMethods);
}

XObject RenderStatsCreate(void) {
  StatsData *d = (StatsData *)AllocHeap(sizeof *d);
  if (!d)
    return NULL;
  OrdInit(&d->passes);
  if (CKPT_BEGIN()) {
    // The failure ends here, so callers see null and need no checkpoint for it.
    CkptSuckCode(NULL);
    return NULL;
  }
  // Covers d until the object exists. After CkptEnd the object owns it, and StatsRef frees it with
  // the last reference.
  CkptArm2PS(0, StdFreeArm, d, sizeof *d);
  XObject stats = XObjectAllocate(STATS_TYPE, d, GUIDLookup(RENDERSTATS_IID_TEXT));
  if (!stats)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd();
  return stats;
}

XObject RSrv_StatsCreate(void) { return RenderStatsCreate(); }

/* Armed while a new pass is added: takes it out again and frees it. */
static void DropPass(void *data, void *pass) {
  // Runs with the pass still empty, because appending the value is the last step that can fail. So
  // there is no value to release, and the caller keeps its reference on failure.
  OrdRemoveElt(&((StatsData *)data)->passes, pass);
  OrdFree((Ord *)pass);
  FreeHeap(pass, sizeof(Ord));
}

/* Slot 24: appends value (taking over the caller's reference) to the last
** pass, a new one first when newPass is set.  An object without a pass gets
** pass 0 first whatever newPass says.  0, or the failure code with the
** object left as it was. */
KxResult RSrv_StatsAppend(XObject stats, int32_t newPass, XObject value) {
  StatsData *d = stats ? Data(stats) : NULL;
  if (!d)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  if (newPass || !d->passes.count) {
    // The zero-filled block serves as an empty list as it stands, without OrdInit.
    Ord *pass = (Ord *)StdAlloc(sizeof *pass);
    // Armed before the append, so the block is freed even when the list of passes cannot grow.
    CkptArm2(0, DropPass, d, pass);
    OrdAppend(&d->passes, pass);
  }
  OrdAppend((Ord *)d->passes.elements[d->passes.count - 1], value);
  CkptEnd();
  return 0;
}

void RenderStatsReset(void) {
  // A new job starts with a new attribute object. Figures written only when nonzero, such as
  // "memGeometryCache", would otherwise carry over from the job before.
  XObjectRelease(gRSrv.progressAttrs);
  gRSrv.progressAttrs = NULL;
  XObjectRelease(gRSrv.stats);
  gRSrv.renderLog = NULL;
  // Makes the next JobLogEntry call build an entry instead of returning the stored one.
  gRSrv.renderLogFresh = 1;
  gRSrv.stats = RenderStatsCreate();
  // Unwinds, so the caller must have a checkpoint open.
  if (!gRSrv.stats)
    CkptRecover(KXe_OUTOFMEMORY);
}

// Adds no reference: the result is borrowed and lasts only while gRSrv.stats holds it.
XObject RenderStatsCurrent(void) { return gRSrv.stats; }

/* ---- Progress fractions ------------------------------------------------------------------------ */

double RenderPercentDoneFrame(double P, int32_t s, int32_t S, int32_t a, int32_t A, double d) {
  if (P <= 0.0 || A <= 0 || S <= 0)
    return 0.0;
  // Has to come before the next test: with a equal to A and s equal to S, that one would give (A +
  // 1) / A, more than 1.
  if (a == A)
    return 1.0;
  // The pass is complete, so d is left out. With a = 0 and A = 2 the result is exactly 0.5.
  if (s == S)
    return (double)(a + 1) / A;
  // Work done over total work, both in pixels. With P = 1000, s = 1, S = 4, a = 1, A = 2 and d =
  // 500 this is (1000 * 5 + 500) / 8000 = 0.6875.
  return (P * (s + (double)a * S) + d) / (P * A * S);
}

double RenderPercentDonePass(double P, int32_t s, int32_t S, double d) {
  if (P <= 0.0 || S <= 0)
    return 0.0;
  if (s == S)
    return 1.0;
  // The same measure within one render pass: P = 1000, s = 1, S = 4 and d = 500 give 1500 / 4000 =
  // 0.375.
  return (d + P * s) / (P * S);
}

static double Remaining(double elapsed, double fraction) {
  // Without progress there is nothing to extrapolate from, and -1 stands for an unknown time,
  // which RSTATS_REMAINING prints as such. Otherwise the rate so far is extended: 30 seconds at
  // 0.25 give 120 - 30 = 90.
  if (fraction == 0.0)
    return -1.0;
  if (fraction >= 1.0)
    return 0.0;
  return elapsed / fraction - elapsed;
}

/* ---- The progress attributes ------------------------------------------------------------------- */

static void SetAttr(XObject attrs, const char *name, const char *type, const void *value) {
  // A failure unwinds to the open checkpoint, so this belongs between the CKPT_BEGIN and CkptEnd
  // of RenderStatsUpdate. The value's C type must suit the type name: the address of an int32_t
  // for "integer", of a double for the number types, and the text itself for "string".
  int32_t index = -1;
  KxResult rc = DynAttrAddAttribute(attrs, name, type, &index);
  if (KX_FAILED(rc))
    CkptRecover(rc);
  AttribIDSet(attrs, index, value);
}

static void SetInt(XObject a, const char *name, int32_t v) { SetAttr(a, name, "integer", &v); }
static void SetDouble(XObject a, const char *name, const char *type, double v) {
  SetAttr(a, name, type, &v);
}

/* An attribute's value of type T (0 when the attribute is missing). */
template <class T>
static T ReadValue(XObject attrs, const char *name) {
  // T must be the type the attribute was stored with, as AttribIDGet writes through the pointer. A
  // null object also reads as 0, which RenderJobReportProgress relies on when no update could be
  // made.
  T v = 0;
  const int32_t index = attrs ? AttribIDLookup(attrs, name) : -1;
  if (index >= 0)
    AttribIDGet(attrs, index, &v);
  return v;
}
static double ReadDouble(XObject attrs, const char *name) { return ReadValue<double>(attrs, name); }
static int32_t ReadInt(XObject attrs, const char *name) { return ReadValue<int32_t>(attrs, name); }

/* "percentDoneScene" over every value of every pass of the statistics object. */
static double SceneFraction(double current, int32_t numFrames) {
  double sum = 0.0;
  int32_t passes = 0;
  XObject stats = gRSrv.stats;
  // Needs a statistics object; RenderStatsUpdate returns before this point without one.
  const RenderStatsMethods *m = (const RenderStatsMethods *)(const void *)stats->methods;
  m->PassCount(stats, &passes);
  for (int32_t p = 0; p < passes; p++) {
    int32_t values = 0;
    m->ValueCount(stats, p, &values);
    for (int32_t v = 0; v < values; v++) {
      XObject value = NULL;
      if (m->ValueByIndex(stats, p, v, &value) == 0 && value) {
        sum += ReadDouble(value, "percentDoneFrame");
        // ValueByIndex added a reference for this loop, and it has to be given back for each
        // value.
        XObjectRelease(value);
      }
    }
  }
  sum += current;
  // Missing pass and frame counts are taken as 1, so the divisor is never zero. The two low flag
  // bits select eyes and double it. A sum of 3.5 over 2 passes and 10 frames gives 3.5 / 20 =
  // 0.175, or 0.0875 with eyes.
  double divisor = gRSrv.enabledPassCount > 0 ? gRSrv.enabledPassCount : 1;
  if (gRSrv.settings && (gRSrv.settings->renderFlags & 3u))
    divisor *= 2.0;
  divisor *= numFrames > 0 ? numFrames : 1;
  return sum / divisor;
}

static void SceneStats(XObject attrs, double percentFrame, int32_t now) {
  const RenderSettings *s = gRSrv.settings;
  SetInt(attrs, "resX", s->width);
  SetInt(attrs, "resY", s->height);
  SetInt(attrs, "regionX0", s->region[0]);
  SetInt(attrs, "regionX1", s->region[1]);
  SetInt(attrs, "regionY0", s->region[2]);
  SetInt(attrs, "regionY1", s->region[3]);
  SetInt(attrs, "renderAs", gRSrv.jobKind);
  SetInt(attrs, "wasAborted", RenderAborted() != 0);
  SetInt(attrs, "aaSamples", s->aaSamples);
  const int32_t turntable = gRSrv.jobKind == 2 || gRSrv.jobKind == 3;
  // Job kinds 2 and 3 count turntable steps, kinds from 4 up count as one frame, and the others
  // use the frame list.
  const int32_t numFrames = turntable ? gRSrv.turntableFrames
                            : gRSrv.jobKind >= 4 ? 1 : (int32_t)gRSrv.frames.count;
  SetInt(attrs, "numFrames", numFrames);
  SetInt(attrs, "firstFrame", gRSrv.firstFrame);
  SetInt(attrs, "lastFrame", gRSrv.lastFrame);
  SetInt(attrs, "frameStep", gRSrv.frameStep);
  double elapsed = 0.0;
  if (gRSrv.stampsSet & 1) {
    // Once the job has stopped or is aborted, the last stamp replaces the time, which freezes the
    // clock. With jobStart 2000 and the last stamp 12000, an update at 15000 still reports 10
    // seconds.
    if (!gRSrv.running || RenderAborted())
      now = gRSrv.jobStamp;
    else
      gRSrv.jobStamp = now;
    elapsed = (now - gRSrv.jobStart) / 1000.0;
  }
  SetDouble(attrs, "elapsedSecondsForScene", "time", elapsed);
  const double fraction = SceneFraction(percentFrame, numFrames);
  SetDouble(attrs, "percentDoneScene", "percent", fraction);
  // The guard avoids dividing by a fraction of practically zero and gives 0 in that case, where
  // Remaining would use -1. Otherwise 40 seconds at 0.2 give 200 - 40 = 160.
  SetDouble(attrs, "estTimeRemainingForScene", "time",
            fraction < 0x1p-52 ? 0.0 : elapsed / fraction - elapsed);
}

static void FreshAttrsArm(void *attrs) {
  // The global pointer is cleared before the release, so a failed first update leaves no pointer
  // to a half-filled object.
  if (gRSrv.progressAttrs == (XObject)attrs)
    gRSrv.progressAttrs = NULL;
  XObjectRelease((XObject)attrs);
}

// Returns a new reference that the caller releases, or null when there is no running frame to
// describe or a step fails. The object is the shared progressAttrs, not a copy, so a later update
// changes what earlier callers still hold.
XObject RenderStatsUpdate(void) {
  if (!gRSrv.stats || !gRSrv.current || !gRSrv.renderItem || !gRSrv.settings)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  if (!gRSrv.progressAttrs) {
    gRSrv.progressAttrs = DynAttrSubAlloc(NULL);
    if (!gRSrv.progressAttrs)
      CkptRecover(KXe_OUTOFMEMORY);
    // Armed only for an object made in this call. One from an earlier update survives a failure,
    // with whatever was already refreshed.
    CkptArm1(0, FreshAttrsArm, gRSrv.progressAttrs);
  }
  XObject a = gRSrv.progressAttrs;
  const RenderSettings *s = gRSrv.settings;
  const int32_t perPixel = s->outputChannels > 0 ? s->outputChannels : 0;
  SetInt(a, "numThreads", s->threadCount);
  SetDouble(a, "memBucket", "memory", RenderBucketMemoryEstimate(s));
  // Size in bytes at 4 per channel. When buckets are written out, one bucket with a border pixel
  // on each side is counted: 64 x 64 with 4 channels gives 264 * 66 * 4 = 69696. Otherwise it is
  // the whole frame, multiplied as doubles so that large sizes do not overflow an integer.
  const double memFrame =
      (s->renderFlags & RENDERf_BKT_WRITE)
          ? (4.0 * s->bucketWidth + 8.0) * (s->bucketHeight + 2.0) * perPixel
          : (double)s->width * 4.0 * perPixel * s->height;
  SetDouble(a, "memFrame", "memory", memFrame);
  // Cache figures are written only when nonzero. One that was never written is absent, and
  // ReadValue returns 0 for it.
  if (gRSrv.geoCache) {
    const double mem = (double)GeoCacheMemoryUsage(gRSrv.geoCache);
    int32_t surfaces = 0, nodes = 0;
    double segments = 0, vertices = 0, polygons = 0;
    GeoCacheCounts(gRSrv.geoCache, &surfaces, &segments, &vertices, &polygons, &nodes);
    if (mem)
      SetDouble(a, "memGeometryCache", "memory", mem);
    if (surfaces)
      SetInt(a, "numSurfaces", surfaces);
    if (segments)
      SetDouble(a, "numSegments", "float", segments);
    if (vertices)
      SetDouble(a, "numVertices", "float", vertices);
    if (polygons)
      SetDouble(a, "numPolygons", "float", polygons);
    if (nodes)
      SetInt(a, "numNodes", nodes);
  }
  if (gRSrv.lgtCache) {
    const int32_t lights = LgtCacheSourceCount(gRSrv.lgtCache);
    if (lights)
      SetInt(a, "numLightSources", lights);
    const double mem = (double)LgtCacheMemoryUsage(gRSrv.lgtCache);
    if (mem)
      SetDouble(a, "memLightCache", "memory", mem);
  }
  if (s->directSamples > 0)
    SetInt(a, "numLightSamples", s->directSamples);
  if (gRSrv.photonMap && PhotonMapNumPhotons(gRSrv.photonMap))
    SetInt(a, "numPhotons", PhotonMapNumPhotons(gRSrv.photonMap));
  if (gRSrv.irrCache) {
    const double mem = (double)IrrCacheMemoryUsage(gRSrv.irrCache);
    if (mem)
      SetDouble(a, "memIrradianceCache", "memory", mem);
    if (IrrCacheNumValues(gRSrv.irrCache, 0))
      SetInt(a, "numIrradianceCacheValues1", IrrCacheNumValues(gRSrv.irrCache, 0));
    if (IrrCacheNumValues(gRSrv.irrCache, 1))
      SetInt(a, "numIrradianceCacheValues2", IrrCacheNumValues(gRSrv.irrCache, 1));
  }
  if (gRSrv.workerBuckets) {
    // The workers may still be counting, so the counters are read atomically. The sums are
    // therefore no exact snapshot across workers, which is enough for a progress display.
    int64_t rays[7] = {0, 0, 0, 0, 0, 0, 0};
    for (int32_t i = 0; i < gRSrv.workerBucketCount; i++) {
      const Bucket *b = gRSrv.workerBuckets[i];
      rays[0] += __atomic_load_n(&b->numCameraRays, __ATOMIC_RELAXED);
      rays[1] += __atomic_load_n(&b->numShadowRays, __ATOMIC_RELAXED);
      rays[2] += __atomic_load_n(&b->numIndirectRays, __ATOMIC_RELAXED);
      rays[3] += __atomic_load_n(&b->numReflectionRays, __ATOMIC_RELAXED);
      rays[4] += __atomic_load_n(&b->numRefractionRays, __ATOMIC_RELAXED);
      rays[5] += __atomic_load_n(&b->numOcclusionRays, __ATOMIC_RELAXED);
      rays[6] += __atomic_load_n(&b->numShaderEvals, __ATOMIC_RELAXED);
    }
    static const char *const kRays[7] = {"numCameraRays",     "numShadowRays",
                                         "numIndirectRays",   "numReflectionRays",
                                         "numRefractionRays", "numOcclusionRays",
                                         "numShaderEvals"};
    // Summed in 64 bits but stored as 32-bit integers, so a total of 3000000000 is reported as
    // 2147483647 rather than wrapping to a negative number.
    for (int i = 0; i < 7; i++)
      SetInt(a, kRays[i], rays[i] > INT32_MAX ? INT32_MAX : (int32_t)rays[i]);
  }
  SetInt(a, "frame", gRSrv.jobKind == 2 || gRSrv.jobKind == 3 ? gRSrv.turntableStep : gRSrv.current->frame);
  SetInt(a, "framePass", gRSrv.currentSample);
  SetInt(a, "numFramePasses", s->passCount);
  const char *denoise = MessageLookup("common", 230);
  // The first output with a denoiser selection decides the text and ends the loop. If the probe
  // succeeds, the sign of denoiseStatus picks the message; if it fails, a fixed result code does.
  // Without a selection the default message stands.
  for (int32_t i = 0; i < s->outputCount && i < RENDER_MAX_OUTPUTS; i++)
    if (s->outputs[i].denoiserSelection) {
      denoise = DenoiserProbe(s->outputs[i].denoiserSelection, NULL, NULL)
                    ? KxResultMsg(gRSrv.denoiseStatus < 0 ? RSRVe_FAILED : 0)
                    : KxResultMsg((KxResult)0x8000001cu);
      break;
    }
  SetAttr(a, "denoise", "string", denoise ? denoise : "");
  SetInt(a, "renderPass", gRSrv.activePass);
  SetInt(a, "numRenderPasses", gRSrv.enabledPassCount);
  SetAttr(a, "renderPassName", "string", gRSrv.passName ? gRSrv.passName : "");
  const uint32_t mask = s->renderFlags & 3u;
  // 0 means no separate eyes, 2 the right eye and 1 the other; RenderStatsLog chooses its wording
  // by these numbers.
  SetInt(a, "eye", mask == 0 ? 0 : gRSrv.current->eye == RSRV_EYE_RIGHT ? 2 : 1);
  const int32_t bw = s->bucketWidth > 0 ? s->bucketWidth : 1;
  const int32_t bh = s->bucketHeight > 0 ? s->bucketHeight : 1;
  // Rounded up so that partial buckets at the edges count: 1920 x 1080 with 64 x 64 buckets gives
  // 30 columns and 17 rows. Bucket sizes below 1 were raised to 1 to keep the division valid.
  const int32_t cols = (s->width + bw - 1) / bw, rows = (s->height + bh - 1) / bh;
  SetInt(a, "numBuckets", cols * rows);
  SetInt(a, "numBucketRows", rows);
  SetInt(a, "numBucketColumns", cols);
  // Without a list of work items all buckets are reported as done; with one, only the items in the
  // done state count.
  int32_t done = cols * rows;
  if (gRSrv.workItems) {
    done = 0;
    for (int32_t i = 0; i < gRSrv.workItemCount; i++)
      done += gRSrv.workItems[i].state.load(std::memory_order_acquire) == BUCKET_ITEM_DONE;
  }
  SetInt(a, "numBucketsDone", done);

  const double P = gRSrv.regionPixels;
  // The counter is not reset for a sample, so its value at the sample's start is subtracted: 1500
  // now and 1000 then give 500 pixels.
  const double d =
      (double)(__atomic_load_n(&gRSrv.pixelCounter, __ATOMIC_RELAXED) - gRSrv.samplePixelsStart);
  const double frameFraction = RenderPercentDoneFrame(P, gRSrv.currentSample, s->passCount,
                                                      gRSrv.activePass, gRSrv.enabledPassCount, d);
  const double passFraction = RenderPercentDonePass(P, gRSrv.currentSample, s->passCount, d);
  SetDouble(a, "percentDoneFrame", "percent", frameFraction);
  SetDouble(a, "percentDoneRenderPass", "percent", passFraction);
  double frameSeconds = 0.0, passSeconds = 0.0, pre = 0.0;
  int32_t now = MSRuntime();
  if (gRSrv.stampsSet & 2) {
    // A finished or aborted frame keeps its last stamp, so repeated updates report the same times.
    if (gRSrv.frameFinished || RenderAborted()) {
      now = gRSrv.frameStamp;
    } else {
      gRSrv.frameStamp = gRSrv.passStamp = now;
      // Until bit 4 is set, sampleStart follows the clock, so the preprocess time grows while the
      // time used for estimates stays 0. With passStart 1000 and now 4000, preprocessing is 3
      // seconds. Once the bit is set, sampleStart is left alone and sampling time builds up.
      if (!(gRSrv.stampsSet & 4))
        gRSrv.sampleStart = now;
    }
    frameSeconds = (now - gRSrv.frameStart) / 1000.0;
    passSeconds = (gRSrv.passStamp - gRSrv.passStart) / 1000.0;
    pre = (gRSrv.sampleStart - gRSrv.passStart) / 1000.0;
  }
  SetDouble(a, "elapsedSecondsForFrame", "time", frameSeconds);
  SetDouble(a, "elapsedSecondsForRenderPass", "time", passSeconds);
  SetDouble(a, "elapsedSecondsForPreprocess", "time", pre);
  // Measured from sampleStart, so time spent on preprocessing is not projected onto the remaining
  // pixels.
  SetDouble(a, "estTimeRemainingForRenderPass", "time",
            Remaining((gRSrv.passStamp - gRSrv.sampleStart) / 1000.0, passFraction));
  SetDouble(a, "estTimeRemainingForFrame", "time",
            Remaining((gRSrv.frameStamp - gRSrv.sampleStart) / 1000.0, frameFraction));
  // Takes the possibly frozen time from above, so the scene clock does not advance on updates made
  // after a frame has finished.
  SceneStats(a, frameFraction, now);
  CkptEnd();
  return XObjectAddRef(a);
}

// Without a current frame the job is still told, with fractions of 0. A slave refreshes the
// attributes but neither reports to the job nor polls it.
void RenderJobReportProgress(XObject job) {
  double scene = 0.0, frame = 0.0, pass = 0.0;
  if (gRSrv.current) {
    XObject a = RenderStatsUpdate();
    scene = ReadDouble(a, "percentDoneScene");
    pass = ReadDouble(a, "percentDoneRenderPass");
    frame = ReadDouble(a, "percentDoneFrame");
    XObjectRelease(a);
  }
  if (!job || RenderSlaveMode())
    return;
  const RenderJobMethods *m = (const RenderJobMethods *)(const void *)job->methods;
  KxResult rc = m->Progress(job, scene, frame, pass);
  // The poll is skipped when the report itself already answered with an abort. Either answer stops
  // the render; other result codes are ignored.
  if (rc != RSRV_ABORTED)
    rc = m->PollAbort(job);
  if (rc == RSRV_ABORTED)
    RenderAbort(1);
}

/* ---- Number formatters ------------------------------------------------------------------------- */

static void Units(char *text, size_t size, double v, const char *unit) {
  // Keeps about three significant digits: 1.5 gives "1.50", 42.3 gives "42.3" and 512.4 gives
  // "512", each followed by the unit.
  if (v < 10.0)
    snprintf(text, size, "%.2f %s", v, unit);
  else if (v < 100.0)
    snprintf(text, size, "%.1f %s", v, unit);
  else
    snprintf(text, size, "%d %s", (int)floor(v + 0.5), unit);
}

static void Count(char *text, size_t size, double v) {
  // Counts below a million are printed in full. Above that, 2345678 becomes "2.35 M", and from a
  // hundred million on the fraction is cut off, so 123900000 becomes "123 M".
  if (v < 1e6)
    snprintf(text, size, "%d", (int)v);
  else if (v < 1e7)
    snprintf(text, size, "%.2f M", v / 1e6);
  else if (v < 1e8)
    snprintf(text, size, "%.1f M", v / 1e6);
  else
    snprintf(text, size, "%d M", (int)(v / 1e6));
}

const char *RenderStatsFormat(int32_t kind, double v, char *text, size_t size) {
  // The buffer itself is returned, which lets LogNumber use the call as an argument.
  if (!text || !size)
    return text;
  switch (kind) {
  case RSTATS_COUNT:
    // The cast drops any fraction and requires a value of at least 0 and below 2 to the power 32.
    Count(text, size, (double)(uint32_t)v);
    break;
  case RSTATS_LARGE:
    if (v < 1e9)
      Count(text, size, v);
    else if (v < 1e10)
      snprintf(text, size, "%.2f B", v / 1e9);
    else if (v < 1e11)
      snprintf(text, size, "%.1f B", v / 1e9);
    else if (v < 1e12)
      snprintf(text, size, "%d B", (int)(v / 1e9));
    else if (v < 1e13)
      snprintf(text, size, "%.2f T", v / 1e12);
    else if (v < 1e14)
      snprintf(text, size, "%.1f T", v / 1e12);
    else
      snprintf(text, size, "%d T", (int)(v / 1e12));
    break;
  case RSTATS_MEMORY:
    // The value is in bytes and KB is the smallest unit: 1536 gives "1.50 KB" and 100 gives "0.10
    // KB". GB is the largest.
    if (v < 1048576.0)
      Units(text, size, v / 1024.0, "KB");
    else if (v < 1073741824.0)
      Units(text, size, v / 1048576.0, "MB");
    else
      Units(text, size, v / 1073741824.0, "GB");
    break;
  case RSTATS_DURATION: {
    // Splits off whole seconds and keeps the fraction in r: 125.4 prints "2m 5.4s". From an hour
    // on the fraction is dropped, so 3725.6 prints "1h 2m 5s".
    const int64_t whole = (int64_t)v;
    const int64_t h = whole / 3600, m = (whole / 60) % 60;
    const double r = (double)(whole % 60) + (v - (double)whole);
    if (h >= 1)
      snprintf(text, size, "%dh %dm %ds", (int)h, (int)m, (int)(whole % 60));
    else if (m >= 1)
      snprintf(text, size, "%dm %.1fs", (int)m, r);
    else
      snprintf(text, size, "%.1fs", v);
    break;
  }
  case RSTATS_SECONDS:
    snprintf(text, size, "%.1fs", v);
    break;
  case RSTATS_REMAINING:
    // Matches the results of Remaining: negative is unknown and exactly 0 is done. Minutes are
    // rounded to the nearest, so 90 seconds print "2m" and 5400 print "1h 30m".
    if (v < 0.0) {
      const char *t = MessageDictLookup("renderstats", "unknown");
      snprintf(text, size, "%s", t ? t : "");
    } else if (v == 0.0) {
      const char *t = MessageDictLookup("renderstats", "done");
      snprintf(text, size, "%s", t ? t : "");
    } else if (v < 60.0) {
      snprintf(text, size, "< 1m");
    } else if (v < 3600.0) {
      snprintf(text, size, "%dm", (int)(v / 60.0 + 0.5));
    } else {
      const int h = (int)(v / 3600.0);
      snprintf(text, size, "%dh %dm", h, (int)((v - h * 3600.0) / 60.0 + 0.5));
    }
    break;
  default:
    text[0] = 0;
    break;
  }
  return text;
}

/* ---- The render log ---------------------------------------------------------------------------- */

/* The "renderstats" message of key with its argument: the message's text (its key while
   the table has none), then the argument. */
static void Compose(const char *key, const char *argument, char *out, size_t size) {
  const char *text = MessageDictLookup("renderstats", key);
  // The space appears only before a non-empty argument; null is accepted, and text too long for
  // the buffer is cut.
  snprintf(out, size, "%s%s%s", text && *text ? text : key, argument && *argument ? " " : "",
           argument ? argument : "");
}

static LogEntry LogLine(LogEntry parent, const char *key, const char *argument) {
  char text[512];
  Compose(key, argument, text, sizeof text);
  return LogSubMessageSimple(parent, 1, text);
}

/* A statistic formatted by kind under parent. */
static void LogNumber(LogEntry parent, const char *key, int32_t kind, double value) {
  char number[64];
  LogLine(parent, key, RenderStatsFormat(kind, value, number, sizeof number));
}

/* The job's entry, made at the first call of a job; null for bake jobs. */
static LogEntry JobLogEntry(void) {
  if (!gRSrv.renderLogFresh)
    return gRSrv.renderLog;
  // Cleared before the tests below, so a job that gets no entry is decided once and later calls
  // return the stored null.
  gRSrv.renderLogFresh = 0;
  if (gRSrv.jobKind >= 4 || !gRSrv.log)
    return NULL;
  char argument[96] = "", text[512];
  const char *key;
  // Tested before the slave case, so a turntable job on a slave is logged as a turntable.
  if (gRSrv.jobKind == 2 || gRSrv.jobKind == 3) {
    key = "RenderTurntable";
  } else if (RSrvJobIsSlave()) {
    key = "RenderSlave";
  } else if (gRSrv.frames.count <= 1) {
    key = "RenderFrameSingle";
  } else {
    key = "RenderFrameRange";
    snprintf(argument, sizeof argument, "%d %d %d", gRSrv.firstFrame, gRSrv.lastFrame,
             gRSrv.frameStep);
  }
  Compose(key, argument, text, sizeof text);
  gRSrv.renderLog = LogMessageSimple(gRSrv.log, 1, text);
  return gRSrv.renderLog;
}

void RenderStatsLog(XObject a) {
  if (!a)
    return;
  LogEntry job = JobLogEntry();
  if (!job)
    return;
  char number[64], text[512];
  snprintf(number, sizeof number, "%d", ReadInt(a, "frame"));
  LogEntry frame;
  if (ReadInt(a, "eye") == 0) {
    frame = LogLine(job, "FrameMonoStat", number);
  } else {
    char right[256];
    Compose("FrameStereoStat", number, text, sizeof text);
    Compose("StereoRStat", NULL, right, sizeof right);
    // Appends within the space left in text; the suffix is used for the right eye only.
    if (ReadInt(a, "eye") == 2)
      snprintf(text + strlen(text), sizeof text - strlen(text), " %s", right);
    frame = LogSubMessageSimple(job, 1, text);
  }
  // Without a frame entry there is no parent to hang the remaining lines on.
  if (!frame)
    return;
  LogNumber(frame, "TimeStat", RSTATS_SECONDS, ReadDouble(a, "elapsedSecondsForFrame"));
  LogEntry settings = LogLine(frame, "SettingsStat", NULL);
  snprintf(number, sizeof number, "%d x %d", ReadInt(a, "resX"), ReadInt(a, "resY"));
  LogLine(settings, "FrameSizeStat", number);
  LogNumber(settings, "ThreadsStat", RSTATS_COUNT, ReadInt(a, "numThreads"));
  LogNumber(settings, "AASamplesStat", RSTATS_COUNT, ReadInt(a, "aaSamples"));
  /* The geometry and memory groups: each statistic's key, number kind and attribute. */
  static const struct {
    const char *group, *key;
    int32_t kind;
    const char *attribute;
  } kStats[] = {
      {"GeometryStat", "SurfacesStat", RSTATS_COUNT, "numSurfaces"},
      {NULL, "SegmentsStat", RSTATS_LARGE, "numSegments"},
      {NULL, "VerticesStat", RSTATS_LARGE, "numVertices"},
      {NULL, "PolygonsStat", RSTATS_LARGE, "numPolygons"},
      {NULL, "NodesStat", RSTATS_LARGE, "numNodes"},
      {"MemoryStat", "GeoCacheStat", RSTATS_MEMORY, "memGeometryCache"},
      {NULL, "LightCacheStat", RSTATS_MEMORY, "memLightCache"},
      {NULL, "IrradCacheStat", RSTATS_MEMORY, "memIrradianceCache"},
      {NULL, "BucketStat", RSTATS_MEMORY, "memBucket"},
      {NULL, "FrameStat", RSTATS_MEMORY, "memFrame"},
  };
  LogEntry group = NULL;
  for (const auto &k : kStats) {
    // A row without a group goes under the last group named, so the first row must name one.
    if (k.group)
      group = LogLine(frame, k.group, NULL);
    /* Counts are integer attributes, the rest doubles. */
    const int32_t integer = !strcmp(k.attribute, "numSurfaces") || !strcmp(k.attribute, "numNodes");
    LogNumber(group, k.key, k.kind,
              integer ? (double)ReadInt(a, k.attribute) : ReadDouble(a, k.attribute));
  }
}
