// The sample-vector unit's start and stop, the standard packets (indices,
// sizes, accessors, field descriptions, initial values) and the render
// sample vector type.  Every test starts the unit itself: the program holds
// only the thread layer and vector maths (as the scene core's start-up test
// does), so each first start is a full one.
#include <stddef.h>
#include <string.h>

#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/db.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "dbcapture.h"
#include "faultinject.h"
#include "scenetest.h"
#include "startsweep.h"
#include "svectest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// The unit started for one test.
struct Started {
  // EXPECT is used because a fatal ASSERT can't return from a constructor. The destructor stops
  // the unit however the test ends, so an ASSERT that leaves early doesn't keep it running for the
  // next test.
  Started() { EXPECT_EQ(SVecStartup(), 1); }
  ~Started() { SVecShutdown(); }
};

using Accessor = void *(*)(GV *);
// The accessors return pointers to different structures. Making one wrapper for each gives them
// all the same signature, so that a single table can hold them without casting function pointers.
template <class T, T *(*F)(GV *)>
void *Erase(GV *v) {
  return F(v);
}
// The call inside decltype is never evaluated; it only names the accessor's return type, from
// which the packet structure follows.
#define ACC(f) Erase<std::remove_pointer_t<decltype(f(nullptr))>, f>

// The standard packets in the order of definition: name, bytes, accessor,
// the index the start-up lookup order gives, and the number of published
// field descriptions.
struct StandardRow {
  const char *name;
  int32_t bytes;
  Accessor accessor;
  int32_t index;
  int32_t fields;
};
// The position of a row is not its index: "sample.clip" comes last with index 2, and "sample.bump"
// has 17 though it follows 23. Tests must take the index from the row. The sizes are those of the
// packets themselves, not rounded up to 8.
const StandardRow kStandard[] = {
    {"sample.position", 176, ACC(SVPositionPacket), 0, 6},
    {"sample.ray", 112, ACC(SVRayPacket), 1, 5},
    {"sample.xfrm", 192, ACC(SVTransformPacket), 3, 0},
    {"sample.parms", 360, ACC(SVParmsPacket), 4, 0},
    {"sample.parmsRecolor", 48, ACC(SVParmsRecolorPacket), 5, 0},
    {"sample.parmsUE", 32, ACC(SVParmsUnrealPacket), 6, 0},
    {"sample.parmsUT", 124, ACC(SVParmsUnityPacket), 7, 0},
    {"sample.parmsGLTF", 140, ACC(SVParmsGLTFPacket), 8, 0},
    {"sample.mask", 16, ACC(SVMaskPacket), 9, 0},
    {"sample.groupMask", 4, ACC(SVGroupMaskPacket), 10, 0},
    {"sample.driver", 16, ACC(SVDriverPacket), 11, 0},
    {"sample.stencil", 16, ACC(SVStencilPacket), 12, 0},
    {"sample.volume", 68, ACC(SVVolumePacket), 13, 0},
    {"sample.fluid", 12, ACC(SVFluidPacket), 14, 0},
    {"sample.density", 12, ACC(SVDensityPacket), 15, 0},
    {"sample.facet", 224, ACC(SVFacetPacket), 16, 0},
    {"sample.dissolve", 4, ACC(SVDissolvePacket), 18, 0},
    {"texture.input", 368, ACC(SVTxtrInputPacket), 19, 6},
    {"texture.output", 112, ACC(SVTxtrOutputPacket), 20, 0},
    {"texture.value", 40, ACC(SVTxtrValuePacket), 21, 0},
    {"texture.locator", 280, ACC(SVTxtrLocatorPacket), 22, 0},
    {"surface.normal", 124, ACC(SVSurfNormalPacket), 23, 3},
    {"sample.bump", 88, ACC(SVBumpPacket), 17, 0},
    {"surface.smoothing", 12, ACC(SVSurfSmoothPacket), 40, 0},
    {"shade.opacity", 12, ACC(SVShadeOpacityPacket), 24, 0},
    {"shade.components", 180, ACC(SVShadeComponentsPacket), 25, 0},
    {"shade.output", 124, ACC(SVShadeOutputPacket), 26, 0},
    {"shade.diffuse", 12, ACC(SVShadeDiffusePacket), 27, 0},
    {"shade.specular", 12, ACC(SVShadeSpecularPacket), 28, 0},
    {"shade.mirror", 12, ACC(SVShadeMirrorPacket), 29, 0},
    {"shade.transparency", 12, ACC(SVShadeTransparencyPacket), 30, 0},
    {"shade.subsurface", 12, ACC(SVShadeSubsurfacePacket), 31, 0},
    {"shade.luminosity", 12, ACC(SVShadeLuminosityPacket), 32, 0},
    {"displace", 44, ACC(SVDisplace), 33, 0},
    {"surfFlags", 88, ACC(SVShadeFlags), 34, 0},
    {"shadeFog", 40, ACC(SVShadeFog), 35, 0},
    {"fur", 464, ACC(SVFurParms), 36, 0},
    {"particleSample", 136, ACC(SVParticleSample), 37, 9},
    {"shaderType", 12, ACC(SVShaderType), 38, 0},
    {"groupLayer", 20, ACC(SVGroupLayer), 39, 0},
    {"sample.clip", 16, ACC(SVClipPacket), 2, 0},
};
// Ties the table to the number 41 written out in the tests, so a packet can't be added here
// without those being looked at.
static_assert(sizeof kStandard / sizeof kStandard[0] == 41, "41 standard packets");

