// Image sequences read through the registry, checked against NumPy's concatenate and pad, and the
// padded crop.
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/cpp/support/exception_test_support.h"
#include "img/core/kelp.h"
#include "img/runtime/kelpinit.h"
#include "img/io/kelpio.h"
#include "img/core/kelpsource.h"
#include "img/core/kelpsubblock.h"
#include "img/core/zexception.h"
#include "tests/cpp/support/testformat.h"
#include "tests/cpp/support/testpython.h"

namespace vorn {
namespace {

using test::messageOf;
using test::ScopedEveryThreadTestFormat;
using test::TestFormat;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The test format is registered under this key and the reads name it, so the file extension plays
// no part in choosing a format.
constexpr FileFormat kKey = FileFormat::Vaa3DRaw;

// A uint16 image of pseudo-random voxels in [low, low + 800], so files differ in their extremes.
Kelp randomImage(std::uint64_t w, std::uint64_t h, std::uint64_t d, std::uint64_t c, std::uint64_t t,
                 std::uint32_t seed, std::uint16_t low)
{
  Kelp img(KelpInfo(w, h, d, c, t, 2, VoxelFormat::Unsigned));
  // Unsigned arithmetic wraps modulo 2^32, so a given seed yields the same voxels on every run.
  // The state carries on across time points, which therefore do not repeat one another.
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::uint64_t ti = 0; ti < t; ++ti) {
    auto* p = img.typedData<std::uint16_t>(ti);
    for (std::uint64_t i = 0; i < img.info().timeVoxelNumber(); ++i) {
      // The low bits of such a generator have short periods, hence the shift by 8 before the
      // remainder. 801 possible remainders give 0 to 800 above low.
      state = state * 1664525u + 1013904223u;
      p[i] = static_cast<std::uint16_t>(low + (state >> 8) % 801);
    }
  }
  return img;
}

// Appends the time points one after another, which gives the t, c, z, y, x order that the NumPy
// script reads and writes.
std::vector<char> bytesOf(const Kelp& img)
{
  std::vector<char> out;
  for (std::uint64_t t = 0; t < img.info().numTimes; ++t) {
    const auto* p = reinterpret_cast<const char*>(img.data(t));
    out.insert(out.end(), p, p + img.info().timeByteNumber());
  }
  return out;
}

// Restores the sequence flag after a test that changes it.
class FlagGuard
{
public:
  FlagGuard()
    : m_saved(FLAGS_kelp_use_multithreaded_image_sequence_reading)
  {
  }
  // Runs as a fixture member's destructor, so the flag is restored even when an ASSERT leaves a
  // test early.
  ~FlagGuard() { FLAGS_kelp_use_multithreaded_image_sequence_reading = m_saved; }

private:
  bool m_saved;
};

class SequenceTest : public ::testing::Test
{
protected:
  SequenceTest()
    : m_dir("sequence")
    , m_format(kKey, "Test", {"vtst"})
  {
  }

  // Writes the scenes as one file of the test format and returns its name.
  QString writeFile(const std::vector<Kelp>& scenes)
  {
    // The running number keeps the names f0.vtst, f1.vtst and so on distinct within a test.
    const QString name = QString::fromStdString(m_dir.file(fmt::format("f{}.vtst", m_files++)));
    TestFormat::writeScenes(name, scenes);
    return name;
  }
  QString writeFile(const Kelp& img) { return writeFile(std::vector<Kelp>{img}); }

