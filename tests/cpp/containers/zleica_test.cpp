/*
 * Checks how Leica XML and LIF containers are turned into image records, scenes and infos. String
 * builders assemble the XML, which then follows one chain: parseLeicaXml makes records,
 * splitLeicaScenes cuts them into scenes, and leicaInfos derives the infos from those. records()
 * stops after the first step and infosOf() runs all three, so a test can look at either end. The
 * last test wraps such XML in a binary container built in memory and reads it back, first as a
 * stream and then from a file through KelpLeica.
 */
#include "img/containers/zleica.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/containers/kelpleica.h"
#include "img/core/kelpmetatag.h"
#include "img/core/zexception.h"
#include "tests/cpp/support/exception_test_support.h"
#include "tests/cpp/support/logrecorder.h"
#include "tests/cpp/support/testpython.h"

namespace vorn {
namespace {

using test::messageOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The version is passed as the whole attribute text with its leading space, so an empty string
// leaves the attribute out and a malformed value can be put in unchanged.
std::string header(const std::string& elements, const std::string& version = " Version=\"2\"")
{
  return "<LMSDataContainerHeader" + version + ">" + elements + "</LMSDataContainerHeader>";
}

// bytesInc is the byte offset at which the channel's voxels begin. The BitInc text has to keep
// this exact spelling, because a later test finds and replaces it to get a nonzero value.
std::string channel(std::uint64_t bytesInc, int tag = 0, const std::string& lut = "Gray", int resolution = 8,
                    int dataType = 0)
{
  return "<ChannelDescription DataType=\"" + std::to_string(dataType) + "\" ChannelTag=\"" + std::to_string(tag) +
         "\" Resolution=\"" + std::to_string(resolution) + "\" Min=\"0\" Max=\"1\" LUTName=\"" + lut +
         "\" IsLUTInverted=\"0\" BytesInc=\"" + std::to_string(bytesInc) + "\" BitInc=\"0\"/>";
}

// bytesInc is the distance in bytes between neighbours along this dimension. The length is text,
// so the test decides the exact digits that get parsed.
std::string dimension(int id, std::uint32_t n, std::uint64_t bytesInc, const std::string& length = "1",
                      const std::string& unit = "m")
{
  return "<DimensionDescription DimID=\"" + std::to_string(id) + "\" NumberOfElements=\"" + std::to_string(n) +
         "\" Origin=\"0\" Length=\"" + length + "\" Unit=\"" + unit + "\" BytesInc=\"" + std::to_string(bytesInc) +
         "\" BitInc=\"0\"/>";
}

// The extra XML lands after ImageDescription but still inside Image, which is where the tests put
// their time stamp lists.
std::string element(const std::string& channels, const std::string& dimensions, const std::string& extra = "")
{
  return "<Element Name=\"e\"><Data><Image><ImageDescription><Channels>" + channels + "</Channels><Dimensions>" +
         dimensions + "</Dimensions></ImageDescription>" + extra +
         "</Image></Data><Memory Size=\"0\" "
         "MemoryBlockID=\"m\"/></Element>";
}

// The records come back unsplit, so extra dimensions are still in them and a test can edit the
// block lists before it calls splitLeicaScenes.
std::vector<LeicaImage> records(const std::string& xml)
{
  std::vector<LeicaImage> out;
  parseLeicaXml(QString::fromStdString(xml), "/tmp", out);
  return out;
}

// An exception from any of the three steps passes through to the caller, so the table of bad
// inputs need not know which step rejects what.
std::vector<KelpInfo> infosOf(const std::string& xml)
{
  std::vector<KelpInfo> infos;
  leicaInfos(infos, splitLeicaScenes(records(xml)));
  return infos;
}

TEST(LeicaScenes, ExtraDimensionsBecomeScenesInMemoryOrder)
{
  // X 512 (2 bytes), Y 512, two channels, StagePos 4.
  const auto tiles = splitLeicaScenes(
    records(header(element(channel(0, 0, "Gray", 16) + channel(524288, 0, "Gray", 16),
                           dimension(1, 512, 2) + dimension(2, 512, 1024) + dimension(10, 4, 1048576)))));
  // A row is 512 * 2 = 1024 bytes, a channel 512 * 1024 = 524288, and two channels 1048576, which
  // is the StagePos stride. Scene s therefore starts s strides into the memory.
  ASSERT_EQ(tiles.size(), 4u);
  for (std::size_t s = 0; s < 4; ++s) {
    EXPECT_EQ(tiles[s].sceneOffset, s * 1048576);
    ASSERT_EQ(tiles[s].dimensions.size(), 2u);
  }
  // Lambda 3 (1000 bytes) and StagePos 2 (3000): Lambda fastest.
  const auto six = splitLeicaScenes(records(header(
    element(channel(0), dimension(1, 10, 1) + dimension(2, 10, 10) + dimension(5, 3, 1000) + dimension(10, 2, 3000)))));
  std::vector<std::uint64_t> offsets;
  for (const LeicaImage& s : six)
    offsets.push_back(s.sceneOffset);
  // An offset is the sum of index times stride over the extra dimensions: the fifth scene has
  // Lambda 1 and StagePos 1, hence 1000 + 3000 = 4000.
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 1000, 2000, 3000, 4000, 5000}));
  // An extra dimension of one element makes no scenes of its own and is gone from the scene.
  const auto one = splitLeicaScenes(records(header(element(channel(0), dimension(1, 4, 1) + dimension(5, 1, 4)))));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].dimensions.size(), 1u);
}

