// Catmull-Clark subdivision beside OpenSubdiv (Debian's libosd-dev), the
// library a user would pick instead.
//   SubdValidate/0:   a full build of the geometry channel of a wavy grid
//                     of 448 x 448 quads (200,704 faces): records, one step
//                     and the second-step points.
//   SubdValidate/1:   the same cage after moving the points (six passes, no
//                     topology).
//   SubdIncremental:  the incremental path with 1 % of the points (and the
//                     polygons two rings around them) marked.
//   OsdRefineLevel1:  OpenSubdiv on the same cage: TopologyRefinerFactory,
//                     RefineUniform(1) and PrimvarRefiner::Interpolate.
//   SubdTessellate/L: the subdivision type's tessellation (positions and
//                     normals) of every face of a 100 x 100 grid at level L.
//   OsdSurface/L:     Bfr::Surface evaluating positions and derivatives at
//                     as many points per face (a 2L x 2L tessellation).
//   SubdVBufStore/L:  the vertex-buffer store of the same faces at level L
//                     (surface positions, normals and triangles), in
//                     vertices per second beside OsdSurface/L.
//   SubdVBufNaive/L:  the same positions and normals with the sector patch
//                     reloaded for every vertex (no row or column caches).
//   SubdTemplate:     the largest template, 255 corners at level 24.
#include <benchmark/benchmark.h>

#include <math.h>
#include <string.h>

#include <vector>

#include <opensubdiv/bfr/refinerSurfaceFactory.h>
#include <opensubdiv/bfr/surface.h>
#include <opensubdiv/bfr/tessellation.h>
#include <opensubdiv/far/primvarRefiner.h>
#include <opensubdiv/far/topologyDescriptor.h>
#include <opensubdiv/far/topologyRefinerFactory.h>

#include <talmor/poly.h>
#include <talmor/ptch.h>

#include "../mesh/meshint.h"
#include "../ptch/ptchint.h"
#include "meshbench.h"

