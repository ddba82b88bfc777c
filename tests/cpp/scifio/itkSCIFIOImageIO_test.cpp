/*
 * Tests the ITK image reader and writer that hands its work to a Java child process. The text
 * rules of the protocol are checked first as plain functions. The remaining tests run the real
 * class against a small Java program that serves pixels from a formula, misbehaves on request
 * through x-fault entries and writes each command it gets to a transcript. Tests compare the bytes
 * with formulaBytes and the transcript with the expected command lines and process ids. A failed
 * exchange stops the child, and the next command of the same object starts another one.
 */
#include "scifio/itkSCIFIOImageIO.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <itkMetaDataObject.h>
#include <itkVersion.h>

#include "img/core/zcancellation.h"
#include "img/core/zexception.h"
#include "img/runtime/kelpinit.h"
#include "scifio/itkSCIFIOImageIO_p.h"
#include "tests/cpp/support/logcapture.h"
#include "tests/cpp/support/standin.h"

namespace vorn {
namespace {

using itk::SCIFIOImageIO;
using test::FixtureEntries;
using test::standInInfo;
using test::standInValue;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// ---- the protocol's text rules, without a child ----

TEST(SCIFIOProtocol, InfoValuesAreUnescaped)
{
  // A backslash followed by n becomes a line feed and a doubled backslash becomes one. Another
  // escaped character is dropped together with its backslash, so backslash and t between a and b
  // leave "ab", and a lone backslash at the end vanishes.
  const std::vector<std::pair<std::string, std::string>> cases = {
    {"a\\nb", "a\nb"}, {"a\\\\b", "a\\b"}, {"a\\tb", "ab"}, {"ab\\", "ab"}, {"\\", ""}, {"plain", "plain"},
  };
  for (const auto& [sent, stored] : cases)
    EXPECT_EQ(itk::scifio::unescapeInfoValue(sent), stored) << sent;
}

TEST(SCIFIOProtocol, InfoReplyLinesPairUp)
{
  using itk::scifio::InfoEntry;
  // An empty key line is skipped alone; the last key before the closing empty line has an empty value.
  const std::vector<InfoEntry> entries = itk::scifio::parseInfoReply("k1\nv1\n\nk2\nv2\nk3\n\n");
  // The lines are k1, v1, empty, k2, v2, k3, empty: the first empty line stands where a key is
  // expected, the second where the value of k3 is.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].key + "=" + entries[0].value, "k1=v1");
  EXPECT_EQ(entries[1].key + "=" + entries[1].value, "k2=v2");
  EXPECT_EQ(entries[2].key + "=" + entries[2].value, "k3=");
}

TEST(SCIFIOProtocol, Conversions)
{
  using namespace itk::scifio;
  // Leading blanks are skipped and text after the digits is ignored, but a text without digits or
  // a number beyond the type is refused. 4294967296 is 2 to the power 32 and must not wrap to 0.
  EXPECT_EQ(parseInt(" 12abc"), 12);
  EXPECT_EQ(parseInt("-7"), -7);
  for (const char* bad : {"", "abc", "4294967296"})
    EXPECT_FALSE(parseInt(bad)) << bad;
  EXPECT_EQ(parseShort("-32768"), -32768);
  // 40000 lies above 32767, the largest 16-bit signed value. The lookup table test meets the same
  // limit in a write.
  EXPECT_FALSE(parseShort("40000"));
  EXPECT_EQ(parseReal("2.5um"), 2.5);
  // Booleans are compared as whole texts with their case, so " 1" is false here although parseInt
  // would skip the blank.
  for (const char* yes : {"1", "true"})
    EXPECT_TRUE(parseBool(yes)) << yes;
  for (const char* no : {"0", "false", "True", "yes", "", " 1"})
    EXPECT_FALSE(parseBool(no)) << no;
}

// Each pair is the start and size of one dimension, and the number of pairs is the dimension of
// the region; an empty list gives a region without dimensions.
itk::ImageIORegion regionOf(const std::vector<std::pair<std::int64_t, std::uint64_t>>& dims)
{
  itk::ImageIORegion region(static_cast<unsigned>(dims.size()));
  for (unsigned i = 0; i < dims.size(); ++i) {
    region.SetIndex(i, dims[i].first);
    region.SetSize(i, dims[i].second);
  }
  return region;
}

TEST(SCIFIOProtocol, ReadPairsFollowTheFileDimensions)
{
  using Pairs = std::array<std::pair<std::int32_t, std::int32_t>, 5>;
  struct Case
  {
    const char* name;
    std::vector<std::pair<std::int64_t, std::uint64_t>> region;
    std::array<std::int64_t, 5> sizes;
    // One start and size each for X, Y, Z, T and C.
    std::optional<Pairs> pairs;  // none: refused
  };
  // A region dimension that does not fit the next file dimension moves on to a later one when that
  // file size is 1. With sizes 4, 3, 1, 10, 1 the third region size of 10 passes over Z, which
  // gets start 0 and size 1, and lands on T. A leftover dimension of a single voxel is dropped,
  // while one of size 2 without room refuses the region.
  const std::vector<Case> cases = {
    {"whole 2-D", {{0, 512}, {0, 256}}, {512, 256, 1, 1, 1}, Pairs{{{0, 512}, {0, 256}, {0, 1}, {0, 1}, {0, 1}}}},
    {"third dimension is time",
     {{0, 4}, {0, 3}, {0, 10}},
     {4, 3, 1, 10, 1},
     Pairs{{{0, 4}, {0, 3}, {0, 1}, {0, 10}, {0, 1}}}},
    {"five dimensions",
     {{1, 2}, {0, 3}, {2, 1}, {0, 2}, {1, 2}},
     {4, 3, 5, 2, 3},
     Pairs{{{1, 2}, {0, 3}, {2, 1}, {0, 2}, {1, 2}}}},
    {"no dimensions", {}, {4, 3, 1, 1, 1}, Pairs{{{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}}}},
    {"one voxel beyond the five",
     {{0, 4}, {0, 3}, {0, 10}, {0, 2}, {0, 1}},
     {4, 3, 1, 10, 2},
     Pairs{{{0, 4}, {0, 3}, {0, 1}, {0, 10}, {0, 2}}}},
    {"larger than the file", {{0, 600}}, {512, 256, 1, 1, 1}, std::nullopt},
    {"a later dimension left without room", {{0, 4}, {0, 3}, {0, 10}, {0, 2}}, {4, 3, 1, 10, 1}, std::nullopt},
    {"beyond 32 bits", {{0, 1ull << 31}}, {512, 1, 1, 1, 1}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(itk::scifio::readPairs(regionOf(c.region), c.sizes), c.pairs);
  }
}

// ---- over the stand-in ----

std::string prefixOf(const void* io)
{
  // Builds the start ITK gives to an exception raised inside an object. It holds the object's
  // address, so an exact comparison also proves which object threw.
  std::ostringstream s;
  s << "ITK ERROR: SCIFIOImageIO(" << io << "): ";
  return s.str();
}

// The description of the ITK exception f throws; a failure and an empty text when it throws none.
template <class F>
std::string itkErrorOf(F&& f)
{
  try {
    f();
  } catch (const itk::ExceptionObject& e) {
    return e.GetDescription();
  }
  ADD_FAILURE() << "no itk::ExceptionObject";
  return {};
}

std::string dictionaryText(const itk::ImageIOBase& io, const std::string& key)
{
  std::string value;
  // ExposeMetaData returns false for a missing key as well as for a value stored under another
  // type; both count as a failure here, with an empty text returned.
  EXPECT_TRUE(itk::ExposeMetaData<std::string>(io.GetMetaDataDictionary(), key, value)) << key;
  return value;
}

// The bytes the stand-in serves for a block of a formula file (start and size along X, Y, Z, T, C),
// components adjacent, x fastest, in this machine's byte order.
std::vector<char> formulaBytes(const std::array<std::pair<std::int64_t, std::int64_t>, 5>& block, int components,
                               int pixelType)
{
  std::vector<char> bytes;
  const auto put = [&](std::int64_t v) {
    // Copies the value's bytes as they lie in memory, which gives the byte order of this machine.
    const auto append = [&](auto value) {
      const char* p = reinterpret_cast<const char*>(&value);
      bytes.insert(bytes.end(), p, p + sizeof(value));
    };
    // Signed and unsigned types of one width share a branch, since the conversion to the unsigned
    // type keeps the low bits and thus the same bytes.
    switch (pixelType) {
      case 0:
      case 1:
        append(static_cast<std::uint8_t>(v));
        break;
      case 2:
      case 3:
        append(static_cast<std::uint16_t>(v));
        break;
      case 4:
      case 5:
        append(static_cast<std::uint32_t>(v));
        break;
      case 6:
        append(static_cast<float>(v));
        break;
      default:
        append(static_cast<double>(v));
        break;
    }
  };
  const auto& [x, y, z, t, c] = block;
  // C is the slowest index and the component the fastest. Starts are absolute positions in the
  // file, so a block from x = 2 holds the values of columns 2, 3 and so on, and a reader that
  // ignored the start would be caught.
  for (std::int64_t ci = c.first; ci < c.first + c.second; ++ci)
    for (std::int64_t ti = t.first; ti < t.first + t.second; ++ti)
      for (std::int64_t zi = z.first; zi < z.first + z.second; ++zi)
        for (std::int64_t yi = y.first; yi < y.first + y.second; ++yi)
          for (std::int64_t xi = x.first; xi < x.first + x.second; ++xi)
            for (int k = 0; k < components; ++k)
              put(standInValue(xi, yi, zi, ti, ci, k));
  return bytes;
}

// Needs a successful ReadImageInformation first, because the component count and size that give
// the buffer length come from it. For 4 x 3 x 2 pixels of one byte the buffer has 24 bytes.
std::vector<char> readBlock(SCIFIOImageIO& io, const itk::ImageIORegion& region)
{
  io.SetIORegion(region);
  std::vector<char> buffer(region.GetNumberOfPixels() * io.GetNumberOfComponents() * io.GetComponentSize());
  io.Read(buffer.data());
  return buffer;
}

// Keeps the runtime folders and the bridge's time limit as they were.
class RuntimeGuard
{
public:
  // Copies the folders by value, so changes made through the reference runtimeDirs() returns do
  // not touch the saved ones.
  RuntimeGuard()
    : m_dirs(runtimeDirs())
    , m_timeout(FLAGS_kelp_java_bridge_timeout_seconds)
  {
  }
  ~RuntimeGuard()
  {
    runtimeDirs() = m_dirs;
    FLAGS_kelp_java_bridge_timeout_seconds = m_timeout;
  }

private:
  std::array<QString, 3> m_dirs;
  unsigned m_timeout;
};

// The base of the tests that talk to a child. dir comes before transcript because the transcript's
// path is taken from it, and the members go in reverse order, so the transcript is released before
// its folder.
class SCIFIOBridge : public ::testing::Test
{
protected:
  void SetUp() override
  {
    if (test::standInJarsDir().empty())
      GTEST_SKIP() << "no JDK 17 was found when the build was configured: the Java bridge stand-in is not built";
  }

  std::string fixture(const std::string& name, const FixtureEntries& entries)
  {
    // Writes the entries under the scratch folder and returns the path. An existing file of that
    // name is replaced, which the series test uses to change a file between two reads.
    return test::writeStandInFixture(dir.file(name), entries);
  }

  test::ScratchDir dir{"scifio_bridge"};
  test::StandInTranscript transcript{dir.file("transcript.txt")};
  RuntimeGuard guard;
};

// `entries` with the values of `changes` (a key not there is added at the end; an empty value removes it).
FixtureEntries with(FixtureEntries entries, const FixtureEntries& changes)
{
  for (const auto& [key, value] : changes) {
    // Only the first entry with the key is changed. An absent key is added even when its value is
    // empty, so x-fault with an empty text becomes an entry without effect.
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == key; });
    if (it == entries.end())
      entries.emplace_back(key, value);
    else if (value.empty())
      entries.erase(it);
    else
      it->second = value;
  }
  return entries;
}

TEST_F(SCIFIOBridge, OneChildServesTheCommandsOfAnObject)
{
  const std::string file = fixture("plane.standin", standInInfo(512, 256, 1, 1, 1));
  SCIFIOImageIO::Pointer io = SCIFIOImageIO::New();
  ASSERT_TRUE(io->CanReadFile(file.c_str()));
  io->SetFileName(file);
  io->ReadImageInformation();
  const std::vector<char> data = readBlock(*io, regionOf({{0, 512}, {0, 256}}));
  EXPECT_EQ(data, formulaBytes({{{0, 512}, {0, 256}, {0, 1}, {0, 1}, {0, 1}}}, 1, 1));
  // A file the child can not read is an ordinary answer: the call returns false and the child goes
  // on serving, as the single process id below shows.
  EXPECT_FALSE(io->CanReadFile(dir.file("transcript.txt").c_str()));
  EXPECT_FALSE(io->CanReadFile(dir.file("missing").c_str()));

  const std::string jars = test::standInJarsDir();
  const std::vector<std::string> lines = transcript.lines();
  // Guards the access to the second line, which holds the arguments the child was started with.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(transcript.pids().size(), 1u);
  EXPECT_EQ(lines[1], "args -Xmx256m -Djava.awt.headless=true -cp " + jars + "/bioformats_package.jar:" + jars +
                        "/scifio-itk-bridge.jar " VORN_JAVA_BRIDGE_MAIN_CLASS " waitForInput");
  // Fields are separated by tabs. The read names the file and then start and size for five
  // dimensions, although the region had only two; the others are filled with 0 and 1.
  EXPECT_EQ(transcript.commands(),
            (std::vector<std::string>{"canRead\t" + file, "info\t" + file,
                                      "read\t" + file + "\t0\t512\t0\t256\t0\t1\t0\t1\t0\t1",
                                      "canRead\t" + dir.file("transcript.txt"), "canRead\t" + dir.file("missing")}));
  const pid_t child = transcript.pids()[0];
  // Releases the last reference. The child must be gone as soon as this returns, with no wait in
  // between.
  io = nullptr;  // the destructor stops the child
  EXPECT_TRUE(test::isGone(child));
}

TEST_F(SCIFIOBridge, InformationBecomesTheImageDescription)
{
  using C = itk::IOComponentEnum;
  using P = itk::IOPixelEnum;
  struct Case
  {
    const char* name;
    FixtureEntries entries;
    std::vector<itk::SizeValueType> dims;
    std::vector<double> spacing;
    C component = C::UCHAR;
    P pixel = P::SCALAR;
    unsigned components = 1;
    itk::IOByteOrderEnum order = itk::IOByteOrderEnum::LittleEndian;
  };
  // Four by three by two pixels, one component: the file that most rows change in a single entry,
  // so a difference in the result comes from that entry.
  const FixtureEntries base = standInInfo(4, 3, 2, 1, 1);
  // The last size above 1 decides how many dimensions the image has: sizes of 1 before it stay,
  // those behind it are cut. 8, 6, 1, 1, 3 keeps five dimensions, 512, 256, 1, 1, 1 keeps two, and
  // sizes of 1 or less throughout give none. Types from 7 up and negative ones are read as DOUBLE,
  // and an absent LittleEndian entry means big-endian.
  const std::vector<Case> cases = {
    {"Z, T and C of 1 give 2-D", standInInfo(512, 256, 1, 1, 1), {512, 256}, {1, 1}},
    {"C of 3 keeps inner sizes of 1", standInInfo(8, 6, 1, 1, 3), {8, 6, 1, 1, 3}, {1, 1, 1, 1, 1}},
    {"time as the fourth dimension", standInInfo(8, 6, 1, 4, 1), {8, 6, 1, 4}, {1, 1, 1, 1}},
    {"all sizes 1 or less give none", standInInfo(1, 1, 1, 0, 1), {}, {}},
    {"spacings of 0 or less become 1",
     with(base, {{"PixelsPhysicalSizeX", "0"}, {"PixelsPhysicalSizeY", "-2"}, {"PixelsPhysicalSizeZ", "2.5"}}),
     {4, 3, 2},
     {1, 1, 2.5}},
    {"pixel type 0", with(base, {{"PixelType", "0"}}), {4, 3, 2}, {1, 1, 1}, C::CHAR},
    {"pixel type 3", with(base, {{"PixelType", "3"}}), {4, 3, 2}, {1, 1, 1}, C::USHORT},
    {"pixel type 5", with(base, {{"PixelType", "5"}}), {4, 3, 2}, {1, 1, 1}, C::UINT},
    {"pixel type 6", with(base, {{"PixelType", "6"}}), {4, 3, 2}, {1, 1, 1}, C::FLOAT},
    {"pixel type 7", with(base, {{"PixelType", "7"}}), {4, 3, 2}, {1, 1, 1}, C::DOUBLE},
    {"pixel type 8", with(base, {{"PixelType", "8"}}), {4, 3, 2}, {1, 1, 1}, C::DOUBLE},
    {"pixel type -1", with(base, {{"PixelType", "-1"}}), {4, 3, 2}, {1, 1, 1}, C::DOUBLE},
    {"two components", with(base, {{"RGBChannelCount", "2"}}), {4, 3, 2}, {1, 1, 1}, C::UCHAR, P::VECTOR, 2},
    {"three components", with(base, {{"RGBChannelCount", "3"}}), {4, 3, 2}, {1, 1, 1}, C::UCHAR, P::RGB, 3},
    {"four components", with(base, {{"RGBChannelCount", "4"}}), {4, 3, 2}, {1, 1, 1}, C::UCHAR, P::RGBA, 4},
    {"LittleEndian absent",
     with(base, {{"LittleEndian", ""}}),
     {4, 3, 2},
     {1, 1, 1},
     C::UCHAR,
     P::SCALAR,
     1,
     itk::IOByteOrderEnum::BigEndian},
    {"LittleEndian 0",
     with(base, {{"LittleEndian", "0"}}),
     {4, 3, 2},
     {1, 1, 1},
     C::UCHAR,
     P::SCALAR,
     1,
     itk::IOByteOrderEnum::BigEndian},
    {"LittleEndian 1", with(base, {{"LittleEndian", "1"}}), {4, 3, 2}, {1, 1, 1}},
  };
  // One object reads them all: each new file starts from an empty dictionary.
  SCIFIOImageIO::Pointer io = SCIFIOImageIO::New();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    io->SetFileName(fixture("info" + std::to_string(i) + ".standin", c.entries));
    io->ReadImageInformation();
    // Stops the test on a wrong count, because the loop below indexes the object's dimensions and
    // spacings.
    ASSERT_EQ(io->GetNumberOfDimensions(), c.dims.size());
    for (unsigned d = 0; d < c.dims.size(); ++d) {
      EXPECT_EQ(io->GetDimensions(d), c.dims[d]) << d;
      EXPECT_EQ(io->GetSpacing(d), c.spacing[d]) << d;
    }
    EXPECT_EQ(io->GetComponentType(), c.component);
    EXPECT_EQ(io->GetPixelType(), c.pixel);
    EXPECT_EQ(io->GetNumberOfComponents(), c.components);
    EXPECT_EQ(io->GetByteOrder(), c.order);
    // As many keys as entries in the fixture: nothing of the file before is left, and nothing is
    // added or lost.
    EXPECT_EQ(io->GetMetaDataDictionary().GetKeys().size(), c.entries.size());
  }
  // Changing the file name does not restart the child.
  EXPECT_EQ(transcript.pids().size(), 1u);
}

