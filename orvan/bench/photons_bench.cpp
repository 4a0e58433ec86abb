// The photon pre-pass and the mesh light's triangle table, beside Embree on
// the same triangles.
//   Photons: a frame of the tests' photon scene (point lights over unit
//   square mirrors under a diffuse ceiling, 8 x 8 pixels, caustics on) with
//   1, 10 and 100 lights sharing 100,000 photons, each light a pool of its
//   own; the time from the photon map's start to the frame's end, in
//   photons per second per worker (eight workers, or every processor where
//   there are fewer).  Beside it Embree's rtcIntersect1 on one
//   thread traces as many rays from the same lights, uniform over the
//   sphere, against the same triangles, in rays per second: a photon costs
//   its emission ray and, off a mirror, one more.
//   Mesh light: a 100,352-triangle grid as a mesh light, ten changes of the
//   light's radiance, each followed by the frame's geometry and light caches
//   built anew (the light's table of areas with them); beside it the same
//   ten builds of the geometry cache alone with the mesh's segments made,
//   and Embree committing a scene of the same triangles ten times.  The
//   light cache's and the table's share is the first less the second.
//   Path tracing: a box room (cornellscene.py) of 1, 10 and 100 point lights,
//   64 x 64 pixels at 16 samples with two indirect bounces, in paths per
//   second over the frame's buckets, with the mean rays of a ray batch at
//   the first three bounces (fill0 to fill2, out of the room's batch size
//   of 64); beside it POV-Ray 3.7 with radiosity
//   of two bounces on the same room, resolution and workers, in wall time.
//   Irradiance pre-pass: levels 5 to 1 over the tests' floor-and-sky scene
//   at 256 x 64, in rays per second, beside the same frame's camera rays
//   (one a pixel) shaded afterwards from the filled cache.
#include <benchmark/benchmark.h>

#include <embree3/rtcore.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <brevik/ckpt.h>
#include <brevik/port.h>
#include <brevik/undo.h>
#include <orvan/bucket.h>
#include <orvan/rsrv.h>
#include <orvan/session.h>
#include <talmor/eval.h>
#include <talmor/item.h>
#include <talmor/mbin.h>
#include <talmor/raytrace.h>
#include <talmor/rndr.h>
#include <talmor/tblx.h>

#include "../../talmor/rndr/geocache_private.h"
#include "client.h"
#include "recordjob.h"

namespace {

constexpr int kPhotons = 100000, kGridTriangles = 100000, kChanges = 10;
constexpr int32_t kRadiance = 29;  // the light's radiance channel

// Runs f inside a checkpoint frame: the code it raised, or 0.  f holds no
// object with a destructor across a raise.
template <class F> KxResult Guarded(F &&f) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  f();
  CkptEnd();
  return 0;
}

// One engine session for the program, in a folder of its own, with the
// program's client (it loads scene files).
struct Session {
  std::string folder;
  XObject global = nullptr;
  std::string Path(const std::string &name) const { return folder + "/" + name; }
  Session() {
    char pattern[] = "/tmp/photonsbench.XXXXXX";
    folder = mkdtemp(pattern) ? pattern : "/tmp";
    for (const char *name : {"USER", "PREFS", "CONFIGS", "TEMP", "LOGS", "RESOURCE"}) {
      mkdir(Path(name).c_str(), 0700);
      setenv((std::string("ORVAN_") + name).c_str(), Path(name).c_str(), 1);
    }
    global = orvan_Startup(KaleidoraClientObject(), 0);
    RenderSetFrameDir(folder.c_str());
  }
  // The scene the generator of the tests' support writes with args, loaded: null on failure.
  Cinema *Load(const char *generator, const std::string &name, const std::string &args) {
    const std::string path = Path(name);
    const std::string command = std::string("/usr/bin/python3 '") + ORVAN_SOURCE_ROOT +
                                "/orvan/tests/support/" + generator + "' '" + ORVAN_SOURCE_ROOT +
                                "/scripts' '" + path + "' " + args + " >/dev/null";
    if (!global || system(command.c_str()) != 0)
      return nullptr;
    Cinema *scene = nullptr;
    PortProcessQueued();
    UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
    const KxResult rc = Guarded([&] { scene = CinemaRawLoad(path.c_str(), nullptr, nullptr); });
    UndoBlock_End();
    return rc == 0 ? scene : nullptr;
  }
};

