// Float array operations against the same loops written inline here, which
// the compiler is free to auto-vectorise.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include <brevik/farray.h>

namespace {

// Length of each vector in Data, so a timed pass handles this many elements and the item rate
// counts elements, not passes.
const int kN = 512;  // the batch size of the shading callers

// Inputs and outputs shared by the benchmarks in two views: the vectors own the storage, while a,
// b and o are built from pointers into them. The vectors must therefore keep their size and
// storage for as long as those three are in use. Each benchmark makes its own Data, so nothing
// written by one reaches the next.
struct Data {
  std::vector<float> ax, ay, az, bx, by, bz, ox, oy, oz, s;
  VFarray a, b, o;
  Data()
      : ax(kN), ay(kN), az(kN), bx(kN), by(kN), bz(kN), ox(kN), oy(kN),
        oz(kN), s(kN) {
    // The fixed seed gives each benchmark the same inputs, so a library call and its inline loop
    // work on equal numbers.
    std::mt19937 g(3);
    std::uniform_real_distribution<float> u(-1, 1);
    for (int i = 0; i < kN; i++) {
      ax[i] = u(g), ay[i] = u(g), az[i] = u(g);
      bx[i] = u(g), by[i] = u(g), bz[i] = u(g), s[i] = u(g);
    }
    a = {ax.data(), ay.data(), az.data()};
    b = {bx.data(), by.data(), bz.data()};
    o = {ox.data(), oy.data(), oz.data()};
  }
};

void BM_ArrayFaddVC(benchmark::State &st) {
  Data d;
  for (auto _ : st) {
    ArrayFaddVC(d.ax.data(), d.bx.data(), 1e-3f, kN);
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(st.iterations() * kN);
}
BENCHMARK(BM_ArrayFaddVC);

void BM_InlineFaddVC(benchmark::State &st) {
  Data d;
  // __restrict promises that the arrays don't overlap, which lets the compiler vectorise without
  // an overlap check. It holds here because ax and bx are separate vectors.
  float *__restrict a = d.ax.data();
  const float *__restrict b = d.bx.data();
  for (auto _ : st) {
    // The result goes back into a, so values build up over the passes: after 1000 of them a has
    // grown by about b. The small factor keeps that growth slow.
    for (int i = 0; i < kN; i++) a[i] = b[i] * 1e-3f + a[i];
    // Makes the stores count as observable, so the compiler can't drop or merge the work of
    // successive passes.
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(st.iterations() * kN);
}
BENCHMARK(BM_InlineFaddVC);

void BM_VFarrayVADDS3(benchmark::State &st) {
  Data d;
  for (auto _ : st) {
    VFarrayVADDS3(&d.o, &d.a, &d.b, d.s.data(), kN);
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(st.iterations() * kN);
}
BENCHMARK(BM_VFarrayVADDS3);

void BM_InlineVADDS3(benchmark::State &st) {
  Data d;
  float *o[3] = {d.ox.data(), d.oy.data(), d.oz.data()};
  const float *a[3] = {d.ax.data(), d.ay.data(), d.az.data()};
  const float *b[3] = {d.bx.data(), d.by.data(), d.bz.data()};
  const float *__restrict s = d.s.data();
  for (auto _ : st) {
    // One component at a time, so the inner loop writes a single array and reads three others. The
    // same s[i] scales x, y and z of element i.
    for (int k = 0; k < 3; k++) {
      float *__restrict ok = o[k];
      const float *__restrict ak = a[k];
      const float *__restrict bk = b[k];
      for (int i = 0; i < kN; i++) ok[i] = bk[i] * s[i] + ak[i];
    }
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(st.iterations() * kN);
}
BENCHMARK(BM_InlineVADDS3);

void BM_VFarrayMatrix4Multiply(benchmark::State &st) {
  Data d;
  Matrix4 m = {{{0.3, -1.1, 2.2, 0}, {0.7, 0.1, -0.4, 0},
                {0.5, 5, -2, 0}, {-4, 0.5, 7.25, 1}}};
  for (auto _ : st) {
    VFarrayMatrix4Multiply(&d.o, &m, &d.a, kN);
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(st.iterations() * kN);
}
BENCHMARK(BM_VFarrayMatrix4Multiply);

void BM_InlineMatrix4Multiply(benchmark::State &st) {
  Data d;
  // The same matrix as in BM_VFarrayMatrix4Multiply without its last column, which is 0, 0, 0, 1
  // and would leave w at 1. Row 3 is the translation: the point (1, 0, 0) becomes (0.3 - 4, -1.1 +
  // 0.5, 2.2 + 7.25) = (-3.7, -0.6, 9.45).
  float m[4][3] = {{0.3f, -1.1f, 2.2f}, {0.7f, 0.1f, -0.4f},
                   {0.5f, 5, -2}, {-4, 0.5f, 7.25f}};
  float *o[3] = {d.ox.data(), d.oy.data(), d.oz.data()};
  const float *__restrict x = d.ax.data();
  const float *__restrict y = d.ay.data();
  const float *__restrict z = d.az.data();
  for (auto _ : st) {
    for (int k = 0; k < 3; k++) {
      float *__restrict ok = o[k];
      for (int i = 0; i < kN; i++)
        ok[i] = x[i] * m[0][k] + m[3][k] + y[i] * m[1][k] + z[i] * m[2][k];
    }
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(st.iterations() * kN);
}
BENCHMARK(BM_InlineMatrix4Multiply);

}  // namespace
