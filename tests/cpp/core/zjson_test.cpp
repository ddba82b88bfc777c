/*
 * Tests JSON writing, reading and typed access, with Boost.JSON and Python as independent judges.
 * Values go out through the compact or the pretty writer and come back through parseJson,
 * loadJsonObject or Python, and are then compared as text, as tokens or by the bits of their
 * doubles. Bits matter because a plain comparison can not tell -0.0 from 0.0. Other tests fix the
 * error texts and codes of failed access, the refusal of strings that are not UTF-8, the pretty
 * layout and the limits of the file reader. Tests that hand data to Python write it to a temporary
 * file first.
 */
#include "img/core/zjson.h"

#include <bit>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QString>
#include <QTemporaryDir>
#include <QStringList>

#include "img/core/kelpinfo.h"
#include "img/core/kelpregion.h"
#include "img/core/zexception.h"
#include "img/core/zfileutils.h"
#include "tests/cpp/support/testpython.h"
#include "tests/cpp/support/testimages.h"

namespace vorn {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

using test::kInf;
using test::kNaN;

TEST(JsonText, FiniteScalarsAreWrittenAsBoostWritesThem)
{
  // The table holds both ends of the integer ranges, negative zero, the smallest subnormal and
  // control characters. The string with an embedded zero byte is given its length, 5, since a
  // plain literal would end at that byte.
  const json::array values = {
    nullptr,
    true,
    false,
    0,
    -1,
    std::numeric_limits<std::int64_t>::min(),
    std::numeric_limits<std::int64_t>::max(),
    std::numeric_limits<std::uint64_t>::max(),
    1.0,
    0.0,
    -0.0,
    0.1,
    -2.5,
    1e300,
    5e-324,
    1e21,
    123456789.0,
    std::numeric_limits<double>::max(),
    std::numeric_limits<double>::lowest(),
    std::numeric_limits<double>::min(),
    "",
    "plain",
    "quote\" backslash\\ slash/",
    "\b\f\n\r\t",
    std::string("\x01\x1f\x7f\0z", 5),
    "Z\xc3\xbcrich \xc2\xb5m",
  };
  for (const json::value& v : values) {
    const std::string boostText = json::serialize(v);
    SCOPED_TRACE(boostText);
    EXPECT_EQ(jsonCompactString(v), boostText);
  }
  // The forms the rest of the library relies on.
  EXPECT_EQ(jsonCompactString(1.0), "1E0");
  // Whole doubles keep an exponent, which lets a reader tell the double 0.0 from the integer 0.
  EXPECT_EQ(jsonCompactString(0.0), "0E0");
  EXPECT_EQ(jsonCompactString(json::string(std::string("\x01", 1))), "\"\\u0001\"");
}

TEST(JsonText, NonFiniteDoublesAreValidJson)
{
  // JSON has no token for NaN, so it is written as null, and its sign is lost.
  EXPECT_EQ(jsonCompactString(kNaN), "null");
  EXPECT_EQ(jsonCompactString(-kNaN), "null");
  // 1e99999 fits the JSON number grammar but lies far beyond the largest double, about 1.8e308, so
  // a reader that overflows to infinity gets the value back.
  EXPECT_EQ(jsonCompactString(kInf), "1e99999");
  EXPECT_EQ(jsonCompactString(-kInf), "-1e99999");
  const json::value back = json::parse(jsonCompactString(json::array{kInf, -kInf, kNaN}));
  EXPECT_EQ(back.at(0).as_double(), kInf);
  EXPECT_EQ(back.at(1).as_double(), -kInf);
  // The null does not come back as a double by itself; jsonDouble turns it into NaN.
  EXPECT_TRUE(std::isnan(jsonDouble(back.at(2))));
}

TEST(JsonText, ContainersKeepInsertionOrderWithoutSpaces)
{
  json::object obj;
  // The keys are added out of alphabetical order, so a writer that sorted them would fail here.
  obj["zeta"] = 1;
  obj["alpha"] = json::array{1.5, "x", json::object{}, json::array{}};
  obj["mid"] = json::object{{"k", nullptr}};
  const json::value v = obj;
  EXPECT_EQ(jsonCompactString(v), R"({"zeta":1,"alpha":[1.5E0,"x",{},[]],"mid":{"k":null}})");
  EXPECT_EQ(jsonCompactString(v), json::serialize(v));
}

// A failing accessor call and the text its system_error must carry.
struct AccessCase
{
  const char* name;
  std::function<void()> access;
  const char* message;
  // Compared along with the text, so that callers can branch on the code and need not search the
  // message.
  boost::system::error_code code;
};

TEST(JsonAccess, FailuresCarryTheLibraryTexts)
{
  const json::value array = json::array{1, 2, 3};
  const json::value number = 3;
  const json::value text = "3";
  const json::object obj{{"a", 1}};
  // The lambdas hold references to the values above, which outlive the loop that calls them. The
  // size case asks for 4 elements of an array of 3; the last case passes the array check and fails
  // on its first element, the number 1.
  const std::vector<AccessCase> cases = {
    {"object", [&] { (void)jsonObject(array); }, "value is not an object", json::error::not_object},
    {"key", [&] { (void)jsonAt(obj, "b"); }, "out of range", JsonError::outOfRange},
    {"array", [&] { (void)jsonArray(number); }, "value is not an array", json::error::not_array},
    {"size", [&] { (void)jsonArray(array, 4); }, "source composite size does not match target size",
     JsonError::sizeMismatch},
    {"string", [&] { (void)jsonString(number); }, "value is not a string", json::error::not_string},
    {"bool", [&] { (void)jsonBool(number); }, "value is not boolean", json::error::not_bool},
    {"double", [&] { (void)jsonDouble(text); }, "not a number", json::error::not_number},
    {"doubles",
     [&] {
       (void)jsonDoubles(json::array{1, "x"});
     },
     "not a number", json::error::not_number},
    {"exact", [&] { (void)jsonExact<std::uint64_t>(json::value(-1)); }, "not exact", json::error::not_exact},
    {"fraction", [&] { (void)jsonExact<std::int64_t>(json::value(0.5)); }, "not exact", json::error::not_exact},
    {"exact text", [&] { (void)jsonExact<std::int64_t>(text); }, "not a number", json::error::not_number},
    {"qstring", [&] { (void)json::value_to<QString>(number); }, "value is not a string", json::error::not_string},
    {"qstringlist", [&] { (void)json::value_to<QStringList>(text); }, "value is not an array", json::error::not_array},
    {"qstringlist element", [&] { (void)json::value_to<QStringList>(array); }, "value is not a string",
     json::error::not_string},
  };
  for (const AccessCase& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.access();
      // Reached only when the access returned normally. The failure is recorded and the loop goes
      // on to the remaining cases.
      ADD_FAILURE() << "no throw";
    } catch (const boost::system::system_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
      EXPECT_EQ(e.code(), c.code);
      // The failing access is named, as in Boost's own failures.
      ASSERT_TRUE(e.code().has_location());
      EXPECT_THAT(e.what(), HasSubstr(fmt::format(" at {}:", e.code().location().file_name())));
    }
  }
}

