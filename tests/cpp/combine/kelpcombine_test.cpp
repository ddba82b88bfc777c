/*
 * Checks three ways of building a new image from existing ones: joining a list along one
 * dimension, merging equally shaped images voxel by voxel, and taking the maximum along z. Joined
 * voxels are traced back by index arithmetic to the image they came from. Merged and projected
 * voxels are compared with NumPy, which reads a raw dump of the same inputs and writes one file
 * per result into a scratch folder. Small worked cases pin rounding, NaN handling, plain copies
 * and error texts. The generators have fixed seeds, so a failure can be repeated.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "tests/cpp/support/testimages.h"
#include "tests/cpp/support/testpython.h"
#include "tests/cpp/support/voxeltypelist.h"

namespace vorn {
namespace {

using test::infoOf;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// Draws the voxels from the caller's generator, so successive calls with one rng give different
// images. withSpecials mixes in the values that merging must treat with care: NaN for float types,
// the type's bounds for integers.
template <class T>
void fillRandom(Kelp& img, std::mt19937_64& rng, bool withSpecials)
{
  test::fillVoxels<T>(img, [&](std::uint64_t, std::uint64_t) {
    T v;
    if constexpr (isFloatVoxel<T>) {
      v = static_cast<T>(std::uniform_real_distribution<double>(-1e3, 1e3)(rng));
      // The flag is tested first, so no extra number is drawn when specials are off. About one
      // voxel in four becomes NaN, so with two images about one position in sixteen is NaN in
      // both.
      if (withSpecials && rng() % 4 == 0)
        v = std::numeric_limits<T>::quiet_NaN();
    } else {
      // Full range, with the bounds now and then.
      v = static_cast<T>(rng());
      // About one voxel in sixteen gets the minimum and as many get the maximum. A few of these
      // add up to more than the type holds, for example 255 + 255 in uint8, so a sum kept in the
      // voxel type would show in the mean.
      if (withSpecials && rng() % 8 == 0)
        v = rng() % 2 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    }
    return v;
  });
}

// Compares by value and accepts any NaN for any other, since the payload and sign of a NaN need
// not agree between NumPy and the library. Where the bits themselves must match, the tests use
// memcmp instead.
template <class T>
bool sameValues(const T* a, const T* b, std::uint64_t n)
{
  for (std::uint64_t i = 0; i < n; ++i) {
    if constexpr (isFloatVoxel<T>) {
      if (std::isnan(a[i]) && std::isnan(b[i]))
        continue;
      // A NaN opposite a number is caught here too, because NaN compares unequal to everything.
      if (a[i] != b[i])
        return false;  // +0 and -0 agree
    } else if (a[i] != b[i]) {
      return false;
    }
  }
  return true;
}

// ---- Concatenation ----------------------------------------------------------------------------

std::array<std::uint64_t, 5> extentsOf(const KelpInfo& i)
{
  // The order x, y, z, c, t must match the numeric values of Dimension, because the tests index
  // the result with static_cast<int>(dim).
  return {i.width, i.height, i.depth, i.numChannels, i.numTimes};
}

// Joins three images that differ in shape only along the tested dimension, then checks the
// description of the result and traces each voxel back to its source.
TEST(Concat, JoinsAlongEveryDimensionInListOrder)
{
  std::mt19937_64 rng(5);
  for (Dimension dim : {Dimension::X, Dimension::Y, Dimension::Z, Dimension::C, Dimension::T}) {
    SCOPED_TRACE(static_cast<int>(dim));
    std::vector<Kelp> images;
    // The lengths 3, 1 and 5 add up to 9 and start at 0, 3 and 4 in the result. They are all
    // different, so a swapped order would move voxels.
    for (std::uint64_t e : {3, 1, 5}) {
      std::array<std::uint64_t, 5> ext{4, 3, 2, 2, 2};
      ext[static_cast<int>(dim)] = e;
      KelpInfo info = infoOf<std::int16_t>(ext[0], ext[1], ext[2], ext[3], ext[4]);
      // The image is not in the list yet, so images.size() is its own index. Channel 0 of the
      // second image is named "ch10".
      for (std::uint64_t c = 0; c < info.numChannels; ++c)
        info.channelNames[c] = "ch" + std::to_string(images.size()) + std::to_string(c);
      // Gives the three images different stamps, moved by 10, 20 and 30. The check for T still
      // expects plain 0 to 8, so stamps are numbered anew there instead of being taken over from
      // the inputs.
      for (double& s : info.timeStamps)
        s += 10.0 * double(images.size() + 1);
      images.emplace_back(info);
      fillRandom<std::int16_t>(images.back(), rng, false);
    }
    images[1].info().voxelSizeX = 9.0;  // only the first image's sizes are kept
    const Kelp empty;
    // The null pointer and the empty image must add nothing, not even a gap between their
    // neighbours. The pointers stay valid because images no longer grows from here on.
    std::vector<const Kelp*> list = {nullptr, &images[0], &empty, &images[1], &images[2]};
    const Kelp joined = Kelp::concat(list, dim);
    // The overload that takes images by value in a vector has to describe the same result as the
    // one that takes pointers.
    EXPECT_EQ(Kelp::concat(images, dim).info(), joined.info());

    const KelpInfo& ji = joined.info();
    auto ext = extentsOf(ji);
    EXPECT_EQ(ext[static_cast<int>(dim)], 9u);
    EXPECT_EQ(ji.voxelSizeX, 1.0);
    EXPECT_TRUE(joined.metaTags().empty());
    // Each result voxel against the image and index it comes from.
    const std::uint64_t offsets[] = {0, 3, 4};
    for (std::uint64_t t = 0; t < ji.numTimes; ++t)
      for (std::uint64_t c = 0; c < ji.numChannels; ++c)
        for (std::uint64_t z = 0; z < ji.depth; ++z)
          for (std::uint64_t y = 0; y < ji.height; ++y)
            for (std::uint64_t x = 0; x < ji.width; ++x) {
              std::array<std::uint64_t, 5> p{x, y, z, c, t};
              const std::uint64_t along = p[static_cast<int>(dim)];
              // Finds the source image from the position along the joined dimension: 0 to 2 is
              // image 0, 3 is image 1, 4 to 8 is image 2. Position 6 gives k = 2, and subtracting
              // offset 4 leads to index 2 in that image.
              const int k = along >= 4 ? 2 : along >= 3 ? 1 : 0;
              p[static_cast<int>(dim)] -= offsets[k];
              // ASSERT leaves the test at the first wrong voxel, which keeps one misplaced block
              // from flooding the output.
              ASSERT_EQ(joined.value<std::int16_t>(x, y, z, c, t),
                        images[k].value<std::int16_t>(p[0], p[1], p[2], p[3], p[4]));
            }
    if (dim == Dimension::C) {
      // The first digit is the image and the second its channel, so the list shows both the order
      // of the images and the order within each.
      EXPECT_THAT(ji.channelNames,
                  ::testing::ElementsAre("ch00", "ch01", "ch02", "ch10", "ch20", "ch21", "ch22", "ch23", "ch24"));
      std::vector<col4> colours;
      for (const Kelp& img : images)
        colours.insert(colours.end(), img.info().channelColors.begin(), img.info().channelColors.end());
      EXPECT_EQ(ji.channelColors, colours);
    } else {
      // For the other dimensions the channels are shared, and the names of the first image win
      // although the later images carry different ones.
      EXPECT_EQ(ji.channelNames, images[0].info().channelNames);
    }
    if (dim == Dimension::T)
      EXPECT_THAT(ji.timeStamps, ::testing::ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8));
    else
      EXPECT_EQ(ji.timeStamps, images[0].info().timeStamps);
  }
}

// When only one usable image is left, concat returns an owning copy of it, tags included, and the
// dimension plays no part: along Z the depth stays 1.
TEST(Concat, SkipsEmptyImagesAndCopiesASingleOne)
{
  Kelp one(infoOf<std::uint8_t>(2, 2, 1, 1, 1));
  one.typedData<std::uint8_t>(0)[3] = 42;
  one.metaTags().add(KelpMetaTag("ImageDescription", "kept"));
  EXPECT_TRUE(Kelp::concat(std::vector<const Kelp*>{nullptr, nullptr}, Dimension::X).isEmpty());
  EXPECT_TRUE(Kelp::concat(std::vector<Kelp>{}, Dimension::T).isEmpty());
  // An image with zero width counts as empty even though its other extents are not zero, so it is
  // skipped and not refused as a mismatch.
  const Kelp copy =
    Kelp::concat(std::vector<Kelp>{Kelp(), one, Kelp(infoOf<std::uint8_t>(0, 2, 1, 1, 1))}, Dimension::Z);
  EXPECT_EQ(copy.info(), one.info());
  EXPECT_TRUE(copy.ownsData());
  EXPECT_EQ(copy.typedData<std::uint8_t>(0)[3], 42);
  EXPECT_FALSE(copy.metaTags().empty());
  // The same image twice along T.
  const Kelp twice = Kelp::concat(std::vector<const Kelp*>{&one, &one}, Dimension::T);
  EXPECT_EQ(twice.info().numTimes, 2u);
  EXPECT_EQ(twice.typedData<std::uint8_t>(1)[3], 42);
}

// Images must agree in voxel type and in the four dimensions that are not joined. The error text
// is compared in full, so a change of wording or of the formatting of KelpInfo breaks this test.
TEST(Concat, RefusesMismatchesNamingTheLaterImageFirst)
{
  const Kelp a(infoOf<std::uint8_t>(3, 2, 2, 1, 1));
  const Kelp wider(infoOf<std::uint8_t>(5, 2, 2, 1, 1));
  const Kelp deeper(infoOf<std::uint8_t>(3, 2, 4, 1, 1));
  const Kelp u16(infoOf<std::uint16_t>(3, 2, 2, 1, 1));
  const Kelp s8(infoOf<std::int8_t>(3, 2, 2, 1, 1));
  // A different depth is fine when joining along Z: 2 + 4 gives 6. The same pair is refused along
  // X below.
  EXPECT_EQ(Kelp::concat(std::vector<const Kelp*>{&a, &deeper}, Dimension::Z).info().depth, 6u);
  auto expectRefused = [&](const Kelp& later, Dimension dim) {
    // The message shows both descriptions with the joined dimension set to 0, because that extent
    // is allowed to differ. The expected text needs the same change on copies.
    KelpInfo l = later.info(), r = a.info();
    l.setSize(dim, 0);
    r.setSize(dim, 0);
    EXPECT_THAT(
      [&] {
        Kelp::concat(std::vector<const Kelp*>{&a, &later}, dim);
      },
      ThrowsMessage<ZException>(::testing::StrEq(fmt::format("Can not concat img <{}> and img <{}>", l, r))));
  };
  expectRefused(deeper, Dimension::X);
  expectRefused(wider, Dimension::Y);
  expectRefused(u16, Dimension::T);
  // Same byte count as uint8 but signed, so comparing the voxel size alone would let this pair
  // through.
  expectRefused(s8, Dimension::C);
  EXPECT_THAT(
    [&] {
      // Both entries are the same image, so nothing but the dimension can cause the refusal.
      Kelp::concat(std::vector<const Kelp*>{&a, &a}, static_cast<Dimension>(7));
    },
    ThrowsMessage<ZException>(::testing::StrEq("invalid dimension 7")));
}

// ---- Combination and projection against NumPy -------------------------------------------------

// Reads n stacks of one dtype and shape (images, values) and prints nothing; writes the oracle
// results next to the inputs: fmax/fmin reductions, the exact integer mean truncated toward zero
// (float64 mean for floats), the median (exact for integers, nanmedian for floats), and the
// projection np.fmax.reduce along z of the first image.
constexpr const char* kCombineOracle = R"(
import sys, warnings
import numpy as np
warnings.simplefilter('ignore')
folder, dtype, n, t, c, z, y, x = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:])
a = np.fromfile(folder + '/stack.raw', dtype=dtype).reshape(n, t * c * z * y * x)
np.fmax.reduce(a, axis=0).tofile(folder + '/max.raw')
np.fmin.reduce(a, axis=0).tofile(folder + '/min.raw')
if np.issubdtype(a.dtype, np.integer):
    o = a.astype(object)
    s = o.sum(axis=0)
    mean = np.array([int(v) // n if v >= 0 else -((-int(v)) // n) for v in s], dtype=object)
    srt = np.sort(a, axis=0).astype(object)
    if n % 2:
        med = srt[n // 2]
    else:
        m = srt[n // 2 - 1] + srt[n // 2]
        med = np.array([int(v) // 2 if v >= 0 else -((-int(v)) // 2) for v in m], dtype=object)
    mean.astype(dtype).tofile(folder + '/mean.raw')
    med.astype(dtype).tofile(folder + '/median.raw')
else:
    a.astype(np.float64).mean(axis=0).astype(dtype).tofile(folder + '/mean.raw')
    np.nanmedian(a.astype(np.float64), axis=0).astype(dtype).tofile(folder + '/median.raw')
np.fmax.reduce(a[0].reshape(t, c, z, y, x), axis=2).tofile(folder + '/zmax.raw')
)";

template <class T>
class CombineTyped : public ::testing::Test
{
};
TYPED_TEST_SUITE(CombineTyped, test::VoxelValueTypes, test::VoxelTypeNames);

TYPED_TEST(CombineTyped, ModesAndProjectionMatchNumPy)
{
  using T = TypeParam;
  // The seed depends on the size and kind of the type, for example 62 for 16-bit integers and 125
  // for float. Signed and unsigned types of one size share a seed.
  std::mt19937_64 rng(sizeof(T) * 31 + isFloatVoxel<T>);
  // Odd and even counts take different paths in the median: the middle value, or the mean of the
  // two middle ones.
  for (std::size_t n : {2, 3, 4, 5}) {
    SCOPED_TRACE(n);
    const KelpInfo info = infoOf<T>(7, 5, 3, 2, 2);
    std::vector<Kelp> images;
    for (std::size_t k = 0; k < n; ++k) {
      images.emplace_back(info);
      fillRandom<T>(images.back(), rng, true);
    }
    if constexpr (isFloatVoxel<T>) {
      // A column and a position that are NaN in every image.
      for (Kelp& img : images)
        img.typedData<T>(0)[0] = std::numeric_limits<T>::quiet_NaN();
      // A plane has 7 * 5 = 35 voxels, so the indices 4, 39 and 74 are one z column of channel 0.
      // Its maximum has no number to pick and must come out as NaN.
      for (std::uint64_t z = 0; z < 3; ++z)
        images[0].typedData<T>(1)[z * 35 + 4] = std::numeric_limits<T>::quiet_NaN();
    }
    // Only the first image is tagged, so a tag in a result shows that the mode took its tags from
    // there.
    images[0].metaTags().add(KelpMetaTag("ImageDescription", "reference"));
    test::ScratchDir dir("combine_" + std::string(voxelTypeName<T>()));
    const std::uint64_t perImage = info.timeVoxelNumber() * info.numTimes;
    std::vector<T> stack;
    // Time points are reached one at a time through typedData, so they are appended in order. This
    // gives the layout that the script reshapes to: image, then t, c, z, y, x.
    for (const Kelp& img : images)
      for (std::uint64_t t = 0; t < 2; ++t)
        stack.insert(stack.end(), img.typedData<T>(t), img.typedData<T>(t) + info.timeVoxelNumber());
    test::writeBytes(dir.file("stack.raw"), stack.data(), stack.size() * sizeof(T));
    // After the count n the script expects the extents from slowest to fastest, t, c, z, y, x, the
    // reverse of the order infoOf takes. The type name is passed on as a NumPy dtype.
    test::runPython(dir, kCombineOracle,
                    {dir.file(""), std::string(voxelTypeName<T>()), std::to_string(n), "2", "2", "3", "5", "7"});

    std::vector<const Kelp*> list;
    for (const Kelp& img : images)
      list.push_back(&img);
    // Max and Min keep the tags of the first image, while Mean and Median return an image without
    // tags.
    const struct
    {
      ImgMergeMode mode;
      const char* file;
      bool keepsTags;
    } modes[] = {{ImgMergeMode::Max, "max.raw", true},
                 {ImgMergeMode::Min, "min.raw", true},
                 {ImgMergeMode::Mean, "mean.raw", false},
                 {ImgMergeMode::Median, "median.raw", false}};
    for (const auto& m : modes) {
      SCOPED_TRACE(m.file);
      const Kelp result = Kelp::combine(list, m.mode);
      EXPECT_EQ(result.info(), info);
      EXPECT_EQ(result.metaTags().empty(), !m.keepsTags);
      const std::vector<T> expected = test::readValues<T>(dir.file(m.file));
      // Must hold before the comparison below, which would otherwise read past the end of a short
      // file. Here it is 7 * 5 * 3 * 2 * 2 = 420 values.
      ASSERT_EQ(expected.size(), perImage);
      for (std::uint64_t t = 0; t < 2; ++t)
        EXPECT_TRUE(
          sameValues(result.typedData<T>(t), expected.data() + t * info.timeVoxelNumber(), info.timeVoxelNumber()));
    }
    const Kelp first = Kelp::combine(list, ImgMergeMode::First);
    // First is a plain copy, so even the bits of NaN voxels must agree.
    EXPECT_EQ(std::memcmp(first.data(1), images[0].data(1), images[0].bytesPerTimePoint()), 0);
    EXPECT_FALSE(first.metaTags().empty());
    // Without a mode argument, combine has to give the same values as Mean.
    const Kelp mean = Kelp::combine(images);
    EXPECT_TRUE(sameValues(mean.typedData<T>(0), Kelp::combine(list, ImgMergeMode::Mean).typedData<T>(0),
                           info.timeVoxelNumber()));

    const Kelp projected = images[0].zMaxProjection();
    const std::vector<T> zmax = test::readValues<T>(dir.file("zmax.raw"));
    // One projected time point: 7 * 5 voxels for each of 2 channels. The depth is gone but the
    // channels stay separate.
    const std::uint64_t plane = 7 * 5 * 2;
    ASSERT_EQ(zmax.size(), plane * 2);
    EXPECT_EQ(projected.info().depth, 1u);
    EXPECT_EQ(projected.info().voxelSizeZ, info.voxelSizeZ);
    // The source does carry a tag, so a real projection drops it. Compare the copy made for depth
    // one further down.
    EXPECT_TRUE(projected.metaTags().empty());
    for (std::uint64_t t = 0; t < 2; ++t)
      EXPECT_TRUE(sameValues(projected.typedData<T>(t), zmax.data() + t * plane, plane));
  }
}

TEST(Combine, WorkedValues)
{
  // Makes a one-voxel image from each value, merges them and returns the single result. The first
  // argument only carries the voxel type; its value is not used.
  auto combineOne = [](auto type, std::vector<double> values, ImgMergeMode mode) {
    using T = decltype(type);
    std::vector<Kelp> images;
    for (double v : values) {
      images.emplace_back(infoOf<T>(1, 1, 1, 1, 1));
      images.back().template typedData<T>(0)[0] = static_cast<T>(v);
    }
    std::vector<const Kelp*> list;
    for (const Kelp& img : images)
      list.push_back(&img);
    return static_cast<double>(Kelp::combine(list, mode).template typedData<T>(0)[0]);
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(combineOne(std::uint8_t(), {1, 2}, ImgMergeMode::Mean), 1);
  // The integer mean is cut toward zero: -3 / 2 is -1.5 and becomes -1, where rounding down would
  // give -2.
  EXPECT_EQ(combineOne(std::int8_t(), {-2, -1}, ImgMergeMode::Mean), -1);
  EXPECT_EQ(combineOne(float(), {1, 2}, ImgMergeMode::Mean), 1.5);
  // The exact mean is 78; an incremental floating mean lands just below it.
  EXPECT_EQ(combineOne(std::uint8_t(), {24, 11, 24, 209, 199, 1}, ImgMergeMode::Mean), 78);
  // The two middle values 2 and 3 average to 2.5, which is cut to 2.
  EXPECT_EQ(combineOne(std::uint8_t(), {1, 2, 3, 4}, ImgMergeMode::Median), 2);
  EXPECT_EQ(combineOne(std::uint8_t(), {7, 1, 4}, ImgMergeMode::Median), 4);
  // With only negative inputs, a maximum that started from 0 would give 0 here.
  EXPECT_EQ(combineOne(float(), {-3, -1, -2}, ImgMergeMode::Max), -1);
  EXPECT_EQ(combineOne(std::int16_t(), {300, -7}, ImgMergeMode::Min), -7);
  // A number wins over NaN in either order, and NaN is left only where no image has a number.
  EXPECT_EQ(combineOne(float(), {nan, 1}, ImgMergeMode::Max), 1);
  EXPECT_EQ(combineOne(float(), {1, nan}, ImgMergeMode::Max), 1);
  EXPECT_TRUE(std::isnan(combineOne(float(), {nan, nan}, ImgMergeMode::Min)));
  // NaN is dropped before the median is taken, so the middle lies between 1 and 3.
  EXPECT_EQ(combineOne(float(), {nan, 3, 1}, ImgMergeMode::Median), 2);
}

TEST(Combine, EmptyListsSingleImagesMismatchesAndInterpolation)
{
  Kelp a(infoOf<std::uint8_t>(3, 2, 2, 1, 1));
  a.metaTags().add(KelpMetaTag("ImageDescription", "kept"));
  const Kelp empty;
  for (ImgMergeMode mode : {ImgMergeMode::Max, ImgMergeMode::Mean, ImgMergeMode::Interpolation}) {
    EXPECT_TRUE(Kelp::combine(std::vector<const Kelp*>{nullptr}, mode).isEmpty());
    // One usable image is copied with its tags whatever the mode. This holds for Mean, which
    // otherwise drops tags, and for Interpolation, which is refused only once there are two
    // images.
    const Kelp copy = Kelp::combine(std::vector<const Kelp*>{nullptr, &a, &empty}, mode);
    EXPECT_EQ(copy.info(), a.info());
    EXPECT_FALSE(copy.metaTags().empty());
  }
  EXPECT_THAT(
    [&] {
      Kelp::combine(std::vector<const Kelp*>{&a, &a}, ImgMergeMode::Interpolation);
    },
    ThrowsMessage<ZException>(HasSubstr("Can not combine img with merge mode Interpolation")));
  const Kelp deeper(infoOf<std::uint8_t>(3, 2, 3, 1, 1));
  const Kelp s8(infoOf<std::int8_t>(3, 2, 2, 1, 1));
  // Unlike concat, combine needs every extent to match, so the message shows both descriptions
  // unchanged, again with the later image first.
  for (const Kelp* later : {&deeper, &s8})
    EXPECT_THAT(
      [&] {
        Kelp::combine(std::vector<const Kelp*>{&a, later}, ImgMergeMode::Max);
      },
      ThrowsMessage<ZException>(
        ::testing::StrEq(fmt::format("Can not combine img <{}> and img <{}>", later->info(), a.info()))));
}

// With a single plane there is nothing to project, so the result is a copy that keeps its tags. An
// empty image gives an empty one and does not throw.
TEST(ZMaxProjection, DepthOneAndEmptyGiveCopies)
{
  Kelp flat(infoOf<std::int16_t>(3, 2, 1, 2, 1));
  flat.metaTags().add(KelpMetaTag("ImageDescription", "kept"));
  flat.typedData<std::int16_t>(0)[1] = -5;
  const Kelp copy = flat.zMaxProjection();
  EXPECT_EQ(copy.typedData<std::int16_t>(0)[1], -5);
  EXPECT_FALSE(copy.metaTags().empty());
  EXPECT_TRUE(Kelp().zMaxProjection().isEmpty());
}

}  // namespace
}  // namespace vorn
