/*
 * Checks how KelpInfo keeps its sizes, voxel type and per-channel and per-time lists consistent,
 * and what it derives from them. Sizes set through the constructor or setSize bring the names,
 * colours and stamps in line at once, while writing the members directly needs a call of
 * updateDefaults afterwards. Lists whose length already matches are kept. The other tests cover
 * type names, voxel ranges, length units, and copying, swapping and resetting.
 */
#include "img/core/kelpinfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QString>

#include "img/core/zexception.h"
#include "img/core/zsysteminfo.h"

namespace vorn {
namespace {

using ::testing::ThrowsMessage;

// The opaque colours that default channels receive; the tests below compare against them in
// palette order, from red to cyan.
const col4 kWhite{255, 255, 255, 255}, kBlack{0, 0, 0, 255}, kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255},
  kBlue{0, 0, 255, 255}, kYellow{255, 255, 0, 255}, kMagenta{255, 0, 255, 255}, kCyan{0, 255, 255, 255};

TEST(KelpInfo, Defaults)
{
  KelpInfo info;
  EXPECT_EQ(info.bytesPerVoxel, 1u);
  EXPECT_EQ(info.voxelFormat, VoxelFormat::Unsigned);
  EXPECT_EQ(info.voxelSizeUnit, VoxelSizeUnit::none);
  EXPECT_EQ(info.voxelSizeX, 1.0);
  EXPECT_TRUE(info.isEmpty());

  KelpInfo one(4, 3, 2, 1, 3, 2, VoxelFormat::Signed);
  EXPECT_EQ(one.channelColors, std::vector<col4>{kWhite});
  EXPECT_EQ(one.channelNames, std::vector<std::string>{""});
  EXPECT_EQ(one.timeStamps, (std::vector<double>{0, 1, 2}));
  EXPECT_FALSE(one.isEmpty());
  // The bytes of one time point: 4 * 3 * 2 voxels, 1 channel, 2 bytes each, so 48. The three time
  // points do not enter.
  EXPECT_EQ(one.timeByteNumber(), 4u * 3 * 2 * 1 * 2);
}

// One channel is white; several start with red, green, blue, yellow, magenta and cyan. With an
// alpha channel the last one is black, and a single colour channel beside it is white, not red.
TEST(KelpInfo, ChannelColourPalette)
{
  struct Case
  {
    std::uint64_t channels;
    bool alpha;
    std::vector<col4> expected;  // the first entries
  };
  for (const Case& c : {
         Case{1, false, {kWhite}},
         Case{2, true, {kWhite, kBlack}},
         Case{2, false, {kRed, kGreen}},
         Case{3, false, {kRed, kGreen, kBlue}},
         Case{7, false, {kRed, kGreen, kBlue, kYellow, kMagenta, kCyan}},
         Case{7, true, {kRed, kGreen, kBlue, kYellow, kMagenta, kCyan}},
       }) {
    SCOPED_TRACE(testing::Message() << c.channels << " alpha " << c.alpha);
    KelpInfo info;
    info.numChannels = c.channels;
    info.lastChannelIsAlphaChannel = c.alpha;
    // Members assigned directly leave the lists untouched, so this call is what fills them from
    // the count and the alpha flag.
    info.updateDefaults();
    // Has to stop the case on a mismatch, because the loop below indexes the list.
    ASSERT_EQ(info.channelColors.size(), c.channels);
    for (std::size_t i = 0; i < c.expected.size(); ++i)
      EXPECT_EQ(info.channelColors[i], c.expected[i]) << i;
    // The seventh channel lies past the six fixed colours: without alpha only its opacity is
    // pinned, with alpha it must be black.
    if (c.channels == 7) {
      EXPECT_EQ(info.channelColors[6].a, 255);
      if (c.alpha) {
        EXPECT_EQ(info.channelColors[6], kBlack);
      }
    }
  }
}

TEST(KelpInfo, UpdateDefaultsKeepsMatchingColours)
{
  KelpInfo info(1, 1, 1, 3, 1, 1, VoxelFormat::Unsigned);
  info.channelNames = {"a", "b", "c"};
  // The flag alone does not recolour: the list still has three entries, so the last channel stays
  // blue instead of turning black.
  info.lastChannelIsAlphaChannel = true;
  info.updateDefaults();
  EXPECT_EQ(info.channelColors, (std::vector<col4>{kRed, kGreen, kBlue}));

  info.lastChannelIsAlphaChannel = false;
  // A colour set by hand is lost once the channel count changes: setSize to 4 puts red back in its
  // place.
  info.channelColors[0] = kCyan;
  info.setSize(Dimension::C, 4);  // all four colours are assigned again, names are kept
  EXPECT_EQ(info.channelColors, (std::vector<col4>{kRed, kGreen, kBlue, kYellow}));
  EXPECT_EQ(info.channelNames, (std::vector<std::string>{"a", "b", "c", ""}));

  info.timeStamps = {5, 6};
  info.numTimes = 2;
  info.setSize(Dimension::T, 2);  // same count: unchanged
  EXPECT_EQ(info.timeStamps, (std::vector<double>{5, 6}));
  // A changed count renumbers the time points from 0, so the stamps 5 and 6 are dropped rather
  // than extended.
  info.setSize(Dimension::T, 3);
  EXPECT_EQ(info.timeStamps, (std::vector<double>{0, 1, 2}));
}

// Channel and time counts whose names, colours and stamps would not fit in memory are refused
// before anything is filled (filling them would take minutes, and the system would kill the
// process on first touch); one check covers the three lists together.
TEST(KelpInfo, MetadataBeyondTheMemoryLimitIsRefusedBeforeFilling)
{
  // The limit depends on the machine, so the counts below are computed from it instead of being
  // fixed.
  const std::uint64_t limit = ZSystemInfo::instance().memoryLimit;
  ASSERT_GT(limit, 0u);
  // Covers just the fixed part of a name; characters that a string keeps on the heap are not
  // counted.
  constexpr std::uint64_t perChannel = sizeof(std::string) + sizeof(col4);
  // Each list alone would fit; the three together would not.
  const std::uint64_t channels = limit / 2 / perChannel + 1, times = limit / 2 / sizeof(double) + 1;
  // Integer division rounds down, so limit / size + 1 is the smallest count whose bytes exceed the
  // limit. In the overflow case 2^62 channels at only 4 bytes each would already make 2^64, so a
  // plain 64-bit product wraps and could look small enough.
  struct Case
  {
    const char* name;
    std::uint64_t channels, times;
  } cases[] = {
    {"2^32 channels", std::uint64_t{1} << 32, 1},
    {"channels beyond the limit", limit / perChannel + 1, 1},
    {"time points beyond the limit", 1, limit / sizeof(double) + 1},
    {"names, colours and stamps together", channels, times},
    {"counts whose bytes overflow", std::uint64_t{1} << 62, 1},
  };
  const auto message = [](std::uint64_t c, std::uint64_t t) {
    return fmt::format("Can not allocate memory for the names and colours of {} channels and the stamps of {} time "
                       "points",
                       c, t);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same counts are tried through the constructor and through updateDefaults on an existing
    // info; both must report them in the same words.
    EXPECT_THAT([&] { KelpInfo(1, 1, 1, c.channels, c.times, 1, VoxelFormat::Unsigned); },
                ThrowsMessage<ZException>(message(c.channels, c.times)));
    KelpInfo info(1, 1, 1, 1, 1, 1, VoxelFormat::Unsigned);
    // Taken before the counts change, to show that a refused update leaves the three lists as they
    // were.
    const KelpInfo kept = info;
    info.numChannels = c.channels;
    info.numTimes = c.times;
    EXPECT_THAT([&] { info.updateDefaults(); }, ThrowsMessage<ZException>(message(c.channels, c.times)));
    EXPECT_EQ(info.channelNames, kept.channelNames);
    EXPECT_EQ(info.channelColors, kept.channelColors);
    EXPECT_EQ(info.timeStamps, kept.timeStamps);
  }
  KelpInfo info(1, 1, 1, 1, 1, 1, VoxelFormat::Unsigned);
  // setSize changes the count itself, so on failure it must also put it back: numChannels is 1
  // again and still matches the single colour.
  EXPECT_THAT([&] { info.setSize(Dimension::C, std::uint64_t{1} << 40); },
              ThrowsMessage<ZException>(message(std::uint64_t{1} << 40, 1)));
  EXPECT_EQ(info.numChannels, 1u);
  EXPECT_EQ(info.channelColors.size(), 1u);
}

TEST(KelpInfo, SizesAndDimensions)
{
  KelpInfo info(5, 6, 7, 8, 9, 1, VoxelFormat::Unsigned);
  // Five different sizes, so two swapped dimensions cannot go unnoticed.
  const std::uint64_t expected[] = {5, 6, 7, 8, 9};
  for (int d = 0; d < 5; ++d)
    EXPECT_EQ(info.size(static_cast<Dimension>(d)), expected[d]);
  EXPECT_THAT([&] { (void)info.size(static_cast<Dimension>(7)); }, ThrowsMessage<ZException>("invalid dimension 7"));
  EXPECT_THAT([&] { info.setSize(static_cast<Dimension>(5), 1); }, ThrowsMessage<ZException>("invalid dimension 5"));
  // Differs in voxel type only, which isSameSize ignores; a change of one dimension is enough to
  // make it false.
  KelpInfo other(5, 6, 7, 8, 9, 8, VoxelFormat::Float);
  EXPECT_TRUE(info.isSameSize(other));
  other.depth = 1;
  EXPECT_FALSE(info.isSameSize(other));
}

// Each name is split into a format and a bit count, stored as bytes, and then rebuilt from the
// two. float16 is a valid name here, although converting such an image to double is refused as an
// unsupported type.
TEST(KelpInfo, DataTypeStrings)
{
  struct Case
  {
    const char* text;
    VoxelFormat format;
    std::uint64_t bytes;
  };
  for (const Case& c : {Case{"uint8", VoxelFormat::Unsigned, 1}, Case{"uint16", VoxelFormat::Unsigned, 2},
                        Case{"int16", VoxelFormat::Signed, 2}, Case{"int64", VoxelFormat::Signed, 8},
                        Case{"float32", VoxelFormat::Float, 4}, Case{"float64", VoxelFormat::Float, 8},
                        Case{"float16", VoxelFormat::Float, 2}}) {
    SCOPED_TRACE(c.text);
    KelpInfo info;
    // A leftover count from an earlier type, which setting a new type must clear.
    info.validBitCount = 12;
    info.setDataTypeString(QString::fromLatin1(c.text));
    EXPECT_EQ(info.voxelFormat, c.format);
    EXPECT_EQ(info.bytesPerVoxel, c.bytes);
    EXPECT_EQ(info.validBitCount, 0u);
    EXPECT_EQ(info.dataTypeStdString(), c.text);
    EXPECT_EQ(info.dataTypeString().toStdString(), c.text);
  }
  // Names are case-sensitive, and the bit count must be a supported width. The message ends with
  // the rejected text, so for an empty name it ends with a space.
  for (const char* bad : {"int12", "Uint8", "", "double"}) {
    SCOPED_TRACE(bad);
    KelpInfo info;
    EXPECT_THAT([&] { info.setDataTypeString(QString::fromLatin1(bad)); },
                ThrowsMessage<ZException>(std::string("invalid data type string ") + bad));
  }
  KelpInfo info;
  // The name is read in two steps: int sets the format before 12 is refused, and that is not
  // undone.
  EXPECT_THROW(info.setDataTypeString(QStringLiteral("int12")), ZException);
  EXPECT_EQ(info.voxelFormat, VoxelFormat::Signed);  // the format of the first step stays
}

TEST(KelpInfo, VoxelValueRanges)
{
  struct Case
  {
    VoxelFormat format;
    std::uint64_t bytes, validBits;
    // Held as signed 64 bits, so the largest unsigned 64-bit value appears as -1.
    std::int64_t max;
    std::int64_t min;
  };
  // A valid bit count narrows the range of 1-byte and 2-byte unsigned voxels if it is below the
  // type's width: 12 bits in 2 bytes give 2^12 - 1 = 4095, but in 1 byte the maximum stays 255. In
  // the 4-byte case it is ignored. A 3-byte integer gives 0 for both ends, and floating point
  // counts as 0 to 1.
  for (const Case& c : {
         Case{VoxelFormat::Unsigned, 1, 0, 255, 0},
         Case{VoxelFormat::Unsigned, 1, 4, 15, 0},
         Case{VoxelFormat::Unsigned, 2, 12, 4095, 0},
         Case{VoxelFormat::Unsigned, 2, 0, 65535, 0},
         Case{VoxelFormat::Unsigned, 1, 8, 255, 0},
         Case{VoxelFormat::Unsigned, 1, 12, 255, 0},
         Case{VoxelFormat::Unsigned, 2, 16, 65535, 0},
         Case{VoxelFormat::Unsigned, 2, 40, 65535, 0},
         Case{VoxelFormat::Unsigned, 4, 12, 4294967295, 0},
         Case{VoxelFormat::Unsigned, 8, 0, -1, 0},
         Case{VoxelFormat::Unsigned, 3, 0, 0, 0},
         Case{VoxelFormat::Signed, 1, 0, 127, -128},
         Case{VoxelFormat::Signed, 2, 0, 32767, -32768},
         Case{VoxelFormat::Signed, 4, 0, 2147483647, -2147483648LL},
         Case{VoxelFormat::Signed, 8, 0, INT64_MAX, INT64_MIN},
         Case{VoxelFormat::Signed, 3, 0, 0, 0},
         Case{VoxelFormat::Float, 4, 0, 1, 0},
         Case{VoxelFormat::Float, 8, 0, 1, 0},
       }) {
    SCOPED_TRACE(testing::Message() << int(c.format) << " " << c.bytes << " " << c.validBits);
    KelpInfo info;
    info.voxelFormat = c.format;
    info.bytesPerVoxel = c.bytes;
    info.validBitCount = c.validBits;
    EXPECT_EQ(info.maxVoxelValue(), c.max);
    EXPECT_EQ(info.minVoxelValue<std::int64_t>(), c.min);
    EXPECT_EQ(info.minVoxelValue<double>(), static_cast<double>(c.min));
    EXPECT_EQ(info.isInt32(), c.format == VoxelFormat::Signed && c.bytes == 4);
  }
}

TEST(KelpInfo, UnitsAndMicrometres)
{
  // Indexed by the enumerator's number, so the order must follow VoxelSizeUnit.
  const double metres[] = {1.0, 0.0254, 0.01, 0.001, 1e-6, 1e-9, 1.0, 100.0, 1000.0};
  for (int u = 0; u < 9; ++u)
    EXPECT_EQ(voxelSizeUnitToMeters(static_cast<VoxelSizeUnit>(u)), metres[u]) << u;
  EXPECT_THAT([] { (void)voxelSizeUnitToMeters(static_cast<VoxelSizeUnit>(9)); },
              ThrowsMessage<ZException>("Invalid VoxelSizeUnit 9"));
  // Values on both sides of the valid range are refused, not just those past its end.
  EXPECT_THROW(voxelSizeUnitToMeters(static_cast<VoxelSizeUnit>(-1)), ZException);

  KelpInfo info;
  info.voxelSizeX = 0.5;
  info.voxelSizeY = 2.0;
  info.voxelSizeZ = 3.0;
  // Sizes are set but the unit is still none, so they cannot be turned into a length; asking
  // throws instead of assuming a unit.
  EXPECT_THAT([&] { (void)info.voxelSizeXInUm(); }, ThrowsMessage<ZException>("no resolution info"));
  info.voxelSizeUnit = VoxelSizeUnit::mm;
  // 0.5 mm is 500 micrometres. Scaling by a unit factor may round, so this comparison allows a few
  // units in the last place, while sizes already in micrometres must come back exactly.
  EXPECT_DOUBLE_EQ(info.voxelSizeXInUm(), 500.0);
  info.voxelSizeUnit = VoxelSizeUnit::nm;
  EXPECT_DOUBLE_EQ(info.voxelSizeXInUm(), 0.0005);
  info.voxelSizeUnit = VoxelSizeUnit::um;
  EXPECT_EQ(info.voxelSizeYInUm(), 2.0);
  EXPECT_EQ(info.voxelSizeZInUm(), 3.0);
}

TEST(KelpInfo, CopySwapReset)
{
  KelpInfo a(2, 3, 4, 2, 2, 2, VoxelFormat::Unsigned);
  a.channelNames = {"x", "y"};
  a.position = {1.5};
  a.lastChannelIsAlphaChannel = true;
  KelpInfo b = a;
  EXPECT_TRUE(a == b);
  KelpInfo c(9, 9, 9, 1, 1, 8, VoxelFormat::Float);
  // Needed as a reference, since the swap overwrites c. The untouched a plays the same part for
  // the other direction.
  KelpInfo cCopy = c;
  b.swap(c);
  EXPECT_TRUE(b == cCopy);
  EXPECT_TRUE(c == a);
  // Clears the lists, position and alpha flag along with the sizes, as the comparison with a
  // default info covers them too.
  c.reset();
  EXPECT_TRUE(c == KelpInfo());
}

}  // namespace
}  // namespace vorn