TEST(LeicaScenes, ByteRangesAndBlockSelection)
{
  // An axis is its name, a half-open index range and a stride in bytes, so {"Lambda", 1, 2, 64}
  // selects index 1 alone and adds 64 to each offset.
  const std::vector<LeicaAxis> lambdaT = {{"X", 0, 4, 1}, {"Y", 0, 4, 4}, {"Lambda", 1, 2, 64}, {"T", 0, 2, 128}};
  // X and Y are contiguous and merge into one run of 4 * 4 = 16 bytes. T is not, so it repeats the
  // run: 64 + 0 * 128 and 64 + 1 * 128.
  EXPECT_EQ(leicaByteRanges(lambdaT), (std::vector<LeicaByteRange>{{64, 80}, {192, 208}}));
  const std::vector<LeicaAxis> stageT = {{"X", 0, 4, 1}, {"Y", 0, 4, 4}, {"StagePos", 1, 2, 16}, {"T", 0, 3, 32}};
  EXPECT_EQ(leicaByteRanges(stageT), (std::vector<LeicaByteRange>{{16, 32}, {48, 64}, {80, 96}}));
  // With no axis beyond the selected StagePos a single range is left, starting at 2 * 16 = 32.
  const std::vector<LeicaAxis> packed = {{"X", 0, 4, 1}, {"Y", 0, 4, 4}, {"StagePos", 2, 3, 16}};
  EXPECT_EQ(leicaByteRanges(packed), (std::vector<LeicaByteRange>{{32, 48}}));

  // X 4, Y 4, Lambda 2 (64 bytes), T 2 (128): the scene of Lambda 1 holds bytes 64-80 and 192-208,
  // so the block at 64 (16 bytes) is its own, the one at 72 is not.
  LeicaImage record = records(header(element(channel(0), dimension(1, 4, 1) + dimension(2, 4, 4) + dimension(5, 2, 64) +
                                                           dimension(4, 2, 128, "1", "s"))))[0];
  // The three block lists are parallel: entry i of each describes the same block, so they must
  // keep equal lengths.
  record.blockFiles = {"/a", "/b", "/c"};
  record.blockOffsets = {64, 72, 192};
  record.blockSizes = {16, 16, 16};
  const auto scenes = splitLeicaScenes({record});
  ASSERT_EQ(scenes.size(), 2u);
  // The block at 72 covers bytes 72 to 88 and overlaps the range 64 to 80, but overlap is not
  // enough: a block has to lie within the scene's ranges.
  EXPECT_EQ(scenes[1].blockFiles, (QStringList{"/a", "/c"}));
  // The offsets stay relative to the whole record; they are not moved to the start of the scene.
  EXPECT_EQ(scenes[1].blockOffsets, (std::vector<std::uint64_t>{64, 192}));
}

