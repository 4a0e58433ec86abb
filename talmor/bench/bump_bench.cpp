// The bump of one surface sample against bump off:
//   BumpOff:      SurfaceSampleBump with the settings' bump layers off (the
//                 baseline: what a sample costs without bump).
//   OneLayer:     the facet built anew and one bump layer of a linear height
//                 field evaluated on its three vertices.
//   EightProbes:  rounded edges on a sample in the middle of a floor of a
//                 real geometry cache (bump layers off): the radius query
//                 and all eight probe rays, none of which finds an edge.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/config.h>
#include <brevik/exotype.h>
#include <brevik/guid.h>
#include <brevik/image.h>
#include <brevik/ord.h>
#include <brevik/port.h>
#include <brevik/xcom.h>
#include <talmor/raytrace.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>
#include <talmor/shdr.h>
#include <talmor/svec.h>
#include <talmor/svpacket.h>
#include <talmor/tblx.h>

#include "../rndr/geocache_private.h"
#include "../tests/support/tracescene.h"
#include "scenebench.h"

namespace {

KxResult HeightField(XObject, GV *sample) {
  SVPktBump *bump = SVBumpPacket(sample);
  if (bump->bumpExtraB) {
    bump->rndWidth = 0.05f;
    return 0;
  }
  const double *o = SVPositionPacket(sample)->oPos;
  bump->bumpScale = 1.0f;
  bump->bumpAmp = (float)(0.5 * o[0] - 0.25 * o[1]);
  return 0;
}

XCOMMethod gMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)HeightField};

struct Scene {
  GV *depth[2] = {nullptr, nullptr};
  Bucket bucket{};
  RenderSettings settings{};
  GeoSurface surface{};
  SVPktBump records[2][4]{};
  XObject slice = nullptr;
  bool ok = false;
};

Scene &TheScene() {
  static Scene s;
  if (s.ok)
    return s;
  CkptInitialize();
  if (!SVecStartup() || CKPT_BEGIN())
    return s;
  XObject type = RenderSampleVType();
  for (GV *&v : s.depth)
    v = GVCreate("sample", type, 0);
  const GUID *iid = GUIDLookup(LSHADERSLICE_IID_TEXT);
  XCOMDefineObject("bumpbench.slice", nullptr);
  XCOMAddInterface("bumpbench.slice", iid, gMethods);
  s.slice = XObjectAllocate("bumpbench.slice", &s, iid);
  CkptEnd();
  s.settings.viewRight[0] = 1.0f;
  s.settings.viewUp[1] = 1.0f;
  s.bucket.settings = &s.settings;
  s.bucket.depthVectors[0] = s.depth[0];
  s.bucket.depthVectors[1] = s.depth[1];
  s.bucket.bumpRecordCount = 4;
  s.bucket.bumpRecords[0] = s.records[0];
  s.bucket.bumpRecords[1] = s.records[1];
  s.surface.frame = &s.settings;
  s.surface.flags3 = GEOf3_FACET;
  s.surface.bumpSlice = s.slice;
  s.surface.bumpLevel = 1;
  s.ok = s.depth[0] && s.depth[1] && s.slice;
  return s;
}

void Run(benchmark::State &state, int32_t bumpOn) {
  Scene &s = TheScene();
  if (!s.ok) {
    state.SkipWithError("the sample vectors could not be made");
    return;
  }
  s.settings.bumpOn = bumpOn;
  GV *v = s.depth[0];
  SVPktPosition *pos = SVPositionPacket(v);
  SVPktSurfNormal *n = SVSurfNormalPacket(v);
  pos->wPos[0] = 0.02, pos->wPos[1] = -0.01;
  memcpy(pos->oPos, pos->wPos, sizeof pos->oPos);
  pos->spot = 0.01f;
  SVRayPacket(v)->importance = 1.0f;
  for (auto _ : state) {
    n->gNorm[2] = n->wNorm0[2] = n->wNorm[2] = 1.0f;
    n->gNorm[0] = n->wNorm0[0] = n->wNorm[0] = 0.0f;
    SVFacetPacket(v)->facetFlags = 0;
    SurfaceSampleBump(&s.surface, &s.bucket, v, 1);
    benchmark::DoNotOptimize(n->wNorm[0]);
  }
  BucketFreeOutputMasks(&s.bucket.outputMasks[1]);
  state.SetItemsProcessed(state.iterations());
}

void BumpOff(benchmark::State &state) { Run(state, 0); }
void OneLayer(benchmark::State &state) { Run(state, 1); }

// A floor z = 0 in a geometry cache, a bucket with its level vectors over
// it, and the floor rounded at 40 degrees with the bench's slice for the
// edge radius (0.05, ten times the sample's half footprint).
struct ProbeScene {
  TraceScene scene{true};
  TraceBucket traced;
  bool ok = false;
  ProbeScene() {
    StartSceneBench();
    if (!(XCOMStartup() && ExoTypeStartup() && ImageStartup() && SVecStartup() && PortsStartup() &&
          ConfigStartup() && RenderStartup()))
      return;
    Scene &shared = TheScene();  // the slice
    if (!shared.ok || CKPT_BEGIN())
      return;
    const float floor[18] = {-5, -5, 0, 5, -5, 0, 5, 5, 0, -5, -5, 0, 5, 5, 0, -5, 5, 0};
    GeoSurface *s = scene.AddSurface(floor, 2, 2);
    scene.Finish();
    s->bumpSlice = shared.slice;
    s->shadeBits = GEOsh_ROUNDED;
    s->sfScale = 0.6981317f;
    traced.Create(scene);
    CkptEnd();
    ok = true;
  }
};

void EightProbes(benchmark::State &state) {
  static ProbeScene *p = new ProbeScene();  // kept for the program
  if (!p->ok) {
    state.SkipWithError("the geometry cache's bucket was not made");
    return;
  }
  Bucket *b = p->traced.b;
  GeoSurface *floor = p->scene.roots[0];
  b->rayDepth = -1;
  GV *v = RayPush(b);
  SVGeometryPacket(v)->surface = floor;
  SVPktPosition *pos = SVPositionPacket(v);
  SVPktSurfNormal *n = SVSurfNormalPacket(v);
  pos->wPos[0] = 0.02, pos->wPos[1] = -0.01, pos->wPos[2] = 0.0;
  pos->spot = 0.01f;
  SVPktRay *ray = SVRayPacket(v);
  ray->importance = 1.0f;
  ray->rayFlags = 0;
  const int32_t before = b->rayCounter;
  for (auto _ : state) {
    n->gNorm[2] = n->wNorm0[2] = n->wNorm[2] = 1.0f;
    SurfaceSampleBump(floor, b, v, 1);
    benchmark::DoNotOptimize(n->wNorm[0]);
  }
  state.counters["probes"] = benchmark::Counter((double)(b->rayCounter - before) / (double)state.iterations());
  RayPop(b);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BumpOff);
BENCHMARK(OneLayer);
BENCHMARK(EightProbes);

}  // namespace
