// Sample vectors beside the plain structures a renderer would otherwise use:
// a packet accessor against a pointer into a plain struct, a push, access
// and pop against copying a whole level, typed copies, blends and
// inversions against hand loops over the same bytes, a store plan's copies
// in the library's copy and in 32-byte moves, the float-run blend
// per mode against the multiply written inline, and taking and releasing a
// vector type against malloc and free of a record of the same size.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <benchmark/benchmark.h>

#include <brevik/ckpt.h>
#include <talmor/svec.h>
#include <talmor/svpacket.h>

namespace {

XObject RenderType() {
  static XObject type = nullptr;
  if (!type) {
    CkptInitialize();
    SVecStartup();
    type = RenderSampleVType();
  }
  return type;
}

GV *NewVector() { return GVCreate("sample", RenderType(), 0); }

void BM_AccessorReadWrite(benchmark::State &state) {
  GV *v = NewVector();
  float x = 0.0f;
  for (auto _ : state) {
    SVPktParms *p = SVParmsPacket(v);
    p->rough = x;
    x += p->specAmount + 0.5f;
    benchmark::DoNotOptimize(p);
  }
  benchmark::DoNotOptimize(x);
  GVDestroy(v);
}

// The baseline: the same fields in a plain struct reached through a pointer.
struct PlainSample {
  SVPktPosition position;
  SVPktParms parms;
};
void BM_PlainStructReadWrite(benchmark::State &state) {
  PlainSample *s = static_cast<PlainSample *>(calloc(1, sizeof(PlainSample)));
  float x = 0.0f;
  for (auto _ : state) {
    SVPktParms *p = &s->parms;
    benchmark::DoNotOptimize(p);
    p->rough = x;
    x += p->specAmount + 0.5f;
  }
  benchmark::DoNotOptimize(x);
  free(s);
}

// Push, write one packet (the level is copied on that access), pop.
void BM_PushWritePop(benchmark::State &state) {
  GV *v = NewVector();
  int32_t index = VPacketOffset("sample", "shade.output");
  SVShadeOutputPacket(v)->color[0] = 1.0f;
  for (auto _ : state) {
    GVPush(v);
    SVPktShadeOutput *o = static_cast<SVPktShadeOutput *>(GVPacket(v, index, GV_WRITE));
    o->color[0] *= 0.5f;
    GVPop(v);
  }
  GVDestroy(v);
  state.SetBytesProcessed(state.iterations() * VTypeSize(RenderType()));
}

// The baseline: a stack of plain levels, each push copying the level below.
void BM_MemcpyLevelPushPop(benchmark::State &state) {
  size_t size = (size_t)VTypeSize(RenderType());
  std::vector<uint8_t> levels(2 * size, 0);
  for (auto _ : state) {
    memcpy(levels.data() + size, levels.data(), size);
    levels[size + 7] ^= 1;
    benchmark::DoNotOptimize(levels.data());
  }
  state.SetBytesProcessed(state.iterations() * (int64_t)size);
}

// The shading results a layer writes: eleven packets, 628 bytes.
XObject ShadingType() {
  static XObject type = nullptr;
  if (!type) {
    RenderType();
    type = VTypeAllocate("sample");
    const char *names[] = {"shade.components", "shade.output", "shade.diffuse", "shade.specular",
                           "shade.mirror", "shade.transparency", "shade.subsurface",
                           "shade.luminosity", "shade.opacity", "sample.stencil", "texture.locator"};
    for (const char *n : names)
      VTypeAddPacket(type, n, 1);
  }
  return type;
}

void BM_GVCopyTypeFast(benchmark::State &state) {
  GV *a = NewVector(), *b = NewVector();
  XObject t = ShadingType();
  for (auto _ : state) {
    GVCopyTypeFast(b, a, t);
    benchmark::ClobberMemory();
  }
  GVDestroy(a);
  GVDestroy(b);
}

// The baseline: memcpy of the same packets at the same offsets.
void BM_MemcpyPackets(benchmark::State &state) {
  GV *a = NewVector(), *b = NewVector();
  XObject t = ShadingType(), rt = RenderType();
  std::vector<std::pair<int32_t, int32_t>> runs;  // offset, size
  for (int32_t i = 0; i < VPacketDefCount("sample"); i++)
    if (VTypeTestName(t, VPacketName("sample", i)) & 1)
      runs.push_back({VTypePacketOffset(rt, i), VPacketSize("sample", i)});
  uint8_t *pa = static_cast<uint8_t *>(GVPacketBlock(a)), *pb = static_cast<uint8_t *>(GVPacketBlock(b));
  for (auto _ : state) {
    for (const auto &r : runs)
      memcpy(pb + r.first, pa + r.first, (size_t)r.second);
    benchmark::ClobberMemory();
  }
  GVDestroy(a);
  GVDestroy(b);
}

// A surface shader's run of static copies as the render stores it per sample (the group
// initialiser's 8 bytes, then 48, 280, 16, 16 and 4 bytes of five packets) through a store
// plan, with its long copies in the library's copy (0) or in 32-byte moves (1).
struct StaticItem {
  const char *packet;
  size_t size;
  uint32_t at;
};
const StaticItem kSurfaceStatics[] = {{"groupLayer", 8, 12},   {"sample.parmsRecolor", 48, 0}, {"texture.locator", 280, 0},
                                      {"sample.driver", 16, 0}, {"sample.mask", 16, 0},         {"sample.dissolve", 4, 0}};

void BM_StorePlanned(benchmark::State &state) {
  GV *v = NewVector();
  static uint8_t bytes[512];
  std::vector<GVBytes> items;
  for (const StaticItem &i : kSurfaceStatics)
    items.push_back(GVBytes{bytes, i.size, VPacketOffset("sample", i.packet), i.at});
  GVStorePlan *plan = GVStorePlanMake(v, items.data(), (uint32_t)items.size());
  GVWideStoresSetEnable((int32_t)state.range(0));
  if (!plan || GVWideStoresInUse() != state.range(0))
    state.SkipWithError("no plan or no wide moves");
  for (auto _ : state) {
    GVStorePlanned(v, plan, items.data(), (uint32_t)items.size());
    benchmark::ClobberMemory();
  }
  GVWideStoresSetEnable(1);
  GVStorePlanFree(plan);
  GVDestroy(v);
}

void BM_GVBlendTypeFast(benchmark::State &state) {
  GV *a = NewVector(), *b = NewVector(), *r = NewVector();
  XObject t = ShadingType();
  for (auto _ : state) {
    GVBlendTypeFast(r, a, b, 0.4, (int32_t)state.range(0), t);
    benchmark::ClobberMemory();
  }
  GVDestroy(a);
  GVDestroy(b);
  GVDestroy(r);
}

// The baseline: the linear mix of the same floats (157 of them) written out.
void BM_HandLerpShading(benchmark::State &state) {
  std::vector<float> a(157, 0.25f), b(157, 0.75f), r(157);
  for (auto _ : state) {
    for (size_t i = 0; i < r.size(); i++)
      r[i] = a[i] + (b[i] - a[i]) * 0.4f;
    benchmark::ClobberMemory();
  }
}

void BM_GVInvertTypeFast(benchmark::State &state) {
  GV *v = NewVector();
  XObject t = ShadingType();
  for (auto _ : state) {
    GVInvertTypeFast(v, t);
    benchmark::ClobberMemory();
  }
  GVDestroy(v);
}

void BM_BlendFloatRun(benchmark::State &state) {
  float below[3] = {0.2f, 0.5f, 0.7f}, above[3] = {0.6f, 0.4f, 0.9f}, r[3];
  int32_t mode = (int32_t)state.range(0);
  for (auto _ : state) {
    BlendFloatRun(r, below, above, 3, mode, 0.6f);
    benchmark::DoNotOptimize(r);
    below[0] = r[0];
  }
}

// The baseline: the multiply mode written inline for one triple.
void BM_InlineMultiply(benchmark::State &state) {
  float below[3] = {0.2f, 0.5f, 0.7f}, above[3] = {0.6f, 0.4f, 0.9f}, r[3];
  for (auto _ : state) {
    for (int i = 0; i < 3; i++)
      r[i] = below[i] * 0.4f + 0.6f * (below[i] * above[i]);
    benchmark::DoNotOptimize(r);
    below[0] = r[0];
  }
}

void BM_VTypeAllocateRelease(benchmark::State &state) {
  RenderType();
  for (auto _ : state) {
    XObject t = VTypeAllocate("sample");
    VTypeAddPacket(t, "shade.output", 1);
    VTypeAddPacket(t, "sample.ray", 2);
    XObjectRelease(t);
  }
}

// The baseline: a record and two entries from the heap.
void BM_MallocRecord(benchmark::State &state) {
  for (auto _ : state) {
    void *record = malloc(256), *e1 = malloc(64), *e2 = malloc(64);
    benchmark::DoNotOptimize(record);
    benchmark::DoNotOptimize(e1);
    benchmark::DoNotOptimize(e2);
    free(e2);
    free(e1);
    free(record);
  }
}

BENCHMARK(BM_AccessorReadWrite);
BENCHMARK(BM_PlainStructReadWrite);
BENCHMARK(BM_PushWritePop);
BENCHMARK(BM_MemcpyLevelPushPop);
BENCHMARK(BM_GVCopyTypeFast);
BENCHMARK(BM_MemcpyPackets);
BENCHMARK(BM_StorePlanned)->ArgName("wide")->Arg(0)->Arg(1);
BENCHMARK(BM_GVBlendTypeFast)->Arg(0)->Arg(6)->Arg(18);
BENCHMARK(BM_HandLerpShading);
BENCHMARK(BM_GVInvertTypeFast);
BENCHMARK(BM_BlendFloatRun)->Arg(0)->Arg(6)->Arg(9)->Arg(13)->Arg(18);
BENCHMARK(BM_InlineMultiply);
BENCHMARK(BM_VTypeAllocateRelease);
BENCHMARK(BM_MallocRecord);

}  // namespace