TEST_F(SCIFIOBridge, ValuesKeepTheirTextAndTheFirstValueOfAKeyWins)
{
  // The line feed and the backslashes have to survive the escaping used between the child and this
  // process. A backslash followed by t comes back as these two characters and not as a tab.
  const std::string file = fixture("values.standin", standInInfo(4, 3, 1, 1, 1, 1, 1, true, true,
                                                                 {{"Lines", "a\nb"},
                                                                  {"Backslash", "a\\b"},
                                                                  {"Escape", "a\\tb"},
                                                                  {"Empty", ""},
                                                                  {"Note", "first"},
                                                                  {"Note", "second"}}));
  SCIFIOImageIO::Pointer io = SCIFIOImageIO::New();
  io->SetFileName(file);
  io->ReadImageInformation();
  EXPECT_EQ(dictionaryText(*io, "Lines"), "a\nb");
  EXPECT_EQ(dictionaryText(*io, "Backslash"), "a\\b");
  EXPECT_EQ(dictionaryText(*io, "Escape"), "a\\tb");
  EXPECT_EQ(dictionaryText(*io, "Empty"), "");
  EXPECT_EQ(dictionaryText(*io, "Note"), "first");
  // The values the image description is built from stay readable as text in the dictionary.
  EXPECT_EQ(dictionaryText(*io, "SizeX"), "4");
}