// 44 becomes 48, while 176 is a multiple of 8 already and stays.
int32_t RoundUp8(int32_t n) { return (n + 7) & ~7; }

TEST(SVecStart, StandardPacketsTakeTheirIndicesSizesAndAccessors) {
  Started started;
  // Counted before any lookup by name, so a lookup that defined a packet would show in the second
  // count below.
  ASSERT_EQ(VPacketDefCount("sample"), 41);
  // Each packet is checked from name to index and back, then its size through both the registry
  // and its interface, which have to agree.
  for (const StandardRow &row : kStandard) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(VPacketOffset("sample", row.name), row.index);
    EXPECT_STREQ(VPacketName("sample", row.index), row.name);
    EXPECT_EQ(VPacketSize("sample", row.index), row.bytes);
    EXPECT_EQ(VPacketSubID("sample", row.index), nullptr);
    XObject ifc = VPacketInterface("sample", row.index);
    ASSERT_NE(ifc, nullptr);
    EXPECT_EQ(XCOM_METHOD(ifc, VPACKET_SLOT_SIZE, VPacketSizeMethod)(ifc), row.bytes);
    EXPECT_EQ(XCOM_METHOD(ifc, VPACKET_SLOT_FIELDS, VPacketFieldsMethod)(ifc), row.fields);
  }
  // Looking them up again makes nothing new.
  EXPECT_EQ(VPacketDefCount("sample"), 41);
  // The index just past the end gives a null name, and a negative one gives size -1, so neither
  // needs checking by the caller first.
  EXPECT_EQ(VPacketName("sample", 41), nullptr);
  EXPECT_EQ(VPacketSize("sample", -1), -1);

  // Every accessor answers its packet inside the block of a render vector.
  XObject rt = RenderSampleVType();
  ASSERT_NE(rt, nullptr);
  GVRef v(GVCreate("sample", rt, 0));
  ASSERT_NE(v, nullptr);
  uint8_t *block = static_cast<uint8_t *>(GVPacketBlock(v.get()));
  for (const StandardRow &row : kStandard) {
    SCOPED_TRACE(row.name);
    int32_t offset = VTypePacketOffset(rt, row.index);
    ASSERT_GE(offset, 0);
    // The alignment to 8 is what the doubles and pointers inside the packets need.
    EXPECT_EQ(offset % 8, 0);
    EXPECT_EQ(row.accessor(v.get()), block + offset);
    // Fetching a packet by index must reach the same address as the named accessor.
    EXPECT_EQ(GVPacket(v.get(), row.index, GV_READ), block + offset);
    EXPECT_LE(offset + row.bytes, VTypeSize(rt));
  }
}

