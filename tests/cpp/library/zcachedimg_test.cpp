/*
 * Checks ZCachedImg against voxels that tifffile wrote both as a TIFF and as raw values, so the
 * expected planes do not come from the library's own reader. The suite runs the Python script
 * once, and the tests then read the shared files and the raw vector without changing them. Slices
 * are compared first without transforms, then with a table of one transform per z section, and
 * then for a sequence of single-plane files. The last test covers unsupported sources, indices out
 * of range and a transform of the wrong kind.
 */
#include "img/library/zcachedimg.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QString>
#include <QStringList>

#include "img/core/kelp.h"
#include "img/io/kelpio.h"
#include "img/transform/zimagematrix2dtransform.h"
#include "img/transform/zimagematrix3dtransform.h"
#include "tests/cpp/support/exception_test_support.h"
#include "tests/cpp/support/testpython.h"

namespace vorn {
namespace {

using test::ScratchDir;

// A TZCYX ImageJ hyperstack (t 2, z 3, c 2, 7 x 9 uint16) written by tifffile with its voxels in
// this library's layout (per time point: c, z, y, x), and three single-plane files of a sequence.
constexpr const char* kFixtureScript = R"PY(
import os, sys
import numpy as np
import tifffile
d = sys.argv[1]
rng = np.random.default_rng(5)
h = rng.integers(1, 65535, size=(2, 3, 2, 7, 9), dtype='uint16')
tifffile.imwrite(os.path.join(d, 'stack.tif'), h, imagej=True)
np.ascontiguousarray(h.transpose(0, 2, 1, 3, 4)).tofile(os.path.join(d, 'stack.raw'))
for z in range(3):
    tifffile.imwrite(os.path.join(d, 'plane%d.tif' % z), h[0, z, 0], photometric='minisblack', metadata=None)
)PY";

class ZCachedImgTest : public ::testing::Test
{
protected:
  // Runs once for the suite, since starting Python for each test would be slow. The raw values can
  // be read only after the script has written them.
  static void SetUpTestSuite()
  {
    s_dir = new ScratchDir("zcachedimg_fixtures");
    // The empty name yields the directory path itself, which the script takes as its first
    // argument.
    test::runPython(*s_dir, kFixtureScript, {s_dir->file("")});
    s_raw = new std::vector<std::uint16_t>(test::readValues<std::uint16_t>(s_dir->file("stack.raw")));
  }
  static void TearDownTestSuite()
  {
    delete s_dir;
    delete s_raw;
  }
  static QString file(const std::string& name) { return QString::fromStdString(s_dir->file(name)); }
  static KelpSource stack() { return KelpSource(file("stack.tif"), KelpRegion(), 0, FileFormat::Unknown); }
  // Voxel (x, y) of plane z, channel c, time point t of the fixture.
  static std::uint16_t voxel(std::int64_t x, std::int64_t y, std::size_t z, std::size_t c, std::size_t t)
  {
    // A plane holds 7 x 9 = 63 voxels, with 3 planes per channel and 2 channels per time point.
    // Voxel (1, 2) of z 1, c 1, t 1 is at ((1 * 2 + 1) * 3 + 1) * 63 + 2 * 9 + 1 = 649. The
    // indices are not checked.
    return (*s_raw)[((t * 2 + c) * 3 + z) * 63 + static_cast<std::size_t>(y) * 9 + static_cast<std::size_t>(x)];
  }
  // Copies time point 0 only, which is all a slice holds.
  static std::vector<std::uint16_t> voxels(const Kelp& img)
  {
    const std::uint16_t* p = img.typedData<std::uint16_t>(0);
    return std::vector<std::uint16_t>(p, p + img.info().timeVoxelNumber());
  }