TEST(JsonAccess, AcceptedValues)
{
  // Null is accepted as NaN, the counterpart of writing NaN as null.
  EXPECT_TRUE(std::isnan(jsonDouble(nullptr)));
  EXPECT_EQ(jsonDouble(json::value(-3)), -3.0);
  // The largest 64-bit integer, 2^64 - 1, has no exact double. Both sides round to 2^64, so
  // jsonDouble may lose low digits where jsonExact refuses to.
  EXPECT_EQ(jsonDouble(json::value(std::numeric_limits<std::uint64_t>::max())), 18446744073709551615.0);
  // A double is accepted for an integer type when it has no fraction and fits the range: 10.0
  // gives 10, and 255.0 just fits 8 bits.
  EXPECT_EQ(jsonExact<std::uint64_t>(json::value(10.0)), 10u);
  EXPECT_EQ(jsonExact<std::uint8_t>(json::value(255.0)), 255);
  EXPECT_EQ(jsonExact<std::uint64_t>(json::value(std::numeric_limits<std::uint64_t>::max())),
            std::numeric_limits<std::uint64_t>::max());
  // 2^64 as a double is one past the range.
  EXPECT_THAT([] { (void)jsonExact<std::uint64_t>(json::value(18446744073709551616.0)); },
              ThrowsMessage<boost::system::system_error>(HasSubstr("not exact")));
  const json::object obj{{"a", 1}};
  // Equal addresses prove that jsonAt returns the stored element and not a copy.
  EXPECT_EQ(&jsonAt(obj, "a"), obj.if_contains("a"));
  try {
    (void)jsonAt(obj, "missing");
  } catch (const boost::system::system_error& e) {
    // The location is that of the caller, so the error points at the line that asked for the key
    // and not into the library.
    EXPECT_THAT(std::string(e.code().location().file_name()), HasSubstr("zjson_test.cpp"));
  }
}

