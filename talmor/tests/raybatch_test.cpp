// Ray batches: the batch walk against the single-ray walk on the same rays
// (bit for bit, flat and linked forms, with instances), the group lists'
// bounds, the batch set-up (start offsets per ray, moving geometry met by
// rays of different times, the clip pass leaving the sample time, the
// statistics), the two hit conversions against the single-ray hit fill,
// and the ray unit's start-up.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <vector>

#include "../raytrace/raytrace_private.h"
#include "faultinject.h"
#include "pyoracle.h"
#include "scenetest.h"
#include "svectest.h"
#include "testfiles.h"
#include "tracescene.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

struct Batch {
  RayBatch *b = nullptr;
  Batch() { EXPECT_EQ(Catch([&] { b = RayBatchCreate(); }), 0); }
  ~Batch() { RayBatchDestroy(b); }
};

void AddQuad(std::vector<float> &t, const float a[3], const float b[3], const float c[3], const float d[3]) {
  for (const float *p : {a, b, c, a, c, d})
    t.insert(t.end(), p, p + 3);
}

// The cube on a plane and a soup, the soup placed three times (parts 0);
// or one root surface in segments of parts triangles: the cube on the
// plane (parts 64: one segment, so the cache and surface levels are each
// a root of one item; parts 4), with the soup (parts above 64).
// The plane [-5, 5]^2 at z = 0 and the cube [-1, 1]^2 x [0, 2] on it: 14 triangles.
void CubeOnPlane(std::vector<float> &t) {
  const float P[4][3] = {{-5, -5, 0}, {5, -5, 0}, {5, 5, 0}, {-5, 5, 0}};
  AddQuad(t, P[0], P[1], P[2], P[3]);
  float c[8][3];
  for (int i = 0; i < 8; i++)
    c[i][0] = i & 1 ? 1.0f : -1.0f, c[i][1] = i & 2 ? 1.0f : -1.0f, c[i][2] = i & 4 ? 2.0f : 0.0f;
  const int f[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  for (auto &q : f)
    AddQuad(t, c[q[0]], c[q[1]], c[q[2]], c[q[3]]);
}

void BuildScene(TraceScene &scene, std::mt19937 &rng, int parts = 0) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> plane, soup;
  CubeOnPlane(plane);
  for (int i = 0; i < 2000 && (parts == 0 || parts > 64); i++) {
    float m[3] = {3 * u(rng), 3 * u(rng), 2 + 2 * u(rng)};
    for (int k = 0; k < 9; k++)
      soup.push_back(m[k % 3] + 0.15f * u(rng));
  }
  if (parts) {
    plane.insert(plane.end(), soup.begin(), soup.end());
    scene.AddSurface(plane.data(), plane.size() / 9, parts);
    scene.Finish();
    return;
  }
  scene.AddSurface(plane.data(), plane.size() / 9, 4);
  GeoSurface *mesh = scene.AddSurface(soup.data(), soup.size() / 9, 64, false);
  const double ident[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const double turn[3][3] = {{0.6, -0.8, 0}, {0.8, 0.6, 0}, {0, 0, 1}};
  const float none[3] = {0, 0, 0}, move[3] = {4.0f, -1.0f, 0.5f}, shift[3] = {-3.0f, 2.0f, 1.0f};
  scene.AddInstance(mesh, ident, none);
  scene.AddInstance(mesh, ident, move);
  scene.AddInstance(mesh, turn, shift);
  scene.Finish();
}

// Rays 0 to size - 1 of the batch through the scene's top level, in its form.
void WalkBatch(RayBatch *b, TraceScene &scene, int size) {
  if (scene.flat)
    RayBatchTraceSurfacesFlat(b, nullptr, size, scene.topNodes, (GeoSurface *const *)scene.topItems.data());
  else
    RayBatchTraceSurfacesLinked(b, nullptr, size, scene.topRoot);
}

// The batch walk's plain form for a scope, where it would take its AVX form.
struct PlainWalk {
  int32_t before;
  explicit PlainWalk(bool on) : before(RayBatchUsePlainWalk(on)) {}
  ~PlainWalk() { RayBatchUsePlainWalk(before); }
};

// Form f (0 to 3) of the walk tests, for a scope: the flat (f < 2) or the
// linked hierarchy, the batch walk's plain form (f odd) or its AVX form.
struct WalkForm {
  const bool flat, plain;
  const PlainWalk walk;
  explicit WalkForm(int f) : flat(f < 2), plain(f & 1), walk(plain) {}
  const char *Name() const {
    static const char *const kNames[4] = {"flat, AVX walk where the processor has it", "flat, plain walk",
                                          "linked, AVX walk where the processor has it", "linked, plain walk"};
    return kNames[2 * !flat + plain];
  }
};

// 1. The batch walk gives every ray the nearest hit the single-ray walk
// gives it, bit for bit, whatever the batch size and the form, also where
// a level's root holds a single item (rays of every octant) and in larger
// segments; in both compiled forms of the batch walk (its AVX form runs
// wherever the processor has AVX).
TEST(RayBatchWalk, EqualsTheSingleRayWalk) {
  for (int parts : {0, 64, 4, 512}) {
    for (int form = 0; form < 4; form++) {
      const bool flat = form < 2, plain = form & 1;
      PlainWalk walk(plain);
      SCOPED_TRACE(plain ? "plain walk" : "AVX walk where the processor has it");
      SCOPED_TRACE(flat ? "flat" : "linked");
      SCOPED_TRACE(parts);
      std::mt19937 rng(80);
      std::uniform_real_distribution<float> u(-1.0f, 1.0f);
      TraceScene scene(flat);
      BuildScene(scene, rng, parts);
      Batch batch;
      ASSERT_NE(batch.b, nullptr);
      size_t compared = 0, hits = 0, bad = 0, blocked = 0;
      const uint32_t kFlags[2] = {0u, RAYf_OPACITY | RAYf_SHADOW};
      for (int size : {1, 7, 16, 64, 256}) {
        const int rays = (parts ? 20000 : 50000) / 5 / size * size / 2;
        for (int kind = 0; kind < 2; kind++)
          for (int first = 0; first < rays; first += size) {
            float o[RAY_BATCH_RAYS][3], d[RAY_BATCH_RAYS][3];
            // Every fourth batch of 16 rays or more starts from one corner,
            // so that its rays share one octant.  Another fourth of the
            // batches of several rays starts from one point, as a camera's
            // or a hemisphere's rays do: every other one of them from a
            // surface, where its first ray hits one.
            const bool corner = size >= 16 && first / size % 4 == 3;
            const bool onePoint = size > 1 && first / size % 4 == 1;
            for (int i = 0; i < size; i++) {
              for (int k = 0; k < 3; k++)
                o[i][k] = k == 2 ? 4 + 3 * u(rng) : corner ? -6.5f + 1.5f * u(rng) : 8 * u(rng);
              if (onePoint && i > 0)
                memcpy(o[i], o[0], sizeof o[i]);
              float to[3] = {5 * u(rng), 5 * u(rng), 2 * u(rng) + 1};
              for (int k = 0; k < 3; k++)
                d[i][k] = to[k] - o[i][k];
              if (i % 7 == 3)
                d[i][0] = 0.0f;  // an axis-parallel component
              if (onePoint && i == 0 && first / size % 8 == 1) {
                TraceRay q;
                scene.Trace(&q, o[0], d[0], 0u);
                for (int k = 0; k < 3 && q.hit.surface; k++)
                  o[0][k] += q.tFar * d[0][k];
              }
              InitTraceQuery(&batch.b->rays[i], o[i], d[i], kFlags[kind]);
            }
            WalkBatch(batch.b, scene, size);
            for (int i = 0; i < size; i++) {
              TraceRay q;
              scene.Trace(&q, o[i], d[i], kFlags[kind]);
              const TraceRay &r = batch.b->rays[i];
              compared++;
              hits += q.hit.surface != nullptr;
              // An opacity query ends at the first opaque primitive its walk
              // meets: whether it is blocked must agree, not by which.
              bool same = kind == 1 ? (r.tFar == RAY_EARLY_END_FAR) == (q.tFar == RAY_EARLY_END_FAR) &&
                                          (q.tFar == RAY_EARLY_END_FAR || q.hit.surface == nullptr)
                                    : r.hit.surface == q.hit.surface && r.hit.segment == q.hit.segment &&
                                          r.hit.vertices[0] == q.hit.vertices[0] &&
                                          memcmp(&r.tFar, &q.tFar, sizeof q.tFar) == 0 &&
                                          memcmp(r.hit.weights, q.hit.weights, sizeof q.hit.weights) == 0 &&
                                          r.hit.backFacing == q.hit.backFacing;
              if (kind == 1)
                blocked += q.tFar == RAY_EARLY_END_FAR;
              // The walk leaves each ray's geometry as it found it (a single
              // opacity query that ended inside an instance stays there).
              same = same && (kind == 1 || (memcmp(r.origin, q.origin, sizeof q.origin) == 0 &&
                                            memcmp(r.direction, q.direction, sizeof q.direction) == 0 &&
                                            r.octant == q.octant));
              if (!same && bad++ < 5)
                ADD_FAILURE() << "size " << size << " kind " << kind << " ray " << first + i << ": batch t "
                              << r.tFar << " single " << q.tFar << " triangles " << scene.Triangle(r.hit.vertices[0])
                              << " " << scene.Triangle(q.hit.vertices[0]);
            }
          }
      }
      EXPECT_EQ(bad, 0u) << "of " << compared;
      EXPECT_GT(hits, compared / 4);
      EXPECT_GT(blocked, compared / 8);
      for (int a = 0; a < 3; a++)
        for (int c = 0; c < 4; c++)
          EXPECT_EQ(batch.b->fill[a][c], 0u);  // every walk gives its lists back
      printf("peak group-list fill %u of %d\n", batch.b->peak, RAY_BATCH_LIST);
      EXPECT_LE(batch.b->peak, (uint32_t)RAY_BATCH_LIST);
    }
  }
}

// A vector with the packets the hit fills write, over a type of its own
// (the vector holds it, so nothing outlives the sample-vector unit's start).
GV *FillVector() {
  ObjectRef type;
  EXPECT_EQ(Catch([&] {
              VPacketDefine("sample", "geometry", nullptr, (int32_t)sizeof(SVPktGeometry));
              type = MakeType("sample", {{"geometry", 3}, {"sample.position", 3}, {"surface.normal", 3},
                                         {"particleSample", 3}, {"sample.facet", 3}, {"sample.ray", 3},
                                         {"sample.stencil", 3}, {"sample.bump", 3}, {"sample.clip", 3}});
            }),
            0);
  GV *v = type ? GVCreate("sample", type.get(), 0) : nullptr;
  EXPECT_NE(v, nullptr);
  return v;
}

// The sample-vector unit for one case: started, and stopped at the case's
// end, after everything the case made of its types.
struct SVecUnits {
  const bool started = StartSVecUnits() == 1;
  ~SVecUnits() {
    if (started)
      StopSVecUnits();
  }
};

// The nearest hit beyond 1e-4 of the ray from o along d among the n
// triangles t (double arithmetic, two-sided), or -1 for none.
double NearestHit(const std::vector<float> &t, const float o[3], const float d[3]) {
  double best = -1;
  for (size_t i = 0; i + 9 <= t.size(); i += 9) {
    double e1[3], e2[3], s[3], p[3], q[3];
    for (int k = 0; k < 3; k++)
      e1[k] = (double)t[i + 3 + k] - t[i + k], e2[k] = (double)t[i + 6 + k] - t[i + k], s[k] = (double)o[k] - t[i + k];
    p[0] = d[1] * e2[2] - d[2] * e2[1], p[1] = d[2] * e2[0] - d[0] * e2[2], p[2] = d[0] * e2[1] - d[1] * e2[0];
    q[0] = s[1] * e1[2] - s[2] * e1[1], q[1] = s[2] * e1[0] - s[0] * e1[2], q[2] = s[0] * e1[1] - s[1] * e1[0];
    const double det = e1[0] * p[0] + e1[1] * p[1] + e1[2] * p[2];
    if (fabs(det) < 1e-12)
      continue;
    const double u = (s[0] * p[0] + s[1] * p[1] + s[2] * p[2]) / det;
    const double v = (d[0] * q[0] + d[1] * q[1] + d[2] * q[2]) / det;
    const double h = (e2[0] * q[0] + e2[1] * q[1] + e2[2] * q[2]) / det;
    if (u >= 0 && v >= 0 && u + v <= 1 && h >= 1e-4 && (best < 0 || h < best))
      best = h;
  }
  return best;
}

// 1b. Leaves of at most four triangles, several of them across two of the
// segment's groups of four (the cube on the plane and small triangles
// around it, in one segment): every kind of batch gives each ray the
// single-ray walk's hit bit for bit, and the nearest hit of every triangle
// tested in turn.  Batches from one
// point on a face into the hemisphere it faces (as a hemisphere sample's
// rays), from one point off the surfaces in every direction, of scattered
// origins, whose first rays leave the scene's box (the rest admitted after
// them), and that all miss; whole batches and a few rays.
// The cube on the plane and 50 small triangles around the cube (for one
// segment, so that leaves begin at every place of a group).
void CubeAndSmallTriangles(std::vector<float> &tri) {
  CubeOnPlane(tri);
  std::mt19937 place(5);
  std::uniform_real_distribution<float> w(-1.0f, 1.0f);
  for (int i = 0; i < 50; i++) {
    const float m[3] = {2.5f * w(place), 2.5f * w(place), 1.5f + 1.5f * w(place)};
    for (int k = 0; k < 9; k++)
      tri.push_back(m[k % 3] + 0.3f * w(place));
  }
}

// Whether two rays hold the same hit, bit for bit.
bool SameHit(const TraceRay &r, const TraceRay &q) {
  return r.hit.surface == q.hit.surface && r.hit.vertices[0] == q.hit.vertices[0] &&
         memcmp(&r.tFar, &q.tFar, sizeof q.tFar) == 0 &&
         memcmp(r.hit.weights, q.hit.weights, sizeof q.hit.weights) == 0 && r.hit.backFacing == q.hit.backFacing;
}

TEST(RayBatchWalk, SmallLeavesMatchSingleRaysAndBruteForce) {
  std::vector<float> tri;
  CubeAndSmallTriangles(tri);
  enum Kind { kHemisphere, kOnePoint, kScattered, kFirstLeave, kAllMiss };
  static const char *const kNames[] = {"hemisphere", "one point", "scattered", "first rays leave", "all miss"};
  for (int f = 0; f < 4; f++) {
    const WalkForm form(f);
    SCOPED_TRACE(form.Name());
    TraceScene scene(form.flat);
    scene.AddSurface(tri.data(), tri.size() / 9, 64);
    scene.Finish();
    Batch batch;
    ASSERT_NE(batch.b, nullptr);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int kind = kHemisphere; kind <= kAllMiss; kind++)
      for (int size : {256, 61, 3, 1}) {
        SCOPED_TRACE(kNames[kind]);
        SCOPED_TRACE(size);
        size_t compared = 0, hits = 0, bad = 0;
        for (int round = 0; round < 12; round++) {
          float o[RAY_BATCH_RAYS][3], d[RAY_BATCH_RAYS][3], from[3] = {4 * u(rng), 4 * u(rng), 3 + u(rng)};
          // A hemisphere's point and the normal it is seen by: a face of the
          // cube or the plane around it (round by round).
          float n[3] = {0, 0, 1};
          if (kind == kHemisphere) {
            const int face = round % 6;  // 0 the plane, 1 the top, 2-5 the sides
            const float a = 0.98f * u(rng), b = 0.98f * u(rng);
            if (face == 0)
              from[0] = 1.5f + 3 * fabsf(a), from[1] = 4 * b, from[2] = 0;
            else if (face == 1)
              from[0] = a, from[1] = b, from[2] = 2;
            else {
              const float side = face & 1 ? 1.0f : -1.0f;
              const int axis = face < 4 ? 0 : 1;
              from[axis] = side, from[1 - axis] = a, from[2] = 1 + b;
              n[2] = 0, n[axis] = side;
            }
          }
          for (int i = 0; i < size; i++) {
            float *r = d[i];
            do
              r[0] = u(rng), r[1] = u(rng), r[2] = u(rng);
            while (r[0] * r[0] + r[1] * r[1] + r[2] * r[2] > 1.0f);
            memcpy(o[i], from, sizeof from);
            if (kind == kHemisphere && r[0] * n[0] + r[1] * n[1] + r[2] * n[2] < 0)
              for (int k = 0; k < 3; k++)
                r[k] = -r[k];
            if (kind == kScattered)
              for (int k = 0; k < 3; k++)
                o[i][k] = 6 * u(rng) * (k == 2 ? 0.5f : 1.0f) + (k == 2 ? 3 : 0);
            // Up and away from the scene's box: from above it, a ray with
            // z > 0 never meets it.
            if (kind == kAllMiss || (kind == kFirstLeave && i < size / 2 + 1))
              o[i][2] = 4.0f, r[2] = fabsf(r[2]) + 0.01f;
            else if (kind == kFirstLeave)
              r[2] = -fabsf(r[2]) - 0.01f;
            InitTraceQuery(&batch.b->rays[i], o[i], d[i], 0u);
          }
          WalkBatch(batch.b, scene, size);
          for (int i = 0; i < size; i++) {
            TraceRay q;
            scene.Trace(&q, o[i], d[i], 0u);
            const TraceRay &r = batch.b->rays[i];
            const double t = NearestHit(tri, o[i], d[i]);
            compared++;
            hits += r.hit.surface != nullptr;
            const bool same = SameHit(r, q);
            const bool nearest = r.hit.surface ? t > 0 && fabs(r.tFar - t) <= 1e-4 * t + 2 * RAY_BACKFACE_BIAS : t < 0;
            if ((!same || !nearest) && bad++ < 5)
              ADD_FAILURE() << "ray " << i << " of round " << round << ": batch t " << r.tFar << " single "
                            << q.tFar << " every triangle " << t;
          }
        }
        EXPECT_EQ(bad, 0u) << "of " << compared;
        if (kind == kAllMiss) {
          EXPECT_EQ(hits, 0u);
        } else if (size > 1) {
          EXPECT_GT(hits, compared / 8);
        }
      }
  }
}

