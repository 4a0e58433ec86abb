// 3x3 inversion: MatrixInvert against Eigen's fixed-size Matrix3d inverse.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include <eigen3/Eigen/Dense>

#include <brevik/matrix.h>

namespace {

// Unlike the 4x4 inputs, the diagonal is not raised, so determinants may lie close to zero.
std::vector<Matrix> Inputs() {
  std::mt19937_64 g(2);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<Matrix> v(1024);
  for (auto &m : v)
    for (auto &row : m.m)
      for (double &x : row) x = u(g);
  return v;
}

// Copied by row and column index, because Matrix3d is column-major and a raw memory copy would
// transpose every input.
std::vector<Eigen::Matrix3d> EigenInputs() {
  std::vector<Matrix> in = Inputs();
  std::vector<Eigen::Matrix3d> em(in.size());
  for (size_t i = 0; i < in.size(); i++)
    for (int r = 0; r < 3; r++)
      for (int c = 0; c < 3; c++) em[i](r, c) = in[i].m[r][c];
  return em;
}

void BM_MatrixInvert(benchmark::State &st) {
  std::vector<Matrix> in = Inputs();
  Matrix out;
  for (auto _ : st) {
    // One iteration inverts all 1024 matrices, so the reported time is for the batch; the item
    // count set after the loop gives the rate per matrix.
    for (const Matrix &m : in) {
      benchmark::DoNotOptimize(MatrixInvert(&out, &m));
      // Makes the compiler treat out as read after each inversion; otherwise stores overwritten by
      // the next matrix could be dropped.
      benchmark::ClobberMemory();
    }
  }
  st.SetItemsProcessed(st.iterations() * in.size());
}
BENCHMARK(BM_MatrixInvert);

void BM_EigenMatrix3dInverse(benchmark::State &st) {
  std::vector<Eigen::Matrix3d> em = EigenInputs();
  Eigen::Matrix3d out;
  for (auto _ : st) {
    for (const Eigen::Matrix3d &m : em) {
      // The plain inverse divides by the determinant without testing it, so a singular input would
      // give infinities or NaNs rather than a failure.
      out = m.inverse();
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
    }
  }
  st.SetItemsProcessed(st.iterations() * em.size());
}
BENCHMARK(BM_EigenMatrix3dInverse);

// Eigen's checked form, which also reports invertibility like MatrixInvert.
void BM_EigenMatrix3dInverseChecked(benchmark::State &st) {
  std::vector<Eigen::Matrix3d> em = EigenInputs();
  Eigen::Matrix3d out;
  bool ok;
  for (auto _ : st) {
    for (const Eigen::Matrix3d &m : em) {
      // Sets ok by comparing the determinant's magnitude with Eigen's default threshold, a test
      // the plain inverse above does not pay for.
      m.computeInverseWithCheck(out, ok);
      benchmark::DoNotOptimize(ok);
      benchmark::DoNotOptimize(out.data());  // else the inverse need not be made
      benchmark::ClobberMemory();
    }
  }
  st.SetItemsProcessed(st.iterations() * em.size());
}
BENCHMARK(BM_EigenMatrix3dInverseChecked);

}  // namespace
