// The render system's start-up: what the first start makes and the last
// stop takes back, the geometry outputs it adds to the render job unit's,
// the bucket interface of the packet's default object and of a wrapped
// bucket, and a start that fails at each allocation in turn.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/config.h>
#include <brevik/exotype.h>
#include <brevik/guid.h>
#include <brevik/image.h>
#include <brevik/mt.h>
#include <brevik/plug.h>
#include <brevik/port.h>
#include <brevik/xcom.h>
#include <talmor/raytrace.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>
#include <talmor/svec.h>
#include <talmor/tblx.h>

#include "../rndjob/bucketpacket_private.h"
#include "../rndr/geocache_private.h"
#include "../rndr/geopacket_private.h"
#include "faultinject.h"
#include "scenetest.h"
#include "tblxtest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartRenderProgram, StopRenderProgram, true);

template <class R, class... A>
R Slot(XObject b, int slot, A... args) {
  return XCOM_METHOD(b, slot, R (*)(XObject, A...))(b, args...);
}

GUID BucketIid() {
  GUID g;
  EXPECT_NE(GUIDDecode(&g, BUCKET_IID_TEXT), nullptr);
  return g;
}

TEST(RenderSystem, StartTwiceStopTwiceStartKeepsOneOfEach) {
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(RenderStartup(), 1);
    ASSERT_EQ(RenderStartup(), 1);
    // The render job unit's 56 output buffers and the two geometry outputs.
    EXPECT_EQ(HostNumServers("renderBuffer"), 58);
    EXPECT_NE(HostLookupServer("renderBuffer", "geo.surface", 0), nullptr);
    EXPECT_NE(HostLookupServer("renderBuffer", "geo.segment", 0), nullptr);
    EXPECT_NE(RenderBucketVectorType(), nullptr);
    EXPECT_GE(RenderCacheSize(), (uint64_t)16777216);
    EXPECT_EQ(XCOMObjectDefined(BUCKET_DEFAULT_TYPE), 1);
    EXPECT_EQ(XCOMObjectDefined(BUCKET_WRAP_TYPE), 1);
    EXPECT_EQ(LShaderCategory(RenderDefaultEnvironment()), std::string("sample"));
    EXPECT_NE(RenderLock(), nullptr);
    EXPECT_NE(RenderUVExtentLock(), nullptr);
    EXPECT_NE(RenderLock(), RenderUVExtentLock());
    EXPECT_NE(RenderScratchSlot(), nullptr);
    RenderShutdown();
    EXPECT_NE(RenderBucketVectorType(), nullptr);  // still started once
    RenderShutdown();
    EXPECT_EQ(RenderBucketVectorType(), nullptr);
    EXPECT_EQ(RenderDefaultEnvironment(), nullptr);
    EXPECT_EQ(RenderLock(), nullptr);
    EXPECT_EQ(RenderScratchSlot(), nullptr);
  }
  RenderShutdown();  // one stop too many changes nothing
  ASSERT_EQ(RenderStartup(), 1);
  EXPECT_EQ(HostNumServers("renderBuffer"), 58);
  RenderShutdown();
}

// The program stopped and started again (as between two programs' runs in one
// process): the object model's types are gone, and the next start defines
// the bucket types again.
TEST(RenderSystem, AStartInALaterLifeOfTheObjectModelDefinesTheBucketTypesAgain) {
  for (int life = 0; life < 2; life++) {
    SCOPED_TRACE(life);
    if (life) {
      StopRenderProgram();
      ASSERT_EQ(XCOMObjectDefined("global"), 0) << "the object model stopped";
      ASSERT_EQ(StartRenderProgram(), 1);
    }
    ASSERT_EQ(RenderStartup(), 1);
    EXPECT_EQ(XCOMObjectDefined(BUCKET_DEFAULT_TYPE), 1);
    EXPECT_EQ(XCOMObjectDefined(BUCKET_WRAP_TYPE), 1);
    EXPECT_NE(RenderBucketVectorType(), nullptr);
    RenderShutdown();
  }
}