// 1c. Rays of one origin aimed at the triangles' edges and corners, a few
// float steps either side (where the leaf screen's margins decide): every
// ray of a whole batch and of smaller ones gets the single-ray walk's hit
// bit for bit, from a point above the scene and from points on its faces
// (the cube on the plane and small triangles around it, in one segment).
TEST(RayBatchWalk, OneOriginRaysAtEdgesMatchSingleRays) {
  std::vector<float> tri;
  CubeAndSmallTriangles(tri);
  const size_t triangles = tri.size() / 9;
  for (int plain = 0; plain < 2; plain++) {
    PlainWalk walk(plain);
    SCOPED_TRACE(plain ? "plain walk" : "AVX walk where the processor has it");
    TraceScene scene(true);
    scene.AddSurface(tri.data(), triangles, 64);
    scene.Finish();
    Batch batch;
    ASSERT_NE(batch.b, nullptr);
    std::mt19937 rng(23);
    std::uniform_real_distribution<double> U(0.0, 1.0);
    for (int onFace = 0; onFace < 2; onFace++)
      for (int size : {256, 61, 5}) {
        SCOPED_TRACE(onFace ? "from points on the faces" : "from above");
        SCOPED_TRACE(size);
        size_t compared = 0, hits = 0, bad = 0;
        for (int round = 0; round < 16; round++) {
          // Above the scene, or on the plane around the cube or on its top.
          float from[3] = {(float)(8 * U(rng) - 4), (float)(8 * U(rng) - 4), (float)(5 + 2 * U(rng))};
          if (onFace && round % 2)
            from[0] = (float)(1.5 + 3 * U(rng)), from[1] = (float)(8 * U(rng) - 4), from[2] = 0.0f;
          else if (onFace)
            from[0] = (float)(1.96 * U(rng) - 0.98), from[1] = (float)(1.96 * U(rng) - 0.98), from[2] = 2.0f;
          float o[RAY_BATCH_RAYS][3], d[RAY_BATCH_RAYS][3];
          for (int i = 0; i < size; i++) {
            // A point of an edge or corner of a triangle, nudged by a few
            // steps of 1e-7 across it.
            const float *t = &tri[9 * (rng() % triangles)];
            double b1 = U(rng), b2 = 0.0;
            const double nudge = (int)(rng() % 9 - 4) * 1e-7;
            switch (rng() % 4) {
              case 0: b2 = nudge; break;
              case 1: b2 = b1, b1 = nudge; break;
              case 2: b2 = 1.0 - b1 + nudge; break;
              default: b1 = (double)(rng() % 2) + nudge, b2 = nudge; break;
            }
            for (int k = 0; k < 3; k++) {
              const double p = t[k] + b1 * ((double)t[3 + k] - t[k]) + b2 * ((double)t[6 + k] - t[k]);
              o[i][k] = from[k];
              d[i][k] = (float)(p - from[k]);
            }
            InitTraceQuery(&batch.b->rays[i], o[i], d[i], 0u);
          }
          RayBatchTraceSurfacesFlat(batch.b, nullptr, size, scene.topNodes, (GeoSurface *const *)scene.topItems.data());
          for (int i = 0; i < size; i++) {
            TraceRay q;
            scene.Trace(&q, o[i], d[i], 0u);
            const TraceRay &r = batch.b->rays[i];
            compared++;
            hits += q.hit.surface != nullptr;
            const bool same = SameHit(r, q);
            if (!same && bad++ < 5)
              ADD_FAILURE() << "ray " << i << " of round " << round << ": batch t " << r.tFar << " single " << q.tFar
                            << " triangles " << scene.Triangle(r.hit.vertices[0]) << " "
                            << scene.Triangle(q.hit.vertices[0]);
          }
        }
        EXPECT_EQ(bad, 0u) << "of " << compared;
        EXPECT_GT(hits, compared / 2);
      }
  }
}