TEST_F(SCIFIOBridge, RepliesInAnyFramingReadTheSame)
{
  const FixtureEntries info = standInInfo(7, 5, 2, 1, 1, 3, 3, true, true, {{"Note", "a\nb"}});
  // The expected bytes for a box that starts at x = 1, y = 2: 5 x 3 x 2 pixels of three 16-bit
  // components, 180 bytes. T and C are not in the region and count as start 0 and size 1.
  const std::vector<char> expected = formulaBytes({{{1, 5}, {2, 3}, {0, 2}, {0, 1}, {0, 1}}}, 3, 3);
  // The empty fault is the plain reply the others are measured against. How the child cuts or
  // surrounds its output must not change a single value or pixel.
  for (const char* fault : {"", "crlf", "trickle", "noise", "midchunk"}) {
    SCOPED_TRACE(fault);
    const std::string file = fixture(std::string("framing-") + fault + ".standin", with(info, {{"x-fault", fault}}));
    SCIFIOImageIO::Pointer io = SCIFIOImageIO::New();
    ASSERT_TRUE(io->CanReadFile(file.c_str()));
    io->SetFileName(file);
    io->ReadImageInformation();
    EXPECT_EQ(io->GetNumberOfDimensions(), 3u);
    EXPECT_EQ(io->GetDimensions(0), 7u);
    EXPECT_EQ(dictionaryText(*io, "Note"), "a\nb");
    EXPECT_EQ(readBlock(*io, regionOf({{1, 5}, {2, 3}, {0, 2}})), expected);
  }
}

