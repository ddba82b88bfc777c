// The FFT's flags, its errors, its spectrum type and concurrent use. Spectra are checked against
// NumPy in tests/python/test_zfft.py.
#include "img/transform/zfft.h"

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/core/zsysteminfo.h"
#include "img/runtime/kelpinit.h"
#include "img/transform/zfft_p.h"
#include "tests/cpp/support/exception_test_support.h"

namespace vorn {
namespace {

using test::messageOf;
using ::testing::HasSubstr;

// A w x h x d double image of reproducible values in [-1, 1).
Kelp randomImage(std::size_t w, std::size_t h, std::size_t d, unsigned seed)
{
  Kelp img(KelpInfo(w, h, d, 1, 1, sizeof(double), VoxelFormat::Float));
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  double* p = img.typedData<double>(0);
  for (std::size_t i = 0; i < w * h * d; ++i)
    p[i] = u(rng);
  return img;
}

std::vector<std::complex<double>> coefficients(const ZComplexImg& s)
{
  return std::vector<std::complex<double>>(s.data(), s.data() + s.size());
}

std::vector<double> voxels(const Kelp& img)
{
  const double* p = img.typedData<double>(0);
  return std::vector<double>(p, p + img.info().width * img.info().height * img.info().depth);
}

double maxAbsDifference(const std::vector<double>& a, const std::vector<double>& b)
{
  double m = a.size() == b.size() ? 0.0 : std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

// Sets the FFT flags for one test and restores them afterwards (gflags flags are plain globals:
// only the test's own thread changes them, and never while transforms run).
class FftFlags
{
public:
  FftFlags(std::uint32_t threads, bool mkl, bool fftw)
  {
    FLAGS_kelp_global_fft_number_of_threads = threads;
    FLAGS_kelp_use_mkl_for_fft_if_available = mkl;
    FLAGS_kelp_use_fftw_for_fft_if_available = fftw;
  }
  ~FftFlags()
  {
    FLAGS_kelp_global_fft_number_of_threads = m_threads;
    FLAGS_kelp_use_mkl_for_fft_if_available = m_mkl;
    FLAGS_kelp_use_fftw_for_fft_if_available = m_fftw;
  }

private:
  std::uint32_t m_threads = FLAGS_kelp_global_fft_number_of_threads;
  bool m_mkl = FLAGS_kelp_use_mkl_for_fft_if_available;
  bool m_fftw = FLAGS_kelp_use_fftw_for_fft_if_available;
};

struct FlagCase
{
  std::uint32_t threads;
  bool mkl;
  bool fftw;
};

void PrintTo(const FlagCase& c, std::ostream* os)
{
  *os << "threads " << c.threads << ", mkl " << c.mkl << ", fftw " << c.fftw;
}

class FftFlagTest : public ::testing::TestWithParam<FlagCase>
{};

// The forms without options follow the flags, read once per call: they give exactly what the
// same options give, the vendor path consumes the spectrum and the fallback keeps it, and the
// fftw flag changes nothing.
TEST_P(FftFlagTest, FlagsSelectEngineAndThreads)
{
  const FlagCase c = GetParam();
  const Kelp img = randomImage(7, 6, 5, 3);
  const ZFftOptions options{c.threads, c.mkl};
  ZComplexImg expected = fft(img, 9, 8, 5, options);
  const Kelp expectedBack = ifft(expected, 9, 7, 6, 5, options);

  FftFlags flags(c.threads, c.mkl, c.fftw);
  ZComplexImg spectrum = fft(img, 9, 8, 5);
  ASSERT_EQ(spectrum.toString(), "width:5, height:8, depth:5");
  const ZComplexImg again = fft(img, 9, 8, 5, options);
  EXPECT_EQ(coefficients(spectrum), coefficients(again));
  const Kelp back = ifft(spectrum, 9, 7, 6, 5);
  EXPECT_EQ(voxels(back), voxels(expectedBack));
  EXPECT_LT(maxAbsDifference(voxels(back), voxels(img)), 1e-13);
  EXPECT_EQ(spectrum.isEmpty(), c.mkl);
  EXPECT_EQ(spectrum.toString(), c.mkl ? "width:0, height:0, depth:0" : "width:5, height:8, depth:5");
}

INSTANTIATE_TEST_SUITE_P(Flags, FftFlagTest,
                         ::testing::Values(FlagCase{0, true, true}, FlagCase{1, true, true}, FlagCase{7, true, false},
                                           FlagCase{0, false, true}, FlagCase{1, false, false},
                                           FlagCase{7, false, true}),
                         [](const auto& info) {
                           return std::string(info.param.mkl ? "vendor" : "fallback") + "_threads" +
                                  std::to_string(info.param.threads) + (info.param.fftw ? "_fftwOn" : "_fftwOff");
                         });

class FftEngineTest : public ::testing::TestWithParam<bool>
{
protected:
  ZFftOptions options(std::uint32_t threads = 0) const { return {threads, GetParam()}; }
};

TEST_P(FftEngineTest, RefusesUnsupportedImagesAndSizesBeforeAllocating)
{
  EXPECT_EQ(messageOf([&] { fft(Kelp(), 4, 4, 1, options()); }),
            fmt::format("fft: input img dimension is not supported: <{}>", KelpInfo()));
  const KelpInfo twoChannels(4, 4, 1, 2, 1, 1, VoxelFormat::Unsigned);
  EXPECT_EQ(messageOf([&] { fft(Kelp(twoChannels), 4, 4, 1, options()); }),
            fmt::format("fft: input img dimension is not supported: <{}>", twoChannels));
  const KelpInfo twoTimes(4, 4, 1, 1, 2, 2, VoxelFormat::Signed);
  EXPECT_EQ(messageOf([&] { fft(Kelp(twoTimes), 4, 4, 1, options()); }),
            fmt::format("fft: input img dimension is not supported: <{}>", twoTimes));

  const Kelp img = randomImage(4, 4, 1, 1);
  EXPECT_EQ(messageOf([&] { fft(img, 4, 0, 1, options()); }), "fft: transform size 4 x 0 x 1 has an axis of length 0");
  EXPECT_EQ(messageOf([&] { fft(img, 0, 4, 1, options()); }), "fft: transform size 0 x 4 x 1 has an axis of length 0");
  // Element or byte counts past size_t would wrap into a small allocation.
  constexpr std::size_t huge = std::numeric_limits<std::size_t>::max();
  EXPECT_EQ(messageOf([&] { fft(img, huge, 1, 1, options()); }),
            fmt::format("fft: transform size {} x 1 x 1 does not fit in memory", huge));
  EXPECT_EQ(messageOf([&] { fft(img, std::size_t(1) << 32, std::size_t(1) << 32, 2, options()); }),
            "fft: transform size 4294967296 x 4294967296 x 2 does not fit in memory");
  // A spectrum past the machine's memory is refused before it is allocated (the system would kill
  // the process on its first touch instead).
  const std::uint64_t limit = ZSystemInfo::instance().memoryLimit;
  const std::size_t nz = limit / (2 * 3 * sizeof(ZComplexImg::Complex)) + 1;
  if (GetParam() || nz <= detail::kEigenFftMaxLength) {
    EXPECT_EQ(messageOf([&] { fft(img, 3, 3, nz, options()); }),
              fmt::format("complex img of 2 x 3 x {} elements needs {} bytes, more than the {} bytes of memory of "
                          "this machine",
                          nz, 2 * 3 * nz * sizeof(ZComplexImg::Complex), limit));
  }
}

TEST_P(FftEngineTest, InverseChecksLengthAndOutputBeforeTransforming)
{
  const Kelp img = randomImage(6, 5, 3, 2);
  ZComplexImg spectrum = fft(img, 6, 5, 3, options());
  const std::vector<std::complex<double>> before = coefficients(spectrum);
  // nx / 2 + 1 must be the width (4 here): 5 would misplace every coefficient, 8 read past the block.
  for (std::size_t nx : {std::size_t(0), std::size_t(5), std::size_t(8), std::size_t(9)})
    EXPECT_EQ(messageOf([&] { ifft(spectrum, nx, 1, 1, 1, options()); }),
              fmt::format("ifft: real length {} does not belong to the spectrum <width:4, height:5, depth:3>", nx));
  const KelpInfo full(6, 5, 3, 1, 1, 8, VoxelFormat::Float);
  EXPECT_EQ(messageOf([&] { ifft(spectrum, 6, 7, 5, 3, options()); }),
            fmt::format("Try to crop img <{}> with invalid region <{}>", full,
                        KelpRegion(ZVoxelCoordinate(0, 0, 0, 0, 0), ZVoxelCoordinate(7, 5, 3, -1, -1))));
  EXPECT_THAT(messageOf([&] { ifft(spectrum, 6, 6, 5, 4, options()); }), HasSubstr("Try to crop img"));
  // A size of 2^64 - 1 must not turn into the region end -1, "to the end of the axis".
  EXPECT_THAT(messageOf([&] { ifft(spectrum, 6, std::numeric_limits<std::size_t>::max(), 5, 3, options()); }),
              HasSubstr("Try to crop img"));
  EXPECT_EQ(coefficients(spectrum), before);  // the errors came before any transform

  // A size of 0 gives an empty image, even beside a size that is too large.
  EXPECT_TRUE(ifft(spectrum, 6, 0, 9, 3, options()).isEmpty());
  EXPECT_EQ(spectrum.isEmpty(), GetParam());
  ZComplexImg empty;
  EXPECT_TRUE(ifft(empty, 6, 1, 1, 1, options()).isEmpty());
}

// Stitching runs many transforms at once: the planner, the plan cache and the per-task Eigen
// objects must hold up, each transform giving the result it gives alone.
TEST_P(FftEngineTest, ConcurrentTransformsGiveTheirOwnResults)
{
  constexpr int kThreads = 16;
  std::vector<Kelp> images;
  std::vector<std::vector<std::complex<double>>> spectra;
  for (int i = 0; i < kThreads; ++i) {
    // Four sizes, so that threads share plans and also make new ones at once.
    const std::size_t n = 8 + 3 * (i % 4);
    images.push_back(randomImage(n, n - 1, 3 + i % 2, 100 + i));
    spectra.push_back(coefficients(fft(images.back(), n, n, 4, options(1))));
  }
  std::vector<std::thread> threads;
  std::vector<double> spectrumErrors(kThreads), roundTripErrors(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const KelpInfo& info = images[i].info();
      const std::size_t n = info.width;
      for (int repeat = 0; repeat < 4; ++repeat) {
        ZComplexImg s = fft(images[i], n, n, 4, options(1 + i % 3));
        const auto c = coefficients(s);
        double e = c.size() == spectra[i].size() ? 0.0 : 1.0;
        for (std::size_t k = 0; k < std::min(c.size(), spectra[i].size()); ++k)
          e = std::max(e, std::abs(c[k] - spectra[i][k]));
        spectrumErrors[i] = std::max(spectrumErrors[i], e);
        const Kelp back = ifft(s, n, info.width, info.height, info.depth, options(1 + i % 3));
        roundTripErrors[i] = std::max(roundTripErrors[i], maxAbsDifference(voxels(back), voxels(images[i])));
      }
    });
  }
  for (std::thread& t : threads)
    t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_LT(spectrumErrors[i], 1e-12) << "thread " << i;
    EXPECT_LT(roundTripErrors[i], 1e-13) << "thread " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, FftEngineTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "vendor" : "fallback"; });

