#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "img/core/kelp.h"
#include "img/core/zalignedbuffer.h"
#include "img/core/zexception.h"
#include "img/resample/kelpblockdownsample.h"
#include "img/resample/kelprecycledblocks.h"
#include "img/resample/kelpresize.h"
#include "tests/cpp/support/testimages.h"

namespace vorn {
namespace {

using test::infoOf;

constexpr std::size_t kMiB = std::size_t(1) << 20;

TEST(RecycledBlocks, ReleasedBlocksComeBackForTheirSizeWithinTheBounds)
{
  dropRecycledBlocks();
  const std::uint8_t* first = nullptr;
  {
    Kelp::Block b = recycledBlock(8 * kMiB);
    first = b.get();
    std::memset(b.get(), 7, 8 * kMiB);
  }
  EXPECT_EQ(recycledBlockCount(), 1u);
  EXPECT_EQ(recycledBlockBytes(), 8 * kMiB);
  {
    const Kelp::Block other = recycledBlock(8 * kMiB + 64);  // another size: a new block
    EXPECT_NE(other.get(), first);
    EXPECT_EQ(recycledBlockCount(), 1u);
  }
  EXPECT_EQ(recycledBlockCount(), 2u);
  {
    const Kelp::Block again = recycledBlock(8 * kMiB);
    EXPECT_EQ(again.get(), first);
    EXPECT_EQ(recycledBlockCount(), 1u);
  }
  // Small blocks are never kept; beyond kRecycledBlocks the oldest are freed.
  {
    const Kelp::Block small = recycledBlock(kHugeBufferBytes - 1);
  }
  EXPECT_EQ(recycledBlockCount(), 2u);
  {
    std::vector<Kelp::Block> many;
    for (std::size_t i = 0; i < kRecycledBlocks + 2; ++i)
      many.push_back(recycledBlock(kHugeBufferBytes));
  }
  EXPECT_EQ(recycledBlockCount(), kRecycledBlocks);
  EXPECT_EQ(recycledBlockBytes(), kRecycledBlocks * kHugeBufferBytes);
  dropRecycledBlocks();
  EXPECT_EQ(recycledBlockCount(), 0u);
  EXPECT_EQ(recycledBlockBytes(), 0u);
}

// Results written into kept blocks full of stale bytes equal those written into fresh ones: every
// voxel is written, none is left to the zeros of new pages.
TEST(RecycledBlocks, ResultsInStaleBlocksEqualResultsInFreshOnes)
{
  Kelp src(infoOf<std::uint16_t>(2050, 1030, 3, 2, 2));  // results of 4 MiB and more per time point
  for (std::uint64_t t = 0; t < 2; ++t) {
    auto* p = src.typedData<std::uint16_t>(t);
    for (std::uint64_t i = 0; i < src.bytesPerTimePoint() / 2; ++i)
      p[i] = static_cast<std::uint16_t>((i * 2654435761u + t) >> 7);
  }
  struct Case
  {
    const char* name;
    Kelp (*run)(const Kelp&);
  };
  const Case cases[] = {
    {"zoom cubic", [](const Kelp& k) { return k.zoom(0.5, 0.5, 1.0, Interpolant::Cubic, true, false); }},
    {"zoom linear volume",
     [](const Kelp& k) { return k.zoom(0.7, 1.0, 1.0 / 3.0, Interpolant::Linear, false, false); }},
    {"block mean", [](const Kelp& k) { return k.blockDownsample(2, 1, 1, ImgMergeMode::Mean); }},
    {"block max", [](const Kelp& k) { return k.blockDownsample(1, 1, 3, ImgMergeMode::Max); }},
  };
  for (const Case& c : cases) {
    dropRecycledBlocks();
    const Kelp fresh = c.run(src);
    const std::uint64_t bytes = fresh.bytesPerTimePoint();
    ASSERT_GE(bytes, kHugeBufferBytes) << c.name;
    {
      // Two stale blocks of the result's size, kept for the next call.
      std::vector<Kelp::Block> stale{recycledBlock(bytes), recycledBlock(bytes)};
      for (const Kelp::Block& b : stale)
        std::memset(b.get(), 0xA5, bytes);
    }
    ASSERT_EQ(recycledBlockCount(), 2u) << c.name;
    const Kelp reused = c.run(src);
    EXPECT_EQ(recycledBlockCount(), 0u) << c.name;  // both blocks were taken
    ASSERT_EQ(reused.info(), fresh.info()) << c.name;
    for (std::uint64_t t = 0; t < 2; ++t)
      EXPECT_EQ(std::memcmp(reused.data(t), fresh.data(t), bytes), 0) << c.name << " t " << t;

    // A copy into recycled blocks: the same info, tags and voxels, in blocks of its own.
    Kelp tagged = reused;
    tagged.metaTags().add(KelpMetaTag("ImageDescription", "kept"));
    const Kelp copy = recycledCopy(tagged);
    EXPECT_EQ(copy.info(), tagged.info()) << c.name;
    EXPECT_EQ(copy.metaTags().find(kWholeImageKey).size(), 1u) << c.name;
    for (std::uint64_t t = 0; t < 2; ++t) {
      EXPECT_NE(copy.data(t), tagged.data(t));
      EXPECT_EQ(std::memcmp(copy.data(t), fresh.data(t), bytes), 0) << c.name << " t " << t;
    }
  }
  // Small images and empty ones take the ordinary paths.
  const Kelp small(infoOf<std::uint8_t>(5, 4, 3, 2, 1));
  const Kelp smallCopy = recycledCopy(small);
  EXPECT_EQ(std::memcmp(smallCopy.data(0), small.data(0), small.bytesPerTimePoint()), 0);
  EXPECT_TRUE(recycledCopy(Kelp()).isEmpty());
  dropRecycledBlocks();
}

// The forms the Python methods call give the in-place form's result and an equal copy in blocks of
// its own, on every path of the engine (planes, weighted volumes, picked voxels) and of the block
// reduction, and on the paths that leave the image as it is; a failure leaves the image unchanged.
TEST(RecycledBlocks, InPlaceFormsWithCopyEqualInPlaceFormThenCopy)
{
  Kelp src(infoOf<std::uint16_t>(67, 35, 6, 2, 2));
  for (std::uint64_t t = 0; t < 2; ++t) {
    auto* p = src.typedData<std::uint16_t>(t);
    for (std::uint64_t i = 0; i < src.bytesPerTimePoint() / 2; ++i)
      p[i] = static_cast<std::uint16_t>((i * 2654435761u + 7 * t) >> 9);
  }
  struct Case
  {
    const char* name;
    void (*inPlace)(Kelp&);
    Kelp (*withCopy)(Kelp&);
  };
  const Case cases[] = {
    {"zoom cubic plane", [](Kelp& k) { k.zoom(0.5, 0.5, 1.0, Interpolant::Cubic, true, false); },
     [](Kelp& k) { return zoomAndCopy(k, 0.5, 0.5, 1.0, Interpolant::Cubic, true, false); }},
    {"zoom linear volume", [](Kelp& k) { k.zoom(0.7, 1.3, 0.5, Interpolant::Linear, false, false); },
     [](Kelp& k) { return zoomAndCopy(k, 0.7, 1.3, 0.5, Interpolant::Linear, false, false); }},
    {"resize nearest picks", [](Kelp& k) { k.resize(33, 17, 3, Interpolant::Nearest, true, false, true); },
     [](Kelp& k) { return resizeAndCopy(k, 33, 17, 3, Interpolant::Nearest, true, false, true); }},
    {"zoom keeping extents", [](Kelp& k) { k.zoom(1.0, 1.0, 1.0, Interpolant::Cubic, true, false); },
     [](Kelp& k) { return zoomAndCopy(k, 1.0, 1.0, 1.0, Interpolant::Cubic, true, false); }},
    {"block mean", [](Kelp& k) { k.blockDownsample(2, 3, 1, ImgMergeMode::Mean); },
     [](Kelp& k) { return blockDownsampleAndCopy(k, 2, 3, 1, ImgMergeMode::Mean); }},
    {"block median", [](Kelp& k) { k.blockDownsample(3, 1, 2, ImgMergeMode::Median); },
     [](Kelp& k) { return blockDownsampleAndCopy(k, 3, 1, 2, ImgMergeMode::Median); }},
    {"block first", [](Kelp& k) { k.blockDownsample(2, 2, 4, ImgMergeMode::First); },
     [](Kelp& k) { return blockDownsampleAndCopy(k, 2, 2, 4, ImgMergeMode::First); }},
    {"block interpolation", [](Kelp& k) { k.blockDownsample(2, 2, 1, ImgMergeMode::Interpolation); },
     [](Kelp& k) { return blockDownsampleAndCopy(k, 2, 2, 1, ImgMergeMode::Interpolation); }},
    {"block of one voxel", [](Kelp& k) { k.blockDownsample(1, 1, 1, ImgMergeMode::Max); },
     [](Kelp& k) { return blockDownsampleAndCopy(k, 1, 1, 1, ImgMergeMode::Max); }},
  };
  for (const Case& c : cases) {
    Kelp expected(src);
    c.inPlace(expected);
    Kelp img(src);
    const std::uint8_t* before = img.data(0);
    const Kelp copy = c.withCopy(img);
    ASSERT_EQ(img.info(), expected.info()) << c.name;
    ASSERT_EQ(copy.info(), expected.info()) << c.name;
    EXPECT_EQ(img.data(0) == before, img.info() == src.info()) << c.name;  // new blocks unless unchanged
    for (std::uint64_t t = 0; t < 2; ++t) {
      EXPECT_NE(copy.data(t), img.data(t)) << c.name;
      EXPECT_EQ(std::memcmp(img.data(t), expected.data(t), expected.bytesPerTimePoint()), 0) << c.name << " t " << t;
      EXPECT_EQ(std::memcmp(copy.data(t), expected.data(t), expected.bytesPerTimePoint()), 0) << c.name << " t " << t;
    }
  }
  Kelp img(src);
  EXPECT_THROW(zoomAndCopy(img, 0.0, 1.0, 1.0, Interpolant::Linear, true, false), ZException);
  EXPECT_THROW(blockDownsampleAndCopy(img, 0, 1, 1, ImgMergeMode::Mean), ZException);
  EXPECT_EQ(img.info(), src.info());
  EXPECT_EQ(std::memcmp(img.data(1), src.data(1), src.bytesPerTimePoint()), 0);
  dropRecycledBlocks();
}

}  // namespace
}  // namespace vorn
