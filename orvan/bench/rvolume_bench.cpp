// Hit intervals of a volume ray: VolumeHitIntervals over 10^4 primitive
// hits (5,000 solids, each entered and left once, in shuffled order) beside
// the baseline a user would write, std::sort by distance and a per-solid
// stack pairing each exit with its open entry, over the same hits.  Both
// start each iteration from the same shuffled copy; the figure to read is
// ours / baseline in hits/s.
//
// Particle clouds: 10^5 particles in a cube with a minimum spacing
// (PCloudGenerate) beside a Bridson Poisson-disk generator in numpy over a
// background grid at the same spacing and count, its own time measured by
// the script (manual time); the figure to read is placed particles per
// second of each.
//
// The march of a fog sphere: the element march (slot 9) of a volume item
// along 256 rays through a sphere of density 1.2 (stride 0.1, the opacity
// only), beside a plain fixed-step loop of the same density along the same
// rays with as many steps per ray as it needs to be as accurate (the
// largest error of the optical depth over the rays against a fine
// reference), writing the same volume-ray records.  Counters: samples per
// ray and the largest relative error; the figure to read is ours /
// baseline in rays/s.  A headless engine session is started once.
#include <benchmark/benchmark.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <random>
#include <unordered_map>
#include <vector>

#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/matrix4.h>
#include <brevik/prim.h>
#include <brevik/undo.h>
#include <orvan/session.h>
#include <talmor/eval.h>
#include <talmor/iloc.h>
#include <talmor/item.h>
#include <talmor/raytrace.h>
#include <talmor/rndjob.h>
#include <talmor/mbin.h>
#include <talmor/svec.h>
#include <talmor/tblx.h>
#include <talmor/tsurf.h>

#include "../../talmor/rndr/geocache_private.h"
#include "../rvolume/rvolumeint.h"
#include "../tests/support/headless.h"
#include "benchframe.h"

namespace {

constexpr int kSolids = 5000;

struct Hits {
  std::vector<PrimObj> solids;
  std::vector<VolumeHit> shuffled;
  Hits() : solids(kSolids) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> at(0.0, 100.0), length(0.01, 5.0);
    memset(solids.data(), 0, solids.size() * sizeof(PrimObj));
    for (int i = 0; i < kSolids; i++) {
      VolumeHit h;
      memset(&h, 0, sizeof h);
      h.object = &solids[i];
      h.kind = VOLHIT_ENTER, h.distance = at(random);
      shuffled.push_back(h);
      h.kind = VOLHIT_LEAVE, h.distance += length(random);
      shuffled.push_back(h);
    }
    std::shuffle(shuffled.begin(), shuffled.end(), random);
  }
};

const Hits &TheHits() {
  static const Hits hits;
  return hits;
}

