/*
 * Checks that an image turned into JSON comes back unchanged and that unsuitable JSON is refused.
 * A typed suite fills a small image, writes it to text, reads it back, and lets Python compare the
 * same text with the raw voxels. The plain tests edit the JSON form or spell it out by hand, to
 * pin down the order of "data", the exactness of its numbers and its length against the extents in
 * "info".
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/core/kelp.h"
#include "img/core/zjson.h"
#include "tests/cpp/support/testimages.h"
#include "tests/cpp/support/testpython.h"
#include "tests/cpp/support/voxeltypelist.h"

namespace vorn {
namespace {

using test::infoOf;
using ::testing::HasSubstr;

// Bounds, zero, and for floats NaN, both infinities, -0.0 and 0.1f; the rest counts up.
template <class T>
Kelp sample()
{
  // Each of the two time points has 3 * 2 * 2 * 2 = 24 voxels, so even the ten floating-point
  // specials fit into time point 1 with counted values after them.
  Kelp img(infoOf<T>(3, 2, 2, 2, 2));
  const std::uint64_t n = img.info().timeVoxelNumber();
  // For a 64-bit integer type, max and max - 1 do not survive a trip through double, so they
  // expose a conversion that drops low bits.
  std::vector<T> specials = {std::numeric_limits<T>::lowest(), std::numeric_limits<T>::max(), T(0),
                             static_cast<T>(std::numeric_limits<T>::max() - 1)};
  if constexpr (isFloatVoxel<T>)
    specials.insert(specials.end(),
                    {std::numeric_limits<T>::quiet_NaN(), std::numeric_limits<T>::infinity(),
                     -std::numeric_limits<T>::infinity(), T(-0.0), T(0.1f), std::numeric_limits<T>::denorm_min()});
  // Time point 0 holds 1 to 24. With the four integer specials, time point 1 goes on at index 4
  // with 1 * 24 + 4 + 1 = 29 and ends at 48, which still fits a signed byte.
  test::fillVoxels<T>(img, [&](std::uint64_t t, std::uint64_t i) {
    return i < specials.size() && t == 1 ? specials[i] : static_cast<T>(t * n + i + 1);
  });
  return img;
}

template <class T>
class KelpJsonTyped : public ::testing::Test
{
};
TYPED_TEST_SUITE(KelpJsonTyped, test::VoxelValueTypes, test::VoxelTypeNames);

TYPED_TEST(KelpJsonTyped, TextRoundTripIsExactAndPythonReadsIt)
{
  using T = TypeParam;
  const Kelp img = sample<T>();
  const std::string text = jsonCompactString(boost::json::value_from(img));
  const Kelp back = boost::json::value_to<Kelp>(boost::json::parse(text));
  ASSERT_EQ(back.info(), img.info());
  // Bytes are compared because == would call NaN different from itself and could not tell -0.0
  // from 0.0.
  for (std::uint64_t t = 0; t < 2; ++t)
    EXPECT_EQ(std::memcmp(back.data(t), img.data(t), img.bytesPerTimePoint()), 0) << t;  // NaN payload is the default

  // Python's json module reads the text; "data" is in memory order, time point slowest.
  test::ScratchDir dir("kelpjson_" + std::string(voxelTypeName<T>()));
  test::writeBytes(dir.file("img.json"), text.data(), text.size());
  std::vector<T> flat;
  for (std::uint64_t t = 0; t < 2; ++t)
    flat.insert(flat.end(), img.typedData<T>(t), img.typedData<T>(t) + img.info().timeVoxelNumber());
  test::writeBytes(dir.file("img.raw"), flat.data(), flat.size() * sizeof(T));
  // The voxel type name doubles as the numpy dtype. tolist() widens float32 to double, so 0.1f has
  // to be in the text as 0.10000000149011612; a shorter 0.1 would not compare equal. NaN must
  // arrive as null, and a whole float such as 1.0 must be spelled so that Python reads a float,
  // not an int.
  const std::string out = test::runPython(dir, R"(
import json, math, sys
import numpy as np
form = json.load(open(sys.argv[1]))
expected = np.fromfile(sys.argv[2], dtype=sys.argv[3])
assert list(form) == ['info', 'data'], list(form)
assert form['info']['numTimes'] == 2 and len(form['data']) == expected.size
for got, want in zip(form['data'], expected.tolist()):
    if isinstance(want, float) and math.isnan(want):
        assert got is None, got
    elif isinstance(want, float):
        assert isinstance(got, float) and got == want, (got, want)
    else:
        assert isinstance(got, int) and got == want, (got, want)
print('ok')
)",
                                          {dir.file("img.json"), dir.file("img.raw"), std::string(voxelTypeName<T>())});
  EXPECT_EQ(out, "ok\n");
}

TEST(KelpJson, DataOrderAndLongerArrays)
{
  Kelp img(infoOf<std::uint16_t>(2, 2, 1, 1, 2));
  for (std::uint16_t i = 0; i < 4; ++i) {
    img.typedData<std::uint16_t>(0)[i] = i + 1;
    img.typedData<std::uint16_t>(1)[i] = i + 5;
  }
  boost::json::value jv = boost::json::value_from(img);
  EXPECT_EQ(jsonCompactString(jv.as_object().at("data")), "[1,2,3,4,5,6,7,8]");
  // A ninth element for eight voxels is accepted and ignored: the last voxel still reads 8, not
  // 99.
  jv.as_object()["data"].as_array().emplace_back(99);
  const Kelp back = boost::json::value_to<Kelp>(jv);
  EXPECT_EQ(back.typedData<std::uint16_t>(1)[0], 5);
  EXPECT_EQ(back.typedData<std::uint16_t>(1)[3], 8);
}

TEST(KelpJson, RefusesWhatDoesNotFit)
{
  auto read = [](const std::string& text) { return boost::json::value_to<Kelp>(boost::json::parse(text)); };
  Kelp img(infoOf<std::uint8_t>(2, 1, 1, 1, 1));
  const std::string info = jsonCompactString(boost::json::value_from(img.info()));
  // The value decides, not the spelling: 255.0 is exact in an 8-bit voxel, while 256, 1.5 and -1
  // below are not.
  EXPECT_EQ(read("{\"info\":" + info + ",\"data\":[255.0,0]}").typedData<std::uint8_t>(0)[0], 255);
  using Error = boost::system::system_error;
  auto failsWith = [&](const std::string& text, const char* what) {
    EXPECT_THAT([&] { read(text); }, ::testing::ThrowsMessage<Error>(HasSubstr(what))) << text;
  };
  failsWith("{\"info\":" + info + ",\"data\":[256,0]}", "not exact");
  failsWith("{\"info\":" + info + ",\"data\":[1.5,0]}", "not exact");
  failsWith("{\"info\":" + info + ",\"data\":[-1,0]}", "not exact");
  failsWith("{\"info\":" + info + ",\"data\":[\"1\",0]}", "not a number");
  // The image has two voxels, so one element is too few.
  failsWith("{\"info\":" + info + ",\"data\":[1]}", "source composite size does not match target size");
  failsWith("{\"info\":" + info + ",\"data\":{}}", "value is not an array");
  failsWith("{\"info\":" + info + "}", "out of range");
  failsWith("[1]", "value is not an object");
}

// "data" is measured before the image takes its memory: a short form that claims an image beyond
// any memory (or beyond 64 bits of voxels) fails on its size, without trying to allocate it.
TEST(KelpJson, ShortDataIsRefusedBeforeTheImageIsAllocated)
{
  // The third case has 2^32 * 2^32 * 2 = 2^65 voxels, and the fourth 2^63 per time point times 4,
  // again 2^65. Both wrap to 0 in 64 bits, and a wrapped size of 0 would let the three elements of
  // "data" pass as enough.
  struct Case
  {
    const char* name;
    std::uint64_t width, height, depth, channels, times;
  } cases[] = {
    {"2^60 voxels", 1u << 20, 1u << 20, 1u << 20, 1, 1},
    {"2^61 voxels over time points", 1u << 20, 1u << 20, 1u << 10, 2, 1024},
    {"more than 2^64 voxels", 1ull << 32, 1ull << 32, 2, 1, 1},
    {"more than 2^64 voxels only with the time points", 1ull << 32, 1ull << 16, 1ull << 15, 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::json::object form;
    // Only the info is converted here; building the form from a real image would need the very
    // memory the test claims.
    form["info"] =
      boost::json::value_from(KelpInfo(c.width, c.height, c.depth, c.channels, c.times, 1, VoxelFormat::Unsigned));
    form["data"] = boost::json::array{1, 2, 3};
    EXPECT_THAT([&] { boost::json::value_to<Kelp>(boost::json::value(form)); },
                ::testing::ThrowsMessage<boost::system::system_error>(
                  HasSubstr("source composite size does not match target size")));
  }
}

}  // namespace
}  // namespace vorn