// 1c'. A ray that ends exactly on a flat surface (a box of no depth on
// one axis) hits it, as the triangle test takes a hit at the far limit;
// one float step short it misses, one step beyond it hits: the quad
// [-1, 1]^2 at 1 across x, y and z, turned towards the rays (a back face's
// hit lies 1e-5 farther), met along the axis from either side at a
// distance of exactly 4, by single rays and opacity queries, alone, in
// batches of rays of two origins and alone in batches of one; flat and
// linked, both forms of the batch walk.
TEST(RayBatchWalk, ARayEndingExactlyOnAFlatSurfaceHitsIt) {
  struct End {
    const char *name;
    float tFar;
    bool hit;
  } const ends[] = {{"at the surface", 4.0f, true},
                    {"one step short", nextafterf(4.0f, 0.0f), false},
                    {"one step beyond", nextafterf(4.0f, INFINITY), true}};
  const uint32_t kFlags[2] = {0u, RAYf_OPACITY | RAYf_SHADOW};
  for (int form = 0; form < 4; form++) {
    WalkForm f(form);
    SCOPED_TRACE(f.Name());
    for (int axis = 0; axis < 3; axis++)
      for (float from : {5.0f, -3.0f}) {
        SCOPED_TRACE(testing::Message() << "flat across axis " << axis << ", rays from " << from);
        const int b = (axis + 1) % 3, c = (axis + 2) % 3;
        // Counter-clockwise about the axis seen from the rays' side.
        float P[4][3];
        for (int i = 0; i < 4; i++) {
          P[i][axis] = 1.0f;
          P[i][b] = i == 1 || i == 2 ? 1.0f : -1.0f;
          P[i][c] = i >= 2 ? 1.0f : -1.0f;
        }
        std::vector<float> quad;
        if (from > 0.0f)
          AddQuad(quad, P[0], P[1], P[2], P[3]);
        else
          AddQuad(quad, P[0], P[3], P[2], P[1]);
        TraceScene scene(f.flat);
        scene.AddSurface(quad.data(), 2, 64);
        scene.Finish();
        // Each end four times from each of two origins.
        struct Ray {
          float o[3], d[3];
          const End *end;
        };
        std::vector<Ray> rays;
        for (int origin = 0; origin < 2; origin++)
          for (const End &e : ends)
            for (int copy = 0; copy < 4; copy++) {
              Ray r{};
              r.o[axis] = from, r.o[b] = origin ? -0.5f : 0.25f, r.o[c] = origin ? 0.25f : -0.5f;
              r.d[axis] = from > 0.0f ? -1.0f : 1.0f;
              r.end = &e;
              rays.push_back(r);
            }
        for (int kind = 0; kind < 2; kind++) {
          auto check = [&](const TraceRay &q, const Ray &r, const char *how) {
            const bool hit = kind ? q.tFar == RAY_EARLY_END_FAR : q.hit.surface != nullptr;
            EXPECT_EQ(hit, r.end->hit) << how << ", " << r.end->name << ", kind " << kind;
            if (kind == 0 && hit) {
              EXPECT_EQ(q.tFar, 4.0f) << how << ", " << r.end->name;
            }
          };
          for (const Ray &r : rays) {
            TraceRay q;
            scene.Trace(&q, r.o, r.d, kFlags[kind], r.end->tFar);
            check(q, r, "single ray");
            Batch one;
            ASSERT_NE(one.b, nullptr);
            InitTraceQuery(&one.b->rays[0], r.o, r.d, kFlags[kind], r.end->tFar);
            WalkBatch(one.b, scene, 1);
            check(one.b->rays[0], r, "alone in a batch");
          }
          Batch batch;
          ASSERT_NE(batch.b, nullptr);
          for (size_t i = 0; i < rays.size(); i++)
            InitTraceQuery(&batch.b->rays[i], rays[i].o, rays[i].d, kFlags[kind], rays[i].end->tFar);
          WalkBatch(batch.b, scene, (int)rays.size());
          for (size_t i = 0; i < rays.size(); i++)
            check(batch.b->rays[i], rays[i], "in a batch");
        }
      }
  }
}

