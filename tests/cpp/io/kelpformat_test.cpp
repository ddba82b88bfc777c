/*
 * Checks that an image read at reduced size in bands of rows matches, byte for byte, the same
 * region cropped and zoomed in one piece. A random image sits behind a format whose ratio read
 * hands over to readByBands, and the band reads come back through the format's plain read, which
 * crops the image and keeps count. The band size is set outside the format object, so it outlives
 * each case and is put back to 0 at the end.
 */
#include "img/io/kelpformat.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "img/core/kelp.h"
#include "tests/cpp/support/voxeltypelist.h"

namespace vorn {
namespace {

// A format over an image in memory: its plain read crops the image, and it notes the rows each
// read asked for.
class MemoryFormat : public KelpFormat
{
public:
  explicit MemoryFormat(const Kelp& img)
    : m_img(img)
  {
  }

  bool canRead() const override { return true; }
  bool canWrite() const override { return false; }
  QString name() const override { return QStringLiteral("Memory"); }
  QString description() const override { return QStringLiteral("Memory"); }
  QStringList extensions() const override { return {QStringLiteral("mem")}; }
  FileFormat fileFormat() const override { return FileFormat::Unknown; }
  void readInfos(const QString&, std::vector<KelpInfo>& infos, KelpSubBlockLists*) override
  {
    infos.assign(1, m_img.info());
  }
  void readMetaTags(const QString&, KelpMetaTags&, std::size_t) override {}
  void readMetaImages(const QString&, KelpPlaneMap<Kelp>&, const KelpRegion&, std::size_t) override {}
  void read(const QString& file, Kelp& img, const KelpRegion& region, std::size_t scene, std::size_t xRatio,
            std::size_t yRatio, std::size_t zRatio) override
  {
    readByBands(file, img, region, scene, xRatio, yRatio, zRatio);
  }
  void read(const QString&, Kelp& img, const KelpRegion& region, std::size_t) override
  {
    // An end of -1 stands for the image's own extent, so the end is resolved before the rows are
    // subtracted: y from 11 to -1 on 97 rows counts 86, where the raw values would give -12 and
    // wrap to a huge unsigned number.
    KelpRegion resolved = region;
    resolved.resolveEnd(m_img.info());
    largestRead = std::max<std::uint64_t>(largestRead, static_cast<std::uint64_t>(resolved.end.y - resolved.start.y));
    ++reads;
    img = m_img.crop(region);
  }

  std::uint64_t largestRead = 0;
  std::uint64_t reads = 0;

private:
  Kelp m_img;
};

template <class T>
Kelp randomImage(const KelpInfo& shape, std::uint32_t seed)
{
  Kelp img(shape);
  std::mt19937_64 random(seed);
  for (std::uint64_t t = 0; t < shape.numTimes; ++t) {
    T* p = img.typedData<T>(t);
    for (std::uint64_t i = 0; i < shape.timeVoxelNumber(); ++i) {
      // Floating-point voxels stay within 1000 of zero, while integers keep the low bits of a
      // 64-bit draw, so an 8-bit voxel can take any of its 256 values.
      if constexpr (std::is_floating_point_v<T>)
        p[i] = static_cast<T>(std::uniform_real_distribution<double>(-1000.0, 1000.0)(random));
      else
        p[i] = static_cast<T>(random());  // the whole range, so the kernel's overshoot saturates
    }
  }
  return img;
}

template <class T>
class RatioReadTyped : public ::testing::Test
{
};
TYPED_TEST_SUITE(RatioReadTyped, test::VoxelValueTypes, test::VoxelTypeNames);

// A ratio read by bands zooms the region band by band; its voxels and info are those of the zoom of
// the whole region read at once (the default ratio read), whatever the bands.
TYPED_TEST(RatioReadTyped, BandsGiveTheZoomOfTheWholeRegion)
{
  using T = TypeParam;
  // 61 and 97 are primes, so no ratio above 1 divides the full width or height and the bands must
  // cope with a remainder: 97 rows at ratio 3 leave 1.
  const KelpInfo shape(61, 97, 5, 2, 2, sizeof(T), VoxelTraits<T>::format);
  const Kelp img = randomImage<T>(shape, 41);
  struct Case
  {
    std::size_t x, y, z;
    KelpRegion region;
  };
  const Case cases[] = {
    {2, 2, 1, KelpRegion()},
    {3, 5, 1, KelpRegion()},
    {16, 16, 1, KelpRegion()},
    {1, 4, 1, KelpRegion(ZVoxelCoordinate(3, 7, 1, 1, 0), ZVoxelCoordinate(50, 90, 4, 2, 2))},
    {2, 3, 2, KelpRegion(ZVoxelCoordinate(0, 11, 0, 0, 1), ZVoxelCoordinate(-1, 80, -1, -1, 2))},
    {1, 1, 3, KelpRegion()},
  };
  // One byte is less than any row needs, which forces the smallest bands.
  for (const std::uint64_t bandBytes : {std::uint64_t{1}, std::uint64_t{5000}, std::uint64_t{0}}) {
    detail::setRatioReadBandBytes(bandBytes);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "ratios " << c.x << " " << c.y << " " << c.z << ", band bytes "
                                        << bandBytes);
      MemoryFormat format(img);
      Kelp banded;
      format.read(QStringLiteral("a.mem"), banded, c.region, 0, c.x, c.y, c.z);
      const Kelp whole = img.crop(c.region).zoom(1.0 / static_cast<double>(c.x), 1.0 / static_cast<double>(c.y),
                                                 1.0 / static_cast<double>(c.z), Interpolant::Cubic, true, false);
      const KelpInfo& a = banded.info();
      const KelpInfo& b = whole.info();
      // The sizes must agree before memcmp runs, since it reads a.timeByteNumber() bytes from both
      // buffers.
      ASSERT_TRUE(a.isSameSize(b));
      EXPECT_EQ(a.voxelFormat, b.voxelFormat);
      EXPECT_EQ(a.voxelSizeX, b.voxelSizeX);
      EXPECT_EQ(a.voxelSizeY, b.voxelSizeY);
      EXPECT_EQ(a.voxelSizeZ, b.voxelSizeZ);
      // Equal bytes are required even for floating-point voxels, so a result that is merely close
      // fails.
      for (std::uint64_t t = 0; t < a.numTimes; ++t)
        EXPECT_EQ(std::memcmp(banded.data(t), whole.data(t), a.timeByteNumber()), 0) << "time point " << t;
      if (bandBytes == 1 && c.y > 1) {
        // One output row per band: no read held the whole region.
        KelpRegion resolved = c.region;
        resolved.resolveEnd(shape);
        // For the region with rows 7 to 90, each read must take fewer than 83 rows.
        EXPECT_LT(format.largestRead, static_cast<std::uint64_t>(resolved.end.y - resolved.start.y));
        EXPECT_GT(format.reads, 2u);
      }
    }
  }
  detail::setRatioReadBandBytes(0);
}

}  // namespace
}  // namespace vorn