TEST_F(SCIFIOBridge, FailuresStopTheChildWhenTheProtocolBroke)
{
  enum Step
  {
    kInfo,
    kRead
  };
  struct Case
  {
    const char* name;
    FixtureEntries changes;
    Step step;
    std::string description;  // after the object prefix when `prefixed`
    bool prefixed;
    // True when the exchange itself broke, so that what the child sends next can no longer be
    // matched to a command.
    bool childStopped;
    // The whole file by default, 4 x 3 x 2 one-byte pixels, which is where the 24 bytes in the
    // messages come from.
    std::vector<std::pair<std::int64_t, std::uint64_t>> region = {{0, 4}, {0, 3}, {0, 2}};
  };
  // In the last two rows the reply arrived complete and only its values are unusable, so the child
  // stays alive. The block starting at -1 is not refused on this side: only sizes are compared
  // here, so it is sent and the child fails the command.
  const std::vector<Case> cases = {
    {"caught exception", {{"x-fault", "caught"}}, kInfo, "SCIFIOImageIO exited abnormally. ", true, true},
    {"command failure", {{"x-fault", "cmdfail"}}, kInfo, "SCIFIOImageIO exited abnormally. ", true, true},
    {"exit inside a reply",
     {{"x-fault", "exit-info"}},
     kInfo,
     "SCIFIOImageIO exited abnormally. fatal: gone\n",
     true,
     true},
    {"exit inside the pixels",
     {{"x-fault", "exit-read"}},
     kRead,
     "SCIFIOImageIO: 'SCIFIOITKBridge read' exited abnormally. ",
     true,
     true},
    {"a byte too many",
     {{"x-fault", "extra:1"}},
     kRead,
     "SCIFIOImageIO: 'SCIFIOITKBridge read' sent more than the 24 bytes asked for",
     true,
     true},
    {"many bytes too many",
     {{"x-fault", "extra:100000"}},
     kRead,
     "SCIFIOImageIO: 'SCIFIOITKBridge read' sent more than the 24 bytes asked for",
     true,
     true},
    {"a block outside the file", {}, kRead, "SCIFIOImageIO exited abnormally. ", true, true, {{-1, 2}, {0, 3}, {0, 2}}},
    {"size not a number",
     {{"SizeX", "abc"}},
     kInfo,
     "ITK ERROR: SCIFIOImageIO: error while converting: abc",
     false,
     false},
    {"no pixel type",
     {{"PixelType", ""}},
     kInfo,
     "ITK ERROR: PixelType is not in the metadata dictionary!",
     false,
     false},
  };
  const std::string good = fixture("good.standin", standInInfo(4, 3, 2, 1, 1));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // The transcript grows over all the rows, so each row counts from where the one before ended.
    const std::size_t pidsBefore = transcript.pids().size();
    const std::string file =
      fixture("fault" + std::to_string(i) + ".standin", with(standInInfo(4, 3, 2, 1, 1), c.changes));
    SCIFIOImageIO::Pointer io = SCIFIOImageIO::New();
    io->SetFileName(file);
    // Both steps run in one function, and the first exception ends it: a row that fails on the
    // information does not reach the read.
    const std::string description = itkErrorOf([&] {
      io->ReadImageInformation();
      readBlock(*io, regionOf(c.region));
    });
    EXPECT_EQ(description, (c.prefixed ? prefixOf(io.GetPointer()) : "") + c.description);
    ASSERT_EQ(transcript.pids().size(), pidsBefore + 1);
    const pid_t child = transcript.pids().back();
    EXPECT_EQ(test::isGone(child), c.childStopped);
    // The object stays usable: the next command starts a new child when the old one was stopped.
    io->SetFileName(good);
    io->ReadImageInformation();
    EXPECT_EQ(io->GetDimensions(0), 4u);
    // One child for the failed exchange, and a second one only when the first had to be stopped.
    EXPECT_EQ(transcript.pids().size(), pidsBefore + (c.childStopped ? 2 : 1));
  }
}

TEST_F(SCIFIOBridge, ASilentChildIsKilledAtTheTimeLimit)
{
  // A short limit keeps the test fast; the guard member puts the old value back.
  FLAGS_kelp_java_bridge_timeout_seconds = 2;
  const std::string file = fixture("silent.standin", with(standInInfo(4, 3, 1, 1, 1), {{"x-fault", "silence"}}));
  SCIFIOImageIO::Pointer io = SCIFIOImageIO::New();
  // Starts the child before the clock does, so the time measured below holds the wait and not the
  // launch of Java.
  ASSERT_TRUE(io->CanReadFile(file.c_str()));  // the child runs and answers
  io->SetFileName(file);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(itkErrorOf([&] { io->ReadImageInformation(); }),
            prefixOf(io.GetPointer()) + "SCIFIOImageIO: no answer from the Java child within 2 s");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The lower bound leaves a little room for rounding of the clocks. The upper one allows a second
  // for killing and reaping the child.
  EXPECT_GE(seconds, 1.9);
  EXPECT_LT(seconds, 3.0);
  ASSERT_EQ(transcript.pids().size(), 1u);
  EXPECT_TRUE(test::isGone(transcript.pids()[0]));
}