TEST(ZFftFallback, RefusesLengthsItsPlansCannotIndex)
{
  const Kelp img = randomImage(2, 2, 1, 5);
  EXPECT_EQ(messageOf([&] {
              fft(img, std::size_t(1) << 30, 1, 1, ZFftOptions{1, false});
            }),
            "fft: the fallback engine takes lengths up to 1073741823, not 1073741824 x 1 x 1");
}

TEST(ZComplexImg, TextSizesAndEmptiness)
{
  const ZComplexImg none;
  EXPECT_TRUE(none.isEmpty());
  EXPECT_EQ(none.toString(), "width:0, height:0, depth:0");
  ZComplexImg s(3, 2, 1);
  EXPECT_EQ(fmt::format("[{:>30}]", s), "[    width:3, height:2, depth:1]");
  EXPECT_EQ(fmt::format("[{:<28}]", s), "[width:3, height:2, depth:1  ]");
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(s.data()) % 64, 0u);
  EXPECT_EQ(coefficients(s), std::vector<std::complex<double>>(6));
  ZComplexImg moved = std::move(s);
  EXPECT_TRUE(s.isEmpty());
  EXPECT_EQ(moved.size(), 6u);
  moved.clear();
  EXPECT_EQ(moved.toString(), "width:0, height:0, depth:0");
  EXPECT_EQ(moved.data(), nullptr);
  // A block without elements is never allocated, nor cleared through a null pointer.
  const ZComplexImg zero(0, 3, 2);
  EXPECT_TRUE(zero.isEmpty());
  EXPECT_EQ(zero.data(), nullptr);
}