TEST(SVecStart, RenderTypeHoldsTheStandardPacketsOnceAndReportsItsSize) {
  Started started;
  // The layout the type must have: in index order, each offset the size so
  // far rounded up to 8.
  std::vector<int32_t> bytesByIndex(41);
  // Sorted by index here, as the table isn't. Two rows with the same index would leave another
  // slot at 0 and make the packed sum below wrong.
  for (const StandardRow &row : kStandard)
    bytesByIndex[row.index] = row.bytes;
  int32_t size = 0, packed = 0;
  std::vector<int32_t> offsets;
  // The first four packets end at 176, 288, 304 and 496 with no gap. "sample.parmsUT" ends at
  // 1060, so "sample.parmsGLTF" starts at 1064. The end of the last packet isn't rounded, and the
  // gaps come to 3868 - 3788 = 80 bytes.
  for (int32_t b : bytesByIndex) {
    offsets.push_back(RoundUp8(size));
    size = RoundUp8(size) + b;
    packed += b;
  }
  EXPECT_EQ(packed, 3788);
  EXPECT_EQ(size, 3868);

  XObject rt;
  // The selection has to be on before the first request for the type, since the size is reported
  // only when the type is made. It is set back after the capture has ended.
  DBselect("rndr", DB_ON);
  {
    DbCapture capture(1);
    rt = RenderSampleVType();
    ASSERT_NE(rt, nullptr);
    EXPECT_NE(capture.text().find("Sample Vector Max Size: 3868 bytes"), std::string::npos)
        << capture.text();
    // Without this the text of the first report would still be there and the second search would
    // find it.
    capture.clear();
    EXPECT_EQ(RenderSampleVType(), rt);  // made once; no second report
    EXPECT_EQ(capture.text().find("Sample Vector Max Size"), std::string::npos);
  }
  DBselect("rndr", DB_LEVEL);
  EXPECT_EQ(VTypeCount(rt), 41);
  EXPECT_EQ(VTypeSize(rt), 3868);
  for (int32_t i = 0; i < 41; i++) {
    EXPECT_EQ(VTypePacketOffset(rt, i), offsets[i]) << i;
    EXPECT_EQ(VTypeTestName(rt, VPacketName("sample", i)), 3u) << i;
  }
  // An allocated copy is the caller's: same layout, another object.
  ObjectRef own(RenderAllocSampleVType());
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own.get(), rt);
  EXPECT_EQ(VTypeSize(own.get()), 3868);
  EXPECT_EQ(VTypeOverwrite(rt, own.get()), 1);
}

TEST(SVecStart, LaterStartsOnlyCountAndTheLastStopEndsTheUnit) {
  // The test calls start and stop directly, because the count of nested starts is what it checks.
  ASSERT_EQ(SVecStartup(), 1);
  XObject rt = RenderSampleVType();
  ASSERT_EQ(SVecStartup(), 1);
  EXPECT_EQ(VPacketDefCount("sample"), 41);  // nothing defined twice
  EXPECT_EQ(RenderSampleVType(), rt);
  // Two starts and one stop leave one start open, so indices and the shared type must survive.
  SVecShutdown();
  EXPECT_EQ(VPacketOffset("sample", "groupLayer"), 39);
  EXPECT_EQ(RenderSampleVType(), rt);
  // This stop matches the first start and takes everything down. rt must not be used from here on.
  SVecShutdown();
  EXPECT_EQ(VPacketOffset("sample", "sample.position"), -1);
  EXPECT_EQ(VPacketDefCount("sample"), 0);
  EXPECT_EQ(RenderSampleVType(), nullptr);
  // A stop with nothing started does nothing; the next start is a full one.
  SVecShutdown();
  // Had the surplus stop been counted, this start would not be seen as the first and would define
  // no packets.
  ASSERT_EQ(SVecStartup(), 1);
  EXPECT_EQ(VPacketOffset("sample", "surface.smoothing"), 40);
  SVecShutdown();
}