  // Members are destroyed in reverse order: the flag is restored first, then the format goes, and
  // the folder last.
  test::ScratchDir m_dir;
  // Registered for every thread because a sequence may be read by worker threads, which would not
  // see a format registered for the test's thread alone.
  ScopedEveryThreadTestFormat m_format;
  int m_files = 0;
  FlagGuard m_flag;
};

// np.concatenate of the files' arrays (shape t, c, z, y, x) along an axis, each first centred by
// np.pad with its own minimum or maximum when expanding, then cut to the region.
// np.concatenate of the files' arrays (shape t, c, z, y, x) along an axis, each first centred by
// np.pad when expanding, then cut to the region. The pad value of a file is the minimum (maximum)
// of the part of it that the region reads: its whole x-y planes within the region's other ranges.
const char* const kConcatScript = R"(
import os, sys
import numpy as np
d = sys.argv[1]
axis, expand, usemax = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
sx, sy, sz, sc, st, ex, ey, ez, ec, et = map(int, sys.argv[5:15])
shapes = [tuple(map(int, s.split(','))) for s in sys.argv[15:]]
arrs = [np.fromfile(os.path.join(d, f'in{i}.raw'), dtype='<u2').reshape(s) for i, s in enumerate(shapes)]
starts = [st, sc, sz]
ends = [et, ec, ez]
if expand:
    H = max(a.shape[3] for a in arrs)
    W = max(a.shape[4] for a in arrs)
    out = []
    k = 0
    for a in arrs:
        n = a.shape[axis]
        sl = []
        for ax in range(3):
            lo, hi = starts[ax], ends[ax] if ends[ax] >= 0 else None
            if ax == axis:
                hi = min(hi if hi is not None else k + n, k + n) - k
                lo = max(lo - k, 0)
            sl.append(slice(lo, hi))
        k += n
        part = a[tuple(sl)]
        dh, dw = H - a.shape[3], W - a.shape[4]
        v = (part.max() if usemax else part.min()) if part.size else 0
        out.append(np.pad(a, ((0, 0), (0, 0), (0, 0), (dh // 2, dh - dh // 2), (dw // 2, dw - dw // 2)),
                          constant_values=v))
    arrs = out
j = np.concatenate(arrs, axis=axis)
e = [v if v >= 0 else None for v in (ex, ey, ez, ec, et)]
r = j[st:e[4], sc:e[3], sz:e[2], sy:e[1], sx:e[0]]
np.ascontiguousarray(r).astype('<u2').tofile(os.path.join(d, 'out.raw'))
)";

// Relies on Dimension counting X, Y, Z, C, T from 0. The arrays are shaped t, c, z, y, x, so T
// becomes axis 0, C axis 1 and Z axis 2.
int numpyAxis(Dimension d)
{
  return 4 - static_cast<int>(d);
}

std::vector<char> numpyReference(const std::vector<Kelp>& pieces, Dimension catDim, bool expand, bool useMax,
                                 const KelpRegion& region)
{
  std::vector<std::vector<char>> inputs;
  // The order of the arguments is the script's contract: axis, expand and usemax, then five
  // starts, five ends and one shape per file. The script's first argument, its folder, is not part
  // of this string.
  std::string args = fmt::format("{} {} {}", numpyAxis(catDim), expand ? 1 : 0, useMax ? 1 : 0);
  const ZVoxelCoordinate& s = region.start;
  const ZVoxelCoordinate& e = region.end;
  // Negative ends are passed on as they are; the script turns them into None, which slices to the
  // end of the axis.
  args += fmt::format(" {} {} {} {} {} {} {} {} {} {}", s.x, s.y, s.z, s.c, s.t, e.x, e.y, e.z, e.c, e.t);
  for (const Kelp& p : pieces) {
    inputs.push_back(bytesOf(p));
    const KelpInfo& i = p.info();
    // The shape is listed from the slowest axis to the fastest, matching the bytes appended above.
    args += fmt::format(" {},{},{},{},{}", i.numTimes, i.numChannels, i.depth, i.height, i.width);
  }
  return test::runPythonOracle("sequence_numpy", kConcatScript, inputs, args);
}

// One sequence and the ways to read it. The files must agree in the dimensions other than catDim,
// except that expandXY lets width and height differ.
struct SequenceCase
{
  const char* name;
  Dimension catDim;
  bool expandXY;
  bool expandWithMaxValue;
  // (w, h, d, c, t) of each file.
  std::vector<std::array<std::uint64_t, 5>> files;
  // Regions to read besides the whole scene; ratio 2 is read for the whole scene and the first one.
  std::vector<KelpRegion> regions;
};

KelpRegion region(ZVoxelCoordinate s, ZVoxelCoordinate e)
{
  return KelpRegion(s, e);
}

TEST_F(SequenceTest, JoinedReadsEqualNumpyConcatenateAndPadWithTheFlagOnAndOff)
{
  // The regions are chosen to cross file borders. In "z" the files cover planes 0 to 3, 4 to 6 and
  // 7 to 8, so z 3 to 6 takes the last plane of the first file and the whole second one. In "z
  // expanded with min" the first file sits at x 1 to 8 of 11, so the region from x 9 sees nothing
  // but padding there.
  const std::vector<SequenceCase> cases = {
    {"z",
     Dimension::Z,
     false,
     false,
     {{8, 6, 4, 1, 1}, {8, 6, 3, 1, 1}, {8, 6, 2, 1, 1}},
     {region({1, 0, 3, 0, 0}, {7, 5, 7, 1, 1}), region({0, 0, 5, 0, 0}, {-1, -1, 6, -1, -1})}},
    {"c", Dimension::C, false, false, {{7, 5, 2, 2, 2}, {7, 5, 2, 3, 2}}, {region({0, 1, 0, 1, 1}, {-1, 4, -1, 4, 2})}},
    {"t",
     Dimension::T,
     false,
     false,
     {{6, 5, 3, 1, 2}, {6, 5, 3, 1, 3}, {6, 5, 3, 1, 1}},
     {region({2, 0, 1, 0, 1}, {5, -1, 3, -1, 5})}},
    {"z expanded with min",
     Dimension::Z,
     true,
     false,
     {{8, 6, 2, 1, 1}, {11, 5, 3, 1, 1}},
     {region({0, 0, 1, 0, 0}, {3, 2, 4, 1, 1}), region({9, 4, 0, 0, 0}, {11, 6, -1, -1, -1})}},
    {"t expanded with max",
     Dimension::T,
     true,
     true,
     {{5, 7, 2, 2, 1}, {9, 4, 2, 2, 2}},
     {region({1, 1, 0, 1, 0}, {8, 7, 2, 2, 3})}},
    {"c expanded with max",
     Dimension::C,
     true,
     true,
     {{6, 6, 2, 1, 1}, {4, 3, 2, 2, 1}},
     {region({0, 0, 0, 0, 0}, {2, 6, 1, 3, 1})}},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Kelp> arrays;
    QStringList files;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      const auto& e = c.files[i];
      // The value ranges do not overlap: 100 to 900 for the first file, 1100 to 1900 for the
      // second. A plane or a pad value taken from the wrong file therefore shows up.
      arrays.push_back(randomImage(e[0], e[1], e[2], e[3], e[4], static_cast<std::uint32_t>(i + 7),
                                   static_cast<std::uint16_t>(100 + 1000 * i)));
      files << writeFile(arrays.back());
    }
    std::vector<KelpRegion> regions = c.regions;
    // The default region reads the whole scene. It goes in front, so index 0 is the whole scene
    // and index 1 the first listed region.
    regions.insert(regions.begin(), KelpRegion());
    for (const KelpRegion& r : regions) {
      SCOPED_TRACE(fmt::format("region {}", r));
      const std::vector<char> expected = numpyReference(arrays, c.catDim, c.expandXY, c.expandWithMaxValue, r);
      // The flag switches between parallel and serial reading. Both are compared with NumPy, so
      // neither serves as the reference for the other.
      FLAGS_kelp_use_multithreaded_image_sequence_reading = true;
      Kelp on(files, c.catDim, false, r, 0, 1, 1, 1, kKey, c.expandXY, c.expandWithMaxValue);
      FLAGS_kelp_use_multithreaded_image_sequence_reading = false;
      Kelp off(files, c.catDim, false, r, 0, 1, 1, 1, kKey, c.expandXY, c.expandWithMaxValue);
      EXPECT_EQ(bytesOf(on), expected);
      EXPECT_EQ(bytesOf(off), expected);
      EXPECT_EQ(on.info(), off.info());
      // The region's info agrees with what was read.
      const KelpSource source(files, c.catDim, false, r, 0, kKey, c.expandXY, c.expandWithMaxValue);
      // Infos alone must predict the size of the read, because callers can plan with them before
      // loading voxels.
      const KelpInfo info = Kelp::readImgInfo(source);
      EXPECT_TRUE(info.isSameSize(on.info()));
      // r refers to an element of regions, so the pointer difference is its index. Indices 0 and 1
      // go on to the ratio check and later ones stop here.
      if (&r - regions.data() > 1)
        continue;
      // Ratios apply once, to the joined region.
      const Kelp zoomed = std::as_const(off).zoom(0.5, 0.5, 0.5, Interpolant::Cubic, true, false);
      FLAGS_kelp_use_multithreaded_image_sequence_reading = true;
      // The source carries files, region, scene, format and expansion; the ratios are passed
      // separately.
      const Kelp atRatio(source, 2, 2, 2);
      // Cubic interpolation along z draws on neighbouring planes, so zooming file by file would
      // give other voxels where two files meet.
      EXPECT_EQ(bytesOf(atRatio), bytesOf(zoomed));
      EXPECT_TRUE(atRatio.info().isSameSize(zoomed.info()));
    }
  }
}

TEST_F(SequenceTest, CatScenesJoinsEverySceneOfEveryFileInOrder)
{
  // The files hold two and three scenes. That is allowed here because catScenes lines up the
  // scenes of the files as separate pieces.
  const std::vector<Kelp> a = {randomImage(5, 4, 2, 1, 1, 1, 100), randomImage(5, 4, 2, 1, 1, 2, 1100)};
  const std::vector<Kelp> b = {randomImage(5, 4, 2, 1, 1, 3, 2100), randomImage(5, 4, 2, 1, 1, 4, 3100),
                               randomImage(5, 4, 2, 1, 1, 5, 4100)};
  const QStringList files = {writeFile(a), writeFile(b)};
  std::vector<Kelp> all = a;
  all.insert(all.end(), b.begin(), b.end());
  // The joined order is a[0], a[1], b[0], b[1], b[2] with two planes each. Planes 3 to 7 are thus
  // the second plane of a[1] and the whole of b[0] and b[1].
  const KelpRegion r({1, 0, 3, 0, 0}, {4, 4, 8, 1, 1});
  for (bool flag : {true, false}) {
    FLAGS_kelp_use_multithreaded_image_sequence_reading = flag;
    const std::vector<KelpInfo> infos = Kelp::readImgInfos(files, Dimension::Z, true, nullptr, kKey, false);
    ASSERT_EQ(infos.size(), 1u);
    // Five scenes of two planes each.
    EXPECT_EQ(infos[0].depth, 10u);
    EXPECT_EQ(bytesOf(Kelp(files, Dimension::Z, true, KelpRegion(), 0, 1, 1, 1, kKey, false, false)),
              numpyReference(all, Dimension::Z, false, false, KelpRegion()));
    EXPECT_EQ(bytesOf(Kelp(files, Dimension::Z, true, r, 0, 1, 1, 1, kKey, false, false)),
              numpyReference(all, Dimension::Z, false, false, r));
    // One file with catScenes is a sequence of its own scenes.
    const KelpSource one(QStringList{files[1]}, Dimension::T, true, KelpRegion(), 0, kKey, false, false);
    // Three scenes of one time point each become three time points, so a list with one file is not
    // reduced to a plain read when catScenes is set.
    EXPECT_EQ(Kelp::readImgInfo(one).numTimes, 3u);
    EXPECT_EQ(bytesOf(Kelp(one)), numpyReference(b, Dimension::T, false, false, KelpRegion()));
  }
  // Without catScenes, scene 1 of each file joins scene 1 of the first.
  const std::vector<Kelp> c = {randomImage(5, 4, 2, 1, 1, 6, 100), randomImage(5, 4, 2, 1, 1, 7, 200)};
  const QStringList twoScenes = {writeFile(a), writeFile(c)};
  // The scene argument 1 selects the second scene of both files, hence the reference built from
  // a[1] and c[1].
  EXPECT_EQ(bytesOf(Kelp(twoScenes, Dimension::Z, false, KelpRegion(), 1, 1, 1, 1, kKey, false, false)),
            numpyReference({a[1], c[1]}, Dimension::Z, false, false, KelpRegion()));
}

TEST_F(SequenceTest, JoinedInfosKeepTheFirstFilesFieldsAndFollowTheNewCounts)
{
  Kelp first = randomImage(10, 8, 2, 2, 5, 1, 100);
  // Set on the first file alone, so finding these sizes in the joined info shows which file they
  // came from.
  first.info().voxelSizeX = 0.5;
  first.info().voxelSizeZ = 3;
  const QStringList files = {writeFile(first), writeFile(randomImage(10, 8, 2, 2, 3, 2, 100)),
                             writeFile(randomImage(10, 8, 2, 2, 2, 3, 100))};
  const std::vector<KelpInfo> infos = Kelp::readImgInfos(files, Dimension::T, false, nullptr, kKey, false);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].numTimes, 10u);
  EXPECT_EQ(infos[0].voxelSizeX, 0.5);
  EXPECT_EQ(infos[0].voxelSizeZ, 3);
  // Time stamps run on across the joined 5 + 3 + 2 points as 0 to 9; the later files do not
  // restart at 0.
  std::vector<double> stamps(10);
  for (std::size_t i = 0; i < stamps.size(); ++i)
    stamps[i] = static_cast<double>(i);
  EXPECT_EQ(infos[0].timeStamps, stamps);

  const QStringList channels = {writeFile(randomImage(4, 4, 1, 2, 1, 1, 0)),
                                writeFile(randomImage(4, 4, 1, 3, 1, 2, 0))};
  const std::vector<KelpInfo> c = Kelp::readImgInfos(channels, Dimension::C, false, nullptr, kKey, false);
  // 2 + 3 channels. Names and colours have to grow with the count, since the first file supplies
  // just two.
  EXPECT_EQ(c[0].numChannels, 5u);
  EXPECT_EQ(c[0].channelNames.size(), 5u);
  EXPECT_EQ(c[0].channelColors.size(), 5u);

  // Expansion: the largest width and height; one file is the single-file read.
  const QStringList wide = {writeFile(randomImage(100, 8, 1, 1, 1, 1, 0)),
                            writeFile(randomImage(120, 6, 1, 1, 1, 2, 0))};
  const KelpInfo joined = Kelp::readImgInfos(wide, Dimension::Z, false, nullptr, kKey, true)[0];
  // The maximum is taken separately for width and height: files of 100 x 8 and 120 x 6 give 120 x
  // 8, a size neither of them has.
  EXPECT_EQ(joined.width, 120u);
  EXPECT_EQ(joined.height, 8u);
  EXPECT_EQ(joined.depth, 2u);
  EXPECT_EQ(Kelp::readImgInfos(QStringList{wide[0]}, Dimension::Z, false, nullptr, kKey, true),
            Kelp::readImgInfos(wide[0], nullptr, kKey));
}

