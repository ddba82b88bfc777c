// The correlation row sums with AVX2, included by the unit the build writes inside its namespace
// vorn::simd::avx2 after <immintrin.h> and zcrosscorrelationrows_p.h (no FMA: a product and a sum,
// as the baseline adds them). Deliberately without include guard and without includes.

namespace {

// Two vectors of four lanes per row, all rows at once: 2 * rows independent sums per x. The row
// loops are unrolled so that the 2 * rows sums and the row pointers stay in registers (kept in
// memory, each sum would wait on a store and a reload every x).
template <std::size_t Rows>
void rowSums(const double* moving, std::size_t n, const double* const* fixed, double* acc)
{
  __m256d a[Rows][2];
  const double* f[Rows];
#pragma GCC unroll 8
  for (std::size_t r = 0; r < Rows; ++r) {
    a[r][0] = _mm256_loadu_pd(acc + r * vorn::detail::kCorrelationLanes);
    a[r][1] = _mm256_loadu_pd(acc + r * vorn::detail::kCorrelationLanes + 4);
    f[r] = fixed[r];
  }
  for (std::size_t x = 0; x < n; ++x) {
    const __m256d m = _mm256_broadcast_sd(moving + x);
#pragma GCC unroll 8
    for (std::size_t r = 0; r < Rows; ++r) {
      a[r][0] = _mm256_add_pd(a[r][0], _mm256_mul_pd(_mm256_loadu_pd(f[r] + x), m));
      a[r][1] = _mm256_add_pd(a[r][1], _mm256_mul_pd(_mm256_loadu_pd(f[r] + x + 4), m));
    }
  }
#pragma GCC unroll 8
  for (std::size_t r = 0; r < Rows; ++r) {
    _mm256_storeu_pd(acc + r * vorn::detail::kCorrelationLanes, a[r][0]);
    _mm256_storeu_pd(acc + r * vorn::detail::kCorrelationLanes + 4, a[r][1]);
  }
}

}  // namespace

void correlationRowSums(const double* moving, std::size_t n, const double* const* fixed, std::size_t rows, double* acc)
{
  static_assert(vorn::detail::kCorrelationLanes == 8 && vorn::detail::kCorrelationRows == 5);
  switch (rows) {
    case 5:
      return rowSums<5>(moving, n, fixed, acc);
    case 4:
      return rowSums<4>(moving, n, fixed, acc);
    case 3:
      return rowSums<3>(moving, n, fixed, acc);
    case 2:
      return rowSums<2>(moving, n, fixed, acc);
    case 1:
      return rowSums<1>(moving, n, fixed, acc);
    default:
      return;
  }
}
