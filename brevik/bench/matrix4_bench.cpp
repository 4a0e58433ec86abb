// 4x4 composition (plain, AVX, the installed routine) and inversion beside
// Eigen's fixed-size Matrix4d.
#include <brevik/matrix4.h>
#include <brevik/sysinfo.h>

#include <benchmark/benchmark.h>

#include <Eigen/Dense>

#include <random>
#include <vector>

namespace {

using RowMat4 = Eigen::Matrix<double, 4, 4, Eigen::RowMajor>;

// A power of two, so the compiler can reduce i % kCount to a mask and the wrap adds little to the
// timed loop. The 1024 matrices hold 128 KiB of doubles.
const int kCount = 1024;

// The fixed seed gives each benchmark here the same matrices on every run.
std::vector<Matrix4> Matrices() {
  std::mt19937_64 rng(4);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<Matrix4> v(kCount);
  for (Matrix4 &m : v) {
    for (auto &row : m.m)
      for (double &x : row)
        x = u(rng);
    // The diagonal moves from [-1, 1) to [3, 5), while the other three entries of a row add up to
    // at most 3 in magnitude. The rows are therefore diagonally dominant, which keeps the
    // inversion benchmarks off singular input.
    m.m[0][0] += 4, m.m[1][1] += 4, m.m[2][2] += 4, m.m[3][3] += 4;
  }
  return v;
}

template <void (*Compose)(Matrix4 *, const Matrix4 *)>
void BM_Compose(benchmark::State &state) {
  // The template argument is a constant, so this test matters only in the AVX instantiation. AVX
  // instructions on a processor without them would end the whole run.
  if (Compose == Matrix4ComposeAVX && !SystemHasAVX()) {
    state.SkipWithError("no AVX");
    return;
  }
  std::vector<Matrix4> v = Matrices();
  size_t i = 0;
  for (auto _ : state) {
    // Compose works in place on its first operand, so each iteration starts from a fresh copy,
    // whose cost is timed too. At i = 1023 the partner wraps to matrix 0.
    Matrix4 m = v[i % kCount];
    Compose(&m, &v[(i + 1) % kCount]);
    benchmark::DoNotOptimize(m);
    i++;
  }
}
BENCHMARK_TEMPLATE(BM_Compose, Matrix4ComposePlain)->Name("Matrix4ComposePlain");
BENCHMARK_TEMPLATE(BM_Compose, Matrix4ComposeAVX)->Name("Matrix4ComposeAVX");
BENCHMARK_TEMPLATE(BM_Compose, Matrix4Compose)->Name("Matrix4Compose");

void BM_EigenProduct(benchmark::State &state) {
  std::vector<Matrix4> v = Matrices();
  std::vector<RowMat4> e(kCount);
  for (int k = 0; k < kCount; k++)
    e[k] = Eigen::Map<const RowMat4>(&v[k].m[0][0]);
  size_t i = 0;
  for (auto _ : state) {
    // Naming RowMat4 makes Eigen evaluate the product here; auto would only hold an unevaluated
    // expression.
    RowMat4 m = e[i % kCount] * e[(i + 1) % kCount];
    benchmark::DoNotOptimize(m);
    i++;
  }
}
BENCHMARK(BM_EigenProduct)->Name("Eigen/Matrix4d product");

void BM_Invert(benchmark::State &state) {
  std::vector<Matrix4> v = Matrices();
  size_t i = 0;
  for (auto _ : state) {
    Matrix4 m = v[i % kCount];
    benchmark::DoNotOptimize(Matrix4Invert(&m));
    benchmark::DoNotOptimize(m);
    i++;
  }
}
BENCHMARK(BM_Invert)->Name("Matrix4Invert");

void BM_EigenInverse(benchmark::State &state) {
  std::vector<Matrix4> v = Matrices();
  // Matrix4d stores columns first; assigning from the row-major map below reorders the storage and
  // keeps each coefficient at its row and column.
  std::vector<Eigen::Matrix4d> e(kCount);
  for (int k = 0; k < kCount; k++)
    e[k] = Eigen::Map<const RowMat4>(&v[k].m[0][0]);
  size_t i = 0;
  for (auto _ : state) {
    Eigen::Matrix4d m = e[i % kCount].inverse();
    benchmark::DoNotOptimize(m);
    i++;
  }
}
BENCHMARK(BM_EigenInverse)->Name("Eigen/Matrix4d inverse");

}  // namespace