Session &TheSession() {
  static Session session;
  return session;
}

// The lights' x positions: one metre apart about the origin.
std::vector<double> LightPositions(int lights) {
  std::vector<double> x;
  for (int i = 0; i < lights; i++)
    x.push_back(i - (lights - 1) / 2.0);
  return x;
}

// The photon scene of n lights of radiance 1, loaded once per count.
Cinema *PhotonScene(int lights) {
  static std::map<int, Cinema *> scenes;
  auto found = scenes.find(lights);
  if (found != scenes.end())
    return found->second;
  char word[64];
  snprintf(word, sizeof word, "%d 1", kPhotons);
  std::string args = word;
  for (double x : LightPositions(lights)) {
    snprintf(word, sizeof word, " %.17g 1.0", x);
    args += word;
  }
  snprintf(word, sizeof word, "photons%d.ovx", lights);
  return scenes[lights] = TheSession().Load("photonscene.py", word, args);
}

void BM_PhotonPass(benchmark::State &state) {
  const int lights = (int)state.range(0);
  Cinema *scene = PhotonScene(lights);
  const RenderJobFuncs *funcs = RenderServiceFuncs();
  CineItem *render = scene ? CinemaAnyItem(scene, RenderPolyType()) : nullptr;
  if (!render || !funcs) {
    state.SkipWithError("the photon scene did not load");
    return;
  }
  RecordingJob job;
  job.item = CineItemToExport(render);
  job.action = CineActionName(CineActionGetDefault(scene, CINE_ACTION_EDIT));
  using Clock = std::chrono::steady_clock;
  Clock::time_point begun;
  double seconds = 0.0;
  int32_t stored = 0;
  // Eight workers, or every processor where there are fewer.
  RenderSetAutoThreads(0);
  RenderSetThreads(8);
  const int32_t workers = RenderThreads();
  job.atStatus = [&](const char *key) {
    if (!strcmp(key, "initPhotoMap"))
      begun = Clock::now();
  };
  job.atFrameEnd = [&] {
    seconds = std::chrono::duration<double>(Clock::now() - begun).count();
    stored = PhotonMapNumPhotons(PhotonPassMapForTest());
  };
  for (auto _ : state) {
    seconds = 0.0;
    if (funcs->RSrv_Start(job.Object()) != 0 || !(seconds > 0.0) || stored <= 0) {
      state.SkipWithError("the frame failed or stored no photon");
      break;
    }
    state.SetIterationTime(seconds);
  }
  XObjectRelease(job.item);
  state.counters["workers"] = workers;
  state.counters["photons/s/worker"] =
      benchmark::Counter((double)kPhotons * (double)state.iterations() / workers,
                         benchmark::Counter::kIsRate);
}

// Embree's scene of the photon scene's triangles: the ceiling and each light's mirror.
RTCScene EmbreeScene(RTCDevice device, const std::vector<float> &xyz) {
  RTCScene scene = rtcNewScene(device);
  RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
  const size_t triangles = xyz.size() / 9;
  float *v = (float *)rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3,
                                              3 * sizeof(float), 3 * triangles);
  unsigned *index = (unsigned *)rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3,
                                                        3 * sizeof(unsigned), triangles);
  for (size_t i = 0; i < xyz.size(); i++)
    v[i] = xyz[i];
  for (unsigned i = 0; i < 3 * triangles; i++)
    index[i] = i;
  rtcCommitGeometry(g);
  rtcAttachGeometry(scene, g);
  rtcReleaseGeometry(g);
  rtcCommitScene(scene);
  return scene;
}

// Two triangles of the quad (x0, z0) to (x1, z1) at height y.
void AddQuad(std::vector<float> *xyz, float x0, float x1, float z0, float z1, float y) {
  const float q[6][3] = {{x0, y, z0}, {x1, y, z0}, {x1, y, z1}, {x0, y, z0}, {x1, y, z1}, {x0, y, z1}};
  for (const auto &p : q)
    xyz->insert(xyz->end(), p, p + 3);
}

