// Row and column kernels of the separable filter, included by each instruction-set unit inside its
// own namespace vorn::simd::<isa>. Deliberately without include guard: every unit compiles its own
// copy with its own flags. The loops run across output columns, each column's sum formed in the
// same order on every width, so all units give the same bits (the build has no fused multiply-add).

namespace {

constexpr std::size_t kColumnBlock = 64;

// out[x] = sum_k kernel[k] * line[x + k] for x < width. With fourLanes (n >= 4) the sum is
// ((lane 0 + lane 2) + (lane 1 + lane 3)) + rest, else left to right; sums start with their
// first term.
void rowPass(const double* __restrict line, std::size_t width, const double* __restrict kernel, std::size_t n,
             bool fourLanes, double* __restrict out)
{
  for (std::size_t x0 = 0; x0 < width; x0 += kColumnBlock) {
    const std::size_t b = width - x0 < kColumnBlock ? width - x0 : kColumnBlock;
    const double* __restrict in = line + x0;
    double* __restrict o = out + x0;
    if (fourLanes) {
      double l0[kColumnBlock], l1[kColumnBlock], l2[kColumnBlock], l3[kColumnBlock];
      {
        const double k0 = kernel[0], k1 = kernel[1], k2 = kernel[2], k3 = kernel[3];
        for (std::size_t i = 0; i < b; ++i) {
          l0[i] = k0 * in[i];
          l1[i] = k1 * in[i + 1];
          l2[i] = k2 * in[i + 2];
          l3[i] = k3 * in[i + 3];
        }
      }
      const std::size_t full = n / 4 * 4;
      for (std::size_t k = 4; k < full; k += 4) {
        const double k0 = kernel[k], k1 = kernel[k + 1], k2 = kernel[k + 2], k3 = kernel[k + 3];
        for (std::size_t i = 0; i < b; ++i) {
          l0[i] += k0 * in[i + k];
          l1[i] += k1 * in[i + k + 1];
          l2[i] += k2 * in[i + k + 2];
          l3[i] += k3 * in[i + k + 3];
        }
      }
      for (std::size_t i = 0; i < b; ++i)
        o[i] = (l0[i] + l2[i]) + (l1[i] + l3[i]);
      if (full < n) {
        double rest[kColumnBlock];
        const double kf = kernel[full];
        for (std::size_t i = 0; i < b; ++i)
          rest[i] = kf * in[i + full];
        for (std::size_t k = full + 1; k < n; ++k) {
          const double kk = kernel[k];
          for (std::size_t i = 0; i < b; ++i)
            rest[i] += kk * in[i + k];
        }
        for (std::size_t i = 0; i < b; ++i)
          o[i] += rest[i];
      }
    } else {
      const double k0 = kernel[0];
      for (std::size_t i = 0; i < b; ++i)
        o[i] = k0 * in[i];
      for (std::size_t k = 1; k < n; ++k) {
        const double kk = kernel[k];
        for (std::size_t i = 0; i < b; ++i)
          o[i] += kk * in[i + k];
      }
    }
  }
}

// out[x] = sum_k kernel[k] * rows[k][x], left to right from the first term.
void columnPass(const double* const* rows, std::size_t width, const double* __restrict kernel, std::size_t n,
                double* __restrict out)
{
  for (std::size_t x0 = 0; x0 < width; x0 += kColumnBlock) {
    const std::size_t b = width - x0 < kColumnBlock ? width - x0 : kColumnBlock;
    double* __restrict o = out + x0;
    {
      const double* __restrict r = rows[0] + x0;
      const double k0 = kernel[0];
      for (std::size_t i = 0; i < b; ++i)
        o[i] = k0 * r[i];
    }
    for (std::size_t k = 1; k < n; ++k) {
      const double* __restrict r = rows[k] + x0;
      const double kk = kernel[k];
      for (std::size_t i = 0; i < b; ++i)
        o[i] += kk * r[i];
    }
  }
}

void toDouble(const std::uint8_t* __restrict in, std::size_t n, double* __restrict out)
{
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<double>(in[i]);
}

}  // namespace

extern const SeparableFilterKernels separableFilterKernels = {&rowPass, &columnPass, &toDouble};