// 1d. A surface with a coarse twin: rays whose path is marked coarse
// trace the twin's triangles, the others the surface's own, in batches as
// alone (each ray the single-ray walk's hit bit for bit, and the nearest
// of the triangles it should meet); flat and linked, both forms.
TEST(RayBatchWalk, CoarseTwinTakesTheMarkedRays) {
  std::vector<float> fine, coarse;
  CubeOnPlane(fine);
  // The twin: the top and sides of a box of 4 x 4 x 1.5 over the cube's
  // place (within the surface's box, as a coarser form of it lies).
  const float P[8][3] = {{-2, -2, 0},   {2, -2, 0},   {2, 2, 0},   {-2, 2, 0},
                         {-2, -2, 1.5}, {2, -2, 1.5}, {2, 2, 1.5}, {-2, 2, 1.5}};
  const int faces[5][4] = {{4, 5, 6, 7}, {0, 1, 5, 4}, {1, 2, 6, 5}, {2, 3, 7, 6}, {3, 0, 4, 7}};
  for (auto &f : faces)
    AddQuad(coarse, P[f[0]], P[f[1]], P[f[2]], P[f[3]]);
  for (int f = 0; f < 4; f++) {
    const WalkForm form(f);
    SCOPED_TRACE(form.Name());
    TraceScene scene(form.flat);
    GeoSurface *own = scene.AddSurface(fine.data(), fine.size() / 9, 64);
    GeoSurface *twin = scene.AddSurface(coarse.data(), coarse.size() / 9, 64, false);
    own->coarseTwin = twin;
    scene.Finish();
    Batch batch;
    ASSERT_NE(batch.b, nullptr);
    std::mt19937 rng(31);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (uint16_t mark : {0, 1})
      for (int size : {256, 5}) {
        SCOPED_TRACE(mark ? "coarse path" : "fine path");
        SCOPED_TRACE(size);
        const std::vector<float> &meets = mark ? coarse : fine;
        size_t compared = 0, hits = 0, bad = 0;
        for (int round = 0; round < 8; round++) {
          float o[RAY_BATCH_RAYS][3], d[RAY_BATCH_RAYS][3];
          const float from[3] = {6 * u(rng), 6 * u(rng), 6 + u(rng)};
          for (int i = 0; i < size; i++) {
            for (int k = 0; k < 3; k++)
              o[i][k] = round % 2 ? from[k] : from[k] + u(rng);
            const float to[3] = {2.5f * u(rng), 2.5f * u(rng), 1.0f + u(rng)};
            for (int k = 0; k < 3; k++)
              d[i][k] = to[k] - o[i][k];
            InitTraceQuery(&batch.b->rays[i], o[i], d[i], 0u);
            batch.b->rays[i].coarsePathMark = mark;
          }
          WalkBatch(batch.b, scene, size);
          for (int i = 0; i < size; i++) {
            TraceRay q;
            InitTraceQuery(&q, o[i], d[i], 0u);
            q.coarsePathMark = mark;
            scene.Walk(&q);
            const TraceRay &r = batch.b->rays[i];
            const double t = NearestHit(meets, o[i], d[i]);
            compared++;
            hits += r.hit.surface != nullptr;
            const bool nearest = r.hit.surface ? t > 0 && fabs(r.tFar - t) <= 1e-4 * t + 2 * RAY_BACKFACE_BIAS : t < 0;
            if ((!SameHit(r, q) || !nearest) && bad++ < 5)
              ADD_FAILURE() << "ray " << i << " of round " << round << ": batch t " << r.tFar << " single " << q.tFar
                            << " nearest " << t;
          }
        }
        EXPECT_EQ(bad, 0u) << "of " << compared;
        EXPECT_GT(hits, compared / 2);
      }
  }
}

// A packed surface-level tree of depth 21 (the builder's cap) whose four
// lanes all hold [-10, 10]^3: lane 0 the next level, lanes 1 to 3 leaves of
// item 0, lane 0 walked first so that every leaf waits on the lists.
std::vector<GeoPackedNode> *DeepTree() {
  static std::vector<GeoPackedNode> *nodes;
  if (nodes)
    return nodes;
  const int depth = 21;
  nodes = new std::vector<GeoPackedNode>(depth);
  for (int i = 0; i < depth; i++) {
    GeoPackedNode &n = (*nodes)[i];
    memset(&n, 0, sizeof n);
    for (int l = 0; l < 4; l++) {
      n.minX[l] = n.minY[l] = n.minZ[l] = -10.0f;
      n.maxX[l] = n.maxY[l] = n.maxZ[l] = 10.0f;
      bool inner = l == 0 && i + 1 < depth;
      n.child[l] = inner ? (uint32_t)(i + 1) : 0;
      n.count[l] = inner ? 0 : 1;
    }
    for (int o = 0; o < 8; o++)
      n.order[o] = 0xE4;  // bits 1-0: lane 0 first
  }
  return nodes;
}