TEST(JsonQString, Utf8BytesBothWays)
{
  // The samples run from one to four bytes per character; the last holds a character that takes
  // two UTF-16 units in a QString but four bytes in UTF-8. A null QString becomes an empty JSON
  // string and compares equal when it returns.
  for (const QString& s :
       {QString(), QStringLiteral("plain"), QString::fromUtf8("Z\xc3\xbcrich \xc2\xb5m \xe6\x97\xa5"),
        QString::fromUtf8("\xf0\x9f\x98\x80 \"q\"\n")}) {
    SCOPED_TRACE(s.toStdString());
    const json::value jv = json::value_from(s);
    ASSERT_TRUE(jv.is_string());
    const QByteArray utf8 = s.toUtf8();
    EXPECT_EQ(std::string_view(jv.as_string()), std::string_view(utf8.constData(), utf8.size()));
    EXPECT_EQ(json::value_to<QString>(json::parse(jsonCompactString(jv))), s);
  }
  const QStringList list{QStringLiteral("a"), QString(), QString::fromUtf8("\xc3\xa9")};
  const json::value jv = json::value_from(list);
  EXPECT_EQ(jsonCompactString(jv), "[\"a\",\"\",\"\xc3\xa9\"]");
  EXPECT_EQ(json::value_to<QStringList>(jv), list);
}

// Flattens a value to tokens that the Python side writes the same way: doubles by their bits, a NaN as
// None (it is written as null), strings by their UTF-8 bytes, objects with their keys in order.
void appendTokens(const json::value& v, std::vector<std::string>& out)
{
  // Hex keeps spaces and line feeds out of the tokens, which are later joined by spaces and
  // compared line by line. The loop variable is unsigned so that bytes from 0x80 up do not turn
  // negative: 0xC3 gives "c3".
  const auto hex = [](std::string_view s) {
    std::string h;
    for (unsigned char ch : s)
      h += fmt::format("{:02x}", ch);
    return h;
  };
  switch (v.kind()) {
    case json::kind::null:
      out.push_back("n");
      break;
    case json::kind::bool_:
      out.push_back(v.get_bool() ? "b:1" : "b:0");
      break;
    // Both integer kinds write the same "i:" token, because Python has a single integer type and
    // can not tell them apart.
    case json::kind::int64:
      out.push_back(fmt::format("i:{}", v.get_int64()));
      break;
    case json::kind::uint64:
      out.push_back(fmt::format("i:{}", v.get_uint64()));
      break;
    case json::kind::double_:
      // The bits separate -0.0 from 0.0 and show an error in the last digit: 1.0 gives
      // f:3ff0000000000000.
      out.push_back(
        std::isnan(v.get_double()) ? "n" : fmt::format("f:{:016x}", std::bit_cast<std::uint64_t>(v.get_double())));
      break;
    case json::kind::string:
      out.push_back("s:" + hex(v.get_string()));
      break;
    case json::kind::array:
      // The size goes first so that nesting stays unambiguous in a flat list: [1,[2]] gives a:2
      // i:1 a:1 i:2.
      out.push_back(fmt::format("a:{}", v.get_array().size()));
      for (const auto& e : v.get_array())
        appendTokens(e, out);
      break;
    case json::kind::object:
      out.push_back(fmt::format("o:{}", v.get_object().size()));
      for (const auto& kv : v.get_object()) {
        out.push_back("k:" + hex(kv.key()));
        appendTokens(kv.value(), out);
      }
      break;
  }
}