TEST(LeicaXml, InfosOfScenes)
{
  // Voxel size from length / (N - 1) in the element's unit; one element keeps 1.0.
  auto infos = infosOf(header(element(channel(0), dimension(1, 1024, 1, "0.0001") + dimension(2, 1, 1024))));
  ASSERT_EQ(infos.size(), 1u);
  // 0.0001 / 1023. Dividing by the 1024 elements instead would give a slightly smaller size and
  // fail this exact comparison.
  EXPECT_EQ(infos[0].voxelSizeX, 9.775171065493647e-08);
  EXPECT_EQ(infos[0].voxelSizeY, 1.0);
  EXPECT_EQ(infos[0].voxelSizeUnit, VoxelSizeUnit::m);
  // Mixed units give none; time stamps from the T dimension's length.
  infos = infosOf(header(
    element(channel(0), dimension(1, 4, 1, "1", "um") + dimension(2, 4, 4, "1", "m") + dimension(4, 3, 16, "4", "S"))));
  EXPECT_EQ(infos[0].voxelSizeUnit, VoxelSizeUnit::none);
  // The step is 4 / (3 - 1) = 2, by the same N - 1 rule as the voxel size. The unit is an
  // upper-case S here, which is accepted as seconds.
  EXPECT_EQ(infos[0].timeStamps, (std::vector<double>{0, 2, 4}));
  // 12-bit channels are 16-bit voxels with 12 valid bits; GRAY is white, tags give their colours.
  infos = infosOf(header(element(channel(0, 0, "GRAY", 12) + channel(16, 3, "", 12), dimension(1, 4, 2))));
  EXPECT_EQ(infos[0].bytesPerVoxel, 2u);
  EXPECT_EQ(infos[0].validBitCount, 12u);
  EXPECT_EQ(infos[0].channelColors, (std::vector<col4>{{255, 255, 255, 255}, {0, 0, 255, 255}}));

  struct Bad
  {
    const char* name;
    std::string xml;
    const char* message;
  };
  // Each entry breaks one rule. For the uneven offsets 0, 4 and 12 the gaps are 4 and 8, while
  // equal offsets give a gap of 0. The BytesInc entry is written out by hand because dimension()
  // can only produce numbers.
  const std::vector<Bad> bad = {
    {"time in ms", header(element(channel(0), dimension(1, 4, 1) + dimension(4, 2, 4, "1", "ms"))),
     "unhandled time unit ms, please send this message to"},
    {"unknown LUT", header(element(channel(0, 0, "Orange"), dimension(1, 4, 1))),
     "unhandled LUT name: Orange, please send this message to"},
    {"channel tag 7", header(element(channel(0, 7), dimension(1, 4, 1))), "invalid channel tag"},
    {"equal channel offsets", header(element(channel(0) + channel(0), dimension(1, 4, 1))), "invalid channel stride"},
    {"uneven channel offsets", header(element(channel(0) + channel(4) + channel(12), dimension(1, 4, 1))),
     "inconsistent channel strides not supported"},
    {"two resolutions", header(element(channel(0, 0, "Gray", 8) + channel(4, 0, "Gray", 12), dimension(1, 4, 1))),
     "inconsistent channel resolutions"},
    {"data type 2", header(element(channel(0, 0, "Gray", 8, 2), dimension(1, 4, 1))), "invalid channel data type"},
    {"dimension 12", header(element(channel(0), dimension(12, 4, 1))), "impossible dimension"},
    {"bad BytesInc",
     header(element(channel(0), "<DimensionDescription DimID=\"1\" NumberOfElements=\"2\" Origin=\"0\" "
                                "Length=\"1\" BytesInc=\"x\" BitInc=\"0\"/>")),
     "Can not parse leica DimensionDescription BytesInc"},
  };
  // The XML strings are built along with the table, but parsing happens inside the lambda, so the
  // exception is raised where messageOf can catch it.
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_THAT(messageOf([&] { infosOf(b.xml); }), HasSubstr(b.message));
  }
}

TEST(LeicaXml, TimeStampListsAndElementRules)
{
  const std::string stamps = "<TimeStampList NumberOfTimeStamps=\"3\">A B C</TimeStampList>";
  auto r = records(header(element(channel(0), dimension(1, 2, 1), stamps)));
  ASSERT_EQ(r.size(), 1u);
  // The stamps are hexadecimal counts of 1e-7 seconds, reported relative to the first: A, B and C
  // are 10, 11 and 12, giving 0, 1 and 2 ticks.
  EXPECT_THAT(r[0].timeStamps, ElementsAre(0.0, 1e-7, 2e-7));
  r =
    records(header(element(channel(0), dimension(1, 2, 1),
                           "<TimeStampList><TimeStamp HighInteger=\"1\" LowInteger=\"0\"/><TimeStamp HighInteger=\"1\" "
                           "LowInteger=\"10\"/></TimeStampList>")));
  // The high parts are equal, so the low parts decide: 10 ticks are 1e-6 seconds. This list has no
  // NumberOfTimeStamps, and it is accepted without one.
  EXPECT_THAT(r[0].timeStamps, ElementsAre(0.0, 1e-6));
  EXPECT_EQ(messageOf([&] {
              records(header(element(channel(0), dimension(1, 2, 1),
                                     "<TimeStampList NumberOfTimeStamps=\"2\">A B C</TimeStampList>")));
            }),
            "TimeStampList NumberOfTimeStamps does not match actual number");
  // Nonzero BitInc drops the record with a warning.
  test::LogRecorder log;
  // The search text BitInc="0" is 10 characters long, and both calls of channel(0) give the same
  // string, so the position found in one is valid in the other.
  EXPECT_TRUE(records(header(element(channel(0).replace(channel(0).find("BitInc=\"0\""), 10, "BitInc=\"1\""),
                                     dimension(1, 2, 1))))
                .empty());
  EXPECT_THAT(log.messages(), ElementsAre(HasSubstr("Leica image with nonzero channel BitInc is not supported")));
  // Without the header element there is nothing, and no failure.
  EXPECT_TRUE(records("<Other/>").empty());
  // A missing version reads as 0, while one that is present but not a number throws.
  EXPECT_EQ(readLeicaVersion(QString::fromStdString(header(""))), 2);
  EXPECT_EQ(readLeicaVersion(QString::fromStdString(header("", ""))), 0);
  EXPECT_EQ(messageOf([&] { readLeicaVersion(QString::fromStdString(header("", " Version=\"two\""))); }),
            "Can not parse Leica file version");
}

