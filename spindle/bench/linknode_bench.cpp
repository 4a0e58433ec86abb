// Link-node evaluation (a float linked to an angle: read, scale, write
// through the evaluation object's attributes) beside a plain copy of the
// same values with the same scale.
#include <string.h>

#include <benchmark/benchmark.h>

#include <brevik/attrib.h>
#include <brevik/ckpt.h>
#include <brevik/mt.h>
#include <brevik/plug.h>
#include <brevik/port.h>
#include <brevik/undo.h>
#include <brevik/vmath.h>
#include <spindle/chanmod.h>

#include "chanmodbench.h"

namespace {

// A minimal evaluation object: one input value, one output value.
struct Values {
  // The start value 1.0 is raised before the first evaluation, so the first value read through
  // GetFlt is 2.0.
  double in = 1.0, out = 0.0;
  // The index the next AddChannel call hands out: 0 for the first channel, 1 for the second.
  int32_t next = 0;
};

// Channels are told apart by number alone: item and channel are ignored, and so is the index in
// GetFlt and SetFlt. Whatever index is read gives in, and whatever index is written lands in out.
KxResult AddChannel(XObject self, CineItem *, int32_t, int32_t, int32_t *index) {
  *index = static_cast<Values *>(XObjectCastTrans(self))->next++;
  return 0;
}
KxResult GetFlt(XObject self, int32_t, double *v) {
  *v = static_cast<Values *>(XObjectCastTrans(self))->in;
  return 0;
}
KxResult SetFlt(XObject self, int32_t, double v) {
  static_cast<Values *>(XObjectCastTrans(self))->out = v;
  return 0;
}

// Static tables start zeroed; TheNode fills slot 3 here and two slots of the attribute table, so
// the other entries stay null.
XCOMMethod gEvalTable[12];
XCOMMethod gAttrTable[ATTR_SLOT_TOTAL];

typedef KxResult (*AllocFunc)(XObject self, XObject item, int32_t channel, XObject eval, XObject *node);
typedef KxResult (*EvalFunc)(XObject self);

struct Node {
  Values values;
  XObject evaluation = nullptr, node = nullptr;
};

// Builds the link node on the first call and returns the same one afterwards. n.node is filled by
// the last step of the set-up, so a non-null node means that the set-up ran to its end.
Node &TheNode() {
  static Node n;
  if (n.node)
    return n;
  StartChanModBench();
  // A failure raised further down comes back here with a non-zero result; its code is swallowed
  // and the set-up ends.
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return n;
  }
  gEvalTable[3] = (XCOMMethod)AddChannel;
  gAttrTable[ATTR_SLOT_GETFLT] = (XCOMMethod)GetFlt;
  gAttrTable[ATTR_SLOT_SETFLT] = (XCOMMethod)SetFlt;
  XCOMDefineObject("bench.modeval", nullptr);
  XCOMAddInterface("bench.modeval", GUIDLookup(IKX_EVALUATION_IID_TEXT), gEvalTable);
  XCOMAddInterface("bench.modeval", GUIDLookup(ATTRIBUTES_IID_TEXT), gAttrTable);
  CinePackageDefine("blink");
  int32_t type = CineDefineType(0, 0, "blink");
  // The order of the list gives the channel numbers used below: "f" is channel 0 and "a" is
  // channel 1.
  CinePackageAddChannel("blink", CINE_CHANNEL("f", 0, "float"), CINE_CHANNEL("a", 0, "angle"),
                        CINE_CHANNEL_END);
  PortProcessQueued();
  HostNumServers("package2");
  Cinema *scene = CinemaCreate(0);
  CineItem *a = CineItemCreate(scene, type), *b = CineItemCreate(scene, type);
  // Float channel 0 of a drives angle channel 1 of b, which is what makes the node scale the
  // value.
  ChannelLinkSet(a, 0, b, 1);
  // The object carries a pointer to n.values, which XObjectCastTrans gives back in the methods
  // above. Node is static, so the pointer stays valid for the whole run.
  n.evaluation = XObjectAllocate("bench.modeval", &n.values, GUIDLookup(IKX_EVALUATION_IID_TEXT));
  XObject modifier = ServerAllocate(HostLookupServer("evalModifier", "$channelLink", 0));
  XCOM_METHOD(modifier, 5, AllocFunc)(modifier, CineItemAsXObject(b), 1, n.evaluation, &n.node);
  CkptEnd();
  return n;
}

void BM_LinkNodeFloatToAngle(benchmark::State &state) {
  Node &n = TheNode();
  // The method is looked up once, outside the loop, so the timing covers the call and not the
  // lookup.
  EvalFunc evaluate = XCOM_METHOD(n.node, 3, EvalFunc);
  for (auto _ : state) {
    // A new input for each pass, so that every evaluation has a different value to carry over.
    n.values.in += 1.0;
    evaluate(n.node);
    benchmark::DoNotOptimize(n.values.out);
  }
}

void BM_PlainScaledCopy(benchmark::State &state) {
  Values v;
  for (auto _ : state) {
    v.in += 1.0;
    // Makes the compiler treat the input as used, so it cannot fold the running sum and the scale
    // into one step.
    benchmark::DoNotOptimize(v.in);
    // The factor is pi / 180, degrees to radians: an input of 2.0 gives about 0.0349.
    v.out = v.in * 0.017453292519943295;
    benchmark::DoNotOptimize(v.out);
  }
}

BENCHMARK(BM_LinkNodeFloatToAngle);
BENCHMARK(BM_PlainScaledCopy);

}  // namespace