namespace {

using namespace OpenSubdiv;

// Measures the engine's subdivision and OpenSubdiv on the same wavy quad grids. MakeCage writes
// each grid twice, as a mesh for the engine and as flat position and index arrays for OpenSubdiv,
// with points in the same order in both. Big and Small build their cage on first use and share it
// between benchmarks, so a level or mark set by one run is still there for the next. Each
// benchmark therefore sets its own level before timing.
struct Cage {
  Mesh *mesh = nullptr;
  std::vector<Vertex *> points;
  std::vector<float> positions;
  std::vector<int> counts, indices;
};

// Stays within -0.8 and 0.8. One wave takes about 30 rows (2 pi / 0.21) and 37 columns (2 pi /
// 0.17).
double Height(int i, int j) { return 0.8 * sin(0.21 * i) * cos(0.17 * j); }

// side counts faces, so there are (side + 1)^2 points: 448 gives 201,601 points and 200,704 faces.
Cage *MakeCage(int side) {
  Start();
  Cage *c = new Cage;
  c->mesh = MeshCreate();
  PolyType *subd = PolyTypeCodeLookup(POLYTYPE_SUBD_CODE);
  for (int i = 0; i <= side; i++)
    for (int j = 0; j <= side; j++) {
      double p[3] = {(double)j, (double)i, Height(i, j)};
      c->points.push_back(MeshNewVertex(c->mesh, p));
      c->positions.insert(c->positions.end(), {(float)p[0], (float)p[1], (float)p[2]});
    }
  for (int i = 0; i < side; i++)
    for (int j = 0; j < side; j++) {
      // Points lie row by row, side + 1 to a row. With side = 100, i = 1 and j = 2, a is 103 and
      // the corners are 103, 104, 205, 204, a loop around the quad rather than a zigzag.
      int a = i * (side + 1) + j;
      int q[4] = {a, a + 1, a + side + 2, a + side + 1};
      Vertex *v[4] = {c->points[q[0]], c->points[q[1]], c->points[q[2]], c->points[q[3]]};
      MeshNewPolygon(c->mesh, subd, 4, v, 0);
      c->counts.push_back(4);
      c->indices.insert(c->indices.end(), q, q + 4);
    }
  // Sent once, after all points and polygons exist.
  MeshChangeEvent(c->mesh, 0x3);
  return c;
}

Cage *Big() {
  static Cage *c = MakeCage(448);
  return c;
}

void SubdValidate(benchmark::State &state) {
  Cage *c = Big();
  SUBDChannel *ch = SUBDGeometry(c->mesh);
  // Argument 0 asks for the full build with 0x3, argument 1 for the point passes with 0x20. No
  // point really moves; the bits alone request the work, and they are passed again in every
  // iteration.
  uint32_t bits = state.range(0) ? 0x20 : 0x3;
  for (auto _ : state)
    benchmark::DoNotOptimize(SUBDChannelValidate(ch, bits));
  state.counters["faces"] = (double)c->counts.size();
}
BENCHMARK(SubdValidate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void SubdIncremental(benchmark::State &state) {
  Cage *c = Big();
  SUBDChannel *ch = SUBDGeometry(c->mesh);
  MeshIC *ic = MeshICValidate(c->mesh);
  // Every 100th point gives 2,017 seeds. Around an interior seed the walk marks 4 polygons, their
  // 9 points and the 16 polygons touching those points. All marking happens before the timing.
  for (size_t i = 0; i < c->points.size(); i += 100) {
    uint32_t n = 0;
    // ring is still read after the inner lookups, so a returned list has to stay valid across
    // later MeshICPolygonList calls.
    Polygon **ring = MeshICPolygonList(ic, c->points[i], &n);
    for (uint32_t k = 0; k < n; k++) {
      MeshMarkPolygon(ring[k], 0x400);
      for (int j = 0; j < ring[k]->vertexCount; j++) {
        MeshMarkVertex(ring[k]->vertices[j], 0x400);
        uint32_t m = 0;
        Polygon **two = MeshICPolygonList(ic, ring[k]->vertices[j], &m);
        for (uint32_t t = 0; t < m; t++)
          MeshMarkPolygon(two[t], 0x400);
      }
    }
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(SUBDChannelValidate(ch, 0xA0));
  // The cage outlives this run and is shared with the other Big benchmarks, so the marks must not
  // stay on it. The mask is the 0x400 used above shifted left by 16 bits.
  MeshMarkVrts(c->mesh, 0, 0x4000000, nullptr, nullptr, nullptr);
  MeshMarkPols(c->mesh, 0, 0x4000000, nullptr, nullptr, nullptr, nullptr);
}
BENCHMARK(SubdIncremental)->Unit(benchmark::kMillisecond);

// PrimvarRefiner calls Clear on a destination point and then AddWithWeight for each source point.
// The struct must stay exactly three packed floats, because OsdRefineLevel1 casts the cage's float
// array to it.
struct Point {
  float p[3] = {0, 0, 0};
  void Clear(void * = nullptr) { p[0] = p[1] = p[2] = 0; }
  void AddWithWeight(const Point &s, float w) {
    for (int i = 0; i < 3; i++)
      p[i] += s.p[i] * w;
  }
};

// The descriptor only points into the cage's arrays, which must live until Create returns. The
// caller owns the refiner and deletes it.
Far::TopologyRefiner *Refiner(Cage *c) {
  typedef Far::TopologyDescriptor Descriptor;
  Sdc::Options options;
  options.SetVtxBoundaryInterpolation(Sdc::Options::VTX_BOUNDARY_EDGE_ONLY);
  Descriptor desc;
  desc.numVertices = (int)c->points.size();
  desc.numFaces = (int)c->counts.size();
  desc.numVertsPerFace = c->counts.data();
  desc.vertIndicesPerFace = c->indices.data();
  return Far::TopologyRefinerFactory<Descriptor>::Create(
      desc, Far::TopologyRefinerFactory<Descriptor>::Options(Sdc::SCHEME_CATMARK, options));
}

void OsdRefineLevel1(benchmark::State &state) {
  Cage *c = Big();
  for (auto _ : state) {
    // Building the refiner is timed along with refining and interpolating, as the full engine
    // build also includes its topology.
    Far::TopologyRefiner *r = Refiner(c);
    r->RefineUniform(Far::TopologyRefiner::UniformOptions(1));
    // The level exists only after RefineUniform. It has one vertex for each cage point, edge and
    // face: 201,601 + 402,304 + 200,704 = 804,609.
    std::vector<Point> out(r->GetLevel(1).GetNumVertices());
    Far::PrimvarRefiner primvar(*r);
    const Point *in = (const Point *)c->positions.data();
    Point *dst = out.data();
    primvar.Interpolate(1, in, dst);
    benchmark::DoNotOptimize(out.data());
    delete r;
  }
  state.counters["faces"] = (double)c->counts.size();
}
BENCHMARK(OsdRefineLevel1)->Unit(benchmark::kMillisecond);

Cage *Small() {
  static Cage *c = MakeCage(100);
  return c;
}

void SubdTessellate(benchmark::State &state) {
  Cage *c = Small();
  SUBDSetLevel(c->mesh, (int32_t)state.range(0));
  std::vector<Polygon *> pols;
  for (uint32_t i = 0; i < MeshNumPols(c->mesh); i++)
    pols.push_back(MeshPolByIndex(c->mesh, i));
  int64_t points = 0;
  for (auto _ : state) {
    for (Polygon *p : pols) {
      // Zeroed for each face, so no result or request carries over from the last one.
      PolyTess t = {};
      t.request = POLYTESS_NORMALS;
      SUBDTessellate(p, c->mesh, &t);
      points += t.vertexCount;
      benchmark::DoNotOptimize(t.positions);
    }
  }
  state.counters["points"] = benchmark::Counter((double)points, benchmark::Counter::kIsRate);
}
BENCHMARK(SubdTessellate)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);

void OsdSurface(benchmark::State &state) {
  Cage *c = Small();
  Far::TopologyRefiner *r = Refiner(c);
  Bfr::RefinerSurfaceFactory<> factory(*r);
  Bfr::Surface<float> surface;
  Bfr::Surface<float>::PointDescriptor desc(3);
  std::vector<float> patch, uv, out;
  // Level 3 gives rate 6, which is 7 x 7 = 49 points on a quad.
  int rate = 2 * (int)state.range(0);
  int64_t points = 0;
  for (auto _ : state) {
    for (int f = 0; f < (int)c->counts.size(); f++) {
      // False means the face has no limit surface; it is skipped and adds no points.
      if (!factory.InitVertexSurface(f, &surface))
        continue;
      patch.resize(3 * (size_t)surface.GetNumPatchPoints());
      surface.PreparePatchPoints(c->positions.data(), desc, patch.data(), desc);
      Bfr::Tessellation tess(surface.GetParameterization(), rate);
      uv.resize(2 * (size_t)tess.GetNumCoords());
      // Nine floats per point: the position, then the two first derivatives, which Evaluate writes
      // at offsets 0, 3 and 6.
      out.resize(9 * (size_t)tess.GetNumCoords());
      tess.GetCoords(uv.data());
      for (int i = 0; i < tess.GetNumCoords(); i++)
        surface.Evaluate(&uv[2 * i], patch.data(), desc, &out[9 * i], &out[9 * i + 3], &out[9 * i + 6]);
      points += tess.GetNumCoords();
      benchmark::DoNotOptimize(out.data());
    }
  }
  delete r;
  state.counters["points"] = benchmark::Counter((double)points, benchmark::Counter::kIsRate);
}
BENCHMARK(OsdSurface)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);

// Collected before timing, so the lookup by index is not measured.
std::vector<Polygon *> Polygons(Cage *c) {
  std::vector<Polygon *> pols;
  for (uint32_t i = 0; i < MeshNumPols(c->mesh); i++)
    pols.push_back(MeshPolByIndex(c->mesh, i));
  return pols;
}

void SubdVBufStore(benchmark::State &state) {
  Cage *c = Small();
  SUBDSetLevel(c->mesh, (int32_t)state.range(0));
  std::vector<Polygon *> pols = Polygons(c);
  PolyVBufAttr a[3];
  memset(a, 0, sizeof a);
  a[0].kind = POLYVB_POSITION, a[1].kind = POLYVB_NORMAL, a[2].kind = POLYVB_TRIANGLES;
  PolyVBuf *buf = PolyVBufCreate(c->mesh, a, 3);
  // The buffer is sized in a pass of its own: reset, count every polygon, then allocate. The
  // storing pass must visit the same polygons at the same level, or the counts no longer fit.
  PolyVBufResetCount(buf);
  for (Polygon *p : pols)
    PolyVBufCountPoly(p, buf);
  PolyVBufAllocate(buf, 0);
  int64_t points = 0;
  for (auto _ : state) {
    // Starts each storing pass from the beginning again; without it the cursors would run on from
    // the previous pass.
    PolyVBufResetCount(buf);
    for (Polygon *p : pols)
      PolyVBufGenPoly(p, buf);
    points += a[0].vertexCursor;
  }
  PolyVBufFree(buf);
  PolyVBufDestroy(buf);
  state.counters["points"] = benchmark::Counter((double)points, benchmark::Counter::kIsRate);
}
BENCHMARK(SubdVBufStore)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);

