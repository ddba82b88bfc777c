/*
 * Checks four parts of the logging and naming code: the texts of enumerations, the sink that
 * writes records to one file, the splitting of long strings, and the forwarding of Qt messages to
 * glog. The enumeration tests compare each conversion with tables written out here. The sink tests
 * register a sink with glog, log, remove the sink and then read the file back. The remaining tests
 * catch records in a LogCapture, which has to exist before the call under test.
 */
#include "img/core/zlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/core/zexception.h"
#include "tests/cpp/support/logcapture.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include <QString>
#include <QTemporaryDir>

namespace vorn {
namespace {

using ::testing::HasSubstr;

// Builds the text enumName should give: the table's name, or for a value without one the type
// name, a closing bracket and lower-case hex. Compression 128 gives "Compression)0x80"; the lone
// bracket is part of the expected text.
template <class E>
std::string expectedText(int v, const std::map<int, std::string>& names)
{
  auto it = names.find(v);
  if (it != names.end())
    return it->second;
  return fmt::format("{})0x{:x}", enumTypeName<E>(), v);
}

// Every served enumeration over 0..128, both directions.
template <class E>
void checkTable(std::string_view typeName, const std::map<int, std::string>& names)
{
  EXPECT_EQ(enumTypeName<E>(), typeName);
  // The tables stop at 128, the largest value for which the fallback text is checked. Value 200,
  // tested further down, gives an empty text instead.
  for (int v = 0; v <= 128; ++v) {
    SCOPED_TRACE(fmt::format("{} {}", typeName, v));
    const E e = static_cast<E>(v);
    std::string text = expectedText<E>(v, names);
    EXPECT_EQ(enumName(e), text);
    // Only named values survive the round trip. For the others enumName still gives a text, but
    // enumToString throws and enumFromString refuses that text.
    if (names.count(v)) {
      EXPECT_EQ(enumToString(e), text);
      EXPECT_EQ(enumFromString<E>(text), e);
    } else {
      try {
        (void)enumToString(e);
        ADD_FAILURE() << "no throw";
      } catch (const ZException& ex) {
        // The exception gives the value in decimal, unlike the hex of the fallback text.
        EXPECT_EQ(std::string(ex.what()), fmt::format("invalid enum value {} of type {}", v, typeName));
      }
      EXPECT_THROW(enumFromString<E>(text), ZException);
    }
  }
}

TEST(EnumNames, TablesOfAllServedEnumerations)
{
  checkTable<VoxelFormat>("VoxelFormat", {{1, "Unsigned"}, {2, "Signed"}, {3, "Float"}});
  checkTable<VoxelSizeUnit>(
    "VoxelSizeUnit",
    {{0, "none"}, {1, "inch"}, {2, "cm"}, {3, "mm"}, {4, "um"}, {5, "nm"}, {6, "m"}, {7, "hm"}, {8, "km"}});
  checkTable<Dimension>("Dimension", {{0, "X"}, {1, "Y"}, {2, "Z"}, {3, "C"}, {4, "T"}});
  checkTable<FileFormat>("FileFormat", {{0, "Unknown"},
                                        {1, "HDF5Img"},
                                        {2, "OmeTiff"},
                                        {3, "Tiff"},
                                        {4, "Vaa3DRaw"},
                                        {5, "ZeissLsm"},
                                        {6, "Jpeg"},
                                        {7, "JpegXR"},
                                        {8, "Png"},
                                        {9, "FreeImage"},
                                        {10, "MetaImage"},
                                        {11, "ZeissCZI"},
                                        {12, "ITKImage"},
                                        {13, "Leica"}});
  checkTable<Compression>("Compression", {{0, "AUTO"},
                                          {1, "NONE"},
                                          {2, "LZW"},
                                          {3, "JPEG"},
                                          {4, "T85"},
                                          {5, "T43"},
                                          {6, "PACKBITS"},
                                          {7, "DEFLATE"},
                                          {8, "ADOBE_DEFLATE"},
                                          {9, "DCS"},
                                          {10, "JP2000"},
                                          {11, "LZMA"},
                                          {12, "ZSTD"},
                                          {13, "WEBP"},
                                          {14, "JPEGXR"}});
  checkTable<ImgMergeMode>("ImgMergeMode",
                           {{0, "Max"}, {1, "Min"}, {2, "Mean"}, {3, "Median"}, {4, "First"}, {5, "Interpolation"}});
  // The hints are single bits, so gaps such as 3 and 5 to 7 are expected to be unnamed.
  checkTable<PositionHint>(
    "PositionHint", {{0, "None"}, {1, "Left"}, {2, "Right"}, {4, "Up"}, {8, "Down"}, {16, "Front"}, {32, "Back"}});
}

TEST(EnumNames, UnnamedTextsAndOutOfRange)
{
  EXPECT_EQ(enumName(static_cast<VoxelFormat>(4)), "VoxelFormat)0x4");
  EXPECT_EQ(enumName(static_cast<Compression>(128)), "Compression)0x80");
  // Left and Right combined make 3, which is not split into its two names but treated as one
  // unnamed value.
  EXPECT_EQ(enumName(static_cast<PositionHint>(3)), "PositionHint)0x3");
  // Beyond the table range enumName returns an empty string without throwing, while enumToString
  // reports the value.
  EXPECT_EQ(enumName(static_cast<VoxelFormat>(200)), "");
  EXPECT_THAT([] { (void)enumToString(static_cast<VoxelFormat>(200)); },
              ::testing::ThrowsMessage<ZException>("invalid enum value 200 of type VoxelFormat"));
  EXPECT_THAT([] { (void)enumToString(static_cast<Dimension>(-1)); },
              ::testing::ThrowsMessage<ZException>("invalid enum value -1 of type Dimension"));
  // The full number must appear in the message; a value cut to one byte would read 255.
  EXPECT_THAT([] { (void)enumToString(static_cast<VoxelFormat>(0xffff)); },
              ::testing::ThrowsMessage<ZException>("invalid enum value 65535 of type VoxelFormat"));
}

TEST(EnumNames, FromStringIsExact)
{
  EXPECT_EQ(enumFromString<VoxelFormat>("Signed"), VoxelFormat::Signed);
  EXPECT_EQ(enumFromString<VoxelSizeUnit>("m"), VoxelSizeUnit::m);
  // Wrong case, a leading space, a number, the fallback text and the empty string are all refused.
  // The message repeats the input unchanged, so for the empty string it ends after the colon and
  // space.
  for (std::string bad : {"signed", " Signed", "2", "VoxelFormat)0x4", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT([&] { (void)enumFromString<VoxelFormat>(bad); },
                ::testing::ThrowsMessage<ZException>("invalid enum string: " + bad));
  }
  // Case matters for units as well: m is a valid name while M is not.
  EXPECT_THROW(enumFromString<VoxelSizeUnit>("M"), ZException);
}

TEST(EnumNames, CompressionFormatter)
{
  EXPECT_EQ(fmt::format("compression {} is not supported", Compression::JPEG), "compression JPEG is not supported");
  // The format options act on the name as they would on a string: width 6 puts two spaces before
  // JPEG, a nested width of 5 adds two stars to LZW, and a precision of 2 cuts DEFLATE to DE.
  EXPECT_EQ(fmt::format("[{:>6}]", Compression::JPEG), "[  JPEG]");
  EXPECT_EQ(fmt::format("[{:*<{}}]", Compression::LZW, 5), "[LZW**]");
  EXPECT_EQ(fmt::format("[{:.2s}]", Compression::DEFLATE), "[DE]");
  // Formatting goes the strict way: an unnamed value throws instead of printing the hex text that
  // enumName gives.
  EXPECT_THAT([] { (void)fmt::format("compression {} is not supported", static_cast<Compression>(15)); },
              ::testing::ThrowsMessage<ZException>("invalid enum value 15 of type Compression"));
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<std::string> readLines(const QString& path)
{
  std::ifstream in(path.toStdString());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// Groups in order: severity letter, date, time, seven fraction digits, thread id, file, line and
// text. The file group stops at a space or colon, which keeps it apart from the line number.
const std::regex kSinkLine(R"(^([IWEF])(\d{8}) (\d\d:\d\d:\d\d)\.(\d{7}) (\d+) ([^ :]+):(\d+)\] (.*)$)");

TEST(FileLogSink, LinePatternInUtcWithThreadIds)
{
  test::TimeZoneTokyo tokyo;
  QTemporaryDir dir;
  const QString path = dir.filePath("run.log");
  auto sink = FileLogSink::create(path);
  ASSERT_TRUE(sink);
  const std::time_t before = std::time(nullptr);
  google::AddLogSink(sink.get());
  // The next statement works out this record's line as one less than its own, so nothing may be
  // put between the two.
  LOG(WARNING) << "first record";
  const int line = __LINE__ - 1;
  long workerId = 0;
  // Joining at once fixes the order of the two lines in the file and makes workerId readable here
  // without a lock.
  std::thread([&] {
    workerId = static_cast<long>(::syscall(SYS_gettid));
    LOG(ERROR) << "from a worker";
  }).join();
  google::RemoveLogSink(sink.get());
  // This record must not reach the file, which is why exactly two lines are expected below.
  LOG(WARNING) << "after removal";
  const std::time_t after = std::time(nullptr);

  const auto lines = readLines(path);
  ASSERT_EQ(lines.size(), 2u);
  struct Expect
  {
    std::string letter;
    long thread;
    // The sink has to report the kernel id of the logging thread, so the second row uses the id
    // the worker stored, not that of the main thread.
    std::string text;
  } expected[] = {{"W", static_cast<long>(::syscall(SYS_gettid)), "first record"}, {"E", workerId, "from a worker"}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(lines[i]);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, kSinkLine));
    EXPECT_EQ(m[1].str(), expected[i].letter);
    const std::time_t logged = test::utcFromText(m[2].str(), m[3].str());
    EXPECT_GE(logged, before);
    EXPECT_LE(logged, after);
    EXPECT_EQ(m[4].str().back(), '0');  // glog keeps microseconds
    EXPECT_EQ(std::stol(m[5].str()), expected[i].thread);
    EXPECT_EQ(m[6].str(), "zlog_test.cpp");
    EXPECT_EQ(m[8].str(), expected[i].text);
    if (i == 0) {
      EXPECT_EQ(std::stoi(m[7].str()), line);
    }
  }
}

TEST(FileLogSink, ConcurrentRecordsStayWhole)
{
  QTemporaryDir dir;
  const QString path = dir.filePath("many.log");
  auto sink = FileLogSink::create(path);
  ASSERT_TRUE(sink);
  google::AddLogSink(sink.get());
  // Text from two threads mixed within a line would break the pattern, the 200-character tail or
  // the count of 8 * 100 = 800 lines.
  const std::string payload(200, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i)
        LOG(WARNING) << t << " " << payload;
    });
  for (auto& th : threads)
    th.join();
  // Removal comes after the joins; earlier, records still on their way would be lost and the count
  // would fall short.
  google::RemoveLogSink(sink.get());
  const auto lines = readLines(path);
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, kSinkLine)) << l;
    // The text begins with the thread number and a space, so only its last 200 characters are
    // compared.
    EXPECT_EQ(m[8].str().substr(m[8].str().size() - payload.size()), payload);
  }
}