void BM_EmbreePhotonRays(benchmark::State &state) {
  const int lights = (int)state.range(0);
  std::vector<float> xyz;
  AddQuad(&xyz, -50, 50, -50, 50, 2);
  const std::vector<double> at = LightPositions(lights);
  for (double x : at)
    AddQuad(&xyz, (float)x - 0.5f, (float)x + 0.5f, -0.5f, 0.5f, 0);
  RTCDevice device = rtcNewDevice("threads=1");
  RTCScene scene = EmbreeScene(device, xyz);
  RTCIntersectContext context;
  uint64_t seed = 0x9E3779B97F4A7C15ull, hits = 0;
  auto next = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (float)((seed >> 40) * (1.0 / 16777216.0));
  };
  for (auto _ : state) {
    for (int l = 0; l < lights; l++)
      for (int i = 0; i < kPhotons / lights; i++) {
        const float z = 1.0f - 2.0f * next(), phi = 6.2831853f * next(), r = sqrtf(fmaxf(0.0f, 1.0f - z * z));
        RTCRayHit rh{};
        rh.ray.org_x = (float)at[l], rh.ray.org_y = 1.0f, rh.ray.org_z = 0.0f;
        rh.ray.dir_x = r * cosf(phi), rh.ray.dir_y = z, rh.ray.dir_z = r * sinf(phi);
        rh.ray.tfar = INFINITY;
        rh.ray.mask = ~0u;
        rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
        rtcInitIntersectContext(&context);
        rtcIntersect1(scene, &context, &rh);
        hits += rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
      }
  }
  benchmark::DoNotOptimize(hits);
  state.counters["rays/s"] =
      benchmark::Counter((double)kPhotons * (double)state.iterations(), benchmark::Counter::kIsRate);
  rtcReleaseScene(scene);
  rtcReleaseDevice(device);
}

// The mesh-light scene over the grid, with a context of its render item.
struct MeshLightFrame {
  Cinema *scene = nullptr;
  CineItem *light = nullptr;
  CineAction *setup = nullptr;
  TxCon *context = nullptr;
  Tableau *tableau = nullptr;
  MeshLightFrame() {
    scene = TheSession().Load("meshlightscene.py", "meshlight.ovx", "grid " + std::to_string(kGridTriangles));
    CineItem *render = scene ? CinemaAnyItem(scene, RenderPolyType()) : nullptr;
    if (!render)
      return;
    setup = CineActionGetDefault(scene, CINE_ACTION_EDIT);
    light = CinemaAnyItem(scene, CineLookupType("meshLight"));
    Guarded([&] {
      ShadeSetContext(scene, 0.0);  // the mesh binning reads the current scene
      const double offsets[2] = {0.0, 0.0};
      context = TxConCreate(render, setup);
      TxConSetMultiples(context, 1, offsets);
      TxConSetFrame(context, 0.0);
      TxConEnableEvents(context);
      tableau = TxConUpdate(context, 0);
      TableauEnableEvents(tableau, 1);
    });
  }
};

MeshLightFrame &TheMeshLight() {
  static MeshLightFrame frame;
  return frame;
}

// The frame's caches for the Tableau, built as a frame builds them (the
// mesh light builds its mesh's segments for its table); with lights false
// the geometry cache alone, every surface's segments built.  The light
// surfaces that show an area; -1 when a build failed.
int BuildCaches(Tableau *t, bool lights) {
  RenderSettings *frame = (RenderSettings *)calloc(1, sizeof(RenderSettings));
  GeoCache *geo = GeoCacheAllocate();
  LgtCache *cache = LgtCacheAllocate();
  int surfaces = 0;
  KxResult rc = Guarded([&] {
    GeoCacheAttachTableau(geo, t, 0);
    GeoCacheGetRootSurfaces(geo, frame, nullptr);
    if (lights) {
      LgtCacheAttachTableau(cache, t, 0);
      LgtCacheGetAllSources(cache, geo, frame);
    } else {
      for (GeoSurface *s = geo->firstSurface; s; s = s->next)
        GeoSurfaceValidate(s);
    }
  });
  for (GeoSurface *s = geo->firstSurface; s; s = s->next)
    surfaces += s->light != nullptr && s->lightParm > 0.0f;
  rc |= Guarded([&] {
    LgtCacheFree(cache);
    GeoCacheFree(geo);
  });
  free(frame);
  return rc == 0 ? surfaces : -1;
}