// A LIF as its layout gives it: the XML text, then version-2 memory blocks.
std::string lifBytes(const std::string& xml, const std::vector<std::pair<std::string, std::string>>& blocks)
{
  std::string out;
  // The integer's bytes are copied as they lie in memory, so the result has the file's byte order
  // on a little-endian machine.
  const auto i32 = [&](std::int32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  const auto i64 = [&](std::int64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); };
  // Adding a zero byte after each character gives little-endian UTF-16 for ASCII text only, so the
  // XML and block names used here must stay ASCII.
  const auto utf16 = [&](const std::string& s) {
    for (char ch : s)
      out += std::string{ch, '\0'};
  };
  i32(112);
  // The size counts what follows it: one byte for 0x2a, four for the character count and two per
  // character.
  i32(static_cast<std::int32_t>(2 * xml.size() + 5));
  out += '\x2a';
  i32(static_cast<std::int32_t>(xml.size()));
  utf16(xml);
  for (const auto& [id, data] : blocks) {
    i32(112);
    // Here 1 + 8 + 1 + 4 = 14 bytes come before the name, so the name "m" gives 16. The block's
    // data is not counted; its length is the 64-bit value written below.
    i32(static_cast<std::int32_t>(2 * id.size() + 14));
    out += '\x2a';
    i64(static_cast<std::int64_t>(data.size()));
    out += '\x2a';
    i32(static_cast<std::int32_t>(id.size()));
    utf16(id);
    out += data;
  }
  return out;
}

TEST(LeicaContainer, BlocksEndWithOneWarningAndTheXmlIsTheMetadataTag)
{
  const std::string xml = header(element(channel(0), dimension(1, 4, 1) + dimension(2, 2, 4)));
  const std::string bytes = lifBytes(xml, {{"m", "abcdefgh"}});
  std::istringstream in(bytes);
  test::LogRecorder log;
  const LeicaContainer c = readLeicaContainer(in, bytes.size(), false);
  EXPECT_EQ(c.xml.toStdString(), xml);
  ASSERT_EQ(c.blocks.size(), 1u);
  EXPECT_EQ(c.blocks[0].size, 8);
  EXPECT_EQ(c.blocks[0].name, "m");
  // The block offset counts from the start of the file and points at the data itself, past the
  // block's header and name.
  EXPECT_EQ(bytes.substr(static_cast<std::size_t>(c.blocks[0].offset), 8), "abcdefgh");
  EXPECT_EQ(log.messages().size(), 1u);

  test::ScratchDir dir("leica_tags");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the reader opens the file.
  std::ofstream(dir.file("a.lif"), std::ios::binary) << bytes;
  KelpLeica format;
  // The XML describes one scene, so index 5 does not exist; the metadata tag belongs to the whole
  // file and must come out the same.
  for (std::size_t scene : {0, 5}) {
    KelpMetaTags tags;
    format.readMetaTags(QString::fromStdString(dir.file("a.lif")), tags, scene);
    ASSERT_EQ(tags[kWholeImageKey].size(), 1u);
    const KelpMetaTag& tag = tags[kWholeImageKey][0];
    EXPECT_EQ(tag.m_name, "metadata");
    // The tag's data includes a terminating zero byte, which the expected string adds explicitly.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tag.m_data.data()), tag.m_data.size()), xml + '\0');
  }
}

}  // namespace
}  // namespace vorn
