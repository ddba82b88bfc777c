/*
 * Checks the raw readers, the dimension reordering and the channel packing of Kelp images against
 * NumPy. Most tests take one pattern of planar values, let a Python script lay the same values out
 * in another way, read that layout back and compare it with the planar pattern, cut to the region
 * where one is given. The script must run before the reads, since its output is their input.
 * Failing calls are checked through the text of the exception they throw.
 */
#include "img/io/kelprawio.h"

#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QString>

#include "tests/cpp/support/exception_test_support.h"
#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "tests/cpp/support/testpython.h"

namespace vorn {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Width, height and depth differ, so mixing these axes up changes row and plane sizes. Depth,
// channels and times are all 3, so a mix-up among them shows only in the values. One channel
// volume is 105 voxels, one time point 315 and the whole image 945.
constexpr std::uint64_t kW = 7, kH = 5, kD = 3, kC = 3, kT = 3;

// Voxels are two bytes wide, so with three channels a time point is 630 bytes and the image 1890.
// The byte counts in the tests below follow from these.
KelpInfo testInfo(std::uint64_t channels = kC)
{
  return KelpInfo(kW, kH, kD, channels, kT, 2, VoxelFormat::Unsigned);
}

// Distinct values, planar (t, c, z, y, x), x fastest.
std::vector<std::uint16_t> planarValues(const KelpInfo& info)
{
  std::vector<std::uint16_t> v(info.numVoxels());
  // The factor is odd, so the products stay distinct modulo 65536, and a voxel read from a wrong
  // place gives a wrong value. Indices 0, 1 and 2 give 17, 40520 and 15487. This holds up to 65536
  // voxels; a larger test image would repeat values.
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<std::uint16_t>(i * 40503u + 17u);
  return v;
}

// The planar values of a resolved region.
std::vector<std::uint16_t> sliceOf(const std::vector<std::uint16_t>& all, const KelpInfo& info, KelpRegion region)
{
  // The region is a by-value copy, so resolving it leaves the caller's region as it was. Without
  // this step an end of -1 would make the loops below run zero times.
  region.resolveEnd(info);
  const ZVoxelCoordinate& s = region.start;
  const ZVoxelCoordinate& e = region.end;
  std::vector<std::uint16_t> out;
  // The nesting puts x innermost, so the output is planar again, as the readers return it. For the
  // region from {3, 1, 1, 1, 1} to {4, 5, 2, 3, 2} the first index is (((1 * 3 + 1) * 3 + 1) * 5 +
  // 1) * 7 + 3 = 465, and eight values come out.
  for (auto t = s.t; t < e.t; ++t)
    for (auto c = s.c; c < e.c; ++c)
      for (auto z = s.z; z < e.z; ++z)
        for (auto y = s.y; y < e.y; ++y)
          for (auto x = s.x; x < e.x; ++x)
            out.push_back(all[static_cast<std::size_t>(
              (((t * static_cast<std::int64_t>(info.numChannels) + c) * static_cast<std::int64_t>(info.depth) + z) *
                 static_cast<std::int64_t>(info.height) +
               y) *
                static_cast<std::int64_t>(info.width) +
              x)]);
  return out;
}

// Joins the time points one by one through data(t), so nothing here relies on them being adjacent
// in memory. T may be the voxel type or a byte type; its size must divide the bytes of a time
// point. 630 bytes give 315 values of 16 bits.
template <class T>
std::vector<T> valuesOf(const Kelp& img)
{
  std::vector<T> out;
  for (std::uint64_t t = 0; t < img.info().numTimes; ++t) {
    const T* p = reinterpret_cast<const T*>(img.data(t));
    out.insert(out.end(), p, p + img.info().timeByteNumber() / sizeof(T));
  }
  return out;
}

// The inverse of valuesOf. The source position is counted in bytes, hence the cast before adding.
// `values` must hold at least numTimes * timeByteNumber() bytes, as nothing here checks its
// length.
template <class T>
Kelp imageOf(const KelpInfo& info, const std::vector<T>& values)
{
  Kelp img(info);
  for (std::uint64_t t = 0; t < info.numTimes; ++t)
    std::memcpy(img.data(t), reinterpret_cast<const std::uint8_t*>(values.data()) + t * info.timeByteNumber(),
                info.timeByteNumber());
  return img;
}

// Lets the tables below write both corners as brace lists, in the order x, y, z, c, t. The end is
// exclusive.
KelpRegion region(ZVoxelCoordinate start, ZVoxelCoordinate end)
{
  return KelpRegion(start, end);
}

// Regions that reach every run size of the raw reader: whole time points, channel ranges, z ranges,
// row ranges and partial rows, each also with a time range.
std::vector<KelpRegion> testRegions()
{
  // An end of -1 stands for the full extent of that axis. The other numbers fit the 7 x 5 x 3
  // image with three channels and three times; a test with fewer channels has to adjust c first.
  return {
    KelpRegion(),
    region({0, 0, 0, 1, 0}, {-1, -1, -1, -1, -1}),
    region({0, 0, 0, 1, 1}, {7, 5, 3, 2, 3}),
    region({0, 0, 1, 0, 0}, {-1, -1, 3, -1, 2}),
    region({0, 1, 0, 0, 0}, {-1, 4, -1, 2, -1}),
    region({0, 2, 2, 2, 2}, {7, 3, 3, 3, 3}),
    region({1, 0, 0, 0, 0}, {6, -1, -1, -1, -1}),
    region({3, 1, 1, 1, 1}, {4, 5, 2, 3, 2}),
    region({6, 4, 2, 2, 2}, {7, 5, 3, 3, 3}),
  };
}

// Each argument is order:offset:pad and yields one file named after it. The permutations list the
// array axes slowest first, so CXYZT becomes t, z, y, x, c. The filler before the data and after
// each time point differs from zero, so a misplaced read tends to show up as wrong values.
constexpr const char* kRawFileOracle = R"(
import sys, numpy as np
d = sys.argv[1]
W, H, D, C, T = map(int, sys.argv[2:7])
arr = np.fromfile(d + '/planar.raw', dtype='<u2').reshape(T, C, D, H, W)
perm = {'XYZCT': (0, 1, 2, 3, 4), 'XYCZT': (0, 2, 1, 3, 4), 'CXYZT': (0, 2, 3, 4, 1)}
for spec in sys.argv[7:]:
    order, off, pad = spec.split(':')
    data = arr.transpose(perm[order])
    with open(f'{d}/{order}_{off}_{pad}.raw', 'wb') as f:
        f.write(b'\xab' * int(off))
        for t in range(T):
            data[t].tofile(f)
            f.write(b'\xcd' * int(pad))
)";