TEST_F(SequenceTest, PadValueIsThePiecesOwnMinimumOrMaximum)
{
  // The maximum sits at the left edge and the minimum in the middle, so neither repeating the edge
  // voxel nor padding with zero could pass for the right value in both rounds.
  Kelp narrow(KelpInfo(3, 1, 1, 1, 1, 2, VoxelFormat::Unsigned));
  narrow.setValue<std::uint16_t>({0, 0, 0, 0, 0}, 900);
  narrow.setValue<std::uint16_t>({1, 0, 0, 0, 0}, 100);
  narrow.setValue<std::uint16_t>({2, 0, 0, 0, 0}, 500);
  const QStringList files = {writeFile(narrow), writeFile(randomImage(6, 1, 1, 1, 1, 1, 0))};
  for (bool useMax : {false, true}) {
    const Kelp img(files, Dimension::Z, false, KelpRegion(), 0, 1, 1, 1, kKey, true, useMax);
    // The pad comes from this file's own 900, 100 and 500; the second file's voxels must not
    // influence it.
    const double pad = useMax ? 900 : 100;
    // 3 columns short: 1 on the left, 2 on the right.
    const std::vector<double> row0 = {pad, 900, 100, 500, pad, pad};
    for (std::int64_t x = 0; x < 6; ++x)
      EXPECT_EQ(img.value({x, 0, 0, 0, 0}), row0[static_cast<std::size_t>(x)]) << x;
  }
}