// A child that keeps sending without ending its reply, floods standard error or drips a byte at a
// time is stopped: a reply is bounded by what the command can return, standard error by a small
// tail, and the time limit counts from the command, not from the last byte.
TEST_F(SCIFIOBridge, ARunawayChildIsStoppedByTheReplyBoundOrTheTimeLimit)
{
  FLAGS_kelp_java_bridge_timeout_seconds = 2;
  struct Case
  {
    const char* fault;
    const char* description;
  };
  // The bound of 67108864 bytes is 64 x 1024 x 1024. It applies to the reply on standard output;
  // endless text on standard error does not count as a reply, so that child runs into the time
  // limit instead.
  const Case cases[] = {
    {"flood-out", "SCIFIOImageIO: the Java child's reply exceeds the 67108864 bytes the command can return"},
    {"flood-err", "SCIFIOImageIO: no answer from the Java child within 2 s"},
    {"drip", "SCIFIOImageIO: no answer from the Java child within 2 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    const std::size_t pidsBefore = transcript.pids().size();
    const std::string file =
      fixture(std::string(c.fault) + ".standin", with(standInInfo(4, 3, 1, 1, 1), {{"x-fault", c.fault}}));
    SCIFIOImageIO::Pointer io = SCIFIOImageIO::New();
    io->SetFileName(file);
    EXPECT_EQ(itkErrorOf([&] { io->ReadImageInformation(); }), prefixOf(io.GetPointer()) + c.description);
    ASSERT_EQ(transcript.pids().size(), pidsBefore + 1);
    // Gone by the time the exception arrives: the child is ended as part of the failing call, not
    // later by the destructor.
    EXPECT_TRUE(test::isGone(transcript.pids().back()));
  }
}

// The child runs in a process group of its own, inherits no descriptor beyond its standard three,
// and starting it leaves this process's signal handling as it was. An interruption of the caller
// ends a wait within a poll interval: the child is killed and the call throws the cancellation.
TEST_F(SCIFIOBridge, TheChildIsApartAndAnInterruptionEndsTheWait)
{
  // Called with a null new action, sigaction only reports the current one, so the four calls
  // compare the handlers before and after the start without changing them.
  struct sigaction intBefore
  {
  }, chldBefore{}, intAfter{}, chldAfter{};
  ::sigaction(SIGINT, nullptr, &intBefore);
  ::sigaction(SIGCHLD, nullptr, &chldBefore);
  // A descriptor without close-on-exec that a careless start would hand on.
  const std::string marker = dir.file("inherited.txt");
  std::ofstream(marker) << "x";
  // Opened without O_CLOEXEC on purpose: a plain fork and exec would pass this descriptor on, and
  // the loop over the child's descriptors below would find it.
  const int inheritable = ::open(marker.c_str(), O_RDONLY);
  ASSERT_GE(inheritable, 0);

  const std::string file = fixture("silent.standin", with(standInInfo(4, 3, 1, 1, 1), {{"x-fault", "silence"}}));
  SCIFIOImageIO::Pointer io = SCIFIOImageIO::New();
  // This command starts the child and is answered in spite of the fault, which concerns the
  // information request made later.
  ASSERT_TRUE(io->CanReadFile(file.c_str()));
  ::sigaction(SIGINT, nullptr, &intAfter);
  ::sigaction(SIGCHLD, nullptr, &chldAfter);
  EXPECT_EQ(intAfter.sa_handler, intBefore.sa_handler);
  EXPECT_EQ(chldAfter.sa_handler, chldBefore.sa_handler);
  ASSERT_EQ(transcript.pids().size(), 1u);
  const pid_t child = transcript.pids()[0];
  // A process whose group id equals its own id leads its group, so a signal the terminal sends to
  // the group of this process does not hit the child.
  EXPECT_EQ(::getpgid(child), child);
  // The links under /proc show resolved paths. Without canonical, a temporary folder reached
  // through a symbolic link would never compare equal and the check would prove nothing.
  const std::filesystem::path markerPath = std::filesystem::canonical(marker);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(child) + "/fd")) {
    std::error_code error;
    // The overload with an error code does not throw for a descriptor that closes while the loop
    // runs; it returns an empty path, which differs from the marker.
    EXPECT_NE(std::filesystem::read_symlink(entry.path(), error), markerPath) << entry.path();
  }
  ::close(inheritable);

  // The child never answers: only the cancellation of the call, made while it waits, ends the wait.
  std::stop_source stop;
  {
    // The scope ties the token to this thread, where ReadImageInformation waits. The jthread is
    // declared last, so it is joined before the scope and the token go.
    const std::stop_token token = stop.get_token();
    const CancellationScope scope(token);
    std::jthread canceller([&stop] {
      // Long enough for the request to be sent and the wait to have begun, so the stop has to
      // interrupt a wait and is not merely noticed before it.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stop.request_stop();
    });
    io->SetFileName(file);
    EXPECT_THROW(io->ReadImageInformation(), ZCancellationException);
  }
  EXPECT_TRUE(test::isGone(child));
  // The object stays usable.
  const std::string good = fixture("plain.standin", standInInfo(4, 3, 1, 1, 1));
  io->SetFileName(good);
  io->ReadImageInformation();
  EXPECT_EQ(io->GetDimensions(0), 4u);
}

TEST_F(SCIFIOBridge, AChildThatDiedIsFoundByTheNextCommand)
{
  const std::string file = fixture("plain.standin", standInInfo(4, 3, 1, 1, 1));
  for (const bool canReadFirst : {true, false}) {
    SCOPED_TRACE(canReadFirst ? "can-read query first" : "information read first");
    const std::size_t pidsBefore = transcript.pids().size();
    SCIFIOImageIO::Pointer io = SCIFIOImageIO::New();
    io->SetFileName(file);
    ASSERT_TRUE(io->CanReadFile(file.c_str()));
    const pid_t child = transcript.pids().back();
    ::kill(child, SIGKILL);
    // Without this wait the next command could still meet a living process and the test would
    // depend on timing.
    ASSERT_TRUE(test::waitUntilDead(child));
    // The next command finds the child ended (it is reaped before anything is sent) and starts
    // another, which serves it.
    if (canReadFirst) {
      EXPECT_TRUE(io->CanReadFile(file.c_str()));
    }
    // In the second round this is the first command after the kill, so starting a new child has to
    // work from here as well as from CanReadFile.
    io->ReadImageInformation();
    EXPECT_EQ(io->GetDimensions(0), 4u);
    EXPECT_TRUE(test::isGone(child));
    // The killed child and its replacement; a further start would mean that the new child was not
    // kept for the following command.
    EXPECT_EQ(transcript.pids().size(), pidsBefore + 2);
  }
}

TEST_F(SCIFIOBridge, NamesThatWouldSplitACommandAreNeverSent)
{
  const std::string file = fixture("plain.standin", standInInfo(4, 3, 1, 1, 1));
  for (const std::string& cut : {std::string("\t"), std::string("\r"), std::string("\n")}) {
    SCOPED_TRACE(int(cut[0]));
    // The text after the cut is a complete write command with a target of its own. Sent as it
    // stands, a line feed in the name would end the intended command and the child would take the
    // rest as the next one.
    const std::string name = file + cut + "write\t" + dir.file("injected") + "\t0\t2\t1\t1\t1\t1\t1\n";
    SCIFIOImageIO::Pointer io = SCIFIOImageIO::New();
    // The question whether a file can be read has a plain answer for such a name, while the
    // information read, the pixel read and the write below throw.
    EXPECT_FALSE(io->CanReadFile(name.c_str()));
    io->SetFileName(name);
    const std::string refused = prefixOf(io.GetPointer()) +
                                "SCIFIOImageIO: a file name holding a tab, carriage return or line feed can not be "
                                "sent to the Java child";
    EXPECT_EQ(itkErrorOf([&] { io->ReadImageInformation(); }), refused);
    // Set by hand, because the information read that would normally supply the region has just
    // been refused.
    io->SetIORegion(regionOf({{0, 4}, {0, 3}}));
    // Four by three pixels of one byte.
    char buffer[12];
    EXPECT_EQ(itkErrorOf([&] { io->Read(buffer); }), refused);
    // The null buffer is fine only because the name is checked before the pixels are looked at.
    EXPECT_EQ(itkErrorOf([&] { io->Write(nullptr); }), refused);
  }
  EXPECT_TRUE(transcript.lines().empty());  // no child was started
  EXPECT_FALSE(std::filesystem::exists(dir.file("injected")));
}