TEST(ReadRawBuffer, EveryOrderRegionOffsetAndTimeStrideMatchesNumpy)
{
  // With one channel the three orders describe the same bytes, so that pass checks that the order
  // makes no difference there, while three channels tell the orders apart.
  for (const std::uint64_t channels : {kC, std::uint64_t{1}}) {
    const KelpInfo info = testInfo(channels);
    const std::vector<std::uint16_t> values = planarValues(info);
    test::ScratchDir dir("rawio_orders_" + std::to_string(channels));
    test::writeBytes(dir.file("planar.raw"), values.data(), values.size() * 2);
    struct Layout
    {
      std::string order;
      std::size_t offset;
      std::size_t pad;
    };
    std::vector<Layout> layouts;
    std::vector<std::string> args{std::to_string(kW), std::to_string(kH), std::to_string(kD), std::to_string(channels),
                                  std::to_string(kT)};
    for (const char* order : {"XYZCT", "XYCZT", "CXYZT"})
      for (const auto& [offset, pad] : {std::pair<std::size_t, std::size_t>{0, 0}, {13, 0}, {5, 11}}) {
        // The layout and its argument are added together, so each entry has a file of the matching
        // name. The offsets 13 and 5 are odd, which puts two-byte voxels at odd file positions.
        layouts.push_back({order, offset, pad});
        args.push_back(fmt::format("{}:{}:{}", order, offset, pad));
      }
    // The script expects the directory first, then the five extents, then the layouts, so the
    // directory goes in front of what is already there.
    args.insert(args.begin(), dir.file(""));
    test::runPython(dir, kRawFileOracle, args);

    for (const Layout& layout : layouts) {
      const QString file =
        QString::fromStdString(dir.file(fmt::format("{}_{}_{}.raw", layout.order, layout.offset, layout.pad)));
      // A stride of 0 tells the reader that time points follow each other without a gap. With
      // padding the stride runs from start to start: 630 + 11 = 641 bytes for three channels.
      const std::size_t stride = layout.pad ? info.timeByteNumber() + layout.pad : 0;
      for (KelpRegion r : testRegions()) {
        // The regions were written for three channels. Here a start of 1 or 2 would lie outside
        // the image, so the channel range becomes 0 to 1, and an open end stays open to keep that
        // path covered.
        if (channels == 1) {
          r.start.c = 0;
          r.end.c = r.end.c < 0 ? -1 : 1;
        }
        SCOPED_TRACE(fmt::format("channels {} order {} offset {} pad {} region {}", channels, layout.order,
                                 layout.offset, layout.pad, r));
        const Kelp img = readRawBuffer(file, info, QString::fromStdString(layout.order), layout.offset, r, stride);
        EXPECT_EQ(img.info(), r.regionInfo(info));
        EXPECT_EQ(valuesOf<std::uint16_t>(img), sliceOf(values, info, r));
      }
    }
  }
}