TEST_F(SequenceTest, SubBlocksArePlacedInTheJoinedImageAndKeepTheCallersFormat)
{
  // Reports one block per file, reaching over the whole x, y, z and channel extent but just the
  // first time point, so its t within the file is 0.
  m_format->subBlocks = [](const QString& file, const KelpInfo& info) {
    KelpSource s(
      file,
      KelpRegion({0, 0, 0, 0, 0}, {static_cast<std::int64_t>(info.width), static_cast<std::int64_t>(info.height),
                                   static_cast<std::int64_t>(info.depth), -1, 1}),
      0, kKey);
    return KelpSubBlocks{std::make_shared<KelpTileSubBlock>(s, 1, 1, 1, ImgMergeMode::Mean)};
  };
  const QStringList files = {writeFile(randomImage(4, 3, 2, 1, 5, 1, 0)), writeFile(randomImage(4, 3, 2, 1, 3, 2, 0)),
                             writeFile(randomImage(4, 3, 2, 1, 2, 3, 0))};
  for (bool flag : {true, false}) {
    FLAGS_kelp_use_multithreaded_image_sequence_reading = flag;
    KelpSubBlockLists lists;
    Kelp::readImgInfos(files, Dimension::T, false, &lists, kKey, false);
    ASSERT_EQ(lists.size(), 1u);
    ASSERT_EQ(lists[0].size(), 3u);
    // Each block is moved by the number of time points before its file: 0, then 5, then 5 + 3 = 8.
    EXPECT_EQ(lists[0][0]->t, 0);
    EXPECT_EQ(lists[0][1]->t, 5);
    EXPECT_EQ(lists[0][2]->t, 8);
  }

  // Along C every plane is one tile block over the whole sequence, with the caller's format and
  // expansion, and reads the plane of the joined image.
  const QStringList channels = {writeFile(randomImage(4, 3, 2, 2, 2, 4, 0)),
                                writeFile(randomImage(4, 3, 2, 1, 2, 5, 0))};
  KelpSubBlockLists lists;
  const std::vector<KelpInfo> infos = Kelp::readImgInfos(channels, Dimension::C, false, &lists, kKey, false);
  ASSERT_EQ(lists.size(), 1u);
  // Two time points of two planes give four blocks. Index 3 is therefore t 1, z 1, which the
  // region's start confirms.
  ASSERT_EQ(lists[0].size(), 4u);  // t outermost, then z
  const auto* block = dynamic_cast<const KelpTileSubBlock*>(lists[0][3].get());
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->source.format, kKey);
  EXPECT_FALSE(block->source.expandXY);
  // The region spans channels 0 to 2, of which two lie in the first file and one in the second, so
  // the block must carry the whole file list as its source.
  EXPECT_EQ(block->source.region, KelpRegion({0, 0, 1, 0, 1}, {4, 3, 2, 3, 2}));
  const Kelp whole(channels, Dimension::C, false, KelpRegion(), 0, 1, 1, 1, kKey, false, false);
  const Kelp plane = Kelp::readSubBlock(channels, Dimension::C, false, 0, 3, kKey, false);
  // Reading the block on its own must match cutting the same region out of the full join.
  EXPECT_EQ(bytesOf(plane), bytesOf(whole.crop(block->source.region)));
  // Four blocks have indices 0 to 3; the "max" in the message is the count itself.
  EXPECT_EQ(messageOf([&] { Kelp::readSubBlock(channels, Dimension::C, false, 0, 4, kKey, false); }),
            "blockIndex 4 overflow, max 4");
  EXPECT_EQ(messageOf([&] { Kelp::readSubBlock(channels, Dimension::C, false, 1, 0, kKey, false); }),
            "scene 1 overflow, max 1");
  EXPECT_EQ(infos[0].numChannels, 3u);
}