TEST_F(SCIFIOBridge, RegionsAreSentAsFiveFileDimensions)
{
  struct Case
  {
    const char* name;
    FixtureEntries info;
    std::vector<std::pair<std::int64_t, std::uint64_t>> region;
    // The five pairs in the order X, Y, Z, T, C, used both for the expected pixels and for the
    // expected command line.
    std::array<std::pair<std::int64_t, std::int64_t>, 5> block;  // what the child is asked for
    int components = 1;
    int pixelType = 1;
  };
  // With sizes 4, 3, 1, 10, 1 the region's third dimension of ten lands on T and Z stays at start
  // 0 and size 1. The colour row repeats no component in its region: three components belong to
  // one pixel. The last row starts away from 0 in each dimension, so a mixed-up start or order
  // shows.
  const std::vector<Case> cases = {
    {"third dimension is time",
     standInInfo(4, 3, 1, 10, 1),
     {{0, 4}, {0, 3}, {0, 10}},
     {{{0, 4}, {0, 3}, {0, 1}, {0, 10}, {0, 1}}}},
    {"colour pixels of 100 x 100",
     standInInfo(100, 100, 1, 1, 1, 1, 3),
     {{0, 100}, {0, 100}},
     {{{0, 100}, {0, 100}, {0, 1}, {0, 1}, {0, 1}}},
     3},
    {"a box of five dimensions",
     standInInfo(6, 5, 4, 3, 2, 4),
     {{1, 4}, {2, 2}, {1, 2}, {1, 2}, {1, 1}},
     {{{1, 4}, {2, 2}, {1, 2}, {1, 2}, {1, 1}}},
     1,
     4},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string file = fixture("region" + std::to_string(i) + ".standin", c.info);
    SCIFIOImageIO::Pointer io = SCIFIOImageIO::New();
    io->SetFileName(file);
    io->ReadImageInformation();
    const std::vector<char> data = readBlock(*io, regionOf(c.region));
    // The start values matter here, as the formula depends on the position in the file and not on
    // the place in the buffer.
    EXPECT_EQ(data, formulaBytes(c.block, c.components, c.pixelType));
    std::string line = "read\t" + file;
    for (const auto& [start, size] : c.block)
      line += "\t" + std::to_string(start) + "\t" + std::to_string(size);
    EXPECT_EQ(transcript.commands().back(), line);
  }
  // Checks the expectation itself: 100 x 100 pixels of three bytes are 30000 bytes.
  EXPECT_EQ(formulaBytes(cases[1].block, 3, 1).size(), 30000u);

  // A region larger than the file is refused before anything is asked.
  const std::string file = fixture("small.standin", standInInfo(512, 256, 1, 1, 1));
  SCIFIOImageIO::Pointer io = SCIFIOImageIO::New();
  io->SetFileName(file);
  io->ReadImageInformation();
  EXPECT_THAT(
    itkErrorOf([&] {
      readBlock(*io, regionOf({{0, 600}, {0, 256}}));
    }),
    StartsWith(prefixOf(io.GetPointer()) +
               "SCIFIOImageIO: the IO region does not fit the file's sizes 512, 256, 1, 1, 1 (X, Y, Z, T, C)"));
  // The last command is still the information request, so no read was sent for the refused region.
  EXPECT_EQ(transcript.commands().back(), "info\t" + file);
}