TEST(ZComplexImg, MultiplyIsThePlainFormula)
{
  ZComplexImg a(2, 1, 1), b(2, 1, 1);
  constexpr double inf = std::numeric_limits<double>::infinity();
  a.data()[0] = {1, 2};
  b.data()[0] = {3, 4};
  // (inf + inf i)(1 + 0i): the plain terms give inf - 0 inf and 0 inf + inf, NaN both; std::complex
  // would recover infinities.
  a.data()[1] = {inf, inf};
  b.data()[1] = {1, 0};
  EXPECT_EQ(&a.multiply(b), &a);
  EXPECT_EQ(a.data()[0], std::complex<double>(-5, 10));
  EXPECT_TRUE(std::isnan(a.data()[1].real()));
  EXPECT_TRUE(std::isnan(a.data()[1].imag()));

  ZComplexImg c(2, 1, 2);
  EXPECT_EQ(messageOf([&] { a.multiply(c); }),
            "complex img multiplies requires same size img as input: this <width:2, height:1, depth:1>, other "
            "<width:2, height:1, depth:2>");
  EXPECT_EQ(a.data()[0], std::complex<double>(-5, 10));
  ZComplexImg e1, e2;
  EXPECT_NO_THROW(e1.multiply(e2));
}

}  // namespace
}  // namespace vorn
