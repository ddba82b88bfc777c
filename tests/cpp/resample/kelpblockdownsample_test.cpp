/*
 * Checks the reduction of an image by blocks, where each block of voxels becomes one voxel by
 * maximum, minimum, mean, median or first value. Small hand-computed cases fix the rounding, NaN
 * and edge rules, as well as voxel sizes, empty images and refused arguments. Random images are
 * then compared with two independent results: a voxel-by-voxel reference loop, run at each kernel
 * level the machine offers to the tests, and a NumPy script run as a separate program. The const
 * call returns a new image while the non-const one changes its own, so the tests use std::as_const
 * wherever the source is needed again.
 */
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "img/resample/kelpblockdownsample.h"
#include "tests/cpp/support/resamplereference.h"
#include "tests/cpp/support/kernelpaths.h"
#include "tests/cpp/support/testimages.h"
#include "tests/cpp/support/voxeltypelist.h"
#include "tests/cpp/support/testpython.h"

namespace vorn {
namespace {

using test::infoOf;
using test::lineImage;

// Reads the only voxel that is left when a block covers the whole image.
template <class T>
T first(const Kelp& img)
{
  return img.typedData<T>(0)[0];
}

TEST(BlockDownsample, MergeModeCases)
{
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The block is as wide as the row, so all values fall into one block and the result is a single
  // voxel.
  const auto one = [](const auto& values, ImgMergeMode mode) {
    const Kelp img = lineImage(values);
    return img.blockDownsample(values.size(), 1, 1, mode);
  };
  using M = ImgMergeMode;
  // Integer results are cut toward zero: 1.5 becomes 1 and -1.5 becomes -1, while float keeps 1.5.
  // An even count takes the mean of the two middle values as median, so 1, 2, 3, 4 gives 2.5 and
  // is stored as 2.
  EXPECT_EQ(first<std::uint8_t>(one(std::vector<std::uint8_t>{1, 2}, M::Mean)), 1);
  EXPECT_EQ(first<std::int8_t>(one(std::vector<std::int8_t>{-2, -1}, M::Mean)), -1);
  EXPECT_EQ(first<float>(one(std::vector<float>{1, 2}, M::Mean)), 1.5f);
  EXPECT_EQ(first<std::uint8_t>(one(std::vector<std::uint8_t>{1, 2, 3, 4}, M::Median)), 2);
  EXPECT_EQ(first<float>(one(std::vector<float>{4, 1, 3, 2}, M::Median)), 2.5f);
  EXPECT_EQ(first<std::int16_t>(one(std::vector<std::int16_t>{7, -3, 5}, M::Median)), 5);
  EXPECT_EQ(first<float>(one(std::vector<float>{-3, -1, -2}, M::Max)), -1.0f);
  EXPECT_EQ(first<std::uint8_t>(one(std::vector<std::uint8_t>{5, 7}, M::Min)), 5);
  EXPECT_EQ(first<std::int16_t>(one(std::vector<std::int16_t>{300, -7}, M::Min)), -7);
  EXPECT_EQ(first<std::uint8_t>(one(std::vector<std::uint8_t>{9, 7, 8}, M::First)), 9);
  // NaN is ignored by Max, Min and Median wherever it sits; Mean propagates it.
  EXPECT_EQ(first<float>(one(std::vector<float>{1, nan, 0.5f}, M::Max)), 1.0f);
  EXPECT_EQ(first<float>(one(std::vector<float>{1, 0.5f, nan}, M::Max)), 1.0f);
  EXPECT_EQ(first<float>(one(std::vector<float>{nan, 1}, M::Min)), 1.0f);
  EXPECT_EQ(first<float>(one(std::vector<float>{nan, 3, 1}, M::Median)), 2.0f);
  EXPECT_TRUE(std::isnan(first<float>(one(std::vector<float>{nan, nan}, M::Max))));
  EXPECT_TRUE(std::isnan(first<float>(one(std::vector<float>{1, nan}, M::Mean))));
  // Integer means and medians come from the exact value: a double mean of these rounds up.
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  // The sum of the two values does not fit into 64 bits, and a double cannot tell neighbours of
  // this size apart. The median lies at top - 1.5, which cut toward zero is top - 2.
  EXPECT_EQ(first<std::uint64_t>(one(std::vector<std::uint64_t>{top, top - 2}, M::Mean)), top - 1);
  EXPECT_EQ(first<std::uint64_t>(one(std::vector<std::uint64_t>{top, top - 3}, M::Median)), top - 2);
  const std::int64_t low = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(first<std::int64_t>(one(std::vector<std::int64_t>{low, low + 3}, M::Mean)),
            low + 2);  // -2^63 + 1.5 truncated toward zero
}

TEST(BlockDownsample, InfoAndEdges)
{
  const Kelp kEmpty;
  KelpInfo info(10, 3, 1, 2, 2, 1, VoxelFormat::Unsigned);
  Kelp img(info);
  // Each voxel holds its own index plus 40 per time point. With 60 voxels per time point the
  // largest value is 59 + 40 = 99, which fits into a byte.
  for (std::uint64_t t = 0; t < 2; ++t)
    for (std::uint64_t i = 0; i < info.timeVoxelNumber(); ++i)
      img.data(t)[i] = static_cast<std::uint8_t>(i + 40 * t);
  img.metaTags().add(KelpMetaTag("ImageDescription", "hello"));
  const Kelp out = std::as_const(img).blockDownsample(4, 3, 2, ImgMergeMode::Mean);
  // Extents round up: 10 columns in blocks of 4 give 3, and a single section in blocks of 2 still
  // gives 1. The voxel size grows by the full block size even where the last block is cut short.
  EXPECT_EQ(out.info().width, 3u);
  EXPECT_EQ(out.info().height, 1u);
  EXPECT_EQ(out.info().depth, 1u);
  EXPECT_DOUBLE_EQ(out.info().voxelSizeX, 4.0);
  EXPECT_DOUBLE_EQ(out.info().voxelSizeY, 3.0);
  EXPECT_DOUBLE_EQ(out.info().voxelSizeZ, 2.0);
  EXPECT_TRUE(out.metaTags().empty());
  // The last block holds columns 8 and 9 of three rows: its own count divides.
  EXPECT_EQ(out.typedData<std::uint8_t>(0)[2], (8 + 9 + 18 + 19 + 28 + 29) / 6);
  // The second time point, third block of channel 1, whose voxels start at 30. The sum 291 / 6 =
  // 48.5 is cut to 48, and adding 40 gives 88, the same as cutting 88.5.
  EXPECT_EQ(out.typedData<std::uint8_t>(1)[3 + 2], (38 + 39 + 48 + 49 + 58 + 59) / 6 + 40);

  const Kelp interp = std::as_const(img).blockDownsample(4, 3, 2, ImgMergeMode::Interpolation);
  EXPECT_EQ(interp.info().width, 3u);
  // Interpolation spreads the old extent evenly over the new one, so the voxel size is the ratio
  // 10 / 3 and not the block width 4. One section stays one section, so z keeps its size.
  EXPECT_DOUBLE_EQ(interp.info().voxelSizeX, 10.0 / 3.0);
  EXPECT_DOUBLE_EQ(interp.info().voxelSizeZ, 1.0);

  // A block of one voxel has nothing to reduce, so the in-place call must keep the same buffer and
  // not copy it.
  const std::uint8_t* before = img.data(0);
  img.blockDownsample(1, 1, 1, ImgMergeMode::Max);
  EXPECT_EQ(img.data(0), before);
  EXPECT_EQ(img.metaTags().find(kWholeImageKey).size(), 1u);

  EXPECT_TRUE(kEmpty.blockDownsample(2, 2, 2, ImgMergeMode::Median).isEmpty());
  EXPECT_TRUE(kEmpty.blockDownsample(2, 2, 2, ImgMergeMode::Interpolation).isEmpty());
  EXPECT_THROW((void)std::as_const(img).blockDownsample(0, 1, 1, ImgMergeMode::Max), ZException);
  EXPECT_THROW(img.blockDownsample(2, 2, 0, ImgMergeMode::Interpolation), ZException);
  // A zero block size is refused even for an empty image, so the argument check comes before the
  // early return for empty input.
  EXPECT_THROW((void)kEmpty.blockDownsample(1, 0, 1, ImgMergeMode::Mean), ZException);

  // Declared before `raw`, so the buffer outlives the image that wraps it. A float of 2 bytes is
  // no supported voxel type, which makes the reduction throw.
  std::vector<std::uint16_t> mem(16);
  Kelp raw;
  raw.wrapData(mem.data(), KelpInfo(4, 4, 1, 1, 1, 2, VoxelFormat::Float));
  try {
    raw.blockDownsample(2, 2, 1, ImgMergeMode::Max);
    FAIL();
  } catch (const ZException& e) {
    EXPECT_STREQ(e.what(), "Unsupported image type Float with 2 bytes per voxel");
  }
  // The in-place call must not have changed the image before it threw; a started reduction would
  // show a width of 2.
  EXPECT_EQ(raw.info().width, 4u);
}

// Pads the image to full blocks with NaN, which the nan-functions skip, so cut blocks reduce over
// their real voxels only. The mean must let NaN in the data through, so it divides a zero-padded
// sum by the number of real voxels. Results are written one after another as max, min, mean,
// median and first.
const char* kNumpyBlocks = R"(
import sys, numpy as np
d, dtype, D, H, W, bd, bh, bw = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:9])
a = np.fromfile(d + '/in0.raw', dtype=dtype).reshape(D, H, W)
pd, ph, pw = -D % bd, -H % bh, -W % bw
f = np.pad(a.astype(np.float64), ((0, pd), (0, ph), (0, pw)), constant_values=np.nan)
b = f.reshape((D + pd) // bd, bd, (H + ph) // bh, bh, (W + pw) // bw, bw).transpose(0, 2, 4, 1, 3, 5)
b = b.reshape(b.shape[:3] + (-1,))
def blocks(x):
    x = x.reshape((D + pd) // bd, bd, (H + ph) // bh, bh, (W + pw) // bw, bw).transpose(0, 2, 4, 1, 3, 5)
    return x.reshape(x.shape[:3] + (-1,))
real = blocks(np.pad(np.ones_like(a, dtype=np.float64), ((0, pd), (0, ph), (0, pw))))
zeroPadded = blocks(np.pad(a.astype(np.float64), ((0, pd), (0, ph), (0, pw))))
def mean(x, axis):  # the data's NaN propagates, the padding does not count
    return np.sum(zeroPadded, axis=axis) / np.sum(real, axis=axis)
import warnings
warnings.simplefilter('ignore')
out = []
for name, fn in (('max', np.nanmax), ('min', np.nanmin), ('mean', mean), ('median', np.nanmedian)):
    r = fn(b, axis=-1)
    if np.dtype(dtype).kind in 'iu':
        r = np.trunc(r)
    out.append(r.astype(dtype))
out.append(a[::bd, ::bh, ::bw])
np.concatenate([o.ravel() for o in out]).tofile(d + '/out.raw')
)";

// Runs the script once for all five modes and compares each voxel exactly. The extents go to the
// script slowest axis first, the reverse of this parameter list.
template <class T>
void compareWithNumpy(std::uint64_t W, std::uint64_t H, std::uint64_t D, std::uint64_t bw, std::uint64_t bh,
                      std::uint64_t bd, std::mt19937_64& rng)
{
  SCOPED_TRACE(::testing::Message() << voxelTypeName<T>() << " " << W << "x" << H << "x" << D << " / " << bw << "x"
                                    << bh << "x" << bd);
  Kelp img(infoOf<T>(W, H, D, 1, 1));
  std::vector<T> values(W * H * D);
  // Signed values stay within -120 to 120 and unsigned ones within 0 to 240, so they fit even one
  // byte. They are also exact in the script's float64 arithmetic, which large 64-bit values would
  // not be.
  std::uniform_int_distribution<int> u(-120, 120);
  for (T& v : values)
    v = static_cast<T>(std::is_unsigned_v<T> ? u(rng) + 120 : u(rng));
  if constexpr (isFloatVoxel<T>)
    for (std::size_t i = 0; i < values.size(); i += 7)
      values[i] = std::numeric_limits<T>::quiet_NaN();
  std::memcpy(img.data(0), values.data(), values.size() * sizeof(T));
  const std::vector<T> oracle = test::fromBytes<T>(
    test::runPythonOracle("blockdownsample", kNumpyBlocks, {test::toBytes(values)},
                          fmt::format("{} {} {} {} {} {} {}", voxelTypeName<T>(), D, H, W, bd, bh, bw)));
  // Blocks per mode, each axis rounded up: 10 x 7 x 5 in blocks of 4 x 3 x 2 gives 3 * 3 * 3 = 27,
  // so the script returns 135 values.
  const std::uint64_t n = ((W + bw - 1) / bw) * ((H + bh - 1) / bh) * ((D + bd - 1) / bd);
  ASSERT_EQ(oracle.size(), 5 * n);
  // Has to keep the script's order, since mode m is read from position m * n of its output.
  const ImgMergeMode modes[] = {ImgMergeMode::Max, ImgMergeMode::Min, ImgMergeMode::Mean, ImgMergeMode::Median,
                                ImgMergeMode::First};
  for (int m = 0; m < 5; ++m) {
    const Kelp out = std::as_const(img).blockDownsample(bw, bh, bd, modes[m]);
    for (std::uint64_t i = 0; i < n; ++i) {
      const T a = out.typedData<T>(0)[i], b = oracle[m * n + i];
      // NaN is unequal to itself, so two NaNs are accepted here; a NaN on one side only still
      // fails below.
      if constexpr (isFloatVoxel<T>)
        if (std::isnan(a) && std::isnan(b))
          continue;
      ASSERT_EQ(a, b) << "mode " << m << " voxel " << i;
    }
  }
}

// The parallel row reduction against the former voxel-by-voxel loop on every kernel path, for every
// mode: blocks two wide (the vector sums, extremes and quotients), wider and taller ones, blocks cut
// at the far edges and larger than the image, voxels of the full range with NaN where the type has
// it, whole images with several channels and time points, and a view of one of their channels.
template <class T>
class BlockDownsampleTyped : public ::testing::Test
{
};
TYPED_TEST_SUITE(BlockDownsampleTyped, test::VoxelValueTypes, test::VoxelTypeNames);

TYPED_TEST(BlockDownsampleTyped, EqualsReferenceOnEveryPath)
{
  using T = TypeParam;
  struct Case
  {
    // Width, height, depth, channels and time points.
    std::array<std::uint64_t, 5> extents;
    std::uint64_t bw, bh, bd;
  };
  const std::vector<Case> cases = {
    {{64, 10, 1, 1, 1}, 2, 2, 1}, {{67, 9, 3, 2, 2}, 2, 2, 1}, {{35, 7, 5, 1, 1}, 2, 2, 2},
    {{21, 10, 4, 1, 1}, 2, 3, 1}, {{40, 9, 9, 1, 1}, 4, 4, 4}, {{13, 5, 2, 2, 1}, 3, 2, 1},
    {{9, 12, 7, 1, 1}, 1, 3, 2},  {{5, 3, 2, 1, 1}, 8, 5, 3},  {{3, 1, 1, 1, 1}, 2, 1, 1},
  };
  const ImgMergeMode modes[] = {ImgMergeMode::Max, ImgMergeMode::Min, ImgMergeMode::Mean, ImgMergeMode::Median,
                                ImgMergeMode::First};
  std::mt19937_64 rng(31);
  // The fixed seed makes the sequence of images repeatable. It runs on across the levels, so each
  // level sees other random values.
  for (const simd::Level level : test::kernelLevels()) {
    const test::ForcedLevel forced(level);
    for (const Case& c : cases) {
      const Kelp img = test::randomImage<T>(infoOf<T>(c.extents), rng);
      // The last channel at time 0, seen without copying it out, so the reduction also starts from
      // data inside a larger image.
      const Kelp view = img.view(static_cast<std::int64_t>(img.info().numChannels) - 1, 0);
      for (const Kelp* source : {&img, &view})
        for (const ImgMergeMode mode : modes) {
          SCOPED_TRACE(::testing::Message() << test::levelName(level) << " " << source->info().width << "x"
                                            << source->info().height << "x" << source->info().depth << " blocks "
                                            << c.bw << "x" << c.bh << "x" << c.bd << " mode " << int(mode));
          const Kelp fast = source->blockDownsample(c.bw, c.bh, c.bd, mode);
          // The reference is built with the info of the fast result, so this comparison covers
          // voxel values; the extents are checked in the other tests.
          Kelp reference(fast.info());
          detail::blockDownsampleReference<T>(*source, reference, c.bw, c.bh, c.bd, mode);
          ASSERT_TRUE(test::sameImages<T>(fast, reference));
        }
    }
  }
}

TEST(BlockDownsampleOracle, EqualsNumpyReductions)
{
  // The calls mix blocks that divide the image evenly, such as 8 x 6 x 4 by 2, with ones that
  // leave a remainder on one or more axes. In the uint32 case a single block spans the whole row
  // of 13.
  std::mt19937_64 rng(21);
  compareWithNumpy<std::uint8_t>(10, 7, 5, 4, 3, 2, rng);
  compareWithNumpy<std::int16_t>(9, 9, 3, 2, 2, 3, rng);
  compareWithNumpy<std::int64_t>(6, 5, 4, 3, 5, 1, rng);
  compareWithNumpy<std::uint32_t>(13, 4, 2, 13, 1, 2, rng);
  compareWithNumpy<float>(10, 7, 5, 4, 3, 2, rng);
  compareWithNumpy<double>(8, 6, 4, 2, 2, 2, rng);
}

}  // namespace
}  // namespace vorn