TEST(JsonText, PythonReadsEveryTextWeWrite)
{
  KelpInfo info(3, 2, 1, 2, 3, 4, VoxelFormat::Float);
  info.voxelSizeUnit = VoxelSizeUnit::um;
  // The fields below mix NaN, infinities, negative zero, quotes, a line feed and text outside
  // ASCII, so that the conversion of a whole object meets the hard cases of the writer as well.
  info.voxelSizeX = kNaN;
  info.voxelSizeY = kInf;
  info.voxelSizeZ = 0.1;
  info.timeStamps = {-kInf, kNaN, 1e-300};
  info.channelNames = {"ch\"1\"\n", "\xce\xbb\xf0\x9f\x98\x80"};
  info.position = {-0.0, 1.5, std::numeric_limits<double>::max()};
  info.validBitCount = 12;
  const std::vector<json::value> values = {
    json::value_from(info),
    json::value_from(KelpRegion({1, 2, 3, 0, 0}, {4, -1, 5, 1, 2})),
    json::value_from(QStringList{QStringLiteral("a b"), QString::fromUtf8("\xc3\xa9\t")}),
    json::array{kNaN, kInf, -kInf, 0.0, -0.0, 1.0, 5e-324, std::numeric_limits<std::int64_t>::min(),
                std::numeric_limits<std::uint64_t>::max(), true, false, nullptr, std::string("\x01\x1f", 2)},
  };
  const std::string path = ::testing::TempDir() + "vorn_json_texts.txt";
  {
    // One text per line works because the compact form has no line breaks of its own; the line
    // feed in the channel name is written as an escape. The enclosing block closes the file, and
    // so flushes it, before Python opens it.
    std::ofstream file(path, std::ios::binary);
    for (const json::value& v : values)
      file << jsonCompactString(v) << '\n';
  }
  // The script must write the same tokens as appendTokens. It tests bool before int because
  // Python's bool is a subclass of int, and True would otherwise become i:1. The path is pasted
  // into a quoted Python literal, so it must hold no single quote or backslash.
  const auto result = test::runTestPython("json_texts", R"(
import json, struct, sys
def tok(v, out):
    if v is None: out.append('n')
    elif isinstance(v, bool): out.append('b:1' if v else 'b:0')
    elif isinstance(v, int): out.append('i:%d' % v)
    elif isinstance(v, float): out.append('f:%016x' % struct.unpack('<Q', struct.pack('<d', v))[0])
    elif isinstance(v, str): out.append('s:' + v.encode('utf-8').hex())
    elif isinstance(v, list):
        out.append('a:%d' % len(v))
        for x in v: tok(x, out)
    else:
        out.append('o:%d' % len(v))
        for k, x in v.items():
            out.append('k:' + k.encode('utf-8').hex())
            tok(x, out)
for line in open(')" + path + R"(', encoding='utf-8'):
    out = []
    tok(json.loads(line), out)
    print(' '.join(out))
)");
  // Removed before the first assertion, so a failing run leaves no file behind.
  std::remove(path.c_str());
  ASSERT_EQ(result.status, 0) << result.output;
  std::vector<std::string> lines;
  std::istringstream in(result.output);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  // Must stop the test on a mismatch, since the loop below indexes lines by the position in
  // values.
  ASSERT_EQ(lines.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(jsonCompactString(values[i]));
    std::vector<std::string> tokens;
    appendTokens(values[i], tokens);
    EXPECT_EQ(lines[i], fmt::format("{}", fmt::join(tokens, " ")));
  }
}

