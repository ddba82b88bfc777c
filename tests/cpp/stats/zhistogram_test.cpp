// The histogram kernel over ranges other than an image's default one.
#include "img/stats/zhistogram.h"

#include <cstdint>
#include <limits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/core/zexception.h"

namespace vorn {
namespace {

using ::testing::ThrowsMessage;

// Counts one unmasked buffer into freshly zeroed bins, so the returned vector is the histogram
// alone. Both lo and hi belong to the range.
template <class T>
std::vector<std::uint64_t> count(const std::vector<T>& values, std::size_t bins, T lo, T hi)
{
  std::vector<std::uint64_t> counts(bins, 0);
  const T* buffers[] = {values.data()};
  histogramRange<T>(std::span<const T* const>(buffers), values.size(), counts, lo, hi);
  return counts;
}

TEST(HistogramRange, OtherRanges)
{
  // Direct binning of a sub-range: values outside are left out.
  EXPECT_EQ(count<std::int16_t>({-3, 10, 11, 13, 14}, 4, 10, 13), (std::vector<std::uint64_t>{1, 1, 0, 1}));
  // Scaled: 8 values over 4 bins, 2 a bin.
  EXPECT_EQ(count<std::uint32_t>({0, 1, 2, 7, 8}, 4, 0, 7), (std::vector<std::uint64_t>{2, 1, 0, 1}));
  // More bins than values: scale 2.
  EXPECT_EQ(count<std::uint8_t>({0, 1}, 4, 0, 1), (std::vector<std::uint64_t>{1, 0, 1, 0}));
  // Over 2 bins, 2.0 and 2.4 fall in the first half, while 3.0, equal to hi, goes into the last
  // bin instead of one past it; -1.0 and 4.5 are left out.
  EXPECT_EQ(count<double>({-1.0, 2.0, 2.4, 3.0, 4.5}, 2, 2.0, 3.0), (std::vector<std::uint64_t>{2, 1}));
}

TEST(HistogramRange, AddsToTheCountsAndReadsEveryBuffer)
{
  const std::vector<std::uint8_t> a{1, 2}, b{2, 3};
  const std::uint8_t* buffers[] = {a.data(), b.data()};
  const std::vector<std::uint8_t> ma{1, 0}, mb{0, 7};
  const std::uint8_t* masks[] = {ma.data(), mb.data()};
  // Starting from 1 would expose a kernel that overwrites: the buffers hold one 1, two 2s and one
  // 3, so these bins must read 2, 3 and 2.
  std::vector<std::uint64_t> counts(256, 1);
  histogramRange<std::uint8_t>(std::span<const std::uint8_t* const>(buffers), 2, counts, 0, 255);
  EXPECT_EQ(counts[1], 2u);
  EXPECT_EQ(counts[2], 3u);
  EXPECT_EQ(counts[3], 2u);
  // The masks let through a's 1 and b's 3, with 7 counting as set just like 1, so bins 1 and 3
  // grow to 3 and bin 2 stays at 3.
  histogramRange<std::uint8_t, std::uint8_t>(std::span<const std::uint8_t* const>(buffers),
                                             std::span<const std::uint8_t* const>(masks), 2, counts, 0, 255);
  EXPECT_EQ(counts[1], 3u);
  EXPECT_EQ(counts[2], 3u);
  EXPECT_EQ(counts[3], 3u);
}

TEST(HistogramRange, InvalidRangeCountsNothing)
{
  // Shared by the three calls with bad bounds and still zero after them, so a rejected range must
  // not leave partial counts.
  std::vector<std::uint64_t> counts(4, 0);
  const std::vector<std::int8_t> v{5};
  const std::int8_t* buffers[] = {v.data()};
  const std::span<const std::int8_t* const> s(buffers);
  EXPECT_THAT([&] { histogramRange<std::int8_t>(s, 1, counts, 5, 5); },
              ThrowsMessage<ZException>("Invalid histogram range 5:5"));
  EXPECT_THAT([&] { histogramRange<std::int8_t>(s, 1, counts, 6, -2); },
              ThrowsMessage<ZException>("Invalid histogram range 6:-2"));
  const std::vector<float> f{0.5f};
  const float* fb[] = {f.data()};
  EXPECT_THROW(histogramRange<float>(std::span<const float* const>(fb), 1, counts, std::nanf(""), 1.0f), ZException);
  EXPECT_EQ(counts, std::vector<std::uint64_t>(4, 0));
  // The range 0 to 9 is valid here, so the missing bins alone must cause the throw.
  std::vector<std::uint64_t> none;
  EXPECT_THROW(histogramRange<std::int8_t>(s, 1, none, 0, 9), ZException);
}

}  // namespace
}  // namespace vorn