// The published field descriptions, as the packet interface answers them.
struct FieldRow {
  const char *packet;
  const char *name;
  // isDouble alone tells the width: the published type name reads "float" for doubles as well.
  uint32_t isDouble, count;
  const char *typeName, *components;
  // Offset of the field in bytes from the start of its packet.
  int32_t position;
};
// Rows of one packet must stay together and in published order, because the test derives the field
// number from them. That order need not follow the offsets: in "particleSample", "color" at 124
// comes before "ID" at 48.
const FieldRow kFields[] = {
    {"sample.position", "wPos", 1, 3, "float", "XYZ", 0},
    {"sample.position", "wVel", 1, 3, "float", "XYZ", 24},
    {"sample.position", "oPos", 1, 3, "float", "XYZ", 48},
    {"sample.position", "uPos", 1, 3, "float", "XYZ", 72},
    {"sample.position", "spot", 0, 1, "float", nullptr, 96},
    {"sample.position", "bias", 0, 1, "float", nullptr, 100},
    {"sample.ray", "origin", 1, 3, "float", "XYZ", 0},
    {"sample.ray", "direction", 0, 3, "float", "XYZ", 24},
    {"sample.ray", "color", 0, 3, "float", "RGB", 36},
    {"sample.ray", "distance", 0, 1, "float", nullptr, 60},
    {"sample.ray", "importance", 0, 1, "float", nullptr, 76},
    {"surface.normal", "gNorm", 0, 3, "float", "XYZ", 0},
    {"surface.normal", "wNorm0", 0, 3, "float", "XYZ", 24},
    {"surface.normal", "wNorm", 0, 3, "float", "XYZ", 36},
    {"texture.input", "tPos", 0, 3, "distance", "XYZ", 0},
    {"texture.input", "uvw", 0, 3, "float", "UVW", 12},
    {"texture.input", "uvw0", 0, 3, "float", "UVW", 24},
    {"texture.input", "scale", 0, 3, "float", "XYZ", 36},
    {"texture.input", "dpdu", 0, 3, "float", "XYZ", 48},
    {"texture.input", "dpdv", 0, 3, "float", "XYZ", 60},
    {"particleSample", "velocity", 0, 3, "float", "XYZ", 0},
    {"particleSample", "vector", 0, 3, "float", "XYZ", 36},
    {"particleSample", "color", 0, 3, "float", "RGB", 124},
    {"particleSample", "ID", 0, 1, "float", nullptr, 48},
    {"particleSample", "length", 0, 1, "float", nullptr, 52},
    {"particleSample", "age", 0, 1, "float", nullptr, 72},
    {"particleSample", "size", 0, 1, "float", nullptr, 64},
    {"particleSample", "dissolve", 0, 1, "float", nullptr, 68},
    {"particleSample", "luminosity", 0, 1, "float", nullptr, 120},
};