TEST(ReadRawBuffer, Errors)
{
  const KelpInfo info = testInfo();
  const std::vector<std::uint16_t> values = planarValues(info);
  test::ScratchDir dir("rawio_errors");
  test::writeBytes(dir.file("a.raw"), values.data(), values.size() * 2);
  const QString file = QString::fromStdString(dir.file("a.raw"));
  const QString xyzct = QStringLiteral("XYZCT");

  // Order names are case sensitive.
  EXPECT_EQ(test::messageOf([&] { readRawBuffer(file, info, QStringLiteral("xyzct"), 0, KelpRegion(), 0); }),
            "Not supported dimension order: xyzct");
  // In turn: an x end past the width of 7, a time start equal to the number of times, an empty x
  // range, and a negative start. -1 is accepted as an end but not as a start. The message shows
  // the region as passed in, before its ends are resolved.
  for (const KelpRegion& bad :
       {region({0, 0, 0, 0, 0}, {8, -1, -1, -1, -1}), region({0, 0, 0, 0, 3}, {-1, -1, -1, -1, -1}),
        region({2, 0, 0, 0, 0}, {2, -1, -1, -1, -1}), region({-1, 0, 0, 0, 0}, {-1, -1, -1, -1, -1})})
    EXPECT_EQ(test::messageOf([&] { readRawBuffer(file, info, xyzct, 0, bad, 0); }),
              fmt::format("Invalid image region. Image info: '{}', region: '{}'", info, bad));
  // The file holds three time points; a fourth, an offset or a stride takes the reads past its end.
  EXPECT_EQ(
    test::messageOf([&] { readRawBuffer(file, info, xyzct, 1, KelpRegion(), 0); }),
    fmt::format("Expect {} bytes, only read {} bytes", info.timeByteNumber() * 3, info.timeByteNumber() * 3 - 1));
  KelpInfo longer = info;
  longer.numTimes = 1000000;  // a header that promises far more than the file holds
  longer.updateDefaults();
  // Only the form of the message is matched, so the test does not fix how many bytes a single read
  // asks for.
  EXPECT_THAT(test::messageOf([&] { readRawBuffer(file, longer, xyzct, 0, KelpRegion(), 0); }),
              MatchesRegex("Expect [0-9]+ bytes, only read [0-9]+ bytes"));
  // With a stride of 631 the last time point covers bytes 1262 to 1891, but the file ends after
  // 1890 bytes. The wanted channel of the last pixel lies at 1888 and 1889, still inside, so the
  // expected error depends on packed pixels being read whole.
  EXPECT_THAT(test::messageOf([&] {
                readRawBuffer(file, info, QStringLiteral("CXYZT"), 0, region({0, 0, 0, 1, 0}, {-1, -1, -1, 2, -1}),
                              info.timeByteNumber() + 1);
              }),
              MatchesRegex("Expect [0-9]+ bytes, only read [0-9]+ bytes"));
  // A stride other than 0 must cover a full time point, here 630 bytes.
  EXPECT_THAT(test::messageOf([&] { readRawBuffer(file, info, xyzct, 0, KelpRegion(), 10); }),
              HasSubstr("timeStride >= imgInfo.timeByteNumber()"));
  // The offset leaves room for only 100 more bytes before size_t wraps, while the image needs
  // 1890. The sum has to be caught before it turns into a small, plausible position.
  EXPECT_THAT(test::messageOf([&] {
                readRawBuffer(file, info, xyzct, std::numeric_limits<std::size_t>::max() - 100, KelpRegion(), 0);
              }),
              HasSubstr("reaches beyond the largest file position"));
  // The plane has 2^80 voxels, more than 64 bits can count. The region is a single voxel at the
  // origin, so the refusal must come from the extents of the whole image and not from the bytes
  // wanted.
  KelpInfo huge(std::uint64_t{1} << 40, std::uint64_t{1} << 40, 1, 1, 1, 2, VoxelFormat::Unsigned);
  EXPECT_THAT(test::messageOf([&] {
                readRawBuffer(file, huge, xyzct, 0, region({0, 0, 0, 0, 0}, {1, 1, 1, 1, 1}), 0);
              }),
              HasSubstr("reaches beyond the largest file position"));
  EXPECT_THAT(test::messageOf([&] {
                readRawBuffer(QString::fromStdString(dir.file("missing.raw")), info, xyzct, 0, KelpRegion(), 0);
              }),
              StartsWith("Could not open file"));
}