void BM_VolumeHitIntervals(benchmark::State &state) {
  static const bool started = (CkptInitialize(), true);
  (void)started;
  const Hits &h = TheHits();
  const int32_t n = (int32_t)h.shuffled.size();
  std::vector<VolumeHit> hits(n);
  std::vector<VolumePrimInterval> intervals(n);
  VolumeHitList list;
  memset(&list, 0, sizeof list);
  list.primHits = hits.data(), list.primIntervals = intervals.data();
  list.primCapacity = n;
  const float dir[3] = {0, 0, 1};
  for (auto _ : state) {
    memcpy(hits.data(), h.shuffled.data(), (size_t)n * sizeof(VolumeHit));
    list.primHitCount = n;
    VolumeIntervals result;
    VolumeHitIntervals(&list, &result, dir);
    benchmark::DoNotOptimize(result.primIntervalCount);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_VolumeHitIntervals)->Unit(benchmark::kMicrosecond);

void BM_SortAndStackPairing(benchmark::State &state) {
  const Hits &h = TheHits();
  const int32_t n = (int32_t)h.shuffled.size();
  std::vector<VolumeHit> hits(n);
  std::vector<VolumePrimInterval> intervals(n);
  std::unordered_map<void *, std::vector<int32_t>> open;
  for (auto _ : state) {
    memcpy(hits.data(), h.shuffled.data(), (size_t)n * sizeof(VolumeHit));
    std::sort(hits.begin(), hits.end(),
              [](const VolumeHit &a, const VolumeHit &b) { return a.distance < b.distance; });
    open.clear();
    int32_t count = 0;
    for (int32_t i = 0; i < n; i++) {
      if (hits[i].kind != VOLHIT_LEAVE) {
        open[hits[i].object].push_back(i);
        continue;
      }
      auto it = open.find(hits[i].object);
      if (it == open.end() || it->second.empty())
        continue;
      const VolumeHit &in = hits[it->second.back()];
      it->second.pop_back();
      VolumePrimInterval &v = intervals[count++];
      v.entry = (float)in.distance, v.exit = (float)hits[i].distance;
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SortAndStackPairing)->Unit(benchmark::kMicrosecond);

constexpr int kCloudCount = 100000;
constexpr double kCloudSpacing = 0.03;

void BM_PCloudSpacing(benchmark::State &state) {
  static const bool started = (CkptInitialize(), TriSurfStartup(), true);
  (void)started;
  PCloudSettings cs;
  memset(&cs, 0, sizeof cs);
  cs.shape = 1, cs.count = kCloudCount, cs.dimension = 1.0, cs.minDist = kCloudSpacing;
  cs.seedState = 1234;
  uint32_t placed = 0;
  for (auto _ : state) {
    TriGroup *group = TriGroupCreate();
    PCloudGenerate(&cs, group);
    TriSurf *s = TriGroupByIndex(group, 0);
    const int32_t id = TriSurfLookupVec(s, 0x70727469u, "id");
    placed = 0;
    for (uint32_t j = 0; j < TriSurfNumVrts(s); j++)
      placed += j == 0 || *TriSurfVectorWrite(s, (uint32_t)id, j) != 0.0f;
    TriGroupDestroy(group);
  }
  state.counters["placed"] = placed;
  state.SetItemsProcessed(state.iterations() * placed);
}
BENCHMARK(BM_PCloudSpacing)->Unit(benchmark::kMillisecond)->Iterations(1);

// Bridson's algorithm in the cube [-1, 1]^3: k = 30 candidates in the shell [r, 2r] around
// an active point, a background grid of cell r / sqrt(3); stops at n points.
const char *const kBridson = R"(
import sys, time, numpy as np
r, n = float(sys.argv[1]), int(sys.argv[2])
rng = np.random.default_rng(7)
t0 = time.perf_counter()
cell = r / np.sqrt(3); g = int(np.ceil(2 / cell))
grid = -np.ones((g, g, g), int); pts = []
def at(p): return tuple(np.minimum(((p + 1) / cell).astype(int), g - 1))
def ok(p):
    i = at(p)
    lo = [max(a - 2, 0) for a in i]; hi = [min(a + 3, g) for a in i]
    near = grid[lo[0]:hi[0], lo[1]:hi[1], lo[2]:hi[2]].ravel()
    near = near[near >= 0]
    return not len(near) or (((np.array([pts[k] for k in near]) - p) ** 2).sum(1) >= r * r).all()
p = rng.uniform(-1, 1, 3); pts.append(p); grid[at(p)] = 0; active = [0]
while active and len(pts) < n:
    a = active[rng.integers(len(active))]
    d = rng.normal(size=(30, 3)); d /= np.linalg.norm(d, axis=1)[:, None]
    c = pts[a] + d * rng.uniform(r, 2 * r, (30, 1))
    found = False
    for q in c:
        if (np.abs(q) <= 1).all() and ok(q):
            grid[at(q)] = len(pts); active.append(len(pts)); pts.append(q); found = True
            if len(pts) >= n: break
    if not found: active.remove(a)
print(time.perf_counter() - t0, len(pts))
)";

void BM_BridsonNumpy(benchmark::State &state) {
  const char *path = "/tmp/orvan_bridson_bench.py";
  FILE *f = fopen(path, "w");
  if (!f) {
    state.SkipWithError("cannot write the script");
    return;
  }
  fputs(kBridson, f);
  fclose(f);
  char command[256];
  snprintf(command, sizeof command, "/usr/bin/python3 %s %g %d", path, kCloudSpacing,
           kCloudCount);
  double placed = 0;
  for (auto _ : state) {
    FILE *p = popen(command, "r");
    double seconds = 0;
    if (!p || fscanf(p, "%lf %lf", &seconds, &placed) != 2) {
      if (p)
        pclose(p);
      state.SkipWithError("the numpy baseline did not run");
      return;
    }
    pclose(p);
    state.SetIterationTime(seconds);
  }
  state.counters["placed"] = placed;
  state.SetItemsProcessed((int64_t)(state.iterations() * placed));
}
BENCHMARK(BM_BridsonNumpy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
// ---- The march --------------------------------------------------------------------------

const int kRays = 256;
const double kCentre[3] = {0.5, -0.25, 1.0}, kRadius = 1.2, kDensity = 1.2, kEye[3] = {-4.5, 0.35, 1.6};

// The density slice gives the texture's two values 1 and 1, the volume slice absorption 1 and
// no scattering, so the samples carry opacity only.
KxResult DensitySlice(XObject, GV *v) {
  SVPktDensity *d = SVDensityPacket(v);
  d->volDensity = d->densityB = 1.0f;
  return 0;
}
KxResult VolumeSlice(XObject, GV *v) {
  SVPktVolume *p = SVVolumePacket(v);
  memset(p, 0, sizeof *p);
  p->volAbsorption = 1.0f;
  for (int k = 0; k < 3; k++)
    p->volAbsorptionColor[k] = 1.0f;
  return 0;
}
XCOMMethod gDensityMethods[4] = {nullptr, nullptr, nullptr, (XCOMMethod)DensitySlice};
XCOMMethod gVolumeMethods[4] = {nullptr, nullptr, nullptr, (XCOMMethod)VolumeSlice};
const char *const kSliceIID = "6B0D4F3E-52A1-4C7E-9E0B-7A51C0DE1152";

// The profile's density at p: density x max(0, 2 (1 - r / R) - 0.002), level 0.999.
inline double Sigma(const double p[3]) {
  const double dx = p[0] - kCentre[0], dy = p[1] - kCentre[1], dz = p[2] - kCentre[2];
  const double c = 1.0 - sqrt(dx * dx + dy * dy + dz * dz) / kRadius;
  const double s = kDensity * (2.0 * c - 0.002);
  return s > 0.0 ? s : 0.0;
}

struct Fog {
  ScratchDir *dir = nullptr;
  HeadlessClient client;
  XObject global = nullptr, ifc = nullptr, density = nullptr, volume = nullptr, exported = nullptr;
  GeoCache geo{};
  LgtCache lights{};
  VolCache volumes{};
  RenderSettings settings{};
  Bucket *bucket = nullptr;
  GV *sample = nullptr;
  VRay *vray = nullptr;
  std::vector<std::array<double, 6>> rays;  // origin, unit direction
  std::vector<double> chord[2], exact;      // entry, exit; the fine optical depth
  bool ready = false;

  Fog() {
    dir = new ScratchDir("rvolumebench");
    SessionFolders(*dir, client);
    global = orvan_Startup(client.Object(), 0);
    if (!global)
      return;
    Cinema *scene = nullptr;
    CineItem *render = nullptr, *item = nullptr;
    if (Edit([&] {
          scene = CinemaCreate(0);
          render = CineItemCreate(scene, RenderPolyType());
          item = CineItemCreate(scene, CineLookupType("volume"));
        }) ||
        InFrame([&] { ShadeSetContext(scene, 0.0); }))
      return;
    CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_EDIT);
    const struct {
      const char *name;
      double value;
    } values[] = {{"radius", kRadius}, {"density", kDensity}, {"stride", 0.1},
                  {"falloff", 0.5},    {"nearClip", 0.0},     {"shadowMode", 0}};
    if (Edit([&] {
          for (const auto &v : values)
            CineActionSetValue(setup, item, CineItemLookupChannel(item, v.name), v.value, 0.0, 0x100);
          Matrix4 *at = (Matrix4 *)CineActionWriteCustom(setup, item, XFRM_CHAN_WPOS);
          Matrix4Ident(at);
          for (int k = 0; k < 3; k++)
            at->m[3][k] = kCentre[k];
        }))
      return;
    TxCon *context = nullptr;
    Tableau *tableau = nullptr;
    if (InFrame([&] {
          const double offsets[2] = {0.0, 0.0};
          context = TxConCreate(render, setup);
          TxConSetMultiples(context, 1, offsets);
          TxConSetFrame(context, 0.0);
          tableau = TxConUpdate(context, 0);
          for (const char *name : {"bench.densitySlice", "bench.volumeSlice"})
            if (!XCOMObjectDefined(name)) {
              XCOMDefineObject(name, nullptr);
              XCOMAddInterface(name, GUIDLookup(kSliceIID),
                               name[6] == 'd' ? gDensityMethods : gVolumeMethods);
            }
          density = XObjectAllocate("bench.densitySlice", nullptr, GUIDLookup(kSliceIID));
          volume = XObjectAllocate("bench.volumeSlice", nullptr, GUIDLookup(kSliceIID));
          bucket = new Bucket();
          bucket->settings = &settings;
          bucket->geometryCache = &geo;
          bucket->lightCache = &lights;
          bucket->volumeCache = &volumes;
          BucketCreateSampleVectors(bucket);
          bucket->rayDepth = -1;
          sample = RayPush(bucket);
          vray = VRayCreate();
        }) ||
        !tableau || !sample || !density || !volume)
      return;
    for (int32_t i = 0; i < TableauEltCount(tableau, TABLEAU_VOLUME); i++) {
      TableauElt *e = TableauEltByIndex(tableau, TABLEAU_VOLUME, i);
      if (TableauEltItem(e) == item) {
        ifc = TableauEltInterface(e);
        static_cast<VolumeElt *>(XObjectCastTrans(ifc))->surfFlags.surfFlagBits |= 0x2F30u;
      }
    }
    exported = bucket->depthExports[bucket->rayDepth];
    SVVolRayPacket(sample)->vray = vray;
    SVVolRayPacket(sample)->mode = 2;
    // Rays from the eye to points spread over the sphere's disc as the eye sees it.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      return (double)(state >> 40) * (1.0 / 16777216.0);
    };
    while ((int)rays.size() < kRays) {
      const double y = (2 * next() - 1) * kRadius, z = (2 * next() - 1) * kRadius;
      if (y * y + z * z > 0.9 * kRadius * kRadius)
        continue;
      double d[3] = {kCentre[0] - kEye[0], kCentre[1] + y - kEye[1], kCentre[2] + z - kEye[2]};
      const double l = sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      double oc[3], b = 0, q = 0;
      for (int k = 0; k < 3; k++)
        d[k] /= l, oc[k] = kEye[k] - kCentre[k];
      for (int k = 0; k < 3; k++)
        b += oc[k] * d[k], q += oc[k] * oc[k];
      const double disc = b * b - (q - kRadius * kRadius);
      rays.push_back({kEye[0], kEye[1], kEye[2], d[0], d[1], d[2]});
      chord[0].push_back(-b - sqrt(disc)), chord[1].push_back(-b + sqrt(disc));
      exact.push_back(FixedStep(rays.size() - 1, 20000, nullptr));
    }
    ready = ifc != nullptr;
  }
  // The ray's optical depth by n midpoint steps over its chord, each step a volume record.
  double FixedStep(size_t i, int n, std::vector<VRayVolume> *out) const {
    const auto &r = rays[i];
    const double t0 = chord[0][i], h = (chord[1][i] - t0) / n;
    double tau = 0.0;
    for (int k = 0; k < n; k++) {
      const double t = t0 + (k + 0.5) * h;
      const double p[3] = {r[0] + t * r[3], r[1] + t * r[4], r[2] + t * r[5]};
      const double s = Sigma(p) * h;
      tau += s;
      if (out && s > 0.0)
        out->push_back({t, {0, 0, 0}, {s, s, s}, h});
    }
    return tau;
  }
  // One ray through the element march; its optical depth and sample count.
  double March(size_t i, int32_t *samples) {
    SVPktRay *ray = SVRayPacket(sample);
    const auto &r = rays[i];
    for (int k = 0; k < 3; k++)
      ray->origin[k] = r[k], ray->direction[k] = (float)r[3 + k];
    ray->nearDistance = 0.0f, ray->farDistance = 1e16f, ray->importance = 1.0f;
    ray->pathDistance = 0.0f, ray->rayFlags = 0x810000u;
    TBX_CALL(TBXVOLUME, TbxVolume, ifc, March)(ifc, density, volume, exported, nullptr, nullptr);
    *samples = vray->volumeCount;
    double color[3], opacity[3];
    VRayFlatten(vray, color, opacity);
    return -log(1.0 - opacity[0]);
  }
};

Fog &TheFog() {
  static Fog *fog = new Fog;  // the session lives until the program ends
  return *fog;
}

double gMarchError = 0.0;

void BM_VolumeMarch(benchmark::State &state) {
  Fog &f = TheFog();
  if (!f.ready) {
    state.SkipWithError("no engine session");
    return;
  }
  int64_t samples = 0;
  double worst = 0.0;
  for (auto _ : state) {
    for (size_t i = 0; i < f.rays.size(); i++) {
      int32_t n = 0;
      const double tau = f.March(i, &n);
      samples += n;
      worst = fmax(worst, fabs(tau - f.exact[i]) / f.exact[i]);
    }
  }
  gMarchError = worst;
  state.SetItemsProcessed(state.iterations() * (int64_t)f.rays.size());
  state.counters["samples/ray"] = (double)samples / (double)(state.iterations() * f.rays.size());
  state.counters["error"] = worst;
  state.counters["samples/s"] = benchmark::Counter((double)samples, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VolumeMarch)->Unit(benchmark::kMicrosecond);

void BM_FixedStepLoop(benchmark::State &state) {
  Fog &f = TheFog();
  if (!f.ready) {
    state.SkipWithError("no engine session");
    return;
  }
  // As many steps as the loop needs to be as accurate as the march (the march's error is
  // measured first when this runs alone).
  if (gMarchError == 0.0)
    for (size_t i = 0; i < f.rays.size(); i++) {
      int32_t n = 0;
      gMarchError = fmax(gMarchError, fabs(f.March(i, &n) - f.exact[i]) / f.exact[i]);
    }
  int steps = 2;
  for (;; steps += steps / 4 + 1) {
    double worst = 0.0;
    for (size_t i = 0; i < f.rays.size(); i++)
      worst = fmax(worst, fabs(f.FixedStep(i, steps, nullptr) - f.exact[i]) / f.exact[i]);
    if (worst <= gMarchError || steps > 20000)
      break;
  }
  std::vector<VRayVolume> records;
  records.reserve((size_t)steps);
  int64_t samples = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < f.rays.size(); i++) {
      records.clear();
      const double tau = f.FixedStep(i, steps, &records);
      double t = 0.0;
      for (const VRayVolume &r : records)  // the flattening's running depth
        t += r.depth[0];
      benchmark::DoNotOptimize(tau + t);
      samples += (int64_t)records.size();
    }
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)f.rays.size());
  state.counters["samples/ray"] = (double)samples / (double)(state.iterations() * f.rays.size());
  state.counters["steps"] = steps;
  state.counters["samples/s"] = benchmark::Counter((double)samples, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FixedStepLoop)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