void MeshLightChanges(benchmark::State &state, bool lights) {
  MeshLightFrame &f = TheMeshLight();
  if (!f.tableau || !f.light) {
    state.SkipWithError("the mesh-light scene did not load");
    return;
  }
  int change = 0;
  for (auto _ : state)
    for (int i = 0; i < kChanges; i++, change++) {
      const KxResult rc = Guarded([&] {
        UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
        CineActionSetValue(f.setup, f.light, kRadiance, 1.0 + (change & 1), 0.0, 0x100);
        UndoBlock_End();
        TableauChannelChange(f.tableau, f.light, kRadiance);
        TableauUpdate(f.tableau);
        TxConRefresh(f.context, 0, TABLEAU_LIGHT);
      });
      const int surfaces = BuildCaches(f.tableau, lights);
      if (rc != 0 || surfaces < 0 || (lights && surfaces < 1)) {
        state.SkipWithError("a change or a cache build failed");
        return;
      }
    }
  state.counters["triangles"] = kGridTriangles;
}

void BM_MeshLightTable(benchmark::State &state) { MeshLightChanges(state, true); }
void BM_GeometryCacheOnly(benchmark::State &state) { MeshLightChanges(state, false); }

void BM_EmbreeCommit(benchmark::State &state) {
  const int n = (int)ceil(sqrt(kGridTriangles / 2.0));
  std::vector<float> xyz;
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) {
      const float q[6][3] = {{(float)i, (float)j, 0},     {(float)i + 1, (float)j, 0},
                             {(float)i + 1, (float)j + 1, 0}, {(float)i, (float)j, 0},
                             {(float)i + 1, (float)j + 1, 0}, {(float)i, (float)j + 1, 0}};
      for (const auto &p : q)
        xyz.insert(xyz.end(), p, p + 3);
    }
  RTCDevice device = rtcNewDevice("threads=1");
  for (auto _ : state)
    for (int i = 0; i < kChanges; i++)
      rtcReleaseScene(EmbreeScene(device, xyz));
  state.counters["triangles"] = (double)(xyz.size() / 9);
  rtcReleaseDevice(device);
}

// ---- The path tracer and the irradiance pre-pass ------------------------------------------------

// A frame of the scene the generator writes with args, rendered once an
// iteration: the seconds from the status key from to the status key to (or
// to the frame's end when to is null); 0 when the frame failed.
double TimedFrame(Cinema *scene, const char *from, const char *to) {
  const RenderJobFuncs *funcs = RenderServiceFuncs();
  CineItem *render = scene ? CinemaAnyItem(scene, RenderPolyType()) : nullptr;
  if (!render || !funcs)
    return 0.0;
  RecordingJob job;
  job.item = CineItemToExport(render);
  job.action = CineActionName(CineActionGetDefault(scene, CINE_ACTION_EDIT));
  using Clock = std::chrono::steady_clock;
  Clock::time_point begun;
  bool started = false;
  double seconds = 0.0;
  job.atStatus = [&](const char *key) {
    if (!started && !strcmp(key, from))
      begun = Clock::now(), started = true;
    else if (started && to && !strcmp(key, to) && seconds == 0.0)
      seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  };
  job.atFrameEnd = [&] {
    if (started && !to)
      seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  };
  const int32_t rc = funcs->RSrv_Start(job.Object());
  XObjectRelease(job.item);
  return rc == 0 ? seconds : 0.0;
}

// The box room of n lights (cornellscene.py), kRoomSide pixels square at
// 2^kRoomAa samples, path traced; its POV-Ray twin beside it.
constexpr int kRoomSide = 64, kRoomAa = 4;
Cinema *RoomScene(int lights) {
  static std::map<int, Cinema *> scenes;
  auto found = scenes.find(lights);
  if (found != scenes.end())
    return found->second;
  const std::string name = "room" + std::to_string(lights);
  return scenes[lights] = TheSession().Load("cornellscene.py", name + ".ovx",
                                            std::to_string(lights) + " " + std::to_string(kRoomSide) + " " +
                                                std::to_string(kRoomAa) + " '" + TheSession().Path(name + ".pov") +
                                                "'");
}

int32_t BenchWorkers() {
  RenderSetAutoThreads(0);
  RenderSetThreads(8);
  return RenderThreads();
}