// The file ends with the last byte of the last voxel, because each axis adds (n - 1) * stride and
// the final voxel adds 2. For "gap between rows" that is 1 + 12 + 80 + 200 + 600 + 1800 + 2 = 2695
// bytes. A reader that fetches a trailing gap therefore runs past the end. Strides arrive x first,
// but NumPy takes them slowest axis first.
constexpr const char* kStridedFileOracle = R"(
import sys, numpy as np
d = sys.argv[1]
W, H, D, C, T = map(int, sys.argv[2:7])
arr = np.fromfile(d + '/planar.raw', dtype='<u2').reshape(T, C, D, H, W)
for i, spec in enumerate(sys.argv[7:]):
    sx, sy, sz, sc, st, off = map(int, spec.split(':'))
    size = off + sum((n - 1) * s for n, s in zip((W, H, D, C, T), (sx, sy, sz, sc, st))) + 2
    buf = np.full(size, 0xEE, np.uint8)
    view = np.ndarray((T, C, D, H, W), dtype='<u2', buffer=buf, offset=off, strides=(st, sc, sz, sy, sx))
    view[...] = arr
    buf.tofile(f'{d}/strided{i}.raw')
)";

TEST(ReadStridedImage, DenseAndGappedStridesMatchNumpy)
{
  const KelpInfo info = testInfo();
  const std::vector<std::uint16_t> values = planarValues(info);
  const std::size_t b = 2, w = kW, h = kH, d = kD, c = kC;
  struct Case
  {
    const char* name;
    std::vector<std::size_t> strides;  // x, y, z, c, t
    std::size_t offset;
  };
  // Strides are in bytes. In "transposed x and y" a step in x is 10 bytes and a step in y is 2, so
  // columns are contiguous. In "t fastest" the three times fill 6 bytes of every 18-byte x step
  // and the rest is a gap; c serves for the number of times there, which works because kC equals
  // kT.
  const std::vector<Case> cases = {
    {"dense XYZCT", {b, b * w, b * w * h, b * w * h * d, b * w * h * d * c + 6}, 3},
    {"dense XYCZT", {b, b * w, b * w * h * c, b * w * h, b * w * h * d * c}, 0},
    {"dense CXYZT", {b * c, b * c * w, b * c * w * h, b, b * w * h * d * c + 10}, 4},
    {"gap between rows", {b, b * w + 6, (b * w + 6) * h, (b * w + 6) * h * d, (b * w + 6) * h * d * c}, 1},
    {"gap between voxels", {b + 3, (b + 3) * w, (b + 3) * w * h, (b + 3) * w * h * d, (b + 3) * w * h * d * c}, 0},
    {"transposed x and y", {b * h, b, b * w * h, b * w * h * d, b * w * h * d * c}, 0},
    {"t fastest", {b * c * c, b * c * c * w, b * c * c * w * h, b * c * c * w * h * d, b}, 0},
    // Planes so far apart that each is read on its own.
    {"planes 100 KiB apart", {b, b * w, 100000, 100000 * d, 100000 * d * c}, 7},
  };
  test::ScratchDir dir("rawio_strided");
  test::writeBytes(dir.file("planar.raw"), values.data(), values.size() * 2);
  std::vector<std::string> args{dir.file(""),       std::to_string(kW), std::to_string(kH),
                                std::to_string(kD), std::to_string(kC), std::to_string(kT)};
  for (const Case& k : cases)
    args.push_back(
      fmt::format("{}:{}:{}:{}:{}:{}", k.strides[0], k.strides[1], k.strides[2], k.strides[3], k.strides[4], k.offset));
  test::runPython(dir, kStridedFileOracle, args);

  // The index links a case to its file, since the script numbers its outputs in argument order.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const QString file = QString::fromStdString(dir.file(fmt::format("strided{}.raw", i)));
    for (const KelpRegion& r : testRegions()) {
      SCOPED_TRACE(fmt::format("{} region {}", cases[i].name, r));
      const Kelp img = readStridedImage(file, info, cases[i].strides, cases[i].offset, r);
      EXPECT_EQ(img.info(), r.regionInfo(info));
      EXPECT_EQ(valuesOf<std::uint16_t>(img), sliceOf(values, info, r));
    }
    // The gathering path meets a short file as the plain reads do.
    if (i == 3) {
      // Case 3 is "gap between rows", so inserting a case before it would move this check to
      // another layout. It runs after the region loop because it damages the file: the last byte
      // belongs to the last voxel, so cutting it makes a full read one byte short.
      std::filesystem::resize_file(file.toStdString(), std::filesystem::file_size(file.toStdString()) - 1);
      EXPECT_THAT(
        test::messageOf([&] { readStridedImage(file, info, cases[i].strides, cases[i].offset, KelpRegion()); }),
        MatchesRegex("Expect [0-9]+ bytes, only read [0-9]+ bytes"));
    }
  }
}