TEST_F(SequenceTest, FailuresNameTheirCause)
{
  const Kelp base = randomImage(4, 3, 2, 1, 1, 1, 0);
  const QString a = writeFile(base);
  const QString b = writeFile(randomImage(4, 3, 2, 1, 1, 2, 0));
  const QString lower = writeFile(randomImage(4, 2, 2, 1, 1, 3, 0));
  // Same size as the others but one byte per voxel, so the type check is the one to fail. Its
  // voxel values play no part.
  Kelp bytes(KelpInfo(4, 3, 2, 1, 1, 1, VoxelFormat::Unsigned));
  const QString u8 = writeFile(bytes);
  const QString twoScenes = writeFile(std::vector<Kelp>{base, base});
  const QString garbage = QString::fromStdString(m_dir.file("garbage.vtst"));
  // 32 counts the 31 characters of the text and its terminating null.
  test::writeBytes(garbage.toStdString(), "not a header at all, not at all", 32);
  const QString missing = QString::fromStdString(m_dir.file("missing.vtst"));
  const KelpInfo info = Kelp::readImgInfos(a, nullptr, kKey)[0];
  const KelpInfo lowerInfo = Kelp::readImgInfos(lower, nullptr, kKey)[0];
  const KelpInfo u8Info = Kelp::readImgInfos(u8, nullptr, kKey)[0];
  // Taken from a plain single-file read, so the comparison below shows that a sequence passes the
  // file's error on unchanged.
  const std::string garbageText = messageOf([&] { Kelp::readImgInfos(garbage, nullptr, kKey); });

  std::vector<KelpInfo> infos;
  // The infos are collected in a list shared by the calls; the helper returns the message alone.
  auto infosOf = [&](const QStringList& files, Dimension dim, bool expandXY) {
    return messageOf([&] { KelpIO::instance().readImgInfos(files, dim, false, infos, nullptr, kKey, expandXY); });
  };
  auto imgOf = [&](const QStringList& files, const KelpRegion& r, std::size_t scene) {
    return messageOf([&] { Kelp(files, Dimension::Z, false, r, scene, 1, 1, 1, kKey, false, false); });
  };
  for (bool flag : {true, false}) {
    SCOPED_TRACE(flag);
    FLAGS_kelp_use_multithreaded_image_sequence_reading = flag;
    EXPECT_EQ(infosOf({}, Dimension::Z, false), "Read sequence failed: empty file list");
    // The mismatch is reported against image 0, the reference for the later files, even though the
    // faulty file stands third.
    EXPECT_EQ(infosOf({a, b, u8}, Dimension::Z, false),
              fmt::format("Read sequence failed: image type don't match, can not cat Img {} <{}> to Img 0 <{}>",
                          u8.toStdString(), u8Info, info));
    EXPECT_EQ(infosOf({a, lower}, Dimension::Z, false),
              fmt::format("Read sequence failed: image dimension don't match, can not cat Img {} <{}> to Img 0 <{}>",
                          lower.toStdString(), lowerInfo, info));
    EXPECT_EQ(infosOf({a, twoScenes}, Dimension::Z, false),
              "Read sequence failed: images have different number of scenes");
    // A missing file in a sequence is reported as such, unlike a single-file read, where the
    // format's own open error appears.
    EXPECT_EQ(infosOf({a, b, missing}, Dimension::Z, false),
              fmt::format("file {} does not exist", missing.toStdString()));
    EXPECT_EQ(infosOf({a, garbage}, Dimension::Z, false), garbageText);
    // Sequences join along Z, C or T; X and Y are refused, also when expansion is on.
    EXPECT_THAT(infosOf({a, b}, Dimension::X, true),
                StartsWith("Check failed: catDim != Dimension::X && catDim != Dimension::Y"));
    EXPECT_THAT(infosOf({a, b}, Dimension::Y, true), StartsWith("Check failed:"));
    EXPECT_EQ(imgOf({a, b}, KelpRegion(), 1), "invalid scene for image sequence");
    // Even a region that would fit is refused for its scene, with the same text as the default
    // region.
    EXPECT_EQ(imgOf({a, b}, KelpRegion({0, 0, 0, 0, 0}, {4, 3, 2, 1, 1}), 1), "invalid scene for image sequence");
    // Two files of depth 2 join to 4 planes, so an end of 5 in z is one too far. The message
    // describes the joined image, not a single file.
    const KelpRegion beyond({0, 0, 0, 0, 0}, {4, 3, 5, 1, 1});
    KelpInfo joined = info;
    joined.depth = 4;
    EXPECT_EQ(imgOf({a, b}, beyond, 0),
              fmt::format("Invalid image region. Image info: '{}', region: '{}'", joined, beyond));
  }

  // Ratios are refused before any file is opened; the caller's image stays as it was.
  const int before = m_format->readInfosCalls + m_format->readCalls;
  Kelp kept = base;
  EXPECT_THAT(messageOf([&] {
                // The first ratio is 0; the scene argument before it is 0 as well, which is valid.
                KelpIO::instance().readImgSequence({a, b}, Dimension::Z, false, KelpRegion(), kept, 0, 0, 1, 1, kKey,
                                                   false, false);
              }),
              StartsWith("Check failed: xRatio >= 1 && yRatio >= 1 && zRatio >= 1"));
  // Comparing the counters with their earlier value shows that the format was not asked for infos
  // or voxels.
  EXPECT_EQ(m_format->readInfosCalls + m_format->readCalls, before);
  // This refusal happens before the output is touched, in contrast to a read that fails in the
  // format and leaves the image empty.
  EXPECT_EQ(bytesOf(kept), bytesOf(base));

  // Sources.
  EXPECT_EQ(messageOf([] { Kelp::readImgInfo(KelpSource()); }), "invalid image source");
  // The braces matter: with parentheses the statement would declare a function named KelpSource,
  // and no image would be read.
  EXPECT_EQ(messageOf([] { Kelp{KelpSource()}; }), "invalid image source");
  const KelpSource sceneOne({a, b}, Dimension::Z, false, KelpRegion(), 1, kKey, false, false);
  // Asking for the info of scene 1 when the joined list holds one gives a shorter text than
  // reading its voxels does.
  EXPECT_EQ(messageOf([&] { Kelp::readImgInfo(sceneOne); }), "invalid scene");
}

