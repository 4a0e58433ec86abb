// Texture-locator mapping per sample: TLocStackMapEvaluate on a stack of
// one locator ("planar", "cubic", "uv"), with the record used as it is and
// with every per-sample channel read through the sample-channel service
// (a fake that answers each read with the record's value), beside the
// direct fetch of a sample's UV pair from its feature table that a layer
// without a locator makes.  Positions and normals cycle through 4096
// random ones.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include <brevik/cache.h>
#include <brevik/config.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/plug.h>
#include <talmor/render_records.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>
#include <talmor/shade.h>
#include <talmor/svec.h>
#include <talmor/svpacket.h>
#include <talmor/txtr.h>

#include "../txtr/txtrint.h"
#include "scenebench.h"

namespace {

// Measures what one texture-locator evaluation costs per sample. Start builds everything once, on
// the first call, and keeps it in a static Bench: the fake channel service, the sample vector with
// its bucket, three one-locator stacks from Stack and the tables of random inputs. BM_Map writes
// the next position, normal and UV pointer into the sample and evaluates a stack; BM_DirectUVFetch
// moves only the UV pointer and copies two floats. Both write to the same sample, so they have to
// run one after the other on one thread.
constexpr int kPositions = 4096;
#define FAKE_IID "2055F206-1682-11E3-9F05-6ACC6088709B"

// The fake service: every channel varies per sample, every read answers the caller's default.
int32_t F_Add(XObject, XObject, XObject, int32_t, int32_t *, uint32_t) { return -1; }
double F_Float(XObject, XObject, int32_t *, int32_t, double deflt) { return deflt; }
int32_t F_Int(XObject, XObject, int32_t *, int32_t, int32_t deflt) { return deflt; }
XObject F_Value(XObject, XObject, int32_t *, int32_t, XObject deflt) { return deflt; }
int32_t F_Test(XObject, XObject, int32_t) { return 0; }
int32_t F_TestName(XObject, XObject, const char *) { return 0; }
int32_t F_Unmapped(XObject, const int32_t *, int32_t) { return 0; }
// The casts hide the signatures from the compiler, so a function's place in the table is all that
// ties it to a method: F_Float is slot 5 and F_Int slot 6. The first three slots stay null, as in
// gNoMethods.
XCOMMethod gFake[11] = {nullptr, nullptr, nullptr, (XCOMMethod)F_Add, (XCOMMethod)F_Add, (XCOMMethod)F_Float,
                        (XCOMMethod)F_Int, (XCOMMethod)F_Value, (XCOMMethod)F_Test, (XCOMMethod)F_TestName,
                        (XCOMMethod)F_Unmapped};
XObject AllocFake(void *, Server *) { return XObjectAllocate("bench.fakeChannels", nullptr, GUIDLookup(FAKE_IID)); }

XCOMMethod gNoMethods[3] = {nullptr, nullptr, nullptr};

struct Bench {
  // Stays null when startup fails, which is what both benchmarks test before they touch anything
  // else.
  GV *sample = nullptr;
  Bucket bucket;
  RenderSettings *settings = nullptr;
  TLocStack *stacks[3] = {nullptr, nullptr, nullptr};  // planar, cubic, uv
  double pos[kPositions][3];
  float normal[kPositions][3];
  float uv[kPositions][2];
  int32_t map[80];
};

TLocStack *Stack(int32_t projType) {
  TLocInputs in;
  // Clears every field that is not set below, so the three stacks get the same inputs but for
  // projType.
  memset(&in, 0, sizeof in);
  in.projType = projType, in.projAxis = 2, in.tileU = in.tileV = 1, in.wrapU = in.wrapV = 1.0;
  in.world = in.worldXfrm = in.legacyRotation = 1, in.uvMap = "Texture";
  in.m[0] = in.m[4] = in.m[8] = 1.0, in.uvRotation = 0.3;
  in.scale[0] = 1.5, in.scale[1] = 0.75, in.scale[2] = 2.0;
  for (int k = 0; k < 4; k++)
    in.world4.m[k][k] = in.local4.m[k][k] = 1.0;
  in.world4.m[0][0] = 1.5, in.world4.m[1][1] = 0.75, in.world4.m[2][2] = 2.0;
  void *raw = StdAlloc(sizeof(TLocFilterData));
  memset(raw, 0, sizeof(TLocFilterData));
  TLocFilterData *d = new (raw) TLocFilterData();
  OrdInit(&d->falloffs);
  TLocFilterDataFill(d, &in);
  TLocStack *stack = TLocStackCreate();
  TLocStackAddFilter(stack, XObjectAllocate("tfilt.locator", d, GUIDLookup(EVALFILTER_IID_TEXT)));
  return stack;
}

#define PACKET_NAME(name, type, fields, bytes, accessor, slot) name,
// Takes the first column of each SVPKT_TABLE row, so the list follows the table; the macro's
// trailing comma is valid in an initialiser.
const char *const kPackets[] = {SVPKT_TABLE(PACKET_NAME)};
#undef PACKET_NAME

Bench &Start() {
  static Bench b;
  static bool started = false;
  if (started)
    return b;
  // Set before the work begins, so a failed startup is not tried again: later calls get the same
  // Bench with a null sample.
  started = true;
  StartSceneBench();
  XCOMDefineObject("bench.fakeChannels", nullptr);
  XCOMAddInterface("bench.fakeChannels", GUIDLookup(FAKE_IID), gFake);
  Server *s = HostAddBuiltIn("serviceExtension", "bench.fakeChannels", AllocFake, nullptr);
  HostAddTag(s, "extension.guid", FAKE_IID);
  if (SVecStartup() != 1 || ShadeStartup() != 1)
    return b;
  ConfigMasterEnable();
  PortProcessQueued();
  // The bucket's packet, as the render system defines it, so that samples carry their bucket.
  XCOMDefineObject(BUCKET_WRAP_TYPE, nullptr);
  XCOMAddInterface(BUCKET_WRAP_TYPE, GUIDLookup(BUCKET_IID_TEXT), gNoMethods);
  VPacketDefine("sample", "renderBucket", nullptr, 0);
  VPacketSetObject(GUIDLookup(BUCKET_IID_TEXT), BUCKET_WRAP_TYPE, nullptr);
  XObject type = VTypeAllocate("sample");
  for (const char *name : kPackets)
    VTypeAddPacket(type, name, 3);
  // The type needs all its packets before GVCreate makes a vector from it; this one is for the
  // bucket that SVSetBucket stores below.
  VTypeAddPacket(type, "renderBucket", 3);
  b.sample = GVCreate("sample", type, 0);
  XObjectRelease(type);
  b.settings = (RenderSettings *)calloc(1, sizeof(RenderSettings));
  memset(&b.bucket, 0, sizeof b.bucket);
  b.bucket.settings = b.settings;
  b.bucket.rayDepth = 1;
  SVSetBucket(b.sample, &b.bucket);
  const int32_t modes[3] = {1, 4, 6};
  for (int i = 0; i < 3; i++)
    b.stacks[i] = Stack(modes[i]);
  std::mt19937 rng(139);
  std::uniform_real_distribution<double> d(-2.0, 2.0);
  for (int i = 0; i < kPositions; i++) {
    double n[3], l = 0;
    for (int k = 0; k < 3; k++)
      b.pos[i][k] = d(rng), n[k] = d(rng), l += n[k] * n[k];
    // l holds the squared length by now, so dividing by its root gives a unit normal: (1, 2, 2)
    // has l = 9 and becomes (1/3, 2/3, 2/3).
    for (int k = 0; k < 3; k++)
      b.normal[i][k] = (float)(n[k] / sqrt(l));
    b.uv[i][0] = (float)d(rng), b.uv[i][1] = (float)d(rng);
  }
  for (int32_t &m : b.map)
    m = 0;
  SVTxtrInputPacket(b.sample)->basisIndex = 12;
  return b;
}

void BM_Map(benchmark::State &state) {
  Bench &b = Start();
  const int mode = (int)state.range(0), overrides = (int)state.range(1);
  if (!b.sample) {
    state.SkipWithError("no sample vector");
    return;
  }
  SVPktPosition *pos = SVPositionPacket(b.sample);
  SVPktSurfNormal *n = SVSurfNormalPacket(b.sample);
  // Written on every run, null included, because the sample is shared and would otherwise keep the
  // map of an earlier run.
  SVTxtrInputPacket(b.sample)->locatorMap = overrides ? b.map : nullptr;
  int i = 0;
  double out[3];
  for (auto _ : state) {
    memcpy(pos->wPos, b.pos[i], sizeof pos->wPos);
    memcpy(n->wNorm0, b.normal[i], sizeof n->wNorm0);
    pos->vmapValues = b.uv[i];
    TLocStackMapEvaluate(b.stacks[mode], nullptr, b.sample, out, -1);
    benchmark::DoNotOptimize(out);
    // The mask wraps only because kPositions is a power of two: 4095 + 1 = 4096, and 4096 & 4095 =
    // 0.
    i = (i + 1) & (kPositions - 1);
  }
  state.SetLabel(mode == 0 ? "planar" : mode == 1 ? "cubic" : "uv");
}
BENCHMARK(BM_Map)->ArgsProduct({{0, 1, 2}, {0, 1}})->ArgNames({"mode", "overrides"});

// The baseline: the UV pair straight from the sample's feature table.
void BM_DirectUVFetch(benchmark::State &state) {
  Bench &b = Start();
  if (!b.sample) {
    state.SkipWithError("no sample vector");
    return;
  }
  SVPktPosition *pos = SVPositionPacket(b.sample);
  SVPktTxtrInput *in = SVTxtrInputPacket(b.sample);
  int i = 0;
  for (auto _ : state) {
    pos->vmapValues = b.uv[i];
    // Start sets basisIndex to 12, so the offset is 0 and v is the pair b.uv[i]; 13 would begin
    // one float later.
    const float *v = pos->vmapValues + (in->basisIndex - 12);
    in->uvw[0] = v[0], in->uvw[1] = v[1], in->uvw[2] = 0.0f;
    benchmark::DoNotOptimize(in->uvw);
    i = (i + 1) & (kPositions - 1);
  }
}
BENCHMARK(BM_DirectUVFetch);

}  // namespace

BENCHMARK_MAIN();
