/*
** The default shading model's entry points.
**
** Not yet complete: these are stand-ins that only record their calls, so
** that the evaluators calling them can be checked; the shading kernels and
** the default shading model complete them in place.
*/
#include <math.h>
#include <string.h>

#include <atomic>

#include <brevik/vector.h>

#include "talmor/rndjob.h"
#include "talmor/shdr.h"

/* The stand-ins by number, their call counts and the last calls made. */
enum { S_OPACITY, S_SHADER, S_LUM, S_DIF, S_SSS, S_SPE, S_MIR, S_TRN, S_COUNT };
static const char *const kNames[S_COUNT] = {
    "DefaultOpacity",   "DefaultShader",    "DefaultLumShader", "DefaultDifShader",
    "DefaultSssShader", "DefaultSpeShader", "DefaultMirShader", "DefaultTrnShader"};
#define TRACE_SIZE 16
static std::atomic<int32_t> gCalls[S_COUNT];
static std::atomic<uint32_t> gTraceAt;
static std::atomic<int32_t> gTrace[TRACE_SIZE];

static void Record(int32_t which) {
  gCalls[which].fetch_add(1, std::memory_order_relaxed);
  uint32_t at = gTraceAt.fetch_add(1, std::memory_order_relaxed);
  gTrace[at % TRACE_SIZE].store(which, std::memory_order_relaxed);
}

/* DefaultOpacity, DefaultShader, ...: see shdr.h. */
void DefaultOpacity(GV *vector) { (void)vector, Record(S_OPACITY); }
void DefaultShader(GV *vector) { (void)vector, Record(S_SHADER); }
void DefaultLumShader(GV *vector) { (void)vector, Record(S_LUM); }
void DefaultDifShader(GV *vector) { (void)vector, Record(S_DIF); }
void DefaultSssShader(GV *vector) { (void)vector, Record(S_SSS); }
void DefaultSpeShader(GV *vector) { (void)vector, Record(S_SPE); }
void DefaultMirShader(GV *vector) { (void)vector, Record(S_MIR); }
void DefaultTrnShader(GV *vector) { (void)vector, Record(S_TRN); }

/* ShdrStandInCalls: see shdr.h. */
int32_t ShdrStandInCalls(const char *name) {
  for (int32_t i = 0; name && i < S_COUNT; i++)
    if (strcmp(name, kNames[i]) == 0)
      return gCalls[i].load(std::memory_order_relaxed);
  return 0;
}

/* ShdrStandInTrace: see shdr.h. */
const char *ShdrStandInTrace(int32_t back) {
  uint32_t at = gTraceAt.load(std::memory_order_relaxed);
  if (back < 1 || back > TRACE_SIZE || (uint32_t)back > at)
    return NULL;
  return kNames[gTrace[(at - (uint32_t)back) % TRACE_SIZE].load(std::memory_order_relaxed)];
}

/* SpecAmtToRefIndex: see shdr.h. */
float SpecAmtToRefIndex(float amount) {
  float s = amount > 0.0f ? amount : 0.0f;
  double r = sqrt((double)(s * 0.08f));
  return (float)(2.0 / (1.0 - r) - 1.0);
}

static int32_t IsZero3(const float v[3]) { return v[0] == 0.0f && v[1] == 0.0f && v[2] == 0.0f; }

/* The offset a tangent-space normal-map value (x, y, z) makes: x T + y B + z N - N. */
static void FrameOffset(const float T[3], const float B[3], const float N[3], float x, float y, float z,
                        float out[3]) {
  for (int32_t i = 0; i < 3; i++)
    out[i] = x * T[i] + y * B[i] + z * N[i] - N[i];
}

/* ShaderUpdateNormal: see shdr.h. */
void ShaderUpdateNormal(GV *vector) {
  Bucket *bucket = SVGetBucket(vector);
  if (!bucket || bucket->rayDepth < 0 || bucket->rayDepth >= BUCKET_DEPTHS)
    return;
  SVPktBump *bump = SVBumpPacket(vector);
  const SVPktBump *records = (const SVPktBump *)bucket->bumpRecords[bucket->rayDepth];
  if (!records || bump->bumpLayer < 0 || bump->bumpLayer >= bucket->bumpRecordCount)
    return;
  const SVPktBump *rec = &records[bump->bumpLayer++];
  bump->bumpScale = rec->bumpScale;
  SVPktSurfNormal *n = SVSurfNormalPacket(vector);
  const double *b = rec->bumpVector;
  const int32_t flat = rec->bumpScale == 0.0f || (b[0] == 0.0 && b[1] == 0.0 && b[2] == 0.0);
  for (int32_t i = 0; i < 3; i++) {
    n->wNorm[i] = flat ? n->wNorm0[i] : (float)b[i];
    n->coatNorm[i] = n->wNorm0[i];
  }
  if (!IsZero3(n->nmapOffset)) {
    float o[3];
    const int32_t model = SVParmsPacket(vector)->materialModel;
    if (model == 2) {
      const SVPktParmsUT *ut = SVParmsUnityPacket(vector);
      const float x = ut->utColorB[0] * ut->normalScaleUT, y = ut->utColorB[1] * ut->normalScaleUT;
      const float r = x * x + y * y;
      const float z = r < 0.0f ? 0.0f : sqrtf(1.0f - (r < 1.0f ? r : 1.0f));
      FrameOffset(ut->utColorC, ut->utColorD, ut->utColorE, x, y, z, o);
    } else if (model == 6) {
      const SVPktParmsGLTF *g = SVParmsGLTFPacket(vector);
      FVector m = {g->gltfColorB[0] * g->gltfNormalScale, g->gltfColorB[1] * g->gltfNormalScale,
                   g->gltfColorB[2]};
      VNormalizeF(&m);
      FrameOffset(g->gltfColorC, g->gltfColorD, g->gltfColorE, m.x, m.y, m.z, o);
    } else {
      o[0] = n->nmapOffset[0], o[1] = n->nmapOffset[1], o[2] = n->nmapOffset[2];
    }
    FVector w = {n->wNorm[0] + o[0], n->wNorm[1] + o[1], n->wNorm[2] + o[2]};
    VNormalizeF(&w);
    n->wNorm[0] = w.x, n->wNorm[1] = w.y, n->wNorm[2] = w.z;
  }
  if (!IsZero3(n->coatOffset)) {
    FVector c = {n->coatNorm[0] + n->coatOffset[0], n->coatNorm[1] + n->coatOffset[1],
                 n->coatNorm[2] + n->coatOffset[2]};
    VNormalizeF(&c);
    n->coatNorm[0] = c.x, n->coatNorm[1] = c.y, n->coatNorm[2] = c.z;
  }
  if (!IsZero3(n->oNorm))
    for (int32_t i = 0; i < 3; i++)
      n->wNorm[i] = n->oNorm[i];
}