TEST_F(SCIFIOBridge, ReadsGiveMachineByteOrderAndInterleavedComponents)
{
  struct Case
  {
    const char* name;
    int pixelType;
    int components;
    bool littleEndian;
    bool interleaved;
  };
  // The file's byte order and the placement of its components vary, while the result must not:
  // formulaBytes takes neither of them, so the reader has to swap bytes and bring the components
  // of a pixel together.
  const std::vector<Case> cases = {
    {"big-endian 16-bit colour", 3, 3, false, true},  {"big-endian float", 6, 1, false, true},
    {"big-endian 64-bit real", 7, 2, false, true},    {"planar 8-bit colour", 1, 3, true, false},
    {"planar big-endian 32-bit", 5, 4, false, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string file =
      fixture("layout" + std::to_string(i) + ".standin",
              standInInfo(9, 7, 3, 2, 1, c.pixelType, c.components, c.littleEndian, c.interleaved));
    SCIFIOImageIO::Pointer io = SCIFIOImageIO::New();
    io->SetFileName(file);
    io->ReadImageInformation();
    // A part of the file, not its whole: 5 x 4 x 2 x 1 pixels, which also checks that planar
    // components are collected over the box asked for. For the 16-bit colour row this makes 40 x 3
    // x 2 = 240 bytes.
    EXPECT_EQ(readBlock(*io, regionOf({{2, 5}, {1, 4}, {1, 2}, {1, 1}})),
              formulaBytes({{{2, 5}, {1, 4}, {1, 2}, {1, 1}, {0, 1}}}, c.components, c.pixelType));
  }
}

TEST_F(SCIFIOBridge, SeriesAndRepeatedReadsOfTheDictionary)
{
  // The entry SizeX@1 replaces SizeX for series 1 only, so the width tells which series was
  // described: 512 for the first and 7 for the second.
  const FixtureEntries info =
    standInInfo(512, 8, 1, 1, 1, 1, 1, true, true, {{"x-seriesCount", "3"}, {"SizeX@1", "7"}});
  const std::string file = fixture("series.standin", info);
  SCIFIOImageIO::Pointer io = SCIFIOImageIO::New();
  io->SetFileName(file);
  io->ReadImageInformation();
  EXPECT_EQ(io->GetDimensions(0), 512u);
  EXPECT_EQ(io->GetSeriesCount(), 3);
  EXPECT_TRUE(io->SetSeries(1));
  // Choosing a series empties the dictionary. Stored values win over new ones in a later read, so
  // the old width of 512 would otherwise remain.
  EXPECT_TRUE(io->GetMetaDataDictionary().GetKeys().empty());
  io->ReadImageInformation();
  EXPECT_EQ(io->GetDimensions(0), 7u);
  // Another read of the same file keeps the values already stored...
  fixture("series.standin", with(standInInfo(9, 8, 1, 1, 1), {{"Added", "yes"}}));
  io->ReadImageInformation();
  // The rewritten file says 9, but the stored 7 stays, because the first value of a key wins
  // across reads of one file too. A key that was not there before is still added.
  EXPECT_EQ(io->GetDimensions(0), 7u);
  EXPECT_EQ(dictionaryText(*io, "Added"), "yes");
  // ...while another file's values describe that file.
  io->SetFileName(fixture("other.standin", standInInfo(9, 8, 1, 1, 1)));
  io->ReadImageInformation();
  EXPECT_EQ(io->GetDimensions(0), 9u);
  EXPECT_FALSE(io->GetMetaDataDictionary().HasKey("Added"));
  // The count and the choice of a series go to the child as commands without a file name; they
  // concern the file it described last.
  EXPECT_EQ(transcript.commands(),
            (std::vector<std::string>{"info\t" + file, "seriesCount", "series\t1", "info\t" + file, "info\t" + file,
                                      "info\t" + dir.file("other.standin")}));
}

// A writable IO of a 3-D UCHAR image with spacings 0.5, 1/3 and 2.
SCIFIOImageIO::Pointer writer(const std::string& target, const std::vector<itk::SizeValueType>& dims,
                              itk::IOComponentEnum component = itk::IOComponentEnum::UCHAR)
{
  SCIFIOImageIO::Pointer io = SCIFIOImageIO::New();
  io->SetFileName(target);
  io->SetNumberOfDimensions(unsigned(dims.size()));
  // Covers at most three dimensions, so dims must not be longer. One third does not end in
  // decimals and shows how many digits the write command carries.
  const double spacing[3] = {0.5, 1.0 / 3, 2};
  for (unsigned i = 0; i < dims.size(); ++i) {
    io->SetDimensions(i, dims[i]);
    io->SetSpacing(i, spacing[i]);
  }
  io->SetComponentType(component);
  io->SetPixelType(itk::IOPixelEnum::SCALAR);
  io->SetNumberOfComponents(1);
  io->SetByteOrderToLittleEndian();
  return io;
}

std::vector<char> pattern(std::size_t size)
{
  std::vector<char> bytes(size);
  // The second term changes the sequence every 251 bytes: byte 0 is 0, byte 1 is 7 and byte 251 is
  // 222. A plain multiple of 7 would repeat after 256 bytes, and pieces swapped or sent twice
  // could go unnoticed.
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = char((i * 7 + i / 251) & 0xff);
  return bytes;
}

std::vector<char> fileBytes(const std::string& path)
{
  // Read in binary to compare byte for byte; a file that was not written gives an empty vector.
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

TEST_F(SCIFIOBridge, WritesSendPlanesInAcknowledgedChunks)
{
  struct Case
  {
    const char* name;
    std::vector<itk::SizeValueType> dims;
    std::vector<std::pair<std::int64_t, std::uint64_t>> region;
    itk::IOComponentEnum component;
    // The sizes and spacings are filled up to five with 1, and 1/3 is sent as 0.333333. The start
    // and size of each dimension follow later in the line. In the second row the image has ten
    // planes, but the size sent is 6, the extent of the region, while the plane it starts from
    // appears in the pair 4 and 6.
    std::string fields;  // after "write\t<target>\t"
    std::vector<std::string> phase;
  };
  std::vector<std::string> sixPlanes;
  // A plane has 120 x 100 = 12000 bytes and is sent as a chunk of 10000 and one of 2000, after
  // which the child has recorded an OK. Chunks do not reach over the end of a plane.
  for (int p = 0; p < 6; ++p)
    sixPlanes.insert(sixPlanes.end(), {"chunk 10000", "chunk 2000", "OK"});
  // One more OK closes the whole write, after those of the planes.
  sixPlanes.push_back("OK");
  const std::vector<Case> cases = {
    {"2-D, one plane in one chunk",
     {20, 10},
     {{0, 20}, {0, 10}},
     itk::IOComponentEnum::USHORT,
     "0\t2\t20\t10\t1\t1\t1\t0.5\t0.333333\t1\t1\t1\t3\t1\t0\t20\t0\t10\t0\t1\t0\t1\t0\t1\t0\t",
     {"chunk 400", "OK", "OK"}},
    {"3-D region of six planes from plane 4",
     {120, 100, 10},
     {{0, 120}, {0, 100}, {4, 6}},
     itk::IOComponentEnum::UCHAR,
     "0\t3\t120\t100\t6\t1\t1\t0.5\t0.333333\t2\t1\t1\t1\t1\t0\t120\t0\t100\t4\t6\t0\t1\t0\t1\t0\t",
     sixPlanes},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string target = dir.file("written" + std::to_string(i) + ".standin");
    SCIFIOImageIO::Pointer io = writer(target, c.dims, c.component);
    io->SetIORegion(regionOf(c.region));
    // One component per pixel, so pixels times component size is the whole buffer: 20 x 10 x 2 =
    // 400 bytes in the first row and 72000 in the second.
    const std::vector<char> data = pattern(io->GetIORegion().GetNumberOfPixels() * io->GetComponentSize());
    io->Write(data.data());
    EXPECT_EQ(fileBytes(target), data);
    std::vector<std::string> expected = {"write\t" + target + "\t" + c.fields};
    expected.insert(expected.end(), c.phase.begin(), c.phase.end());
    const std::vector<std::string> commands = transcript.commands();
    // Protects the iterator arithmetic below, which counts back from the end since the transcript
    // still holds the commands of the row before.
    ASSERT_GE(commands.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(commands.end() - std::ptrdiff_t(expected.size()), commands.end()), expected);
  }
}

TEST_F(SCIFIOBridge, AWriteWhosePlanesAreNotTheBufferSendsNothing)
{
  // The child takes its behaviour from the target's name here and asks for one byte more per plane
  // than 20 x 10 one-byte pixels have.
  const std::string target = dir.file("x-bpp-plus-one.standin");
  SCIFIOImageIO::Pointer io = writer(target, {20, 10});
  io->SetIORegion(regionOf({{0, 20}, {0, 10}}));
  const std::vector<char> data = pattern(200);
  EXPECT_EQ(itkErrorOf([&] { io->Write(data.data()); }),
            prefixOf(io.GetPointer()) +
              "SCIFIOImageIO: the Java child asks for 1 planes of 201 bytes, but the region holds 200 bytes");
  const std::vector<std::string> commands = transcript.commands();
  // Only the write line was sent and no chunk followed. The child is stopped because it is left
  // waiting for pixels that do not come.
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_THAT(commands[0], StartsWith("write\t" + target + "\t"));
  ASSERT_EQ(transcript.pids().size(), 1u);
  EXPECT_TRUE(test::isGone(transcript.pids()[0]));
}

TEST_F(SCIFIOBridge, WritesTakeTheLookupTableOfTheLastInformationRead)
{
  struct Case
  {
    const char* name;
    FixtureEntries lut;
    // The field that is 0 without a table becomes 1, followed by the bits, the number of entries
    // and the values. With 16 bits an empty field follows each red, green and blue triple.
    std::string tail;  // the end of the write line; empty: refused
    std::string failure;
  };
  // Takes the values as red, green and blue of entry 0, then of entry 1, and so on. Value 4 of the
  // list gets the letter at 4 % 3, G, and the entry 4 / 3, 1, so its key is LUTG1. The number of
  // values has to be a multiple of three.
  const auto table = [](const char* bits, std::vector<const char*> values) {
    FixtureEntries e = {{"UseLUT", "true"}, {"LUTBits", bits}, {"LUTLength", std::to_string(values.size() / 3)}};
    for (std::size_t i = 0; i < values.size(); ++i)
      e.emplace_back(std::string(1, "RGB"[i % 3]).insert(0, "LUT") + std::to_string(i / 3), values[i]);
    return e;
  };
  const std::vector<Case> cases = {
    {"8-bit entries", table("8", {"10", "20", "30", "11", "21", "31"}), "\t1\t8\t2\t10\t20\t30\t11\t21\t31\t", ""},
    {"16-bit entries", table("16", {"1000", "2000", "-3000", "1001", "2001", "3001"}),
     "\t1\t16\t2\t1000\t2000\t-3000\t\t1001\t2001\t3001\t\t", ""},
    {"a 16-bit entry of 40000", table("16", {"1000", "40000", "3000"}), "",
     "ITK ERROR: SCIFIOImageIO: error while converting: 40000"},
    {"no table", {}, "\t1\t0\t", ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string source = fixture("lut" + std::to_string(i) + ".standin", with(standInInfo(4, 3, 1, 1, 1), c.lut));
    const std::string target = dir.file("lut-written" + std::to_string(i) + ".standin");
    SCIFIOImageIO::Pointer io = writer(target, {4, 3});
    io->SetFileName(source);
    // Stores the table in the object's dictionary. Changing the file name afterwards keeps it, so
    // the write to the target picks it up without any call that passes a table.
    io->ReadImageInformation();
    io->SetFileName(target);
    io->SetIORegion(regionOf({{0, 4}, {0, 3}}));
    const std::vector<char> data = pattern(12);
    if (c.tail.empty()) {
      // 40000 does not fit a signed 16-bit value. The conversion happens while the command is put
      // together, so the last thing the child has seen is the information request.
      EXPECT_EQ(itkErrorOf([&] { io->Write(data.data()); }), c.failure);
      EXPECT_EQ(transcript.commands().back(), "info\t" + source);
      continue;
    }
    io->Write(data.data());
    const std::vector<std::string> commands = transcript.commands();
    // A write of twelve bytes leaves four records: the command, one chunk, the OK of its plane and
    // the closing OK. The command is therefore the fourth from the end.
    const std::string line = commands[commands.size() - 4];
    EXPECT_THAT(line, StartsWith("write\t" + target + "\t"));
    EXPECT_THAT(line, ::testing::EndsWith(c.tail));
  }
}

TEST_F(SCIFIOBridge, TheLauncherComesFromTheRuntimeFolder)
{
  const QString javaHome = qEnvironmentVariable("JAVA_HOME", "/usr/lib/jvm/default-java");
  if (!std::filesystem::exists(javaHome.toStdString() + "/bin/java"))
    GTEST_SKIP() << "no Java runtime folder with bin/java at " << javaHome.toStdString();
  // The launcher messages appear only at a raised verbosity. The flag belongs to the whole
  // process, so the old value is put back after the loop.
  const int savedVerbosity = FLAGS_v;
  FLAGS_v = 3;
  struct Case
  {
    const char* name;
    QString runtime;
    std::string launcher;
    bool pathMessage;
  };
  // A runtime folder without bin/java is treated like none at all: the launcher becomes the plain
  // name java, to be found through the search path.
  const std::vector<Case> cases = {
    {"runtime folder", javaHome, javaHome.toStdString() + "/bin/java", false},
    {"no runtime folder", QString(), "java", true},
    {"runtime folder without java", QString::fromStdString(dir.file("")), "java", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtimeDirs()[kJavaRuntimeDir] = c.runtime;
    // Has to exist before the object is made, because the constructor already logs the command it
    // will use, long before a child is started.
    test::LogCapture log;
    SCIFIOImageIO::Pointer io = SCIFIOImageIO::New();
    EXPECT_EQ(log.contains(google::GLOG_INFO, "SCIFIO: JAVA_HOME not set; assuming Java is on the path"),
              c.pathMessage);
    std::vector<std::string> command;
    bool inCommand = false;
    // The command is logged as a heading followed by one record per argument, each starting with a
    // tab. Records without the tab are passed over, and the tab is cut off.
    for (const auto& record : log.records()) {
      if (record.text == "-- JAVA COMMAND --")
        inCommand = true;
      else if (inCommand && record.text.rfind("\t", 0) == 0)
        command.push_back(record.text.substr(1));
    }
    const std::string jars = test::standInJarsDir();
    EXPECT_EQ(command, (std::vector<std::string>{c.launcher, "-Xmx256m", "-Djava.awt.headless=true", "-cp",
                                                 jars + "/bioformats_package.jar:" + jars + "/scifio-itk-bridge.jar",
                                                 VORN_JAVA_BRIDGE_MAIN_CLASS, "waitForInput"}));
    const std::string file = fixture("plain.standin", standInInfo(4, 3, 1, 1, 1));
    // Runs the chosen launcher for real, so the fallback is proved to work and not only to be
    // logged.
    EXPECT_TRUE(io->CanReadFile(file.c_str()));
  }
  FLAGS_v = savedVerbosity;

  // A launcher that can not be run.
  std::filesystem::create_directories(dir.file("jre/bin"));
  // The file exists, so it is chosen as the launcher, but its mode has no execute permission and
  // starting it fails. Unlike an unreadable image, which gives false, this makes CanReadFile
  // throw.
  std::ofstream(dir.file("jre/bin/java")) << "not a program\n";
  ::chmod(dir.file("jre/bin/java").c_str(), 0644);
  runtimeDirs()[kJavaRuntimeDir] = QString::fromStdString(dir.file("jre"));
  SCIFIOImageIO::Pointer io = SCIFIOImageIO::New();
  EXPECT_THAT(itkErrorOf([&] { io->CanReadFile(dir.file("plain.standin").c_str()); }),
              StartsWith(prefixOf(io.GetPointer()) + "SCIFIOImageIO: ITKReadImageInformation error:\n"));
}

TEST(SCIFIOImageIO, NeedsAnExistingArchiveFolder)
{
  RuntimeGuard guard;
  for (const QString& jars : {QString(), QStringLiteral("/nonexistent/jars")}) {
    runtimeDirs()[kJavaArchiveDir] = jars;
    // The object's address is not known when its construction fails, so a pattern stands in place
    // of prefixOf. An unset folder and one that does not exist give the same message.
    EXPECT_THAT(itkErrorOf([] { SCIFIOImageIO::New(); }),
                MatchesRegex("ITK ERROR: SCIFIOImageIO\\(0x[0-9a-f]+\\): SCIFIO_PATH is not set\\. This environment "
                             "variable must point to the directory containing the SCIFIO JAR files"));
  }
}

TEST(SCIFIOImageIO, IdentityAndFactory)
{
  RuntimeGuard guard;
  // Any existing folder is enough to construct the object: the archives themselves are not looked
  // for until a child is needed, and none is started in this test.
  runtimeDirs()[kJavaArchiveDir] = QString::fromStdString(std::filesystem::temp_directory_path().string());
  SCIFIOImageIO::Pointer io = SCIFIOImageIO::New();
  EXPECT_STREQ(io->GetNameOfClass(), "SCIFIOImageIO");
  EXPECT_TRUE(io->CanStreamRead());
  EXPECT_TRUE(io->CanStreamWrite());
  // No extensions are announced, so a caller can not choose this reader by the file name and has
  // to ask CanReadFile.
  EXPECT_TRUE(io->GetSupportedReadExtensions().empty());
  // Five is the limit because a command carries exactly X, Y, Z, T and C.
  EXPECT_TRUE(io->SupportsDimension(5));
  EXPECT_FALSE(io->SupportsDimension(6));
  EXPECT_EQ(io->GetFileType(), itk::IOFileEnum::Binary);
  EXPECT_STREQ(io->CreateAnother()->GetNameOfClass(), "SCIFIOImageIO");

  itk::SCIFIOImageIOFactory::Pointer factory = itk::SCIFIOImageIOFactory::New();
  EXPECT_STREQ(factory->GetNameOfClass(), "SCIFIOImageIOFactory");
  EXPECT_STREQ(factory->GetITKSourceVersion(), ITK_SOURCE_VERSION);
  // The factory replaces the ITK base class by name, and the names, descriptions and flags are
  // parallel lists with one element each. The override has to be enabled to take part in ITK's
  // choice of a reader.
  EXPECT_EQ(factory->GetClassOverrideNames(), std::list<std::string>{"itkImageIOBase"});
  EXPECT_EQ(factory->GetClassOverrideWithNames(), std::list<std::string>{"itkSCIFIOImageIO"});
  EXPECT_EQ(factory->GetClassOverrideDescriptions(), std::list<std::string>{"SCIFIO Image IO"});
  EXPECT_EQ(factory->GetEnableFlags(), std::list<bool>{true});
  // What the registered override makes is seen by the ITK-backed format's reads (kelpitkimage_nd2_test).
}

}  // namespace
}  // namespace vorn