// 2. Bounds: 256 coherent rays of a bucket through the deepest tree, with a
// proxy at every leaf whose own walk is as deep, stay on the lists and give
// the single-ray answers; a proxy that finds too little room above the
// groups pending below it is walked ray by ray, with the same answers.
TEST(RayBatchWalk, DeepTreeAndNestedProxyStayInBounds) {
  std::mt19937 rng(82);
  TraceScene scene(true);
  BuildScene(scene, rng);
  GeoPackedNode *nodes = DeepTree()->data();
  GeoSurface *plane = scene.roots[0];
  GeoPackedNode single;  // one node, its lane 0 a leaf of item 0
  memset(&single, 0, sizeof single);
  for (int l = 0; l < 4; l++) {
    single.minX[l] = single.minY[l] = single.minZ[l] = l ? GEO_EMPTY_MIN : -10.0f;
    single.maxX[l] = single.maxY[l] = single.maxZ[l] = l ? GEO_EMPTY_MAX : 10.0f;
    single.count[l] = l ? 0 : 1;
  }
  for (int o = 0; o < 8; o++)
    single.order[o] = 0xE4;
  auto proxyOf = [&](GeoPackedNode *tree, GeoSurface **items) {
    GeoSurface *p = scene.NewSurface();
    GeoFlags5Set(p, GEOf5_GROUP | GEOf5_VALIDATED);
    for (int k = 0; k < 3; k++)
      p->worldBox[k] = p->localBox[k] = -10.0f, p->worldBox[k + 3] = p->localBox[k + 3] = 10.0f;
    p->packedNodes = tree;
    p->packedSegments = (void **)items;
    return p;
  };
  struct Case {
    const char *name;
    GeoPackedNode *top;  // the tree walked first; its leaves hold a proxy over the deep tree
    uint32_t below;      // groups already on every list, as an outer walk leaves them
    bool serial;
  };
  const Case cases[] = {{"a deep proxy in a deep tree", nodes, 0, false},
                        {"a deep proxy over 11,000 pending entries", &single, 11000, true}};
  GeoSurface *inner[1] = {plane};
  GeoSurface *outer[1] = {proxyOf(nodes, inner)};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Batch batch;
    ASSERT_NE(batch.b, nullptr);
    for (int l = 0; l < 4; l++)
      batch.b->fill[RAY_AREA_SURFACES][l] = c.below;
    const float eye[3] = {0.5f, -0.5f, 8.0f};
    size_t bad = 0, hits = 0;
    float d[RAY_BATCH_RAYS][3];
    for (int i = 0; i < RAY_BATCH_RAYS; i++) {  // a 16 x 16 tile of a 64 x 64 bucket, one ray octant
      int x = 16 + i % 16, y = 8 + i / 16;
      d[i][0] = (x - 32) / 64.0f, d[i][1] = (y - 8) / 64.0f, d[i][2] = -1.0f;
      InitTraceQuery(&batch.b->rays[i], eye, d[i], 0u);
    }
    RayBatchTraceSurfacesFlat(batch.b, nullptr, RAY_BATCH_RAYS, c.top, outer);
    for (int l = 0; l < 4; l++)
      EXPECT_EQ(batch.b->fill[RAY_AREA_SURFACES][l], c.below);  // the outer groups are where they were
    for (int i = 0; i < RAY_BATCH_RAYS; i++) {
      TraceRay q;
      InitTraceQuery(&q, eye, d[i], 0u);
      RayTraceSurfacesFlat(&q, c.top, outer);
      const TraceRay &r = batch.b->rays[i];
      hits += q.hit.surface != nullptr;
      if (r.hit.surface != q.hit.surface || memcmp(&r.tFar, &q.tFar, sizeof q.tFar) ||
          memcmp(r.hit.weights, q.hit.weights, sizeof q.hit.weights))
        bad++;
    }
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(hits, (size_t)RAY_BATCH_RAYS);
    printf("peak group-list fill %u of %d, %u walks ray by ray\n", batch.b->peak, RAY_BATCH_LIST,
           batch.b->serialWalks);
    if (!c.serial) {  // the nested groups went above the outer ones
      EXPECT_GT(batch.b->peak, 2u * 20 * RAY_BATCH_RAYS);
    }
    EXPECT_LE(batch.b->peak, (uint32_t)RAY_BATCH_LIST);
    EXPECT_EQ(batch.b->serialWalks > 0, c.serial);
  }
}

// The rays a ray batch shares with the level's packet, through a bucket.
struct BatchBucket {
  RenderSettings settings{};
  Bucket *bucket = new Bucket();
  Batch batch;
  explicit BatchBucket(TraceScene &scene) {
    settings.rayOffset = 1e-6f;
    bucket->settings = &settings;
    bucket->geometryCache = &scene.cache;
    bucket->rayDepth = 0;
    for (int d = 0; d < 2; d++)
      bucket->depthVectors[d] = FillVector();
  }
  ~BatchBucket() {
    for (int d = 0; d < 2; d++)
      GVDestroy(bucket->depthVectors[d]);
    delete bucket;
  }
  GV *Level() { return bucket->depthVectors[0]; }
  SVPktRay *Packet() { return SVRayPacket(Level()); }
  void Ray(int i, const double o[3], float dx, float dy, float dz, float time = 0.0f) {
    const float d[3] = {dx, dy, dz};
    RayBatchInitRay(batch.b, i, o, d, time);
  }
  void Evaluate(int count, uint32_t flags, float nearDistance = 0.0f) {
    SVPktRay *p = Packet();
    p->rayFlags = flags;
    p->nearDistance = nearDistance;
    p->farDistance = 1e16f;
    RayBatchEvaluate(bucket, batch.b, count, Level());
  }
  const TraceRay &At(int i) { return batch.b->rays[i]; }
};