// Random bit patterns cover every exponent and the last bits of the mantissa, where a reader that
// is not correctly rounded goes wrong (small integers and short decimals would not show it).
std::vector<double> randomFiniteDoubles(std::size_t n, std::uint64_t seed)
{
  // The standard fixes the output of this engine for a given seed, so a failure can be repeated
  // with the same numbers.
  std::mt19937_64 engine(seed);
  std::vector<double> values;
  while (values.size() < n) {
    const double d = std::bit_cast<double>(engine());
    // Patterns whose exponent bits are all ones are NaN or infinity, about one in 2048. They are
    // dropped and drawn again, so the result has exactly n values.
    if (std::isfinite(d))
      values.push_back(d);
  }
  return values;
}

std::string hexBits(double d)
{
  return fmt::format("{:016x}", std::bit_cast<std::uint64_t>(d));
}

TEST(JsonNumbers, WrittenDoublesReadBackBitForBit)
{
  const std::vector<double> values = randomFiniteDoubles(4000, 18);
  json::array arr(values.begin(), values.end());
  // Decimal forms and extremes as well: the last digit decides the rounding of these.
  for (double d : {-92312.369864367414, 0.1, 1.0 / 3.0, 5e-324, 2.2250738585072009e-308,
                   std::numeric_limits<double>::max(), 9007199254740993.0, 1e23, 8.98846567431158e307})
    arr.push_back(d);
  // The array is wrapped in an object because loadJsonObject refuses another type at the top.
  const json::value v = json::object{{"values", arr}};
  QTemporaryDir dir;
  const QString path = dir.filePath("task.json");
  {
    // The block ends the stream's life, so the whole text is on disk before the file is loaded.
    std::ofstream file(path.toStdString(), std::ios::binary);
    prettyPrint(file, v);
  }
  // Two routes are checked: the pretty text through a file and the compact text in memory.
  for (const json::value& back : {json::value(loadJsonObject(path)), parseJson(jsonCompactString(v))}) {
    const json::array& read = back.at("values").as_array();
    ASSERT_EQ(read.size(), arr.size());
    // The count goes up only for a value whose bits differ, and the first five are printed. The
    // check after the loop reports the total, so a broken reader does not flood the log with
    // thousands of lines.
    int changed = 0;
    for (std::size_t i = 0; i < arr.size(); ++i)
      if (std::bit_cast<std::uint64_t>(read[i].as_double()) != std::bit_cast<std::uint64_t>(arr[i].as_double()) &&
          ++changed <= 5)
        ADD_FAILURE() << hexBits(arr[i].as_double()) << " read back as " << hexBits(read[i].as_double());
    EXPECT_EQ(changed, 0);
  }
}

