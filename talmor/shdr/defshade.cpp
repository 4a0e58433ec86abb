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

#include "talmor/shdr.h"

/* The stand-ins by number, their call counts and the last calls made. */
enum { S_OPACITY, S_SHADER, S_LUM, S_DIF, S_SSS, S_SPE, S_MIR, S_TRN, S_NORMAL, S_COUNT };
static const char *const kNames[S_COUNT] = {
    "DefaultOpacity",   "DefaultShader",    "DefaultLumShader", "DefaultDifShader",
    "DefaultSssShader", "DefaultSpeShader", "DefaultMirShader", "DefaultTrnShader",
    "ShaderUpdateNormal"};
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
void ShaderUpdateNormal(GV *vector) { (void)vector, Record(S_NORMAL); }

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