// A program that registers the Tableau objects without starting the render-scene
// unit (as the Tableau test programs do) leaves no last stop of that unit to
// forget them. After the object model restarts, the render system's start, which
// starts the unit, must define them again: its default environment is a layered
// shader.
TEST(RenderSystem, AStartAfterTheTableauObjectsWereRegisteredInAnEarlierLifeDefinesThemAgain) {
  ASSERT_EQ(StartTableauProgram(), 1);
  EXPECT_EQ(XCOMObjectDefined("lShader"), 1);
  StopTableauProgram();
  StopRenderProgram();
  ASSERT_EQ(XCOMObjectDefined("global"), 0) << "the object model stopped";
  ASSERT_EQ(StartRenderProgram(), 1);
  ASSERT_EQ(RenderStartup(), 1);
  for (const char *type : {"tableau", "lShader", "slice.lShader", "tableau.itemQuery", "tableau.instance",
                           "triangle.soup", "tableau.ctxt"})
    EXPECT_EQ(XCOMObjectDefined(type), 1) << type;
  EXPECT_EQ(LShaderCategory(RenderDefaultEnvironment()), std::string("sample"));
  RenderShutdown();
}

// The shading purpose types are made on demand, also while the render system
// is not started: then the vector unit's last stop releases them, while its
// types are valid.  The next life makes its own, and the render system's last
// stop releases those.
TEST(RenderSystem, PurposeTypesMadeOutsideARenderLifeGoWithTheVectorUnitsLife) {
  XObject fog = nullptr;
  ASSERT_EQ(Catch([&] { fog = GeoPurposeVType(GEO_PURPOSE_FOG); }), 0);
  ASSERT_NE(fog, nullptr);
  StopRenderProgram();
  ASSERT_EQ(XCOMObjectDefined("global"), 0) << "the object model stopped";
  ASSERT_EQ(StartRenderProgram(), 1);
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(RenderStartup(), 1);
    ASSERT_EQ(Catch([&] { fog = GeoPurposeVType(GEO_PURPOSE_FOG); }), 0);
    ASSERT_NE(fog, nullptr);
    EXPECT_EQ(VTypeCount(fog), 1);
    EXPECT_EQ(VTypeTestName(fog, "shadeFog"), (uint32_t)VTYPE_WRITE);
    RenderShutdown();
  }
}