TEST(ReadStridedImage, StridesThatOverlapFail)
{
  const KelpInfo info = testInfo();
  const std::size_t b = 2, w = kW, h = kH, d = kD, c = kC;
  // A voxel is 2 bytes and a row 14. The first entry steps rows by 13, so the last byte of a row
  // would also be the first of the next.
  const std::vector<std::vector<std::size_t>> bad = {
    {b, b * w - 1, b * w * h, b * w * h * d, b * w * h * d * c},  // rows overlap
    {0, b * w, b * w * h, b * w * h * d, b * w * h * d * c},      // a zero stride
    {b, b * w, b * w * h, b * w * h * d, 0},
    {1, b * w, b * w * h, b * w * h * d, b * w * h * d * c},  // below one voxel
  };
  // The path does not exist, so getting this message rather than an open failure shows that the
  // strides are checked before the file is opened.
  for (const auto& strides : bad)
    EXPECT_EQ(
      test::messageOf([&] { readStridedImage(QStringLiteral("/nonexistent"), info, strides, 0, KelpRegion()); }),
      fmt::format("invalid dimensionStrides [{}] for image {}", fmt::join(strides, ", "), info));
  EXPECT_THAT(test::messageOf([&] {
                readStridedImage(QStringLiteral("/nonexistent"), info, {2, 14}, 0, KelpRegion());
              }),
              HasSubstr("dimensionStrides.size() == 5"));
}

// The buffer of `values` (planar, as info) in `order`, made by NumPy.
constexpr const char* kOrderOracle = R"(
import sys, numpy as np
d, order = sys.argv[1], sys.argv[2]
W, H, D, C, T = map(int, sys.argv[3:8])
arr = np.fromfile(d + '/in0.raw', dtype='<u2').reshape(T, C, D, H, W)
axis = {'T': 0, 'C': 1, 'Z': 2, 'Y': 3, 'X': 4}
np.ascontiguousarray(arr.transpose([axis[l] for l in reversed(order)])).tofile(d + '/out.raw')
)";