// 3. Mixed batches: times, origins far apart, the clip pass, statistics and
// the set-up of each ray.
TEST(RayBatchEvaluate, MixedBatchesAndSetupCases) {
  SVecUnits units;
  ASSERT_TRUE(units.started);
  TraceScene scene(true);
  // A triangle over the origin moving up by 1 over the shutter, and a small
  // roof 0.005 above a point near the origin, and one at x = 10^4.
  const float moving[9] = {-1, -1, 1, 3, -1, 1, -1, 3, 1};
  const float roofs[18] = {0.4f, 0.4f, 0.005f, 0.6f, 0.4f, 0.005f, 0.4f, 0.6f, 0.005f,
                           1e4f, 0, 0.5f, 1e4f + 1, 0, 0.5f, 1e4f, 1, 0.5f};
  GeoSurface *lift = scene.AddSurface(moving, 1, 1);
  scene.AddSurface(roofs, 2, 1);
  // A slanted floor through (10^4, 0, 0), normal (1, 1, 1) / sqrt(3).
  const float slant[9] = {1e4f - 2, 2, 0, 1e4f + 2, -2, 0, 1e4f + 2, 2, -4};
  GeoSurface *floor = scene.AddSurface(slant, 1, 1);
  scene.Finish();
  float velocity[3] = {0.0f, 0.0f, 1.0f};
  for (GeoVert &v : scene.verts[0])
    v.motion = velocity;
  (void)lift;
  BatchBucket bb(scene);

  // Rays at times 0 and 0.5 against the moving triangle: position +
  // velocity x time puts it at z = 1 and 1.5.
  const double below[3] = {0.0, 0.0, 5.0};
  bb.Ray(0, below, 0, 0, -1, 0.0f);
  bb.Ray(1, below, 0, 0, -1, 0.5f);
  bb.Evaluate(2, RAYf_SURFACES | RAYf_CAMERA);
  ASSERT_NE(bb.At(0).hit.surface, nullptr);
  ASSERT_NE(bb.At(1).hit.surface, nullptr);
  EXPECT_FLOAT_EQ(bb.At(0).tFar, 4.0f);
  EXPECT_FLOAT_EQ(bb.At(1).tFar, 3.5f);
  EXPECT_EQ(bb.bucket->numCameraRays, 2);
  EXPECT_EQ(bb.At(1).rayId, 2u);
  EXPECT_EQ(bb.Packet()->raySerial, 2);

  // A ray from 10^4 first, then one from near the origin that must still
  // see its roof 0.005 away (the far ray's offset is 0.01), in both orders.
  const double far[3] = {1e4 + 0.2, 0.2, 0.0}, nearO[3] = {0.5, 0.5, 0.0};
  for (int order = 0; order < 2; order++) {
    SCOPED_TRACE(order ? "near ray first" : "far ray first");
    bb.Ray(order, far, 0, 0, 1);
    bb.Ray(1 - order, nearO, 0, 0, 1);
    bb.Evaluate(2, RAYf_SURFACES | RAYf_SHADOW);
    const TraceRay &f = bb.At(order), &n = bb.At(1 - order);
    EXPECT_NEAR(f.tNear, 1e4 * 1e-6, 1e-6);
    EXPECT_FLOAT_EQ(n.tNear, 1e-6f);
    ASSERT_NE(n.hit.surface, nullptr);
    EXPECT_NEAR(n.tFar, 0.005f + 1e-5f, 1e-6);  // seen from below: the back-face bias
    ASSERT_NE(f.hit.surface, nullptr);
    EXPECT_NEAR(f.tFar, 0.5f, 1e-3);
    EXPECT_EQ(bb.Packet()->nearDistance, 0.0f);  // origins differ: the packet keeps none
  }
  EXPECT_EQ(bb.bucket->numShadowRays, 4);

  // A ray leaving the slanted floor at 10^4 after a ray near the origin:
  // its start point, rounded to floats, lies off the floor by far more than
  // the near ray's offset, on the side its direction crosses the floor from.
  // The floor point (10^4 + 23.6/1024, 3/1024, -26.6/1024) has its x between
  // two floats (1/1024 apart at 10^4): rounded, x is 10^4 + 24/1024, and the
  // start lies 0.4/1024 / sqrt(3) = 2.3e-4 above the floor.
  const double inv3 = 1.0 / sqrt(3.0);
  const double start[3] = {1e4 + 24.0 / 1024, 3.0 / 1024, -26.6 / 1024};
  const double gap = ((start[0] - 1e4) + start[1] + start[2]) * inv3;
  const float out = -(float)inv3;
  bb.Ray(0, nearO, 0, 0, 1);
  bb.Ray(1, start, out, out, out);
  bb.Evaluate(2, RAYf_SURFACES);
  EXPECT_NE(bb.At(1).hit.surface, floor) << "the floor " << gap << " away hit itself";
  EXPECT_NE(bb.At(0).hit.surface, nullptr);

  // One origin: the packet keeps the offset and the next batch reuses it.
  bb.Ray(0, below, 0, 0, -1);
  bb.Ray(1, below, 0.1f, 0, -1);
  bb.Evaluate(2, RAYf_SURFACES);
  EXPECT_FLOAT_EQ(bb.Packet()->nearDistance, 5e-6f);
  RayBatchEvaluate(bb.bucket, bb.batch.b, 1, bb.Level());
  EXPECT_FLOAT_EQ(bb.At(0).tNear, 5e-6f);

  struct SetupCase {
    const char *name;
    float d[3];
    uint32_t flags;
    int count;
    uint16_t octant;
    uint8_t nearX, farX;
    int camera, shadow;  // counter growth
    bool hit;
  };
  const SetupCase cases[] = {
      {"straight down, camera and shadow: camera counts", {0, 0, -1}, RAYf_SURFACES | RAYf_CAMERA | RAYf_SHADOW, 3, 6, 0, 3, 3, 0, true},
      {"straight up", {0, 0, 1}, RAYf_SURFACES, 1, 7, 0, 3, 0, 0, false},
      {"along -x", {-1, 0, 0}, RAYf_SURFACES | RAYf_SHADOW, 2, 3, 3, 0, 0, 2, false},
      {"no surfaces flag: no walk", {0, 0, -1}, RAYf_CAMERA, 2, 6, 0, 3, 2, 0, false},
      {"count 0", {0, 0, -1}, RAYf_SURFACES | RAYf_CAMERA, 0, 0, 0, 0, 0, 0, false},
      {"a negative count is 0", {0, 0, -1}, RAYf_SURFACES | RAYf_CAMERA, -3, 0, 0, 0, 0, 0, false},
  };
  for (const SetupCase &c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 3; i++) {
      bb.Ray(i, below, c.d[0], c.d[1], c.d[2]);
      bb.batch.b->rays[i].hit.surface = nullptr;
    }
    const int32_t camera = bb.bucket->numCameraRays, shadow = bb.bucket->numShadowRays;
    const int32_t counter = bb.bucket->rayCounter;
    bb.Packet()->nearDistance = 0.25f;
    bb.Evaluate(c.count, c.flags, 0.25f);
    EXPECT_EQ(bb.bucket->numCameraRays - camera, c.camera);
    EXPECT_EQ(bb.bucket->numShadowRays - shadow, c.shadow);
    EXPECT_EQ(bb.bucket->rayCounter - counter, c.count > 0 ? c.count : 0);
    EXPECT_EQ(bb.Packet()->nearDistance, 0.25f);
    for (int i = 0; i < c.count; i++) {
      const TraceRay &r = bb.At(i);
      EXPECT_EQ(r.octant, c.octant);
      EXPECT_EQ(r.slabIndex[0], c.nearX);
      EXPECT_EQ(r.slabIndex[1], c.farX);
      for (int k = 0; k < 3; k++)
        EXPECT_NE(r.direction[k], 0.0);
      EXPECT_EQ(r.hit.surface != nullptr, c.hit);
    }
  }

  // The clip pass leaves the bucket's sample time as it found it; with the
  // volumes switch off the clip flag is cleared first.
  bb.bucket->time = 0.25f;
  bb.Ray(0, below, 0, 0, -1, 0.9f);
  bb.Ray(1, nearO, 0, 0, 1, 0.7f);
  bb.Evaluate(2, RAYf_SURFACES | RAYf_CLIP);
  EXPECT_EQ(bb.Packet()->rayFlags & RAYf_CLIP, 0u);
  bb.settings.volumesOn = 1;
  bb.Evaluate(2, RAYf_SURFACES | RAYf_CLIP);
  EXPECT_NE(bb.Packet()->rayFlags & RAYf_CLIP, 0u);
  EXPECT_EQ(bb.bucket->time, 0.25f);
  EXPECT_EQ(bb.Packet()->origin[0], 0.5);  // the last ray's, as a single clip leaves it
}