TEST(RenderSystem, BucketVectorsCarryTheGeometryPacketForTheGeometryOutputs) {
  ASSERT_EQ(RenderStartup(), 1);
  GV *v = nullptr;
  ASSERT_EQ(Catch([&] { v = GVCreate("sample", RenderBucketVectorType(), 0); }), 0);
  ASSERT_NE(v, nullptr);
  SVPktGeometry *g = SVGeometryPacket(v);
  ASSERT_NE(g, nullptr);
  const float surface[3] = {1.5f, -2.0f, 0.25f}, segment[3] = {-8.0f, 0.5f, 3.0f};
  memcpy(g->surfaceVector, surface, sizeof surface);
  memcpy(g->segmentVector, segment, sizeof segment);
  struct Case {
    const char *name;
    float want[3];  // 0.5 x the vector, then 0.25 x it more: exact in binary
  } cases[] = {
      {"geo.surface", {1.125f, -1.5f, 0.1875f}},
      {"geo.segment", {-6.0f, 0.375f, 2.25f}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Server *server = HostLookupServer("renderBuffer", c.name, 0);
    ASSERT_NE(server, nullptr);
    XObject b = nullptr;
    ASSERT_EQ(Catch([&] { b = ServerAllocateIfc(server, GUIDLookup(RENDERBUFFER_IID_TEXT)); }), 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Slot<int32_t>(b, RENDERBUFFER_SLOT_ISVECTOR), 1);
    ASSERT_EQ(Slot<KxResult>(b, 7, (int32_t)1, (int32_t)1, (int32_t)0, (int32_t)0), 0);
    Slot<KxResult>(b, 11, v, (int32_t)0, (int32_t)0, 0.5f);
    Slot<KxResult>(b, 11, v, (int32_t)0, (int32_t)0, 0.25f);
    float *p = Slot<float *>(b, 12, (int32_t)0, (int32_t)0);
    ASSERT_NE(p, nullptr);
    for (int k = 0; k < 3; k++)
      EXPECT_EQ(p[k], c.want[k]) << k;
    XObjectRelease(b);
  }
  GVDestroy(v);
  RenderShutdown();
}

// The in-line geometry look-up of the ray tracer keeps the packet's offset from the first
// look-up: at every level of a stack, over types holding the packet in different places, not
// holding it, and no type, it answers the general look-up's address (not one kept from an
// earlier level's cursor).  So does the in-line bucket look-up of the shading units, with a
// bucket of its own at every level, asked before the cursor reaches a new level and after the
// current level is set back below the cursor.
TEST(RenderSystem, InlineGeometryLookUpFollowsTheCursor) {
  ASSERT_EQ(RenderStartup(), 1);
  const int32_t index = VPacketOffset("sample", "geometry");
  ASSERT_GE(index, 0);
  const int32_t bucketIndex = VPacketOffset("sample", "renderBucket");
  ASSERT_GE(bucketIndex, 0);
  struct Case {
    const char *name;
    std::vector<const char *> packets;  // empty with typed: the bucket vectors' type
    bool typed, holds;
  } cases[] = {
      {"the bucket vectors' type", {}, true, true},
      {"the packet alone", {"geometry"}, true, true},
      {"the packet after another", {"environment.color", "geometry"}, true, true},
      {"a type without the packet", {"environment.color"}, true, false},
      {"an untyped vector", {}, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    XObject type = nullptr;
    if (c.typed && c.packets.empty()) {
      type = RenderBucketVectorType();
      XObjectAddRef(type);
    } else if (c.typed) {
      type = VTypeAllocate("sample");
      ASSERT_NE(type, nullptr);
      for (const char *name : c.packets)
        ASSERT_EQ(Catch([&] { VTypeAddPacket(type, name, VTYPE_WRITE); }), 0);
    }
    GV *v = nullptr;
    ASSERT_EQ(Catch([&] { v = GVCreate("sample", type, 0); }), 0);
    ASSERT_NE(v, nullptr);
    Bucket buckets[3] = {};
    const bool bucketHeld = !c.typed || c.packets.empty();  // the bucket vectors' type holds one
    for (int level = 0; level < 3; level++) {
      SCOPED_TRACE(level);
      Bucket *fresh = SVGetBucketIn(v);  // the cursor still below: the in-line look-up first
      EXPECT_EQ(fresh, SVGetBucket(v));
      void *want = GVPacket(v, index, 0);
      EXPECT_EQ(want != nullptr, c.holds);
      for (int look = 0; look < 2; look++)
        EXPECT_EQ((void *)SVGeometryPacketIn(v), want) << "look-up " << look;
      EXPECT_EQ((void *)SVGeometryPacket(v), want);
      if (bucketHeld) {
        ASSERT_EQ(Catch([&] { SVSetBucket(v, &buckets[level]); }), 0);
      }
      for (int look = 0; look < 2; look++)
        EXPECT_EQ(SVGetBucketIn(v), bucketHeld ? &buckets[level] : nullptr) << "look-up " << look;
      GVPush(v);
    }
    for (int level = 2; level >= 0; level--) {  // the cursor left above: the in-line look-up first
      SCOPED_TRACE(level);
      GVSetCurrent(v, (uint32_t)level);
      Bucket *got = SVGetBucketIn(v);
      EXPECT_EQ(got, SVGetBucket(v));
    }
    GVDestroy(v);
    if (type)
      XObjectRelease(type);
  }
  RenderShutdown();
}

// The default environment writes a black colour of radiance 1 (the packet's word) over the
// whole "environment.color" packet; the geometry cache's locks can be taken and its scratch
// slot gives zeroed 32768-byte blocks.
TEST(RenderSystem, DefaultEnvironmentIsBlackAndTheCacheLocksWork) {
  ASSERT_EQ(RenderStartup(), 1);
  XObject env = RenderDefaultEnvironment();
  ASSERT_NE(env, nullptr);
  XObject type = VTypeAllocate("sample");
  ASSERT_NE(type, nullptr);
  ASSERT_EQ(Catch([&] { VTypeAddPacket(type, "environment.color", VTYPE_WRITE); }), 0);
  GV *v = nullptr;
  ASSERT_EQ(Catch([&] { v = GVCreate("sample", type, 0); }), 0);
  ASSERT_NE(v, nullptr);
  const int32_t index = VPacketOffset("sample", "environment.color");
  ASSERT_GE(index, 0);
  unsigned char *packet = (unsigned char *)GVPacket(v, index, 0);
  const int32_t size = VPacketSize("sample", index);
  ASSERT_NE(packet, nullptr);
  ASSERT_GT(size, 0);
  memset(packet, 0x5a, (size_t)size);
  XObject slice = nullptr;
  ASSERT_EQ(TBX_CALL(TBXSHADER, TbxShader, env, Slice)(env, type, NULL, &slice), 0);
  ASSERT_NE(slice, nullptr);
  EXPECT_EQ(TBX_CALL(TBXSLICE, TbxSlice, slice, Evaluate)(slice, v), 0);
  EnvColorPacket black = {};
  const float radiance = 1.0f;
  memcpy(&black.word, &radiance, sizeof black.word);
  ASSERT_EQ(size, (int32_t)sizeof black);
  EXPECT_EQ(memcmp(packet, &black, sizeof black), 0);
  XObjectRelease(slice);
  GVDestroy(v);
  XObjectRelease(type);
  MTLockLock(RenderLock());
  MTLockLock(RenderUVExtentLock());  // leaves of their own: neither waits for the other
  MTLockUnlock(RenderUVExtentLock());
  MTLockUnlock(RenderLock());
  unsigned char *scratch = nullptr;
  ASSERT_EQ(Catch([&] { scratch = (unsigned char *)MTSlotGet(RenderScratchSlot()); }), 0);
  if (scratch) {  // a thread with a thread record
    EXPECT_EQ(std::string((const char *)scratch, RENDER_SCRATCH_BYTES),
              std::string(RENDER_SCRATCH_BYTES, '\0'));
  }
  RenderShutdown();
}

TEST(RenderSystem, BucketInterfaceOfTheDefaultAndOfAWrappedBucket) {
  ASSERT_EQ(RenderStartup(), 1);
  GUID iid = BucketIid();
  Bucket bucket;
  memset(&bucket, 0, sizeof bucket);
  bucket.rayTag = 7;
  bucket.shadeNesting = 2;
  bucket.pixelX = 31;
  bucket.pixelY = 12;
  bucket.subPixelX = (5 - 31.5f) / 64;
  bucket.subPixelY = (40 - 31.5f) / 64;
  bucket.time = 0.75f;
  XObject env = XObjectAllocate(BUCKET_DEFAULT_TYPE, nullptr, &iid);  // any object will do
  ASSERT_NE(env, nullptr);
  bucket.envExport = env;
  XObject wrap = XObjectAllocate(BUCKET_WRAP_TYPE, &bucket, &iid);
  XObject def = XObjectAllocate(BUCKET_DEFAULT_TYPE, nullptr, &iid);
  ASSERT_NE(wrap, nullptr);
  ASSERT_NE(def, nullptr);

  struct Answers {
    XObject obj;
    int32_t tag, nesting;
    KxResult env, push;
    int32_t x, y;
    float sx, sy, time;
  } rows[] = {
      {wrap, 7, 2, 0, 0, 31, 12, -26.5f / 64, 8.5f / 64, 0.75f},
      {def, 0, -1, KXe_NOTIMPL, KXe_NOTIMPL, -9, -9, -9.0f, -9.0f, -1.0f},  // outs untouched
  };
  for (const Answers &r : rows) {
    SCOPED_TRACE(r.obj == wrap ? "wrap" : "default");
    EXPECT_EQ(Slot<int32_t>(r.obj, BUCKET_SLOT_RAYTAG), r.tag);
    XObject out = nullptr;
    EXPECT_EQ(Slot<KxResult>(r.obj, BUCKET_SLOT_ENVEXPORT, &out), r.env);
    EXPECT_EQ(out, r.env == 0 ? env : nullptr);
    if (out)
      XObjectRelease(out);  // the reference the slot added
    EXPECT_EQ(Slot<KxResult>(r.obj, BUCKET_SLOT_RAYPUSH), r.push);
    EXPECT_EQ(Slot<KxResult>(r.obj, BUCKET_SLOT_RAYPOP), r.push);
    EXPECT_EQ(Slot<int32_t>(r.obj, BUCKET_SLOT_NESTING), r.nesting);
    int32_t x = -9, y = -9;
    float sx = -9, sy = -9;
    EXPECT_EQ(Slot<int32_t>(r.obj, BUCKET_SLOT_PIXEL, &x, &y), 0);
    EXPECT_EQ(Slot<int32_t>(r.obj, BUCKET_SLOT_SUBPIXEL, &sx, &sy), 0);
    EXPECT_EQ(x * 100 + y, r.x * 100 + r.y);
    EXPECT_EQ(sx, r.sx);
    EXPECT_EQ(sy, r.sy);
    EXPECT_EQ(Slot<float>(r.obj, BUCKET_SLOT_TIME), r.time);
  }
  XObjectRelease(def);
  XObjectRelease(wrap);  // the bucket is not the object's: nothing of it is freed
  XObjectRelease(env);
  RenderShutdown();
}

// Each allocation of a start fails in turn: every failed start hands on a
// failure, lowers the count and stops what it started, so the next start is
// a first start again.  (Byte counts are not compared: the packets this
// program lacks are logged, and the log's history keeps what it likes;
// LSan sees what would be lost.)
TEST(RenderSystem, AFailedStartTakesEverythingBack) {
  auto startStop = [](void *) {
    if (!RenderStartup())
      return;
    EXPECT_NE(RenderBucketVectorType(), nullptr);  // a first start again, not a recount
    RenderShutdown();
  };
  ASSERT_EQ(RunInCkptFrame(startStop, nullptr), 0);
  int64_t allowed = 0;
  for (;; allowed++) {
    ASSERT_LT(allowed, 10000);
    FaultRun run = RunWithAllocationBudget(startStop, nullptr, allowed);
    EXPECT_EQ(RenderBucketVectorType(), nullptr) << allowed;
    if (run.counts.injected == 0) {
      EXPECT_EQ(run.code, 0);
      break;
    }
    // Handed on: out of memory, the start-up failure of a unit, or a
    // unit's own failure code; nothing when only a step that may fail did
    // (a log subsystem's name) and the stop then ran.
    EXPECT_LE(run.code, 0) << allowed;
    if (::testing::Test::HasFailure())
      break;
  }
  EXPECT_GT(allowed, 10);
  ASSERT_EQ(RenderStartup(), 1);
  EXPECT_EQ(HostNumServers("renderBuffer"), 58);
  RenderShutdown();
}

// The ray unit starts before the bucket vector type is made, so every
// bucket vector holds its three ray services.
TEST(RenderSystem, BucketVectorsHoldTheRayServices) {
  ASSERT_EQ(RenderStartup(), 1);
  GV *v = nullptr;
  ASSERT_EQ(Catch([&] { v = GVCreate("sample", RenderBucketVectorType(), 0); }), 0);
  ASSERT_NE(v, nullptr);
  XObject cast = SVGetRaycast(v), light = SVGetLighting(v), march = SVGetRaymarch(v);
  ASSERT_NE(cast, nullptr);
  ASSERT_NE(light, nullptr);
  EXPECT_NE(march, nullptr);
  EXPECT_EQ(((XCOMInstance *)cast->instance)->data, (void *)v);
  EXPECT_EQ(((XCOMInstance *)light->instance)->data, (void *)v);
  GVDestroy(v);
  RenderShutdown();
}

}  // namespace
