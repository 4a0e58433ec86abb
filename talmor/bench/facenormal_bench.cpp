// Smoothed vertex normals of a wavy grid of 1000 x 1000 quads (10^6 faces)
// beside what a user would write instead.
//   FaceVertexNormals: FACEComputeVertexNormal at every corner after the
//                      point caches were emptied (corner-angle weighting,
//                      a 60 degree limit, amount 1), the faces split among
//                      1 or 8 workers of the thread layer; the geometric
//                      normals are made before the clock starts.
//   AngleWeightedLoop: the same corners from a plain loop over precomputed
//                      face normals: every point sums its faces' normals,
//                      each weighted by its corner angle, and normalises,
//                      the points split among 1 or 8 workers.
#include <benchmark/benchmark.h>

#include <math.h>

#include <vector>

#include <brevik/mt.h>
#include <talmor/imesh.h>
#include <talmor/poly.h>

#include "meshbench.h"

namespace {

const int kSide = 1001;  // points along a side: (kSide - 1)^2 quads

SmoothingParms gRules = {1, 0.5, 0x4, 0, 0x1};
const SmoothingParms *Rules(void *, Mesh *, Polygon *) { return &gRules; }
int32_t WantsSmoothing(void *, uint32_t feature) { return feature == MESHFEATURE_SMOOTHING; }

double Height(int i, int j) { return 0.8 * sin(0.21 * i) * cos(0.17 * j); }

struct Grid {
  Mesh *mesh;
  std::vector<Polygon *> polygons;
  // The baseline's plain arrays: positions, four points a face, the face
  // normals, and each point's (face, corner) pairs.
  std::vector<float> position, faceNormal;
  std::vector<int32_t> corner, first, around;
};

Grid &TheGrid() {
  static Grid *g = nullptr;
  if (g)
    return *g;
  Start();
  g = new Grid;
  UndoSuspendInThreadBegin();
  g->mesh = MeshCreate();
  std::vector<Vertex *> v;
  for (int j = 0; j < kSide; j++)
    for (int i = 0; i < kSide; i++) {
      double p[3] = {double(i), double(j), Height(i, j)};
      v.push_back(MeshNewVertex(g->mesh, p));
      g->position.insert(g->position.end(), {float(p[0]), float(p[1]), float(p[2])});
    }
  PolyType *face = PolyTypeLookup("face");
  for (int j = 0; j + 1 < kSide; j++)
    for (int i = 0; i + 1 < kSide; i++) {
      int32_t k[4] = {j * kSide + i, j * kSide + i + 1, (j + 1) * kSide + i + 1,
                      (j + 1) * kSide + i};
      Vertex *q[4] = {v[k[0]], v[k[1]], v[k[2]], v[k[3]]};
      g->polygons.push_back(MeshNewPolygon(g->mesh, face, 4, q, 0));
      g->corner.insert(g->corner.end(), k, k + 4);
    }
  UndoSuspendInThreadEnd();
  MeshChangeEvent(g->mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  FACESetMaterials(nullptr, nullptr, Rules);
  MeshFeatureAddClient(nullptr, WantsSmoothing);
  // The baseline's face normals (cross product of the first corner's edges) and point lists.
  const size_t faces = g->polygons.size(), points = v.size();
  g->faceNormal.resize(3 * faces);
  std::vector<int32_t> count(points + 1, 0);
  for (size_t f = 0; f < faces; f++) {
    const float *a = &g->position[3 * (size_t)g->corner[4 * f]];
    const float *b = &g->position[3 * (size_t)g->corner[4 * f + 1]];
    const float *c = &g->position[3 * (size_t)g->corner[4 * f + 3]];
    float u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, w[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    float n[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
    float l = sqrtf(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    for (int k = 0; k < 3; k++)
      g->faceNormal[3 * f + (size_t)k] = n[k] / l;
    for (int k = 0; k < 4; k++)
      count[(size_t)g->corner[4 * f + (size_t)k] + 1]++;
  }
  for (size_t p = 0; p < points; p++)
    count[p + 1] += count[p];
  g->first = count;
  g->around.resize(2 * (size_t)count[points]);
  for (size_t f = 0; f < faces; f++)
    for (int k = 0; k < 4; k++) {
      int32_t &at = count[(size_t)g->corner[4 * f + (size_t)k]];
      g->around[2 * (size_t)at] = (int32_t)f;
      g->around[2 * (size_t)at + 1] = k;
      at++;
    }
  return *g;
}

struct Job {
  Grid *grid;
  size_t from, to;  // faces (FACE) or points (baseline)
  std::vector<float> out;
  float sum;
};

int32_t FaceJob(MTThread, void *arg) {
  Job *job = (Job *)arg;
  float sum = 0;
  for (size_t f = job->from; f < job->to; f++) {
    Polygon *p = job->grid->polygons[f];
    for (uint32_t k = 0; k < 4; k++) {
      float n[3];
      FACEComputeVertexNormal(job->grid->mesh, p, MeshPolVrtByIndex(p, (int32_t)k), n);
      sum += n[2];
    }
  }
  job->sum = sum;
  return 0;
}

float CornerAngle(const float *p, const float *a, const float *b) {
  float u[3] = {a[0] - p[0], a[1] - p[1], a[2] - p[2]}, w[3] = {b[0] - p[0], b[1] - p[1], b[2] - p[2]};
  float d = u[0] * w[0] + u[1] * w[1] + u[2] * w[2];
  float l = sqrtf((u[0] * u[0] + u[1] * u[1] + u[2] * u[2]) * (w[0] * w[0] + w[1] * w[1] + w[2] * w[2]));
  return acosf(fmaxf(-1.0f, fminf(1.0f, d / l)));
}

int32_t LoopJob(MTThread, void *arg) {
  Job *job = (Job *)arg;
  const Grid &g = *job->grid;
  float sum = 0;
  for (size_t p = job->from; p < job->to; p++) {
    float n[3] = {0, 0, 0};
    for (int32_t a = g.first[p]; a < g.first[p + 1]; a++) {
      size_t f = (size_t)g.around[2 * (size_t)a], k = (size_t)g.around[2 * (size_t)a + 1];
      const float *at = &g.position[3 * p];
      const float *next = &g.position[3 * (size_t)g.corner[4 * f + (k + 1) % 4]];
      const float *prev = &g.position[3 * (size_t)g.corner[4 * f + (k + 3) % 4]];
      float w = CornerAngle(at, next, prev);
      for (int c = 0; c < 3; c++)
        n[c] += w * g.faceNormal[3 * f + (size_t)c];
    }
    float l = sqrtf(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    float *o = &job->out[3 * (p - job->from)];
    for (int c = 0; c < 3; c++)
      o[c] = n[c] / l;
    sum += o[2];
  }
  job->sum = sum;
  return 0;
}

void Run(benchmark::State &state, bool face) {
  Grid &g = TheGrid();
  const size_t workers = (size_t)state.range(0);
  const size_t items = face ? g.polygons.size() : g.position.size() / 3;
  std::vector<Job> jobs(workers);
  std::vector<MTThread> threads(workers);
  for (size_t i = 0; i < workers; i++) {
    jobs[i] = {&g, items * i / workers, items * (i + 1) / workers, {}, 0};
    if (!face)
      jobs[i].out.resize(3 * (jobs[i].to - jobs[i].from));
    threads[i] = MTThreadCreate(face ? FaceJob : LoopJob, &jobs[i], MT_PRIORITY_NORMAL);
  }
  for (auto _ : state) {
    if (face) {
      state.PauseTiming();
      MeshChangeEvent(g.mesh, MESH_CHG_POSITIONS);  // empties every point's cache
      MeshGNValidate(g.mesh);
      MeshMetaValidate((MeshMeta *)PolyTypeLookup("face")->metaKind, g.mesh);
      MeshICValidate(g.mesh);
      state.ResumeTiming();
    }
    for (MTThread t : threads)
      MTThreadRun(t);
    for (MTThread t : threads)
      MTThreadWait(t);
    benchmark::DoNotOptimize(jobs[0].sum);
  }
  for (MTThread t : threads)
    MTThreadDestroy(t);
  state.SetItemsProcessed((int64_t)(state.iterations() * (int64_t)g.corner.size()));
}

void BM_FaceVertexNormals(benchmark::State &state) { Run(state, true); }
void BM_AngleWeightedLoop(benchmark::State &state) { Run(state, false); }

}  // namespace

BENCHMARK(BM_FaceVertexNormals)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AngleWeightedLoop)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