// 4. Both conversions give what the single-ray hit fill gives the same ray,
// and converting a slot twice changes nothing.
TEST(RayBatchHit, ConversionsMatchTheSingleRayFill) {
  SVecUnits units;
  ASSERT_TRUE(units.started);
  std::mt19937 rng(81);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  TraceScene scene(false);
  BuildScene(scene, rng);
  BatchBucket bb(scene);
  GV *mine = bb.bucket->depthVectors[1];
  GV *single = FillVector();
  ASSERT_NE(single, nullptr);
  const int n = 256;
  for (int i = 0; i < n; i++) {
    const double o[3] = {8.0 * u(rng), 8.0 * u(rng), 4.0 + 3.0 * u(rng)};
    float to[3] = {5 * u(rng), 5 * u(rng), 2 * u(rng) + 1};
    bb.Ray(i, o, to[0] - (float)o[0], to[1] - (float)o[1], to[2] - (float)o[2]);
  }
  bb.Evaluate(n, RAYf_SURFACES | RAYf_CAMERA);
  size_t hits = 0, back = 0;
  for (int i = 0; i < n; i++) {
    SCOPED_TRACE(i);
    SVPktRay *ray = SVRayPacket(mine);
    SVPktPosition *pos = SVPositionPacket(mine);
    SVPktSurfNormal *nrm = SVSurfNormalPacket(mine);
    SVPktGeometry *geo = SVGeometryPacket(mine);
    const TraceRay before = bb.At(i);
    int32_t got = RayBatchHitToSampleVector(bb.bucket, bb.batch.b, i, ray, pos, nrm, SVParticleSample(mine),
                                            SVFacetPacket(mine), geo);
    EXPECT_EQ(memcmp(&before, &bb.At(i), sizeof before), 0);  // the slot is not changed
    EXPECT_EQ(ray->origin[2], (double)before.origin[2]);
    DeferredSample d1, d2;
    memset(&d1, 0x5a, sizeof d1);
    d1.mapValues = d1.mapDerivativeLengths = nullptr;
    d2 = d1;
    EXPECT_EQ(RayBatchHitToDeferredSample(bb.bucket, bb.batch.b, i, &d1), got);
    EXPECT_EQ(RayBatchHitToDeferredSample(bb.bucket, bb.batch.b, i, &d2), got);
    EXPECT_EQ(memcmp(&d1, &d2, sizeof d1), 0);  // twice: the same
    EXPECT_EQ(d1.rayId, before.rayId);
    if (!got) {
      EXPECT_EQ(before.hit.surface, nullptr);
      EXPECT_EQ(d1.surface, (GeoSurface *)(uintptr_t)0x5a5a5a5a5a5a5a5aull);  // only rayId written
      continue;
    }
    hits++;
    back += before.hit.backFacing != 0;
    // The single-ray fill of the same query.
    TraceRay q = before;
    RayHitFill(&q, single);
    const SVPktPosition *p1 = SVPositionPacket(single);
    const SVPktSurfNormal *n1 = SVSurfNormalPacket(single);
    const SVPktGeometry *g1 = SVGeometryPacket(single);
    EXPECT_EQ(geo->surface, g1->surface);
    EXPECT_EQ(geo->segment, g1->segment);
    EXPECT_EQ(memcmp(geo->vertices, g1->vertices, sizeof g1->vertices), 0);
    EXPECT_EQ(memcmp(geo->weights, g1->weights, sizeof g1->weights), 0);
    EXPECT_EQ(geo->sideFlag, g1->sideFlag);
    // The back-face bias comes off in doubles here: positions within a rounding.
    const double *a[5] = {pos->wPos, pos->wVel, pos->oPos, pos->uPos, pos->smoothPos};
    const double *b[5] = {p1->wPos, p1->wVel, p1->oPos, p1->uPos, p1->smoothPos};
    for (int f = 0; f < 5; f++)
      for (int k = 0; k < 3; k++)
        EXPECT_NEAR(a[f][k], b[f][k], 2e-6 * (1 + fabs(b[f][k]))) << "position field " << f;
    EXPECT_EQ(memcmp(nrm->gNorm, n1->gNorm, sizeof n1->gNorm), 0);
    EXPECT_EQ(memcmp(nrm->uNorm, n1->uNorm, sizeof n1->uNorm), 0);
    EXPECT_EQ(memcmp(nrm->wNorm0, n1->wNorm0, sizeof n1->wNorm0), 0);
    EXPECT_EQ(memcmp(nrm->strandTangent, n1->strandTangent, sizeof n1->strandTangent), 0);
    EXPECT_EQ(nrm->backFacing, n1->backFacing);
    // The deferred record: the same values in floats.
    EXPECT_EQ(d1.surface, g1->surface);
    EXPECT_EQ(d1.segment, (GeoSegment *)g1->segment);
    EXPECT_EQ(d1.backFacing, (int16_t)before.hit.backFacing);
    EXPECT_EQ(memcmp(d1.weights, g1->weights, sizeof d1.weights), 0);
    const float *df[5] = {d1.worldPosition, d1.motionVector, d1.objectPosition, d1.restPosition,
                          d1.shadingPosition};
    for (int f = 0; f < 5; f++)
      for (int k = 0; k < 3; k++)
        EXPECT_NEAR(df[f][k], b[f][k], 2e-6 * (1 + fabs(b[f][k]))) << "record field " << f;
    EXPECT_EQ(memcmp(d1.geometricNormal, n1->gNorm, sizeof d1.geometricNormal), 0);
    EXPECT_EQ(memcmp(d1.smoothNormal, n1->wNorm0, sizeof d1.smoothNormal), 0);
    EXPECT_EQ(memcmp(d1.interpolatedNormal, n1->uNorm, sizeof d1.interpolatedNormal), 0);
    // The particle words and velocity a single camera ray keeps: its particle packet's.
    const SVPktParticle *q1 = SVParticleSample(single);
    const float words[5] = {q1->age, q1->ID, q1->dissolve, q1->size, q1->ptVectorA[0]};
    EXPECT_EQ(memcmp(d1.particleValues, words, sizeof words), 0);
    EXPECT_EQ(memcmp(d1.particleVelocity, q1->velocity, sizeof d1.particleVelocity), 0);
    // A second conversion into the packets gives the same packets.
    SVPktPosition keep = *pos;
    SVPktSurfNormal keepN = *nrm;
    RayBatchHitToSampleVector(bb.bucket, bb.batch.b, i, ray, pos, nrm, SVParticleSample(mine), SVFacetPacket(mine),
                              geo);
    EXPECT_EQ(memcmp(&keep, pos, sizeof keep), 0);
    EXPECT_EQ(memcmp(&keepN, nrm, sizeof keepN), 0);
  }
  EXPECT_GT(hits, (size_t)n / 4);
  EXPECT_GT(back, 0u);  // both sides were met
  GVDestroy(single);
}

// An element hit (the hit carries its own normal) on a placed surface,
// seen from behind at 2.0 (stored 2.00001): the position is taken at 2.0,
// the normal turned by the transpose of worldToObject once however often
// the slot is converted, the five element words put back.
TEST(RayBatchHit, ElementHitOnAPlacedSurface) {
  SVecUnits units;
  ASSERT_TRUE(units.started);
  std::mt19937 rng(83);
  TraceScene scene(true);
  BuildScene(scene, rng);
  BatchBucket bb(scene);
  GeoSurface *element = scene.NewSurface();
  element->flags4 |= GEOf4_OWN_NORMAL;
  element->flags0 |= GEOf0_HAS_XFRM;
  TraceRay &slot = bb.batch.b->rays[0];
  const float o[3] = {1, 2, 3}, d[3] = {0, 0, 1};
  InitTraceQuery(&slot, o, d, RAYf_SURFACES);
  slot.tFar = (float)(2.0 + RAY_BACKFACE_BIAS);
  slot.rayId = 77;
  slot.hit.surface = element;
  slot.hit.backFacing = 1;
  const float n[3] = {1, 0, 0};
  memcpy(slot.hit.weights, n, sizeof n);
  const double w2o[3][3] = {{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}};  // a quarter turn about z
  memcpy(slot.hit.worldToObject, w2o, sizeof w2o);
  for (int k = 0; k < 5; k++)
    slot.hit.particleValues[k] = 11u * (k + 1);
  GV *v = bb.Level();
  for (int pass = 0; pass < 2; pass++) {
    SCOPED_TRACE(pass ? "second conversion" : "first conversion");
    ASSERT_EQ(RayBatchHitToSampleVector(bb.bucket, bb.batch.b, 0, SVRayPacket(v), SVPositionPacket(v),
                                        SVSurfNormalPacket(v), SVParticleSample(v), SVFacetPacket(v),
                                        SVGeometryPacket(v)),
              1);
    const SVPktPosition *pos = SVPositionPacket(v);
    const SVPktSurfNormal *nrm = SVSurfNormalPacket(v);
    EXPECT_NEAR(pos->wPos[2], 5.0, 1e-6);
    EXPECT_EQ(pos->oPos[2], pos->wPos[2]);
    EXPECT_EQ(pos->smoothPos[2], pos->wPos[2]);
    for (const float *got : {nrm->gNorm, nrm->uNorm, nrm->wNorm0, nrm->wNorm}) {
      EXPECT_EQ(got[0], 0.0f);
      EXPECT_EQ(got[1], 1.0f);
      EXPECT_EQ(got[2], 0.0f);
    }
    const uint32_t *words = (const uint32_t *)SVParticleSample(v);
    EXPECT_EQ(words[18], 11u);
    EXPECT_EQ(words[12], 22u);
    EXPECT_EQ(words[0], 33u);
    EXPECT_EQ(words[1], 44u);
    EXPECT_EQ(words[2], 55u);
    DeferredSample rec;
    memset(&rec, 0, sizeof rec);
    ASSERT_EQ(RayBatchHitToDeferredSample(bb.bucket, bb.batch.b, 0, &rec), 1);
    EXPECT_EQ(rec.rayId, 77u);
    EXPECT_EQ(rec.vertices[0], nullptr);
    EXPECT_NEAR(rec.worldPosition[2], 5.0f, 1e-6);
    EXPECT_EQ(rec.smoothNormal[1], 1.0f);
    EXPECT_EQ(rec.geometricNormal[1], 1.0f);
    EXPECT_EQ(rec.particleValues[4], 55u);
    EXPECT_EQ(rec.backFacing, 1);
  }
  EXPECT_EQ(slot.hit.weights[0], 1.0f);  // the slot keeps the hit's own normal
  EXPECT_EQ(slot.tFar, (float)(2.0 + RAY_BACKFACE_BIAS));
}