TEST(ReadWithDimensionOrder, EveryOrderMatchesNumpyWithAndWithoutSwapRB)
{
  for (const std::uint64_t times : {kT, std::uint64_t{1}}) {
    KelpInfo info(kW, kH, kD, kC, times, 2, VoxelFormat::Unsigned);
    const std::vector<std::uint16_t> values = planarValues(info);
    // The first letter is the fastest axis. The script reverses the letters, as NumPy names the
    // slowest axis first: XYZCT gives the axes 0, 1, 2, 3, 4 and leaves the data as it is. Several
    // orders put T inside C, or even fastest, so a time point is not one contiguous block of the
    // buffer.
    for (const char* order : {"XYZCT", "XYZTC", "CXYZT", "XYCZT", "ZYXTC", "TCZYX", "YXZTC"}) {
      const std::vector<std::uint16_t> buffer = test::fromBytes<std::uint16_t>(test::runPythonOracle(
        "rawio_order", kOrderOracle, {test::toBytes(values)},
        fmt::format("{} {} {} {} {} {}", order, info.width, info.height, info.depth, info.numChannels, times)));
      for (const bool swapRB : {false, true}) {
        SCOPED_TRACE(fmt::format("times {} order {} swapRB {}", times, order, swapRB));
        Kelp img(info);
        readWithDimensionOrder(reinterpret_cast<const std::uint8_t*>(buffer.data()), QString::fromLatin1(order), img,
                               swapRB);
        std::vector<std::uint16_t> expected = values;
        // The swap exchanges channels 0 and 2 within each time point and leaves channel 1 alone.
        // With a volume of 105, time 1 swaps values 315 to 419 with 525 to 629.
        if (swapRB) {
          const std::size_t volume = kW * kH * kD;
          for (std::size_t t = 0; t < times; ++t)
            std::swap_ranges(expected.begin() + static_cast<std::ptrdiff_t>(t * kC * volume),
                             expected.begin() + static_cast<std::ptrdiff_t>((t * kC + 1) * volume),
                             expected.begin() + static_cast<std::ptrdiff_t>((t * kC + 2) * volume));
        }
        EXPECT_EQ(valuesOf<std::uint16_t>(img), expected);
      }
    }
  }
}

TEST(ReadWithDimensionOrder, BadOrdersFailChecks)
{
  Kelp img(testInfo());
  const std::vector<std::uint8_t> buffer(img.info().numVoxels() * 2);
  // One order lacks a letter, one has an unknown letter, one repeats X and so lacks Y, and one is
  // lower case. The buffer has the full image size, so the order is the only thing wrong.
  for (const char* order : {"XYZC", "XYZCQ", "XXZCT", "xyzct"})
    EXPECT_THAT(test::messageOf([&] { readWithDimensionOrder(buffer.data(), QString::fromLatin1(order), img, false); }),
                StartsWith("Check failed"))
      << order;
  // The order is valid here and the image has two channels, so there is no third channel to
  // exchange with the first.
  Kelp two(KelpInfo(2, 2, 1, 2, 1, 1, VoxelFormat::Unsigned));
  EXPECT_THAT(test::messageOf([&] { readWithDimensionOrder(buffer.data(), QStringLiteral("XYZCT"), two, true); }),
              HasSubstr("swapRB needs three channels"));
}

// Packed pixels (t, z, y, x, c) of planar values, by NumPy.
constexpr const char* kPackOracle = R"(
import sys, numpy as np
d = sys.argv[1]
W, H, D, C, T, bytes_ = map(int, sys.argv[2:8])
dtype = {1: '<u1', 2: '<u2', 4: '<u4', 8: '<u8'}[bytes_]
arr = np.fromfile(d + '/in0.raw', dtype=dtype).reshape(T, C, D, H, W)
np.ascontiguousarray(arr.transpose(0, 2, 3, 4, 1)).tofile(d + '/out.raw')
)";