// Another writer's text (Python's json, whose floats are correctly rounded) reads as Python reads it.
TEST(JsonNumbers, ReadAsPythonReadsThem)
{
  test::ScratchDir dir("json_numbers");
  // Python writes the text and, as raw doubles, what its own parser makes of that text. The
  // expected values therefore also cover tokens that did not come from a double, such as 1.5E+3.
  // There are 4000 shortest forms, 500 long ones and 2 fixed ones, 4502 in all.
  const auto result = test::runTestPython("json_numbers", R"(
import json, random, struct, sys, math
d = sys.argv[1]
rng = random.Random(7)
values = []
while len(values) < 3000:
    v = struct.unpack('<d', struct.pack('<Q', rng.getrandbits(64)))[0]
    if math.isfinite(v):
        values.append(v)
values += [rng.uniform(-1e6, 1e6) for _ in range(1000)]
# Many digits, exponents in both cases, a sign on the exponent: what other writers produce.
text = '[' + ','.join([repr(v) for v in values] + ['%.25e' % v for v in values[:500]] + ['1.5E+3', '2e-3']) + ']'
open(d + '/numbers.json', 'w').write(text)
parsed = json.loads(text)
open(d + '/bits.raw', 'wb').write(struct.pack('<%dd' % len(parsed), *parsed))
print(len(parsed))
)",
                                          {dir.file("")});
  ASSERT_EQ(result.status, 0) << result.output;
  std::ifstream in(dir.file("numbers.json"), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  const json::array read = parseJson(text).as_array();
  const std::vector<double> expected = test::readValues<double>(dir.file("bits.raw"));
  // The loop reads both sequences with one index, so different lengths must end the test here.
  ASSERT_EQ(read.size(), expected.size());
  int changed = 0;
  for (std::size_t i = 0; i < read.size(); ++i)
    if (std::bit_cast<std::uint64_t>(jsonDouble(read[i])) != std::bit_cast<std::uint64_t>(expected[i]) &&
        ++changed <= 5)
      ADD_FAILURE() << "#" << i << ": " << hexBits(jsonDouble(read[i])) << " instead of " << hexBits(expected[i]);
  EXPECT_EQ(changed, 0);
}

