/*
 * Checks that a KelpInfo survives the trip to JSON and back, both as a Boost.JSON value and as
 * text, and that malformed input is refused with a definite error. Most tests start from one
 * sample info, write it, alter the resulting object if needed and read it again. A shared key list
 * fixes the order of the written keys and also drives the cases with a missing key. Errors come in
 * two kinds: system_error for wrong JSON kinds, sizes or numbers, and ZException for enumeration
 * names and values.
 */
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/core/kelpinfo.h"
#include "img/core/zexception.h"
#include "img/core/zjson.h"
#include "tests/cpp/support/testimages.h"

namespace vorn {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

using test::kInf;
using test::kNaN;

// The order counts: it is compared with the order in which the keys are written. A member added to
// the JSON form needs its key here at the same place, which also gives it a missing-key case.
const std::vector<std::string> kKeys = {"width",
                                        "height",
                                        "depth",
                                        "numChannels",
                                        "numTimes",
                                        "bytesPerVoxel",
                                        "voxelFormat",
                                        "validBitCount",
                                        "voxelSizeUnit",
                                        "voxelSizeX",
                                        "voxelSizeY",
                                        "voxelSizeZ",
                                        "timeStamps",
                                        "channelNames",
                                        "channelColors",
                                        "position",
                                        "lastChannelIsAlphaChannel"};

// Each member differs from that of a default KelpInfo, so a member that is skipped when writing or
// reading shows up as a difference.
KelpInfo sampleInfo()
{
  KelpInfo info(7, 5, 3, 3, 2, 2, VoxelFormat::Signed);
  info.validBitCount = 12;
  info.voxelSizeUnit = VoxelSizeUnit::nm;
  // 0.1 has no exact binary form, so it comes back unchanged only if the text carries enough
  // digits.
  info.voxelSizeX = 0.1;
  info.voxelSizeY = 2.5e-7;
  info.voxelSizeZ = 3.0;
  // The lists keep the counts given to the constructor: two stamps, three names and three colours.
  info.timeStamps = {0.0, 1.25};
  // Covers an empty name and one with bytes outside ASCII, which must come back byte for byte.
  info.channelNames = {"DAPI", "", "\xce\xbb 488"};
  info.channelColors = {{1, 2, 3, 4}, {255, 0, 128, 0}, {0, 0, 0, 255}};
  info.position = {-1.5, 0.0, 1e300};
  info.lastChannelIsAlphaChannel = true;
  return info;
}

// Member by member, so a failure names the member; doubles by their bits (NaN equals NaN).
void expectSameInfo(const KelpInfo& a, const KelpInfo& b)
{
  // Comparing bits tells -0.0 from 0.0, which == treats as equal. NaNs match whatever their
  // payload. The size test has to come first, because this form of std::equal reads as many
  // elements from y as x has.
  const auto sameDoubles = [](const std::vector<double>& x, const std::vector<double>& y) {
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), [](double p, double q) {
             return (std::isnan(p) && std::isnan(q)) ||
                    std::bit_cast<std::uint64_t>(p) == std::bit_cast<std::uint64_t>(q);
           });
  };
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_EQ(a.depth, b.depth);
  EXPECT_EQ(a.numChannels, b.numChannels);
  EXPECT_EQ(a.numTimes, b.numTimes);
  EXPECT_EQ(a.bytesPerVoxel, b.bytesPerVoxel);
  EXPECT_EQ(a.voxelFormat, b.voxelFormat);
  EXPECT_EQ(a.validBitCount, b.validBitCount);
  EXPECT_EQ(a.voxelSizeUnit, b.voxelSizeUnit);
  EXPECT_TRUE(sameDoubles({a.voxelSizeX, a.voxelSizeY, a.voxelSizeZ}, {b.voxelSizeX, b.voxelSizeY, b.voxelSizeZ}));
  EXPECT_TRUE(sameDoubles(a.timeStamps, b.timeStamps));
  EXPECT_EQ(a.channelNames, b.channelNames);
  EXPECT_EQ(a.channelColors, b.channelColors);
  EXPECT_TRUE(sameDoubles(a.position, b.position));
  EXPECT_EQ(a.lastChannelIsAlphaChannel, b.lastChannelIsAlphaChannel);
}