TEST_F(SequenceTest, AfterAFailureNoFurtherFileIsReadAndTheFirstFailedFileIsReported)
{
  QStringList files;
  for (int i = 0; i < 6; ++i)
    files << writeFile(randomImage(3, 3, 1, 1, 1, static_cast<std::uint32_t>(i), 0));
  // Atomic because the hook runs on several threads at once when the flag is on.
  std::atomic<int> reads{0};
  m_format->failRead = [&](const QString& file) {
    ++reads;
    // Two files are broken, so the test can tell which failure wins. Index 2 must be reported even
    // if index 4 fails first in time.
    if (file == files[2] || file == files[4])
      throw ZException(fmt::format("broken {}", file.toStdString()));
  };
  std::vector<KelpInfo> infos;
  auto read = [&] { KelpIO::instance().readImgInfos(files, Dimension::Z, false, infos, nullptr, kKey, false); };

  FLAGS_kelp_use_multithreaded_image_sequence_reading = false;
  EXPECT_THAT(messageOf(read), HasSubstr(fmt::format("broken {}", files[2].toStdString())));
  // Indices 0 and 1 succeed and index 2 fails, which makes three calls.
  EXPECT_EQ(reads, 3);  // files 3 to 5 are cancelled before they open

  // In parallel the order of the reads is free, but the reported failure is the same.
  FLAGS_kelp_use_multithreaded_image_sequence_reading = true;
  // Repeated because thread timing varies; one round might happen to finish in file order.
  for (int round = 0; round < 5; ++round)
    EXPECT_THAT(messageOf(read), HasSubstr(fmt::format("broken {}", files[2].toStdString())));

  // A cancellation inside a file's read leaves as it is, unwrapped.
  m_format->failRead = [&](const QString& file) {
    // This hook replaces the previous one, so index 3 is the sole file that throws from here on.
    if (file == files[3])
      throw ZCancellationException();
  };
  for (bool flag : {true, false}) {
    FLAGS_kelp_use_multithreaded_image_sequence_reading = flag;
    EXPECT_THROW(read(), ZCancellationException);
  }
}