TEST(JsonNumbers, TokensBeyondTheDoubleRangeAndIntegers)
{
  // Covers overflow, underflow, and integers on both sides of the 64-bit limits in one array.
  const json::array read =
    parseJson("[1e99999, -1e99999, 1e-99999, -1e-99999, 4.9406564584124654E-324, 18446744073709551616, "
              "18446744073709551615, -9223372036854775808, -0.0, 0E0]")
      .as_array();
  EXPECT_EQ(read[0].as_double(), kInf);
  EXPECT_EQ(read[1].as_double(), -kInf);
  // Underflow gives a zero that keeps its sign. The bits are compared because 0.0 == -0.0 would
  // hide a lost sign.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(read[2].as_double()), 0u);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(read[3].as_double()), std::bit_cast<std::uint64_t>(-0.0));
  EXPECT_EQ(read[4].as_double(), 5e-324);
  // 18446744073709551616 is 2^64, one past the largest unsigned integer, so it falls back to a
  // double. The next token is one smaller and stays an exact integer.
  EXPECT_EQ(read[5].as_double(), 18446744073709551616.0);
  EXPECT_EQ(read[6].as_uint64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(read[7].as_int64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(std::bit_cast<std::uint64_t>(read[8].as_double()), std::bit_cast<std::uint64_t>(-0.0));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(read[9].as_double()), 0u);
}

// The writer refuses exactly the strings the reader refuses (Boost's UTF-8 validation is the
// oracle), naming the key that holds them; nothing is written then.
TEST(JsonText, StringsThatAreNotUtf8AreRefusedByTheWriter)
{
  // The table pairs sequences on either side of a limit: F4 8F BF BF is U+10FFFF, the last code
  // point, and F4 90 80 80 would be the one after it. ED A0 80 would be the surrogate U+D800, and
  // C0 80 spends two bytes on U+0000, which needs one.
  struct Case
  {
    const char* name;
    std::string bytes;
    bool valid;
  } cases[] = {
    {"ascii", "plain", true},
    {"two bytes", "\xc3\xa9", true},
    {"three bytes", "\xe2\x82\xac", true},
    {"four bytes", "\xf0\x9d\x84\x9e", true},
    {"last code point", "\xf4\x8f\xbf\xbf", true},
    {"Latin-1 byte", "\xb5m", false},
    {"lone continuation", "\x80", false},
    {"overlong two bytes", "\xc0\x80", false},
    {"overlong three bytes", "\xe0\x80\xaf", false},
    {"surrogate", "\xed\xa0\x80", false},
    {"beyond U+10FFFF", "\xf4\x90\x80\x80", false},
    {"truncated", "ab\xe2\x82", false},
    {"byte 0xFF", "\xff", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string quoted;
    quoted += '"';
    quoted += c.bytes;
    quoted += '"';
    boost::system::error_code ec;
    // The bytes are put between quotes without escaping, so a sample must not contain a quote, a
    // backslash or a control character; the parse would then fail for a reason other than UTF-8.
    json::parse(quoted, ec);
    ASSERT_EQ(!ec.failed(), c.valid) << "the oracle disagrees with the table";
    EXPECT_EQ(isValidUtf8(c.bytes), c.valid);

    // The bad string sits in an array two objects deep. The message must name the nearest key,
    // channelNames, and not the outer info.
    const json::value v = json::object{{"info", json::object{{"channelNames", json::array{"ok", c.bytes}}}}};
    std::ostringstream os;
    if (c.valid) {
      prettyPrint(os, v);
      EXPECT_EQ(jsonCompactString(parseJson(os.str())), jsonCompactString(v));
      continue;
    }
    const std::string message = "Can not write JSON: the string of key \"channelNames\" is not valid UTF-8";
    EXPECT_THAT([&] { prettyPrint(os, v); }, ThrowsMessage<ZException>(message));
    // An empty stream shows that the strings are checked before the first byte goes out, so a
    // refused value leaves no partial output.
    EXPECT_EQ(os.str(), "");
    EXPECT_THAT([&] { jsonCompactString(v); }, ThrowsMessage<ZException>(message));
    EXPECT_THAT(
      [&] {
        // The key itself is the bad string here, so the message can not quote it.
        jsonCompactString(json::object{{c.bytes, 1}});
      },
      ThrowsMessage<ZException>("Can not write JSON: a key is not valid UTF-8"));
    // A string at the top has no key to name and gets a text of its own.
    EXPECT_THAT([&] { jsonCompactString(json::string(c.bytes)); },
                ThrowsMessage<ZException>("Can not write JSON: the string is not valid UTF-8"));
  }
}

std::string pretty(const json::value& v)
{
  std::ostringstream os;
  prettyPrint(os, v);
  return os.str();
}

TEST(JsonPrettyPrint, LayoutOfContainersAndScalars)
{
  // The expected texts fix the layout: four spaces per level, a space on both sides of the colon,
  // a blank line inside an empty container and one line feed at the end.
  struct Case
  {
    const char* name;
    json::value value;
    std::string text;
  } cases[] = {
    {"scalar", json::value(5), "5\n"},
    {"string", json::value("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"\n"},
    {"empty array", json::array{}, "[\n\n]\n"},
    {"empty object", json::object{}, "{\n\n}\n"},
    {"non-finite", json::array{kNaN, kInf, -kInf, 1.0}, "[\n    null,\n    1e99999,\n    -1e99999,\n    1E0\n]\n"},
    {"nested", json::object{{"b", json::array{1, 2}}, {"a", json::object{}}},
     "{\n    \"b\" : [\n        1,\n        2\n    ],\n    \"a\" : {\n\n    }\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pretty(c.value), c.text);
  }
}

// Gives a test its own temporary directory, which is removed with the fixture, so file names can
// repeat between tests.
class JsonFile : public ::testing::Test
{
protected:
  QString write(const std::string& name, const std::string& bytes)
  {
    const QString path = m_dir.filePath(QString::fromStdString(name));
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // when the path is returned. An existing file is replaced, which lets the loops reuse one
    // name. Binary mode keeps line feeds as they are.
    std::ofstream(path.toStdString(), std::ios::binary) << bytes;
    return path;
  }
  QTemporaryDir m_dir;
};

TEST_F(JsonFile, AcceptedTexts)
{
  // The reader accepts more than strict JSON: comments, trailing commas and bare NaN or Infinity,
  // while the same words inside a string stay text. An empty file counts as an empty object. The
  // depth case is one object around 31 arrays, exactly 32 levels.
  struct Case
  {
    const char* name;
    std::string text;
    std::string compact;
  } cases[] = {
    {"empty file", "", "{}"},
    {"comments and trailing commas", "// task\n{\"a\": [1, 2,], /* c */ \"b\": \"x\",}\n", R"({"a":[1,2],"b":"x"})"},
    {"non-finite literals", R"({"n": NaN, "i": Infinity, "m": -Infinity, "s": "NaN Infinity"})",
     R"({"n":null,"i":1e99999,"m":-1e99999,"s":"NaN Infinity"})"},
    {"literals in comments stay", "{\"a\": 1 // NaN\n}", R"({"a":1})"},
    {"32 levels", std::string(31, '[').insert(0, "{\"a\":") + std::string(31, ']') + "}",
     std::string(31, '[').insert(0, "{\"a\":") + std::string(31, ']') + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonCompactString(loadJsonObject(write("ok.json", c.text))), c.compact);
  }
  // The loop above compares only text; here the literals are shown to arrive as infinite doubles.
  const auto obj = loadJsonObject(write("inf.json", R"({"i": Infinity, "m": -Infinity})"));
  EXPECT_EQ(obj.at("i").as_double(), kInf);
  EXPECT_EQ(obj.at("m").as_double(), -kInf);
}

TEST_F(JsonFile, RefusedTexts)
{
  // These lie just past what is accepted: a lone line feed is no longer an empty file, one object
  // around 32 arrays makes 33 levels, and NaNa must not be taken for NaN with a letter left over.
  struct Case
  {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
    {"only a line feed", "\n", "incomplete JSON"},
    {"array at the top", "[1, 2]", "value is not an object"},
    {"33 levels", std::string(32, '[').insert(0, "{\"a\":") + std::string(32, ']') + "}", "too deep"},
    {"invalid UTF-8", "{\"a\": \"\xff\"}", "syntax error"},
    {"extra data", "{} {}", "extra data"},
    {"a word that only starts like a literal", "{\"a\": NaNa}", "syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = write("bad.json", c.text);
    EXPECT_THAT([&] { loadJsonObject(path); }, ThrowsMessage<boost::system::system_error>(HasSubstr(c.error)));
  }
  // A file that can not be opened raises ZException with the system's reason, while bad content
  // raises a Boost system_error, so callers can tell the two apart.
  const QString missing = m_dir.filePath("missing.json");
  EXPECT_THAT(
    [&] { loadJsonObject(missing); },
    ThrowsMessage<ZException>("Could not open file " + missing.toStdString() + "  <errno: No such file or directory>"));
}

// What we print, Python's json reads back to the same values.
TEST_F(JsonFile, PythonReadsPrettyText)
{
  const json::value v = json::object{{"log_file", "/tmp/a \"b\".log"},
                                     {"list", json::array{1, -2.5, kNaN, kInf, json::array{}, json::object{}}},
                                     {"nested", json::object{{"k\n", true}, {"z", nullptr}}}};
  const QString path = write("pretty.json", pretty(v));
  // Because this is a raw string, the \n in the key reaches Python as an escape and becomes a line
  // feed there. A failed assert in the script gives a nonzero status, and its message is shown
  // through the output.
  const auto result = test::runTestPython("json_pretty", R"(
import json, math
v = json.load(open(')" + path.toStdString() + R"('))
assert list(v) == ['log_file', 'list', 'nested']
assert v['log_file'] == '/tmp/a "b".log'
l = v['list']
assert l[0] == 1 and l[1] == -2.5 and l[2] is None and l[3] == math.inf and l[4] == [] and l[5] == {}
assert v['nested'] == {'k\n': True, 'z': None}
print('ok')
)");
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output, "ok\n");
  // Texts are compared and not values, because NaN comes back as null: the values differ, but both
  // are written as null.
  EXPECT_EQ(jsonCompactString(loadJsonObject(path)), jsonCompactString(v));
}

}  // namespace
}  // namespace vorn