TEST(SVecStart, FieldDescriptionsArePublishedInTheirOrder) {
  Started started;
  const char *packet = nullptr;
  int32_t field = 0;
  // As large as the biggest packet described, "texture.input". It needs no contents, since only
  // addresses inside it are compared.
  uint8_t data[368];
  for (const FieldRow &row : kFields) {
    // The number starts again at 0 when the packet name changes: "origin" of "sample.ray" is field
    // 0 and "direction" is field 1.
    field = packet && strcmp(packet, row.packet) == 0 ? field + 1 : 0;
    packet = row.packet;
    SCOPED_TRACE(std::string(row.packet) + " " + row.name);
    XObject ifc = VPacketInterface("sample", VPacketOffset("sample", row.packet));
    ASSERT_NE(ifc, nullptr);
    // The starting values are ones no row expects, so an output that was never written fails its
    // check. In particular components starts non-null, which means a null for single values has to
    // be written, not just left.
    const char *name = nullptr, *typeName = nullptr, *components = "unset";
    uint32_t isDouble = 9, count = 9;
    void *address = nullptr;
    EXPECT_EQ(XCOM_METHOD(ifc, VPACKET_SLOT_FIELDNAME, VPacketFieldNameMethod)(ifc, field, &name), 0);
    EXPECT_STREQ(name, row.name);
    EXPECT_EQ(XCOM_METHOD(ifc, VPACKET_SLOT_FIELDTYPE, VPacketFieldTypeMethod)(
                  ifc, field, &isDouble, &count, &typeName, &components),
              0);
    EXPECT_EQ(isDouble, row.isDouble);
    EXPECT_EQ(count, row.count);
    EXPECT_STREQ(typeName, row.typeName);
    if (row.components)
      EXPECT_STREQ(components, row.components);
    else
      EXPECT_EQ(components, nullptr);
    // Out-pointers left null are skipped.
    EXPECT_EQ(XCOM_METHOD(ifc, VPACKET_SLOT_FIELDTYPE, VPacketFieldTypeMethod)(
                  ifc, field, nullptr, nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(XCOM_METHOD(ifc, VPACKET_SLOT_FIELDADDR, VPacketFieldAddrMethod)(ifc, field, data,
                                                                              &address),
              0);
    // For "uvw" this is data + 12.
    EXPECT_EQ(address, data + row.position);
  }
}

// The defaults the standard inits give, over bytes that held 0xAB: each row
// applies the documented defaults to such bytes.
void Fill(void *p, size_t n, float v) {
  // n counts floats, not bytes: Fill(b + 24, 2, 1.0f) writes bytes 24 to 31.
  for (size_t i = 0; i < n; i++)
    static_cast<float *>(p)[i] = v;
}
struct InitRow {
  const char *name;
  void (*expect)(uint8_t *bytes);  // bytes: 0xAB-filled, packet size
};
// Bytes that a row doesn't set are claims too. For "sample.mask" only the first 8 of 16 bytes
// change, and the other 8 must still be 0xAB after the init.
const InitRow kInits[] = {
    {"sample.position", [](uint8_t *b) { memset(b, 0, 176); }},
    {"sample.xfrm",
     [](uint8_t *b) {
       // Both matrices become the identity and the scales 1, so a packet nobody has filled
       // transforms nothing.
       SVPktXfrm *x = reinterpret_cast<SVPktXfrm *>(b);
       memset(x, 0, sizeof *x);
       for (int i = 0; i < 3; i++)
         x->matrix.m[i][i] = x->invMatrix.m[i][i] = x->scale[i] = 1.0;
     }},
    {"sample.parmsRecolor", [](uint8_t *b) { Fill(b, 12, 1.0f); }},
    {"sample.parmsUE",
     [](uint8_t *b) {
       Fill(b, 6, 0.0f);
       Fill(b + 24, 2, 1.0f);
     }},
    {"sample.parmsUT",
     [](uint8_t *b) {
       // The runs cover 6 + 3 + 15 + 7 = 31 floats, the whole 124 bytes.
       Fill(b, 6, 1.0f);
       Fill(b + 24, 3, 0.5f);  // the neutral detail albedo, counted twice under the mask
       Fill(b + 36, 15, 0.0f);
       const float scalars[7] = {1.0f, 0.5f, 0.04f, 1.0f, 1.0f, 0.02f, 1.0f};
       memcpy(b + 96, scalars, sizeof scalars);
     }},
    {"sample.parmsGLTF",
     [](uint8_t *b) {
       // The last scalar ends at byte 136 of 140, so four bytes at the end stay as they were.
       Fill(b, 9, 1.0f);          // three colours; gltfEmissive (36) keeps its bytes
       Fill(b + 48, 15, 0.0f);    // five triples
       Fill(b + 108, 7, 1.0f);    // seven scalars; gltfShadeModel keeps its bytes
     }},
    {"sample.mask", [](uint8_t *b) { Fill(b, 2, 0.0f); }},
    {"sample.groupMask", [](uint8_t *b) { memset(b, 0, 4); }},
    {"sample.driver", [](uint8_t *b) { memset(b, 0, 16); }},
    {"sample.stencil", [](uint8_t *b) { memset(b, 0, 16); }},
    {"texture.input",
     [](uint8_t *b) {
       memset(b, 0, 368);
       reinterpret_cast<SVPktTxtrInput *>(b)->octaveScale = 1.0f;
     }},
    {"texture.locator",
     [](uint8_t *b) {
       memset(b, 0, 280);
       Fill(reinterpret_cast<SVPktTxtrLocator *>(b)->textureOffset, 3, 0.5f);
     }},
    {"fur",
     [](uint8_t *b) {
       memset(b, 0, 464);
       reinterpret_cast<SVPktFur *>(b)->furClumpDensity = 1.0f;
     }},
    {"groupLayer", [](uint8_t *b) { memset(b, 0, 20); }},
    // No init: the bytes stay.
    {"sample.parms", [](uint8_t *) {}},
    {"shade.output", [](uint8_t *) {}},
};

TEST(SVecStart, InitsSetTheirDefaultsAndReportSuccess) {
  Started started;
  for (const InitRow &row : kInits) {
    SCOPED_TRACE(row.name);
    int32_t index = VPacketOffset("sample", row.name);
    int32_t size = VPacketSize("sample", index);
    XObject ifc = VPacketInterface("sample", index);
    std::vector<uint8_t> got(size, 0xAB), want(size, 0xAB);
    // Success is expected from packets without defaults of their own too, so callers can run the
    // init on any packet.
    EXPECT_EQ(XCOM_METHOD(ifc, VPACKET_SLOT_INIT, VPacketDataMethod)(ifc, got.data()), 0);
    row.expect(want.data());
    EXPECT_EQ(got, want);
  }
  // A render vector's list element starts from these defaults over zeros
  // (level 0 is zero-filled without init).
  XObject rt = RenderSampleVType();
  GVRef v(GVCreate("sample", rt, 1));
  ASSERT_NE(v, nullptr);
  // Zero shows that level 0 didn't go through the init, which would have set 1.
  EXPECT_EQ(SVParmsUnrealPacket(v.get())->opacUE, 0.0f);
  EXPECT_EQ(GVAppend(v.get()), 0u);  // level 0
  EXPECT_EQ(GVAppend(v.get()), 1u);  // a new element
  EXPECT_EQ(Catch([&] { GVPacket(v.get(), VPacketOffset("sample", "sample.parmsUE"), GV_WRITE); }), 0);
  SVPktParmsUE *ue = SVParmsUnrealPacket(v.get());
  EXPECT_EQ(ue->specUE, 1.0f);
  EXPECT_EQ(ue->opacUE, 1.0f);
  EXPECT_EQ(ue->baseUE[0], 0.0f);
  // Write access was asked for on "sample.parmsUE" only, yet the defaults of the other packets are
  // there as well.
  EXPECT_EQ(SVTransformPacket(v.get())->matrix.m[2][2], 1.0);
  EXPECT_EQ(SVTxtrLocatorPacket(v.get())->textureOffset[1], 0.5f);
  // The init leaves this field alone, so the zero fill of the new element shows through.
  EXPECT_EQ(SVParmsGLTFPacket(v.get())->gltfEmissive[0], 0.0f);
}

TEST(SVecStart, PerMapArraysOfThePositionPacket) {
  Started started;
  // The patterns make the array pointers non-null rubbish. Making the arrays must therefore
  // overwrite the old pointers without freeing them, and the nulls expected for a count of 0 must
  // really be written.
  SVPktPosition a, b;
  memset(&a, 0x11, sizeof a);
  memset(&b, 0x22, sizeof b);
  SVPositionUVNew(&a, 0);  // nothing to make
  EXPECT_EQ(a.vmapValues, nullptr);
  EXPECT_EQ(a.uvDeriv, nullptr);
  EXPECT_EQ(a.uvDerivLen, nullptr);
  ASSERT_EQ(Catch([&] {
              SVPositionUVNew(&a, 3);
              SVPositionUVNew(&b, 3);
            }),
            0);
  // Lives on the stack, and after the copy both packets point to it. Freeing the arrays must
  // therefore leave vmapOffset alone.
  int32_t offsets[2] = {12, 15};
  for (int i = 0; i < 3; i++) {
    a.vmapValues[i] = 1.0f + i;
    a.uvDelta[i] = 2.0f + i;
    a.uvDeriv[i] = FVector{3.0f, 4.0f, 5.0f + i};
    a.uvDerivLen[i] = 6.0f + i;
  }
  a.wPos[0] = 1.5;
  a.spot = 0.25f;
  a.posFlags = 1;
  a.vmapOffset = offsets;
  // Taken before the copy, as b's own value has to come through it unchanged.
  double smooth = b.smoothPos[0];
  float *bValues = b.vmapValues;
  // Both packets need arrays for at least the 3 maps given here, since the copy writes into the
  // ones b already has.
  SVPositionCopy(&b, &a, 3);
  EXPECT_EQ(b.vmapValues, bValues);  // contents copied, arrays kept
  EXPECT_EQ(b.wPos[0], 1.5);
  EXPECT_EQ(b.spot, 0.25f);
  EXPECT_EQ(b.posFlags, 1u);
  EXPECT_EQ(b.vmapOffset, offsets);
  EXPECT_EQ(memcmp(&b.smoothPos[0], &smooth, sizeof smooth), 0);  // not copied
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(b.vmapValues[i], 1.0f + i);
    EXPECT_EQ(b.uvDelta[i], 2.0f + i);
    EXPECT_EQ(b.uvDeriv[i].z, 5.0f + i);
    EXPECT_EQ(b.uvDerivLen[i], 6.0f + i);
  }
  // Freed with the count they were made with. The pointers are null afterwards, so nothing stale
  // is left in the packets.
  SVPositionUVFree(&a, 3);
  SVPositionUVFree(&b, 3);
  EXPECT_EQ(a.vmapValues, nullptr);
  EXPECT_EQ(b.uvDerivLen, nullptr);
}

// "surface.smoothing" has the highest of the 41 indices, so finding it at 40 means the lookups
// before it have been made too.
bool StartedInFull() { return VPacketOffset("sample", "surface.smoothing") == 40; }

TEST(SVecStart, EachFailedAllocationOfAFirstStartIsTakenBack) {
  // The sweep is given the start, the stop and the test for a complete start. Requiring more than
  // 50 guards against a sweep that ended early and proved little.
  int64_t budget = SweepFirstStart(SVecStartup, SVecShutdown, StartedInFull);
  EXPECT_GT(budget, 50);
  // The unit is stopped before the leak check, so that what a running unit rightly holds plays no
  // part in it.
  SVecShutdown();
#if defined(__SANITIZE_ADDRESS__)
  // This form of the check reports leaks through its return value and lets the program go on, so a
  // leak fails this test alone.
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

}  // namespace