  static ScratchDir* s_dir;
  static std::vector<std::uint16_t>* s_raw;
};
ScratchDir* ZCachedImgTest::s_dir = nullptr;
std::vector<std::uint16_t>* ZCachedImgTest::s_raw = nullptr;

TEST_F(ZCachedImgTest, WithoutTransformsSlicesAreTheFilePlanes)
{
  const ZCachedImg cached(stack());
  const KelpInfo info = cached.imgInfo();
  EXPECT_EQ(info, Kelp::readImgInfo(stack()));
  EXPECT_EQ(info.width, 9u);
  EXPECT_EQ(info.depth, 3u);
  EXPECT_EQ(info.numChannels, 2u);
  EXPECT_EQ(info.numTimes, 2u);
  for (std::size_t t = 0; t < 2; ++t)
    for (std::size_t z = 0; z < 3; ++z) {
      const Kelp plane = cached.slice(z, t);
      ASSERT_EQ(plane.info().depth, 1u);
      ASSERT_EQ(plane.info().numChannels, 2u);
      ASSERT_EQ(plane.info().numTimes, 1u);
      // Filled in the buffer order of a slice: all of channel 0 row by row, then channel 1.
      std::vector<std::uint16_t> expected;
      for (std::size_t c = 0; c < 2; ++c)
        for (std::int64_t y = 0; y < 7; ++y)
          for (std::int64_t x = 0; x < 9; ++x)
            expected.push_back(voxel(x, y, z, c, t));
      EXPECT_EQ(voxels(plane), expected) << "z " << z << " t " << t;
    }
}

TEST_F(ZCachedImgTest, TransformsWarpEveryChannelOfTheirSection)
{
  ZCachedImg cached(stack());
  ZImageTransformMap table;
  // Whole-voxel shifts, so that linear sampling lands on voxels and the result can be compared
  // exactly. Section 0 stays in place, and the others move in both directions along each axis.
  const int shifts[3][2] = {{0, 0}, {2, -1}, {-3, 4}};
  for (std::size_t z = 0; z < 3; ++z) {
    auto t = std::make_unique<ZImageTranslation2DTransform>();
    t->setParameters(std::vector<double>{static_cast<double>(shifts[z][0]), static_cast<double>(shifts[z][1])});
    // Positions outside the plane take the constant 7, which expectedPlane repeats.
    t->sampling = {Interpolant::Linear, false, BoundaryMode::Constant, 7.0};
    table[z] = std::move(t);
  }
  // The cache uses the caller's table through the pointer: the erase further down takes effect
  // without another call. The table must therefore stay alive while slices are read.
  cached.setTransforms(&table);
  const auto expectedPlane = [&](std::size_t z, std::size_t c, std::size_t t) {
    std::vector<std::uint16_t> out;
    for (std::int64_t y = 0; y < 7; ++y)
      for (std::int64_t x = 0; x < 9; ++x) {
        // The transform maps an output position to the source position it reads. With the shift
        // (2, -1) of section 1, output (0, 0) reads (2, -1), which lies outside and gives 7, while
        // output (0, 1) reads (2, 0).
        const std::int64_t sx = x + shifts[z][0], sy = y + shifts[z][1];
        out.push_back(sx >= 0 && sx < 9 && sy >= 0 && sy < 7 ? voxel(sx, sy, z, c, t) : 7);
      }
    return out;
  };
  for (std::size_t z = 0; z < 3; ++z) {
    const Kelp plane = cached.slice(z, 1);
    // Warping must leave the description of the plane as a plain read of that z and t gives it, so
    // the whole info is compared and not just the size.
    EXPECT_EQ(plane.info(), Kelp(KelpSource(stack().filenames, Dimension::Z, false,
                                            KelpRegion({0, 0, static_cast<std::int64_t>(z), 0, 1},
                                                       {-1, -1, static_cast<std::int64_t>(z) + 1, -1, 2}),
                                            0, FileFormat::Unknown, true, false))
                              .info());
    std::vector<std::uint16_t> expected = expectedPlane(z, 0, 1);
    const std::vector<std::uint16_t> second = expectedPlane(z, 1, 1);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(voxels(plane), expected) << "z " << z;
    // A channel slice always reads time point 0.
    EXPECT_EQ(voxels(cached.channelSlice(z, 1)), expectedPlane(z, 1, 0)) << "z " << z;
  }
  // The default assembly calls slice from worker threads, each through its own registry.
  const Kelp whole = cached.wholeImg();
  for (std::size_t t = 0; t < 2; ++t)
    for (std::size_t c = 0; c < 2; ++c)
      for (std::size_t z = 0; z < 3; ++z) {
        // Each time point has its own buffer, with the planes of a channel next to each other:
        // channel 1, z 2 starts at (1 * 3 + 2) * 63 = 315.
        const std::uint16_t* p = whole.typedData<std::uint16_t>(t) + (c * 3 + z) * 63;
        EXPECT_EQ(std::vector<std::uint16_t>(p, p + 63), expectedPlane(z, c, t));
      }

  // A section without a transform is the table's out-of-range error, before any warping.
  table.erase(2);
  // Section 2 exists in the file, so the error can come only from the table lookup.
  EXPECT_THROW(cached.slice(2, 0), std::out_of_range);
  EXPECT_THROW(cached.channelSlice(2, 0), std::out_of_range);
  cached.setTransforms(nullptr);
  // With the table detached the same section reads again as the plain file plane: z 2 of channel 0
  // at time 0, raw values 126 to 188.
  EXPECT_EQ(voxels(cached.channelSlice(2, 0)),
            std::vector<std::uint16_t>(s_raw->begin() + 2 * 63, s_raw->begin() + 3 * 63));
}

TEST_F(ZCachedImgTest, ASequenceIsReadPlaneByPlane)
{
  // The script wrote these files from time point 0 and channel 0, hence the zeros in the expected
  // voxels below.
  const QStringList files = {file("plane0.tif"), file("plane1.tif"), file("plane2.tif")};
  ZCachedImg cached(KelpSource(files, Dimension::Z, false, KelpRegion(), 0, FileFormat::Unknown, true, false));
  EXPECT_EQ(cached.imgInfo().depth, 3u);
  ZImageTransformMap table;
  // Every section needs an entry once a table is set, even when nothing is to be moved.
  for (std::size_t z = 0; z < 3; ++z)
    table[z] = std::make_unique<ZImageRigid2DTransform>();
  cached.setTransforms(&table);
  for (std::size_t z = 0; z < 3; ++z) {
    std::vector<std::uint16_t> expected;
    for (std::int64_t y = 0; y < 7; ++y)
      for (std::int64_t x = 0; x < 9; ++x)
        expected.push_back(voxel(x, y, z, 0, 0));
    // The identity with the default Cubic sampling reproduces the plane.
    EXPECT_EQ(voxels(cached.slice(z, 0)), expected);
  }
}

TEST_F(ZCachedImgTest, BadInput)
{
  KelpSource region = stack();
  // A start of x = 1 is enough to make the region something other than the whole image, and the
  // constructor refuses it.
  region.region = KelpRegion({1, 0, 0, 0, 0}, {-1, -1, -1, -1, -1});
  EXPECT_THAT(test::messageOf([&] { ZCachedImg{region}; }), ::testing::HasSubstr("region is not supported yet"));
  EXPECT_THROW(ZCachedImg{KelpSource()}, ZException);
  ZCachedImg cached(stack());
  // The fixture has z 0 to 2, times 0 to 1 and channels 0 to 1, so each of these three calls is
  // one past the end.
  EXPECT_THROW(cached.slice(3, 0), ZException);
  EXPECT_THROW(cached.slice(0, 2), ZException);
  EXPECT_THROW(cached.channelSlice(0, 2), ZException);
  ZImageTransformMap table;
  // The table accepts a 3D transform and setTransforms does not complain. The kind is checked only
  // when a slice needs it.
  table[0] = std::make_unique<ZImageRigid3DTransform>();
  cached.setTransforms(&table);
  EXPECT_THAT(test::messageOf([&] { cached.slice(0, 0); }), ::testing::HasSubstr("Check failed: is2DTransform()"));
}

}  // namespace
}  // namespace vorn