// Each info takes two ways back: directly from the JSON value, and through text and the parser.
// The second is stricter, since the parser picks number kinds anew: a small width written as
// unsigned comes back as a signed integer and must still be accepted.
TEST(KelpInfoJson, RoundTripThroughValueAndText)
{
  KelpInfo nonFinite = sampleInfo();
  // JSON has no literals for NaN and infinity, so the writer has to choose a form that json::parse
  // takes with its default options and the reader turns back into the same value.
  nonFinite.voxelSizeX = kNaN;
  nonFinite.voxelSizeY = kInf;
  nonFinite.voxelSizeZ = -kInf;
  // Four stamps for two time points: the list is carried as it is and not fitted to numTimes.
  nonFinite.timeStamps = {kNaN, -kInf, kInf, -0.0};
  nonFinite.position = {kNaN};
  KelpInfo bigest = sampleInfo();
  // 2^64 - 1 has no exact double and would round to 2^64, so this catches a width that passes
  // through floating point.
  bigest.width = std::numeric_limits<std::uint64_t>::max();
  bigest.voxelFormat = VoxelFormat::Float;
  bigest.voxelSizeUnit = VoxelSizeUnit::km;
  for (const KelpInfo& info : {KelpInfo(), sampleInfo(), nonFinite, bigest}) {
    SCOPED_TRACE(toJsonString(info));
    const json::value jv = json::value_from(info);
    expectSameInfo(json::value_to<KelpInfo>(jv), info);
    expectSameInfo(json::value_to<KelpInfo>(json::parse(toJsonString(info))), info);
  }
}

TEST(KelpInfoJson, KeysInTableOrderAndCompactText)
{
  const json::value jv = json::value_from(sampleInfo());
  std::vector<std::string> keys;
  // A Boost.JSON object iterates in insertion order, so this collects the keys as they were
  // written.
  for (const auto& kv : jv.as_object())
    keys.emplace_back(kv.key());
  EXPECT_EQ(keys, kKeys);
  // Pins the exact text, including the absence of spaces and the 1E0 form of doubles. The adjacent
  // raw literals join into one string.
  EXPECT_EQ(toJsonString(KelpInfo()),
            R"({"width":0,"height":0,"depth":0,"numChannels":0,"numTimes":0,"bytesPerVoxel":1,)"
            R"("voxelFormat":"Unsigned","validBitCount":0,"voxelSizeUnit":"none","voxelSizeX":1E0,)"
            R"("voxelSizeY":1E0,"voxelSizeZ":1E0,"timeStamps":[],"channelNames":[],"channelColors":[],)"
            R"("position":[],"lastChannelIsAlphaChannel":false})");
  // Unsigned members stay unsigned; colours are arrays of four unsigned integers.
  EXPECT_TRUE(jv.at("width").is_uint64());
  EXPECT_TRUE(jv.at("channelColors").at(0).at(3).is_uint64());
  EXPECT_THAT(toJsonString(KelpInfo(1, 1, 1, 1, 1, 1, VoxelFormat::Unsigned)),
              HasSubstr(R"("channelColors":[[255,255,255,255]])"));

  const KelpInfo info = sampleInfo();
  const std::string text = toJsonString(info);
  EXPECT_EQ(fmt::format("{}", info), text);
  // The text is longer than five characters, so a width of 5 must be accepted and add no padding.
  EXPECT_EQ(fmt::format("<{:>5}>", KelpInfo()), "<" + toJsonString(KelpInfo()) + ">");
  std::ostringstream os;
  os << info;
  EXPECT_EQ(os.str(), text);
}

TEST(KelpInfoJson, ReaderTakesAnyKeyOrderAndIgnoresOtherKeys)
{
  const json::object written = json::value_from(sampleInfo()).as_object();
  json::object shuffled;
  // Goes in first, so the reader meets an unknown key before any that it needs.
  shuffled["comment"] = "not part of an info";
  // Walks from the end to reverse the key order. The iterator steps back before it is used, since
  // end() must not be dereferenced, and the loop stops once the first key has been copied.
  for (auto it = written.end(); it != written.begin();) {
    --it;
    shuffled[it->key()] = it->value();
  }
  expectSameInfo(json::value_to<KelpInfo>(json::value(shuffled)), sampleInfo());
}