TEST_F(SequenceTest, EveryThreadSeesTheTestFormat)
{
  const QString file = writeFile(randomImage(3, 3, 1, 1, 1, 1, 0));
  std::size_t onOtherThread = 0;
  // The thread starts after the fixture has registered the format and is joined before the count
  // is read.
  std::thread([&] { onOtherThread = Kelp::readImgInfos(file, nullptr, kKey).size(); }).join();
  EXPECT_EQ(onOtherThread, 1u);
}

// The reference of cropPad: every voxel of the region, from the image or the pad value.
template <class T>
void expectCropPad(const Kelp& img, const ZVoxelCoordinate& s, const ZVoxelCoordinate& e, double pad)
{
  // Builds the expected bytes voxel by voxel with x innermost, the order of the image's own
  // buffers. T must be the voxel type of img, and pad must fit in T, because the casts below do
  // not saturate.
  const KelpInfo& in = img.info();
  std::vector<T> expected;
  for (std::int64_t t = s.t; t < e.t; ++t)
    for (std::int64_t c = s.c; c < e.c; ++c)
      for (std::int64_t z = s.z; z < e.z; ++z)
        for (std::int64_t y = s.y; y < e.y; ++y)
          for (std::int64_t x = s.x; x < e.x; ++x) {
            // Signed comparisons are needed because region coordinates may be negative; the
            // unsigned sizes are cast for the same reason.
            const bool inside =
              x >= 0 && y >= 0 && z >= 0 && c >= 0 && t >= 0 && x < static_cast<std::int64_t>(in.width) &&
              y < static_cast<std::int64_t>(in.height) && z < static_cast<std::int64_t>(in.depth) &&
              c < static_cast<std::int64_t>(in.numChannels) && t < static_cast<std::int64_t>(in.numTimes);
            expected.push_back(inside ? static_cast<T>(img.value({x, y, z, c, t})) : static_cast<T>(pad));
          }
  // Reinterprets the typed values as raw bytes so that one comparison serves every voxel type.
  std::vector<char> bytes(reinterpret_cast<const char*>(expected.data()),
                          reinterpret_cast<const char*>(expected.data() + expected.size()));
  Kelp out;
  // The pad argument may be a double, a signed or an unsigned 64-bit integer. The branch picks the
  // one matching T, which also exercises the different argument types.
  if constexpr (std::is_floating_point_v<T>)
    out = cropPad(img, s, e, pad);
  else if constexpr (std::is_signed_v<T>)
    out = cropPad(img, s, e, static_cast<std::int64_t>(pad));
  else
    out = cropPad(img, s, e, static_cast<std::uint64_t>(pad));
  EXPECT_EQ(bytesOf(out), bytes);
  // The bytes alone do not settle the shape, since different extents can hold the same number of
  // voxels. Width and time count are therefore checked as well.
  EXPECT_EQ(out.info().width, static_cast<std::uint64_t>(e.x - s.x));
  EXPECT_EQ(out.info().numTimes, static_cast<std::uint64_t>(e.t - s.t));
}

