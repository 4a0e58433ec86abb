// Texture effects.  A Get and a Set through the "txtrFX.wrapper" object of
// an effect defined through TextureEffectDefine, whose calls the wrapper
// frames (a checkpoint frame per call), beside the same accessor table
// called directly, and beside that call in a frame opened with _setjmp (as
// the wrapper does) and with sigsetjmp(..., 1), which also saves the signal
// mask: the ratios tell what the frame costs and whether the cheaper jump
// matters.  The table is one this program defines, over the same field as
// "diffColor".  Then the built-in "diffColor" and "normal" gets through
// their wrappers (called without a frame) beside the same fields read from
// plain structures.
#include <setjmp.h>
#include <stddef.h>
#include <string.h>

#include <benchmark/benchmark.h>

#include <brevik/ckpt.h>
#include <brevik/config.h>
#include <talmor/svec.h>
#include <talmor/svpacket.h>

namespace {

uint32_t Code31() { return 0x31; }
const char *Percent() { return "percent"; }
int32_t GetColor(GV *v, float *value, void *) {
  memcpy(value, SVParmsPacket(v)->diffColor, 3 * sizeof(float));
  return 1;
}
int32_t SetColor(GV *v, const float *value, void *) {
  memcpy(SVParmsPacket(v)->diffColor, value, 3 * sizeof(float));
  return 1;
}
const TextureEffectAccessors kColor = {Code31, Percent, GetColor, SetColor};

// The unit with the built-in effects and "bench.color" over kColor.
void Start() {
  static bool started = false;
  if (started)
    return;
  started = true;
  if (!OPAL_CkptData())
    CkptInitialize();
  SVecStartup();
  ConfigMasterEnable();
  XObject type = VTypeAllocate("sample");
  VTypeAddPacket(type, "sample.parms", VTYPE_WRITE);
  TextureEffectDefine("surface", "bench.color", type, &kColor);
  XObjectRelease(type);
}

// A sample with a texture frame and a shading normal, for "normal".
GV *NewSample() {
  Start();
  GV *v = GVCreate("sample", RenderSampleVType(), 0);
  const float t[3] = {1, 0, 0}, b[3] = {0, 1, 0}, n[3] = {0, 0.6f, 0.8f}, w[3] = {0.6f, 0, 0.8f};
  memcpy(SVTxtrInputPacket(v)->dpdu, t, sizeof t);
  memcpy(SVTxtrInputPacket(v)->dpdv, b, sizeof b);
  memcpy(SVSurfNormalPacket(v)->wNorm0, n, sizeof n);
  memcpy(SVSurfNormalPacket(v)->wNorm, w, sizeof w);
  SVParmsPacket(v)->diffColor[0] = 0.5f;
  return v;
}

KxResult WrapperGet(XObject e, GV *v, float *value) {
  return XCOM_METHOD(e, TXFX_SLOT_GET, TextureEffectGetMethod)(e, v, value, nullptr);
}

// How a row reaches the table.
enum Route { kWrapper, kTable, kSetjmpFrame, kSigsetjmpFrame };

// One get or set of the table in a frame opened with _setjmp (as the
// wrapper does) or with sigsetjmp saving the signal mask (a system call).
template <bool SaveMask, bool IsSet>
__attribute__((noinline)) KxResult InFrame(const TextureEffectAccessors *a, GV *v, float *value) {
  if constexpr (SaveMask) {
    if (sigsetjmp(*CkptBeginBuf(), 1))
      return CkptLatchCode();
  } else {
    if (_setjmp(*CkptBeginBuf()))
      return CkptLatchCode();
  }
  int32_t ok = IsSet ? a->set(v, value, nullptr) : a->get(v, value, nullptr);
  CkptEnd();
  return ok ? 0 : KXe_FAILED;
}

// ---- Get and Set: wrapper, table, table in either frame ----------------------------------

template <bool IsSet>
void BM_Effect(benchmark::State &state, Route route) {
  GV *v = NewSample();
  XObject e = TextureEffectAllocate("bench.color");
  const TextureEffectAccessors *a = &kColor;
  float value[4] = {0.25f, 0.5f, 0.75f, 0};
  for (auto _ : state) {
    benchmark::DoNotOptimize(a);
    KxResult r = 0;
    switch (route) {
    case kWrapper:
      r = IsSet ? XCOM_METHOD(e, TXFX_SLOT_SET, TextureEffectSetMethod)(e, v, value, nullptr)
                : WrapperGet(e, v, value);
      break;
    case kTable:
      r = IsSet ? a->set(v, value, nullptr) : a->get(v, value, nullptr);
      break;
    case kSetjmpFrame:
      r = InFrame<false, IsSet>(a, v, value);
      break;
    case kSigsetjmpFrame:
      r = InFrame<true, IsSet>(a, v, value);
      break;
    }
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  XObjectRelease(e);
  GVDestroy(v);
}
void BM_Get(benchmark::State &state, Route route) { BM_Effect<false>(state, route); }
void BM_Set(benchmark::State &state, Route route) { BM_Effect<true>(state, route); }

// ---- Built-in gets beside raw structures -----------------------------------------------

void BM_BuiltInGet(benchmark::State &state, const char *name) {
  GV *v = NewSample();
  XObject e = TextureEffectAllocate(name);
  float value[4];
  for (auto _ : state) {
    benchmark::DoNotOptimize(WrapperGet(e, v, value));
    benchmark::ClobberMemory();
  }
  XObjectRelease(e);
  GVDestroy(v);
}

// The baselines: "diffColor"'s three floats and "normal"'s shading normal
// copied out of plain structures.
struct PlainFields {
  SVPktParms parms;
  SVPktSurfNormal normal;
};
void BM_RawRead(benchmark::State &state, size_t at) {
  PlainFields plain = {};
  const uint8_t *base = (const uint8_t *)&plain;
  float value[4];
  for (auto _ : state) {
    benchmark::DoNotOptimize(base);
    memcpy(value, base + at, 3 * sizeof(float));
    benchmark::DoNotOptimize(value);
  }
}

// The table called straight is the baseline of the other three.
BENCHMARK_CAPTURE(BM_Get, wrapper, kWrapper);
BENCHMARK_CAPTURE(BM_Get, table, kTable);
BENCHMARK_CAPTURE(BM_Get, tableInSetjmpFrame, kSetjmpFrame);
BENCHMARK_CAPTURE(BM_Get, tableInSigsetjmpFrame, kSigsetjmpFrame);
BENCHMARK_CAPTURE(BM_Set, wrapper, kWrapper);
BENCHMARK_CAPTURE(BM_Set, table, kTable);
BENCHMARK_CAPTURE(BM_Set, tableInSetjmpFrame, kSetjmpFrame);
BENCHMARK_CAPTURE(BM_Set, tableInSigsetjmpFrame, kSigsetjmpFrame);
BENCHMARK_CAPTURE(BM_BuiltInGet, diffColor, "diffColor");
BENCHMARK_CAPTURE(BM_RawRead, diffColor, offsetof(PlainFields, parms.diffColor));
BENCHMARK_CAPTURE(BM_BuiltInGet, normal, "normal");
BENCHMARK_CAPTURE(BM_RawRead, normal, offsetof(PlainFields, normal.wNorm));

}  // namespace