// 5. The ray unit's start: counted, its registrations kept across restarts,
// a failed first start leaving the count at 0, the services answering
// their no-bucket values.  A first start is the process's: the test runs in
// a process of its own, so that no other case (a render holding the unit
// started, a start-up left half done) decides what it finds.
TEST(RayUnit, StartStopFaultAndServices) {
  if (!getenv("RAYUNIT_OWN_PROCESS")) {
    RunTestInChild("RayUnit.StartStopFaultAndServices", {"RAYUNIT_OWN_PROCESS=1"});
    return;
  }
  ASSERT_EQ(StartSVecUnits(), 1);
  ASSERT_EQ(RayIrradianceLock(), nullptr);
  int failed = 0;
  for (int64_t allowed : {0, 2, 5}) {
    HeapTestFailAfter(allowed);
    KxResult code = Catch([&] { RayStartup(); });
    HeapTestFailAfter(-1);
    if (code == 0) {
      RayShutdown();
      continue;
    }
    EXPECT_EQ(RayIrradianceLock(), nullptr) << allowed;
    EXPECT_EQ(RayPVMathStarts(), 0) << allowed;  // a failed start stops what it started
    failed++;
  }
  EXPECT_GT(failed, 0);  // and the next start does the whole start again:
  int32_t started = 0;
  ASSERT_EQ(Catch([&] { started = RayStartup(); }), 0);
  ASSERT_EQ(started, 1);
  const GUID *raycast2 = GUIDLookup("raycast2"), *raycast = GUIDLookup("raycast");
  ASSERT_NE(raycast2, nullptr);
  ASSERT_NE(raycast, nullptr);
  const int32_t cast = RayRaycastPacket(), light = RayLightingPacket();
  ASSERT_GE(cast, 0);
  ASSERT_GE(light, 0);
  EXPECT_EQ(VPacketOffset("sample", "raycast"), cast);
  EXPECT_EQ(VPacketOffset("sample", "lighting"), light);
  for (int i = 0; i < 100; i++) {
    ASSERT_EQ(RayStartup(), 1);  // nested: the same lock
    MTLock lock = RayIrradianceLock();
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(RayPVMathStarts(), 1);  // the meta-data server started once
    RayShutdown();
    EXPECT_EQ(RayIrradianceLock(), lock);
    RayShutdown();
    EXPECT_EQ(RayIrradianceLock(), nullptr);
    EXPECT_EQ(RayPVMathStarts(), 0);  // ... and stopped once
    ASSERT_EQ(Catch([&] { VolumeStartup(); }), 0);
    EXPECT_NE(VolumeLock(), nullptr);
    ASSERT_EQ(Catch([&] { started = RayStartup(); }), 0);
    VolumeShutdown();
    EXPECT_EQ(VolumeLock(), nullptr);
    EXPECT_TRUE(XCOMObjectDefined("render.raycast") && XCOMObjectDefined("render.lighting"));
    EXPECT_EQ(GUIDLookup("raycast2"), raycast2);
    EXPECT_EQ(GUIDLookup("raycast"), raycast);
    EXPECT_EQ(RayRaycastPacket(), cast);
    EXPECT_EQ(RayLightingPacket(), light);
  }
  {
    ObjectRef type;
    GV *vector = nullptr;
    ASSERT_EQ(Catch([&] {
                type = MakeType("sample", {{"raycast", 3}, {"lighting", 3}});
                vector = GVCreate("sample", type.get(), 0);
              }),
              0);
    XObject service = SVGetRaycast(vector);
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(SVGetRaycast(vector), service);  // one per vector
    EXPECT_EQ(((XCOMInstance *)service->instance)->data, (void *)vector);
    XObject handle = GVToExport(vector);
    typedef XObject (*Push)(XObject, XObject);
    typedef float (*Eval)(XObject, XObject, const double *, const float *);
    typedef KxResult (*HitSurface)(XObject, XObject, void **);
    typedef uint32_t (*ShaderType)(XObject, XObject);
    typedef KxResult (*Camera)(XObject, XObject, int32_t, float, float, void *);
    const double o[3] = {0, 0, 0};
    const float d[3] = {0, 0, 1};
    void *surface = &surface;
    EXPECT_EQ(XCOM_METHOD(service, 3, Push)(service, handle), nullptr);
    EXPECT_EQ(XCOM_METHOD(service, 5, Eval)(service, handle, o, d), -1.0f);
    EXPECT_EQ(XCOM_METHOD(service, 8, HitSurface)(service, handle, &surface), (KxResult)0x80000000u);
    EXPECT_EQ(surface, nullptr);
    EXPECT_EQ(XCOM_METHOD(service, 9, ShaderType)(service, handle), 0xFFFFFFFFu);
    for (int slot = 10; slot <= 12; slot++)
      EXPECT_EQ(XCOM_METHOD(service, slot, Camera)(service, handle, 0, 1, 1, nullptr), (KxResult)0x80000000u);
    XObject lighting = SVGetLighting(vector);
    ASSERT_NE(lighting, nullptr);
    typedef KxResult (*Count)(XObject, XObject, uint32_t *);
    typedef int32_t (*Allowed)(XObject, XObject);
    uint32_t count = 7;
    EXPECT_EQ(XCOM_METHOD(lighting, 3, Count)(lighting, handle, &count), (KxResult)0x80000000u);
    EXPECT_EQ(XCOM_METHOD(lighting, 7, Allowed)(lighting, handle), 0);
    XObjectRelease(handle);
    GVDestroy(vector);
  }
  {
    ASSERT_EQ(Catch([&] { VolumeStartup(); }), 0);
    ObjectRef type;
    GV *vector = nullptr;
    ASSERT_EQ(Catch([&] {
                type = MakeType("sample", {{"raymarch", 3}, {"VolRay", 3}});
                vector = GVCreate("sample", type.get(), 0);
              }),
              0);
    for (int64_t allowed : {0, 1, 2}) {  // a failure leaves the packet empty and nothing behind
      HeapTestFailAfter(allowed);
      XObject got = SVGetRaymarch(vector);
      HeapTestFailAfter(-1);
      if (got) {
        EXPECT_EQ(SVGetRaymarch(vector), got);
        break;
      }
      EXPECT_EQ(GVPacket(vector, VPacketOffset("sample", "raymarch"), GV_READ), nullptr);
    }
    XObject march = SVGetRaymarch(vector);
    ASSERT_NE(march, nullptr);
    EXPECT_EQ(SVGetRaymarch(vector), march);
    EXPECT_EQ(SVGetRaycast(vector), nullptr);  // the vector has no "raycast" packet
    EXPECT_EQ(SVGetRaycast(nullptr), nullptr);
    GVDestroy(vector);
    VolumeShutdown();
  }
  RayShutdown();
  EXPECT_EQ(RayIrradianceLock(), nullptr);
}

// A render without the stores (global illumination off): the null stores
// answer empty, the samplers black.
TEST(RayGlobalIllumination, NullStoresAnswerEmpty) {
  EXPECT_EQ(IrrCacheCreate(nullptr, nullptr), nullptr);
  EXPECT_EQ(IrrCacheNumValues(nullptr, 0), 0);
  EXPECT_EQ(IrrCacheMemoryUsage(nullptr), 0u);
  EXPECT_EQ(PhotonMapNumPhotons(nullptr), 0);
  EXPECT_EQ(IrrCachePass(nullptr), 0);
  IrrCacheSetPass(nullptr, 2, 0.1f, 1.0f, 1.0f);
  EXPECT_EQ(IrrCachePass(nullptr), 2);  // process-wide
  IrrCacheSetPass(nullptr, 0, 0, 0, 0);
  float c[3] = {7, 7, 7}, c2[3] = {7, 7, 7}, pdf = 7, dir[3];
  RaySampleHemisphere(nullptr, c, c, nullptr, 0, 16, 0, 1, c, c2);
  EXPECT_EQ(c[0] + c[1] + c[2] + c2[0] + c2[1] + c2[2], 0.0f);
  c[0] = 7;
  EnvMapLookup(nullptr, dir, c, &pdf);
  EXPECT_EQ(c[0], 0.0f);
  EXPECT_EQ(pdf, 0.0f);
  c[0] = 7;
  PhotonMapEstimateIrradiance(nullptr, dir, dir, 1, 10, c);
  EXPECT_EQ(c[0], 0.0f);
  EXPECT_EQ(IrrCacheEstimateIrradiance(nullptr, dir, dir, nullptr, 0, 0, 0, c, nullptr, c2), 0);
}

}  // namespace