TEST(CropPad, PadsOutsideAndCropsInside)
{
  // Voxels start at 100, so the pad value 7 used below cannot be mistaken for image data.
  const Kelp u16 = randomImage(5, 4, 3, 2, 2, 9, 100);
  const std::vector<std::pair<ZVoxelCoordinate, ZVoxelCoordinate>> regions = {
    {{-2, 0, 0, 0, 0}, {7, 4, 3, 2, 2}},     // two pad columns on each side
    {{-1, -2, -1, 0, -1}, {6, 5, 4, 3, 3}},  // beyond on every side
    {{1, 1, 1, 1, 1}, {4, 3, 2, 2, 2}},      // inside: a plain crop
    {{6, 0, 0, 0, 0}, {8, 2, 1, 1, 1}},      // wholly outside
  };
  for (const auto& [s, e] : regions) {
    SCOPED_TRACE(fmt::format("{} {}", s, e));
    // Coordinates are in the frame of the source image: x from -2 to 7 on a width of 5 gives 9
    // columns, two of padding on either side.
    expectCropPad<std::uint16_t>(u16, s, e, 7);
  }
  Kelp floats = u16.toDouble();
  // A negative fraction as pad shows that the value is not rounded or clipped on its way into a
  // floating-point image.
  expectCropPad<double>(floats, {-1, 0, 0, 0, 0}, {6, 4, 3, 2, 2}, -0.5);
  // A pad value outside the voxel type saturates.
  Kelp i8(KelpInfo(3, 2, 1, 1, 1, 1, VoxelFormat::Signed));
  i8.fill<std::int8_t>(5);
  const Kelp low = cropPad(i8, {-1, 0, 0, 0, 0}, {3, 2, 1, 1, 1}, std::int64_t{-1000});
  // Column 0 is padding, where -1000 is clamped to the int8 minimum; column 1 is the image's first
  // voxel.
  EXPECT_EQ(low.value({0, 0, 0, 0, 0}), -128);
  EXPECT_EQ(low.value({1, 0, 0, 0, 0}), 5);

  // The info follows the new counts.
  const Kelp grown = cropPad(u16, {0, 0, 0, 0, 0}, {5, 4, 3, 3, 4}, std::uint64_t{0});
  // The source has two channels and two time points. The region asks for 3 and 4, so the names and
  // time stamps must be extended along with the voxels.
  EXPECT_EQ(grown.info().channelNames.size(), 3u);
  EXPECT_EQ(grown.info().timeStamps.size(), 4u);

  // A start equal to the end, here 0 in y, is a valid request for nothing and gives an empty
  // image. A start beyond the end, as in the last check, throws.
  EXPECT_TRUE(cropPad(u16, {-1, 0, 0, 0, 0}, {6, 0, 3, 2, 2}, 0.0).isEmpty());
  EXPECT_EQ(messageOf([] {
              // An empty source is refused even though the region is valid; the result is not an
              // image made of padding alone.
              cropPad(Kelp(), {0, 0, 0, 0, 0}, {1, 1, 1, 1, 1}, 0.0);
            }),
            fmt::format("Can not crop empty img <{}>", KelpInfo()));
  EXPECT_EQ(messageOf([&] {
              cropPad(u16, {0, 2, 0, 0, 0}, {5, 1, 3, 2, 2}, 0.0);
            }),
            "Try to crop pad img with invalid region <(0, 2, 0, 0, 0)> to <(5, 1, 3, 2, 2)>");
}

}  // namespace
}  // namespace vorn