// A change to a written info and the failure or value it must give.
struct ReadCase
{
  std::string name;
  // Receives the written sample info as an object and edits it in place.
  std::function<void(json::object&)> change;
  std::string message;       // empty: accepted
  // Has no effect when message is empty.
  bool libraryError = true;  // system_error; otherwise ZException
  // Accepted cases have to supply this: it is called without a test, and calling an empty
  // std::function throws.
  std::function<void(const KelpInfo&)> check = {};
};

// Each case alters one fresh copy of the written sample and reads it. The table shows that numbers
// are converted only if the target type holds them exactly, that strings and booleans do not count
// as numbers, and that enumeration names are case-sensitive.
TEST(KelpInfoJson, ReadingFailuresAndAcceptedForms)
{
  std::vector<ReadCase> cases = {
    {"voxelFormat number", [](json::object& o) { o["voxelFormat"] = 1; }, "value is not a string"},
    {"voxelFormat case", [](json::object& o) { o["voxelFormat"] = "unsigned"; }, "invalid enum string: unsigned",
     false},
    {"voxelSizeUnit name", [](json::object& o) { o["voxelSizeUnit"] = "UM"; }, "invalid enum string: UM", false},
    {"voxelSizeUnit null", [](json::object& o) { o["voxelSizeUnit"] = nullptr; }, "value is not a string"},
    {"timeStamps object", [](json::object& o) { o["timeStamps"] = json::object{}; }, "value is not an array"},
    {"position number", [](json::object& o) { o["position"] = 1.0; }, "value is not an array"},
    {"channelNames string", [](json::object& o) { o["channelNames"] = "a"; }, "value is not an array"},
    {"channelColors object", [](json::object& o) { o["channelColors"] = json::object{}; }, "value is not an array"},
    {"channelNames element",
     [](json::object& o) {
       // The first element is valid, so the failure shows that later elements are checked too.
       o["channelNames"] = json::array{"a", 1};
     },
     "value is not a string"},
    {"colour not array", [](json::object& o) { o["channelColors"] = json::array{5}; }, "value is not an array"},
    {"colour of three",
     [](json::object& o) {
       // A colour needs exactly four components; a missing alpha is not filled in.
       o["channelColors"] = json::array{json::array{255, 0, 0}};
     },
     "source composite size does not match target size"},
    {"colour of five",
     [](json::object& o) {
       o["channelColors"] = json::array{json::array{1, 2, 3, 4, 5}};
     },
     "source composite size does not match target size"},
    {"colour 256",
     [](json::object& o) {
       // One above the largest 8-bit value: it is refused rather than wrapped to 0.
       o["channelColors"] = json::array{json::array{256, 0, 0, 255}};
     },
     "not exact"},
    {"colour -1",
     [](json::object& o) {
       // Wrapping would turn -1 into 255, a valid component, so the sign has to be checked.
       o["channelColors"] = json::array{json::array{0, -1, 0, 255}};
     },
     "not exact"},
    {"colour 0.5",
     [](json::object& o) {
       o["channelColors"] = json::array{json::array{0, 0, 0.5, 255}};
     },
     "not exact"},
    {"colour text",
     [](json::object& o) {
       o["channelColors"] = json::array{json::array{0, 0, 0, "x"}};
     },
     "not a number"},
    {"width -1", [](json::object& o) { o["width"] = -1; }, "not exact"},
    {"width 10.5", [](json::object& o) { o["width"] = 10.5; }, "not exact"},
    {"width 2^64", [](json::object& o) { o["width"] = 18446744073709551616.0; }, "not exact"},
    {"validBitCount -0.5", [](json::object& o) { o["validBitCount"] = -0.5; }, "not exact"},
    {"width text", [](json::object& o) { o["width"] = "10"; }, "not a number"},
    {"numTimes bool", [](json::object& o) { o["numTimes"] = true; }, "not a number"},
    {"voxelSizeX text", [](json::object& o) { o["voxelSizeX"] = "1"; }, "not a number"},
    {"timeStamps element",
     [](json::object& o) {
       o["timeStamps"] = json::array{1, "2"};
     },
     "not a number"},
    {"position element", [](json::object& o) { o["position"] = json::array{json::array{}}; }, "not a number"},
    {"alpha 1", [](json::object& o) { o["lastChannelIsAlphaChannel"] = 1; }, "value is not boolean"},
    {"alpha text", [](json::object& o) { o["lastChannelIsAlphaChannel"] = "true"; }, "value is not boolean"},
    {"width 10.0", [](json::object& o) { o["width"] = 10.0; }, "", true,
     [](const KelpInfo& i) { EXPECT_EQ(i.width, 10u); }},
    {"colour 255.0",
     [](json::object& o) {
       // A number written with a decimal point is accepted where an integer is expected, as long
       // as it has no fractional part.
       o["channelColors"] = json::array{json::array{255.0, 0, 0, 255}};
     },
     "", true,
     [](const KelpInfo& i) {
       EXPECT_EQ(i.channelColors, (std::vector<col4>{{255, 0, 0, 255}}));
     }},
    {"signed and integer numbers",
     [](json::object& o) {
       // The reverse direction: double members take signed and unsigned integers, and depth takes
       // a signed one that is not negative.
       o["voxelSizeX"] = -2;
       o["voxelSizeY"] = std::uint64_t(3);
       o["timeStamps"] = json::array{1, -1, 0.5};
       o["depth"] = std::int64_t(4);
     },
     "", true,
     [](const KelpInfo& i) {
       EXPECT_EQ(i.voxelSizeX, -2.0);
       EXPECT_EQ(i.voxelSizeY, 3.0);
       EXPECT_EQ(i.timeStamps, (std::vector<double>{1, -1, 0.5}));
       EXPECT_EQ(i.depth, 4u);
     }},
    {"no consistency check",
     [](json::object& o) {
       // Reading only transfers members. Nine channels stay next to three colours and no names, so
       // a caller that needs matching lists has to bring them in line afterwards.
       o["numChannels"] = 9;
       o["bytesPerVoxel"] = 3;
       o["channelNames"] = json::array{};
     },
     "", true,
     [](const KelpInfo& i) {
       EXPECT_EQ(i.numChannels, 9u);
       EXPECT_EQ(i.bytesPerVoxel, 3u);
       EXPECT_TRUE(i.channelNames.empty());
       EXPECT_EQ(i.channelColors.size(), 3u);
     }},
  };
  // No key is optional: leaving one out is an error and does not fall back to the default of
  // KelpInfo.
  for (const std::string& key : kKeys)
    cases.push_back({"without " + key, [key](json::object& o) { o.erase(key); }, "out of range"});

  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one change cannot leak into the next.
    json::object obj = json::value_from(sampleInfo()).as_object();
    c.change(obj);
    const json::value jv = obj;
    if (c.message.empty()) {
      const KelpInfo info = json::value_to<KelpInfo>(jv);
      c.check(info);
    } else if (c.libraryError) {
      // Library errors are matched by a part of their text, since what() may add details around
      // it; the ZException text below must match in full.
      EXPECT_THAT([&] { (void)json::value_to<KelpInfo>(jv); },
                  ThrowsMessage<boost::system::system_error>(HasSubstr(c.message)));
    } else {
      EXPECT_THAT([&] { (void)json::value_to<KelpInfo>(jv); }, ThrowsMessage<ZException>(c.message));
    }
  }
  // The outermost value must be an object; even an empty array or null is refused.
  for (const json::value& notObject : {json::value(json::array{}), json::value(3), json::value(nullptr)})
    EXPECT_THAT([&] { (void)json::value_to<KelpInfo>(notObject); },
                ThrowsMessage<boost::system::system_error>(HasSubstr("value is not an object")));
}

TEST(KelpInfoJson, UnnamedEnumerationsCannotBeWritten)
{
  KelpInfo info = sampleInfo();
  info.voxelFormat = static_cast<VoxelFormat>(0);
  // An arbitrary value set beforehand, to show whether a failed conversion alters its target.
  json::value jv = 42;
  EXPECT_THAT([&] { json::value_from(info, jv); },
              ThrowsMessage<ZException>("invalid enum value 0 of type VoxelFormat"));
  EXPECT_EQ(jv, json::value(42));  // the half-built object is discarded
  EXPECT_THAT([&] { (void)toJsonString(info); }, ThrowsMessage<ZException>("invalid enum value 0 of type VoxelFormat"));
  // Starting again from the sample restores a valid voxelFormat, whose error would otherwise hide
  // the one for the unit.
  info = sampleInfo();
  info.voxelSizeUnit = static_cast<VoxelSizeUnit>(9);
  EXPECT_THAT([&] { (void)toJsonString(info); },
              ThrowsMessage<ZException>("invalid enum value 9 of type VoxelSizeUnit"));
}

}  // namespace
}  // namespace vorn