TEST(ChannelInterleaving, DeinterleaveAndInterleaveMatchNumpy)
{
  // The widths 1, 2, 4 and 8 check that whole voxels are moved. The comparisons are made on bytes,
  // so voxels with their bytes out of order would fail too.
  for (const std::uint64_t bytes : {1, 2, 4, 8}) {
    for (const std::uint64_t channels : {2, 3, 4}) {
      SCOPED_TRACE(fmt::format("bytes {} channels {}", bytes, channels));
      const KelpInfo info(5, 3, 2, channels, 2, bytes, VoxelFormat::Unsigned);
      std::vector<std::uint8_t> planar(info.numVoxels() * bytes);
      // i * 37 alone would repeat every 256 bytes; the slowly growing i / 251 breaks that period.
      // Byte 0 is 0, while byte 256 is 9472 + 1, which leaves 1.
      for (std::size_t i = 0; i < planar.size(); ++i)
        planar[i] = static_cast<std::uint8_t>(i * 37 + i / 251);
      const std::vector<char> packed = test::runPythonOracle("rawio_pack", kPackOracle, {test::toBytes(planar)},
                                                             fmt::format("5 3 2 {} 2 {}", channels, bytes));
      // Both images carry the same info, which does not record whether the channels are packed or
      // planar. The caller has to know which layout an image holds.
      const Kelp packedImg = imageOf(info, std::vector<std::uint8_t>(packed.begin(), packed.end()));
      const Kelp planarImg = imageOf(info, planar);

      Kelp img(info);
      deinterleaveChannels(packedImg, img, false);
      EXPECT_EQ(valuesOf<std::uint8_t>(img), valuesOf<std::uint8_t>(planarImg));
      Kelp back(info);
      interleaveChannels(planarImg, back);
      EXPECT_EQ(valuesOf<std::uint8_t>(back), valuesOf<std::uint8_t>(packedImg));

      if (channels >= 3) {
        deinterleaveChannels(packedImg, img, true);
        // timeVoxelNumber() counts the voxels of all channels, so dividing by their number gives
        // one channel: 5 * 3 * 2 = 30 voxels, or 60 bytes at two bytes each.
        const std::uint64_t volume = info.timeVoxelNumber() / channels * bytes;
        for (std::uint64_t t = 0; t < info.numTimes; ++t)
          for (std::uint64_t ch = 0; ch < channels; ++ch) {
            // Output channel 0 comes from 2 and channel 2 from 0. Channel 1 stays, and so does a
            // fourth channel, such as index 3 when there are four.
            const std::uint64_t from = ch == 0 ? 2 : ch == 2 ? 0 : ch;
            EXPECT_EQ(0, std::memcmp(img.data(t) + ch * volume, planarImg.data(t) + from * volume, volume)) << t << ch;
          }
      }
    }
  }
}

TEST(ChannelInterleaving, SwapRBTurnsPackedBgrIntoRgbChannels)
{
  const KelpInfo info(2, 1, 1, 3, 1, 1, VoxelFormat::Unsigned);
  const Kelp bgr = imageOf<std::uint8_t>(info, {10, 20, 30, 11, 21, 31});  // B, G, R per pixel
  Kelp rgb(info);
  // The pixels are (10, 20, 30) and (11, 21, 31). Splitting gives the planes 10 11, 20 21 and 30
  // 31, and the swap puts the third one first.
  deinterleaveChannels(bgr, rgb, true);
  EXPECT_EQ(valuesOf<std::uint8_t>(rgb), (std::vector<std::uint8_t>{30, 31, 20, 21, 10, 11}));
}

TEST(ChannelInterleaving, MismatchesFailChecks)
{
  const KelpInfo info(4, 3, 1, 3, 1, 2, VoxelFormat::Unsigned);
  Kelp a(info);
  Kelp other(KelpInfo(4, 3, 1, 3, 1, 1, VoxelFormat::Unsigned));
  Kelp smaller(KelpInfo(4, 2, 1, 3, 1, 2, VoxelFormat::Unsigned));
  Kelp single(KelpInfo(4, 3, 1, 1, 1, 2, VoxelFormat::Unsigned));
  // A second image of the same shape keeps source and destination distinct, so the channel count
  // is what fails, not the use of one image for both.
  Kelp single2(single.info());
  Kelp two(KelpInfo(4, 3, 1, 2, 1, 2, VoxelFormat::Unsigned));
  Kelp two2(two.info());
  // Source and destination must be different images. The next two calls differ in bytes per voxel
  // and in height, which shows that the infos have to agree in both directions of the conversion.
  EXPECT_THAT(test::messageOf([&] { deinterleaveChannels(a, a, false); }), StartsWith("Check failed"));
  EXPECT_THAT(test::messageOf([&] { deinterleaveChannels(a, other, false); }), StartsWith("Check failed"));
  EXPECT_THAT(test::messageOf([&] { interleaveChannels(a, smaller); }), StartsWith("Check failed"));
  EXPECT_THAT(test::messageOf([&] { deinterleaveChannels(single, single2, false); }), HasSubstr("numChannels > 1"));
  EXPECT_THAT(test::messageOf([&] { interleaveChannels(single, single2); }), HasSubstr("numChannels > 1"));
  EXPECT_THAT(test::messageOf([&] { deinterleaveChannels(two, two2, true); }),
              HasSubstr("swapRB needs three channels"));
}

}  // namespace
}  // namespace vorn