TEST(FileLogSink, UnwritablePathGivesNoSinkAndAnErrorRecord)
{
  test::LogCapture capture;
  EXPECT_FALSE(FileLogSink::create(QString()));
  QTemporaryDir dir;
  // The temporary folder exists but missing/folder does not, so opening fails: create is expected
  // not to make folders, and to return no sink and log the reason.
  const QString path = dir.filePath("missing/folder/run.log");
  EXPECT_FALSE(FileLogSink::create(path));
  EXPECT_TRUE(capture.contains(google::GLOG_ERROR,
                               fmt::format("glog: could not write log file {}, error: Could not open file {} for "
                                           "writing  <errno: No such file or directory>",
                                           path.toStdString(), path.toStdString())));
}

TEST(FileLogSink, RestartsTheFileOnEachCreate)
{
  QTemporaryDir dir;
  const QString path = dir.filePath("again.log");
  {
    // The unnamed stream closes at the end of the statement, so the old contents are in the file
    // before create opens it.
    std::ofstream(path.toStdString()) << "old contents\n";
  }
  auto sink = FileLogSink::create(path);
  ASSERT_TRUE(sink);
  EXPECT_TRUE(readLines(path).empty());
}

TEST(LogLongString, PiecesOf29500Bytes)
{
  struct Case
  {
    // Pieces are filled to 29500 bytes and the rest follows: 59001 gives 29500, 29500 and 1. An
    // exact multiple leaves no empty piece behind, and an empty string logs no record.
    std::size_t length;
    std::vector<std::size_t> pieces;
  } cases[] = {{0, {}}, {1, {1}}, {29500, {29500}}, {29501, {29500, 1}}, {59001, {29500, 29500, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::string text(c.length, 'a');
    // Changing letters make lost or swapped pieces visible. As 29500 % 26 is 16, the second piece
    // starts with q while the first starts with a.
    for (std::size_t i = 0; i < text.size(); ++i)
      text[i] = static_cast<char>('a' + i % 26);
    test::LogCapture capture;
    logLongString(text);
    std::vector<std::size_t> sizes;
    std::string joined;
    for (const auto& r : capture.records()) {
      EXPECT_EQ(r.severity, google::GLOG_INFO);
      sizes.push_back(r.text.size());
      joined += r.text;
    }
    EXPECT_EQ(sizes, c.pieces);
    EXPECT_EQ(joined, text);
  }
}

TEST(QtMessageHandler, SeveritiesAndFileNames)
{
  struct Case
  {
    // A message without a file is logged under the name Qt, and a path is reduced to its last
    // part. The line number passes through unchanged, including 0.
    QtMsgType type;
    const char* file;
    int line;
    google::LogSeverity severity;
    std::string expectedFile;
  } cases[] = {
    {QtDebugMsg, nullptr, 0, google::GLOG_INFO, "Qt"},
    {QtInfoMsg, "/src/a/widget.cpp", 12, google::GLOG_INFO, "widget.cpp"},
    {QtWarningMsg, nullptr, 0, google::GLOG_WARNING, "Qt"},
    {QtCriticalMsg, "b.cpp", 7, google::GLOG_ERROR, "b.cpp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    test::LogCapture capture;
    const QMessageLogContext context(c.file, c.line, nullptr, nullptr);
    // The literal is split because a hex escape takes in all hex digits that follow, and the
    // letter e would be read as part of \x9f. The non-ASCII letters check that the text reaches
    // the log as UTF-8.
    qtMessageHandler(c.type, context,
                     QString::fromUtf8("gr\xc3\xbc\xc3\x9f"
                                       "e"));
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].severity, c.severity);
    EXPECT_EQ(records[0].file, c.expectedFile);
    EXPECT_EQ(records[0].line, c.line);
    EXPECT_EQ(records[0].text, "gr\xc3\xbc\xc3\x9f"
                               "e");
  }
}

}  // namespace
}  // namespace vorn