void SubdVBufNaive(benchmark::State &state) {
  Cage *c = Small();
  int32_t L = (int32_t)state.range(0);
  SUBDSetLevel(c->mesh, L);
  std::vector<Polygon *> pols = Polygons(c);
  SUBDChannel *ch = SUBDGeometry(c->mesh);
  // One template serves all faces because every face of this cage has 4 corners. It is shared, so
  // it is not freed here.
  SUBDTessTemplate *t = SUBDTessTemplateShared(ch, nullptr, 4);
  std::vector<float> pos(3 * t->numVerts), nor(3 * t->numVerts);
  int64_t points = 0;
  for (auto _ : state) {
    for (Polygon *p : pols) {
      for (uint32_t i = 0; i < t->numVerts; i++) {
        // Declared inside the vertex loop on purpose: every vertex loads its patch anew, which is
        // the cost this benchmark shows.
        SUBDSectorPatch patch;
        patch.step = 0.8f / (float)L;
        const SUBDSample *sm = t->samples + i;
        SUBDSectorPatchLoad(ch, p, &patch, sm->sector, 1);
        SUBDSectorPatchEval(&patch, &pos[3 * i], &nor[3 * i], sm->u, sm->v);
      }
      points += t->numVerts;
      benchmark::DoNotOptimize(pos.data());
    }
  }
  state.counters["points"] = benchmark::Counter((double)points, benchmark::Counter::kIsRate);
}
BENCHMARK(SubdVBufNaive)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);

void SubdTemplate(benchmark::State &state) {
  Start();
  size_t bytes = 0;
  for (auto _ : state) {
    SUBDTessTemplate *t = SUBDTessTemplateBuild(255, 24);
    // Must be added up before the template is freed. Samples count by the room allocated, not by
    // vertices used. The vertex-by-side tables take 8 bytes per pair, so 255 sides cost 2,040
    // bytes for each vertex.
    bytes = sizeof *t + (sizeof(SUBDSample) * t->sampleRoom) + sizeof(uint32_t[4]) * t->numQuads +
            (sizeof(uint32_t) + sizeof(float)) * (size_t)t->numVerts * t->sides +
            sizeof(uint32_t) * t->ringCount;
    SUBDTessTemplateFree(t);
  }
  state.counters["bytes"] = (double)bytes;
}
BENCHMARK(SubdTemplate)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main for the whole program, so only one linked file may have it. The BENCHMARK lines
// register themselves before main starts.
BENCHMARK_MAIN();