void BM_PathTracedRoom(benchmark::State &state) {
  const int lights = (int)state.range(0);
  Cinema *scene = RoomScene(lights);
  const int32_t workers = BenchWorkers();
  PathBatchCountsForTest(nullptr, nullptr, 1);
  for (auto _ : state) {
    const double seconds = TimedFrame(scene, "rendering", nullptr);
    if (!(seconds > 0.0)) {
      state.SkipWithError("the room did not render");
      return;
    }
    state.SetIterationTime(seconds);
  }
  // The mean rays of a batch at the first three bounces (camera rays, then two diffuse).
  int64_t rays[64], batches[64];
  PathBatchCountsForTest(rays, batches, 1);
  for (int d = 0; d < 3; d++)
    state.counters["fill" + std::to_string(d)] = batches[d] ? (double)rays[d] / (double)batches[d] : 0.0;
  state.counters["workers"] = workers;
  state.counters["paths/s"] = benchmark::Counter(
      (double)kRoomSide * kRoomSide * (1 << kRoomAa) * (double)state.iterations(), benchmark::Counter::kIsRate);
}

// POV-Ray 3.7 with radiosity (two bounces) on the same room, resolution and
// workers, in wall time.
void BM_PovRayRoom(benchmark::State &state) {
  const int lights = (int)state.range(0);
  if (!RoomScene(lights)) {
    state.SkipWithError("the room did not load");
    return;
  }
  const std::string name = "room" + std::to_string(lights);
  const std::string command = "povray '+I" + TheSession().Path(name + ".pov") + "' '+O" +
                              TheSession().Path(name + ".png") + "' +W" + std::to_string(kRoomSide) + " +H" +
                              std::to_string(kRoomSide) + " -A -D -V -GA +WT" +
                              std::to_string(BenchWorkers()) + " >/dev/null 2>&1";
  for (auto _ : state) {
    const auto begun = std::chrono::steady_clock::now();
    if (system(command.c_str()) != 0) {
      state.SkipWithError("povray failed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
  }
  state.counters["pixels/s"] =
      benchmark::Counter((double)kRoomSide * kRoomSide * (double)state.iterations(), benchmark::Counter::kIsRate);
}

// The irradiance pre-pass of levels 5 to 1 over the tests' floor-and-sky
// scene at 256 x 64 (a quarter of the pixels traced, one ray each), beside
// the frame's own camera rays afterwards (one a pixel, shaded from the
// cache): rays per second of each.
constexpr int kPrepassWidth = 256, kPrepassHeight = 64;
void PrepassFrame(benchmark::State &state, bool prepass) {
  static Cinema *scene = TheSession().Load(
      "irrscene.py", "prepass.ovx",
      "5 1 1 0 1 " + std::to_string(kPrepassWidth) + " " + std::to_string(kPrepassHeight));
  BenchWorkers();
  for (auto _ : state) {
    const double seconds = prepass ? TimedFrame(scene, "computingIrradiancePrepass:1/5", "rendering")
                                   : TimedFrame(scene, "rendering", nullptr);
    if (!(seconds > 0.0)) {
      state.SkipWithError("the pre-pass scene did not render");
      return;
    }
    state.SetIterationTime(seconds);
  }
  const double rays = prepass ? kPrepassWidth * kPrepassHeight / 4.0 : (double)kPrepassWidth * kPrepassHeight;
  state.counters["rays/s"] = benchmark::Counter(rays * (double)state.iterations(), benchmark::Counter::kIsRate);
}
void BM_IrradiancePrepass(benchmark::State &state) { PrepassFrame(state, true); }
void BM_PrimaryRaysAfterPrepass(benchmark::State &state) { PrepassFrame(state, false); }

}  // namespace

BENCHMARK(BM_PhotonPass)->ArgName("lights")->Arg(1)->Arg(10)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmbreePhotonRays)->ArgName("lights")->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeshLightTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeometryCacheOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmbreeCommit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PathTracedRoom)->ArgName("lights")->Arg(1)->Arg(10)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PovRayRoom)->ArgName("lights")->Arg(1)->Arg(10)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IrradiancePrepass)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrimaryRaysAfterPrepass)->UseManualTime()->Unit(benchmark::kMillisecond);
