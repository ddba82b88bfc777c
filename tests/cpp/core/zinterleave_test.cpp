/*
 * Checks that interleaved bytes are split into one plane per channel and joined again with each
 * sample in its right place. A layout drives one run: it fills a packed buffer with a known
 * pattern, splits it, and compares the planes with the source and with the portable routine. When
 * the layout takes all channels, the planes are joined and must give the packed bytes again.
 */
#include "img/core/zinterleave.h"

#include <cstdint>
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn {
namespace {

struct Layout
{
  std::size_t channels;
  // Channels first to first + count - 1 are taken, so first + count must not exceed channels: {3,
  // 1, 2, 65, 1} takes channels 1 and 2 of 3.
  std::size_t first;
  std::size_t count;
  std::size_t pixels;
  std::size_t offset;  // bytes before the first pixel: unaligned starts
};

class Interleave : public ::testing::TestWithParam<Layout>
{};

// Sample k of pixel i is the byte value (i * 7 + k * 31 + 1) mod 251, so a sample in the wrong
// place shows.
std::vector<std::uint8_t> packedPixels(const Layout& l)
{
  // The spare last byte keeps 0xEE. The round trip compares it too, so a write one byte past the
  // joined pixels shows.
  std::vector<std::uint8_t> packed(l.offset + l.pixels * l.channels + 1, 0xEE);
  for (std::size_t i = 0; i < l.pixels; ++i)
    for (std::size_t k = 0; k < l.channels; ++k)
      packed[l.offset + i * l.channels + k] = static_cast<std::uint8_t>((i * 7 + k * 31 + 1) % 251);
  return packed;
}

TEST_P(Interleave, PlanesHoldEverySampleInPlaceAndBack)
{
  const Layout l = GetParam();
  const std::vector<std::uint8_t> packed = packedPixels(l);
  std::vector<std::vector<std::uint8_t>> planes(l.count, std::vector<std::uint8_t>(l.offset + l.pixels + 1, 0xEE));
  std::vector<std::uint8_t*> out;
  // These pointers stay valid because planes is not resized after this point.
  for (auto& p : planes)
    out.push_back(p.data() + l.offset);
  deinterleaveBytes(packed.data() + l.offset, l.channels, l.first, l.count, out.data(), l.pixels);
  for (std::size_t k = 0; k < l.count; ++k) {
    for (std::size_t i = 0; i < l.pixels; ++i)
      ASSERT_EQ(out[k][i], packed[l.offset + i * l.channels + l.first + k]) << "channel " << k << " pixel " << i;
    EXPECT_EQ(planes[k].back(), 0xEE);  // nothing written past the end
  }
  std::vector<std::uint8_t> portable(l.offset + l.pixels + 1);
  for (std::size_t k = 0; k < l.count; ++k) {
    // The portable routine takes one channel at a time, first + k with a count of 1, so one buffer
    // serves for all planes.
    std::uint8_t* one = portable.data() + l.offset;
    detail::deinterleaveBytesPortable(packed.data() + l.offset, l.channels, l.first + k, 1, &one, l.pixels);
    EXPECT_TRUE(std::equal(one, one + l.pixels, out[k]));
  }
  // A subset lacks the samples needed to rebuild whole pixels, so only full layouts go on to the
  // round trip.
  if (l.first != 0 || l.count != l.channels)
    return;
  std::vector<std::uint8_t> again(packed.size(), 0xEE);
  std::vector<const std::uint8_t*> in(out.begin(), out.end());
  interleaveBytes(in.data(), l.channels, again.data() + l.offset, l.pixels);
  EXPECT_EQ(std::vector<std::uint8_t>(again.begin() + l.offset, again.end()),
            std::vector<std::uint8_t>(packed.begin() + l.offset, packed.end()));
}

// Widths around the 32-pixel steps of the vector path, whole pixels and channel subsets.
INSTANTIATE_TEST_SUITE_P(Layouts, Interleave,
                         ::testing::Values(Layout{1, 0, 1, 100, 0}, Layout{2, 0, 2, 31, 1}, Layout{2, 0, 2, 64, 3},
                                           Layout{3, 0, 3, 0, 0}, Layout{3, 0, 3, 1, 0}, Layout{3, 0, 3, 32, 5},
                                           Layout{3, 0, 3, 33, 0}, Layout{3, 0, 3, 4000, 7}, Layout{4, 0, 4, 63, 2},
                                           Layout{4, 0, 4, 96, 0}, Layout{5, 0, 5, 70, 1}, Layout{3, 1, 1, 70, 0},
                                           Layout{3, 1, 2, 65, 1}, Layout{4, 0, 3, 40, 0}),
                         [](const auto& info) {
                           const Layout& l = info.param;
                           // Test names may hold only letters, digits and underscores and must
                           // differ: {3, 1, 2, 65, 1} becomes c3_from1x2_n65_at1.
                           return "c" + std::to_string(l.channels) + "_from" + std::to_string(l.first) + "x" +
                                  std::to_string(l.count) + "_n" + std::to_string(l.pixels) + "_at" +
                                  std::to_string(l.offset);
                         });

}  // namespace
}  // namespace vorn
