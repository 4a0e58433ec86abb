// The deformer point pass on 10^6 points: a bending influence offering its
// batch offsets, and the same influence through the single-point fallback,
// on 1 to 8 workers, beside a plain loop adding precomputed offsets.  And
// the dual-quaternion blend of three rigid members per point as the group
// does it, beside an Eigen blend of the same members.
#include <benchmark/benchmark.h>

#include <math.h>
#include <stdint.h>

#include <vector>

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include <brevik/matrix4.h>
#include <brevik/quaternion.h>
#include <brevik/xcom.h>

#include "../dfrm/dfrmint.h"
#include "scenebench.h"

namespace {

// Grid lays these out in rows of 1000, so the count gives a square of 1000 x 1000.
constexpr int32_t kPoints = 1000000;

// The flag decides whether Offsets does the work or declines it, which is the only difference
// between the two point pass benchmarks.
struct Bend {
  bool batch;
};
void *Data(XObject self) { return ((XCOMInstance *)self->instance)->data; }
uint32_t Flags(XObject) { return DFRM_INFL_NOWEIGHTS; }
uint32_t One(XObject) { return 1; }
KxResult Nothing3(XObject, XObject, int32_t) { return 0; }
Vertex *Current(XObject, uint32_t *key) {
  *key = 0;
  return nullptr;
}
KxResult Select(XObject, int32_t) { return 0; }
float Weight(XObject, Vertex *, const FVector *) { return 1.0f; }
inline void Turn(const FVector *p, float w, FVector *o) {
  const float a = 0.2f * p->y, c = cosf(a), s = sinf(a);
  *o = {w * (c * p->x - s * p->y - p->x), w * (s * p->x + c * p->y - p->y), 0.0f};
}
void Offset(XObject, Vertex *, float w, const FVector *p, FVector *o) { Turn(p, w, o); }
KxResult NoWeights(XObject, uint32_t, Vertex *const *, const VFarray *, float *, int32_t) { return KXe_NOTIMPL; }
KxResult Offsets(XObject self, uint32_t, Vertex *const *, const VFarray *p, const float *w, VFarray *o, int32_t n) {
  // It declines before writing anything to o, leaving the caller to use the single-point Offset,
  // which calls the same Turn.
  if (!static_cast<Bend *>(Data(self))->batch)
    return KXe_NOTIMPL;
  for (int32_t i = 0; i < n; i++) {
    const FVector q = {p->x[i], p->y[i], p->z[i]};
    FVector d;
    // A null weight array means full weight for every point.
    Turn(&q, w ? w[i] : 1.0f, &d);
    o->x[i] = d.x, o->y[i] = d.y, o->z[i] = d.z;
  }
  return 0;
}
// The casts hide the signatures from the compiler, so a method in the wrong slot would still build
// and then be called with the wrong arguments.
XCOMMethod gMethods[12] = {nullptr,           nullptr,        nullptr,          (XCOMMethod)Flags,
                           (XCOMMethod)One,   (XCOMMethod)Nothing3, (XCOMMethod)Current, (XCOMMethod)Select,
                           (XCOMMethod)Weight, (XCOMMethod)Offset, (XCOMMethod)NoWeights, (XCOMMethod)Offsets};

// Points are 0.01 apart, with x running fastest: point 12345 is at (3.45, 0.12, 0).
struct Grid {
  std::vector<float> x, y, z;
  Grid() : x(kPoints), y(kPoints), z(kPoints, 0.0f) {
    for (int32_t i = 0; i < kPoints; i++)
      x[i] = (float)(i % 1000) * 0.01f, y[i] = (float)(i / 1000) * 0.01f;
  }
};

XObject Influence(Bend *data) {
  StartSceneBench();
  if (!XCOMObjectDefined("bench.bend")) {
    XCOMDefineObject("bench.bend", nullptr);
    XCOMAddInterface("bench.bend", GUIDLookup(IKX_MESHINFLUENCE_IID_TEXT), gMethods);
  }
  return XObjectAllocate("bench.bend", data, GUIDLookup(IKX_MESHINFLUENCE_IID_TEXT));
}

void Pass(benchmark::State &state, bool batch) {
  // The influence keeps a pointer to this local, so it has to outlive the object released at the
  // end.
  Bend data = {batch};
  XObject infl = Influence(&data);
  Grid g;
  for (auto _ : state) {
    // The views refer to the grid's own arrays, which are not refilled between iterations, so no
    // copying is timed.
    VFarray p = {g.x.data(), g.y.data(), g.z.data()};
    DeformPointPass(infl, nullptr, nullptr, &p, kPoints, DFRM_INFL_NOWEIGHTS, (int32_t)state.range(0));
    benchmark::DoNotOptimize(g.x.data());
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
  XObjectRelease(infl);
}
void BM_PointPassBatch(benchmark::State &state) { Pass(state, true); }
void BM_PointPassSingle(benchmark::State &state) { Pass(state, false); }
// Wall time is measured because the default CPU time covers the main thread and would miss work
// done on other workers.
BENCHMARK(BM_PointPassBatch)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PointPassSingle)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// The baseline: the offsets already known, one loop adding them.
void BM_PlainOffsetLoop(benchmark::State &state) {
  Grid g;
  // Turn always gives a z offset of 0, so two arrays are enough. The sines and cosines are spent
  // here, before the timing starts.
  std::vector<float> ox(kPoints), oy(kPoints);
  for (int32_t i = 0; i < kPoints; i++) {
    const FVector p = {g.x[i], g.y[i], 0.0f};
    FVector o;
    Turn(&p, 1.0f, &o);
    ox[i] = o.x, oy[i] = o.y;
  }
  for (auto _ : state) {
    for (int32_t i = 0; i < kPoints; i++)
      g.x[i] += ox[i], g.y[i] += oy[i];
    benchmark::DoNotOptimize(g.x.data());
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(BM_PlainOffsetLoop)->Unit(benchmark::kMillisecond);

// Three rigid members, per point weights; the blended transform moves the point.
struct Members {
  Matrix4 m[3];
  DQ dq[3];
  Eigen::Quaterniond real[3], dual[3];
  std::vector<float> w;
  Members() : w(3 * 4096) {
    const double angles[3] = {0.3, -0.7, 1.1};
    for (int k = 0; k < 3; k++) {
      Matrix4CreateRotation(&m[k], angles[k], k);
      const Vector t = {0.1 * k, -0.2, 0.3};
      Matrix4SetTranslation(&m[k], &t);
      // The conversion reads the finished matrix, so rotation and translation must both be set
      // before it.
      DQFromMatrix(&dq[k], &m[k]);
      // Eigen's four-number constructor takes w first, although coeffs() returns x, y, z, w.
      real[k] = Eigen::Quaterniond(dq[k].real.w, dq[k].real.x, dq[k].real.y, dq[k].real.z);
      dual[k] = Eigen::Quaterniond(dq[k].dual.w, dq[k].dual.x, dq[k].dual.y, dq[k].dual.z);
    }
    for (size_t i = 0; i < w.size(); i += 3) {
      // The three weights are never negative and sum to 1 up to rounding, since the last is the
      // remainder. For i = 3, a is 0.031 and b is 0.097, giving about 0.031, 0.094 and 0.875.
      const float a = (float)(i % 97) / 97.0f, b = (float)(i % 31) / 31.0f;
      w[i] = a, w[i + 1] = b * (1 - a), w[i + 2] = 1 - a - b * (1 - a);
    }
  }
};

void BM_GroupDqsBlend(benchmark::State &state) {
  Members s;
  double sum = 0.0;
  for (auto _ : state) {
    for (int32_t i = 0; i < 4096; i++) {
      DQ b;
      // Weights are packed three to a point, so point i starts at 3 * i.
      DQWeightedSum(&b, &s.w[3 * i], s.dq, 3);
      const Vector p = {0.001 * i, 0.5, -0.25};
      Vector q;
      DQTransform(&b, &p, &q);
      sum += q.x;
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_GroupDqsBlend);

void BM_EigenDqsBlend(benchmark::State &state) {
  Members s;
  double sum = 0.0;
  for (auto _ : state) {
    for (int32_t i = 0; i < 4096; i++) {
      Eigen::Vector4d r = Eigen::Vector4d::Zero(), d = Eigen::Vector4d::Zero();
      for (int k = 0; k < 3; k++) {
        // A quaternion and its negative are the same rotation, so a member pointing away from
        // member 0 is negated to keep the two from cancelling. The dual part must take the same
        // sign or its translation would flip.
        const double sign = s.real[k].coeffs().dot(s.real[0].coeffs()) < 0 ? -1.0 : 1.0;
        r += sign * s.w[3 * i + k] * s.real[k].coeffs();
        d += sign * s.w[3 * i + k] * s.dual[k].coeffs();
      }
      // Both parts are divided by the length of the real one, which makes qr a unit quaternion, so
      // its conjugate below serves as its inverse.
      const double n = r.norm();
      Eigen::Quaterniond qr(Eigen::Vector4d(r / n)), qd(Eigen::Vector4d(d / n));
      // The translation is twice the vector part of dual times conjugate; the scalar part is
      // dropped.
      const Eigen::Vector3d t = 2.0 * (qd * qr.conjugate()).vec();
      const Eigen::Vector3d q = qr * Eigen::Vector3d(0.001 * i, 0.5, -0.25) + t;
      sum += q.x();
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_EigenDqsBlend);

}  // namespace
