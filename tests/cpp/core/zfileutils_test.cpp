/*
 * Tests text parsing, reading and the replacement of files, from single fields up to whole
 * commits. The parsing tests are mostly tables of input and expected result, and many failures are
 * judged by the exact or leading text of their message. The writing tests follow one path: create
 * a temporary file beside the target, fill it, commit it by rename, then look at the target, the
 * temporary file and the folder listing. Tests that touch files share a fixture that gives each
 * its own temporary folder, so a listing shows just what that test left behind.
 */
#include "img/core/zfileutils.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "img/core/zcancellation.h"
#include "img/core/zexception.h"
#include "tests/cpp/support/exception_test_support.h"
#include "tests/cpp/support/testimages.h"

namespace vorn {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using test::kInf;
using test::kNaN;

// Equal values, or both NaN.
bool sameNumber(double a, double b)
{
  // NaN does not equal itself, so it needs its own branch. 0.0 and -0.0 compare equal here, so a
  // test that cares about the sign has to check it apart.
  return (std::isnan(a) && std::isnan(b)) || a == b;
}

void expectSameVector(const Eigen::VectorXd& got, const std::vector<double>& expected)
{
  // ASSERT leaves this helper on a size mismatch, so the loop below cannot read past the end of
  // got.
  ASSERT_EQ(got.size(), static_cast<Eigen::Index>(expected.size()));
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_TRUE(sameNumber(got[static_cast<Eigen::Index>(i)], expected[i]))
      << "entry " << i << ": " << got[static_cast<Eigen::Index>(i)] << " != " << expected[i];
}

std::string readAll(const QString& path)
{
  // encodeName turns the path into the bytes the file system expects, and binary mode keeps line
  // ends as they are.
  std::ifstream in(QFile::encodeName(path).constData(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const QString& path, const std::string& content)
{
  // Opening truncates an existing file but keeps its inode and mode. The stream closes on return,
  // so the next reader sees the full content.
  std::ofstream out(QFile::encodeName(path).constData(), std::ios::binary);
  out << content;
}

using test::messageOf;

// Each test gets a new fixture object and so a new folder, which QTemporaryDir removes with its
// content when the test ends.
class FileTest : public ::testing::Test
{
protected:
  QString path(const QString& name) const { return m_dir.filePath(name); }
  QTemporaryDir m_dir;
};

// A # inside number forms such as 1.#INF is part of the number, while one after it starts a
// comment: in "2 1.#QNAN#x" the first # stays and the text is cut at the second. Blanks before the
// cut are kept, so "1 2 3 # note" ends in a blank.
TEST(StripComment, Cases)
{
  struct Case
  {
    std::string_view line, prefix, expected;
  };
  const Case cases[] = {
    {"1 2 3 # note", "#", "1 2 3 "},
    {"# only", "#", ""},
    {"1#x", "#", "1"},  // a "#" before the third character is a comment
    {"1.#INF 5 # c", "#", "1.#INF 5 "},
    {"1.#INF 1.#IND 1.#SNAN 1.#QNAN", "#", "1.#INF 1.#IND 1.#SNAN 1.#QNAN"},
    {"2 1.#QNAN#x", "#", "2 1.#QNAN"},
    {"x1.#inf 5", "#", "x1."},  // compared exactly: lower case is not special
    {"1.#INF // c", "//", "1.#INF "},
    {"1 2", "//", "1 2"},
    {"a", "##", "a"},    // prefix longer than the line
    {"1 2", "", "1 2"},  // no prefix, no comments
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line) + " | " + std::string(c.prefix));
    EXPECT_EQ(stripComment(c.line, c.prefix), c.expected);
  }
}

TEST(ParseNumberLine, Cases)
{
  // Empty delimiters select the default set, where a run of them is one gap. Given delimiters
  // split at each occurrence, so "1,,2" has three fields and the middle one takes the default
  // value. A count of -1 takes the fields as they come; a positive count cuts or pads them.
  struct Case
  {
    const char* name;
    std::string_view line;
    double defaultValue;
    std::string_view delimiters, prefix;
    std::int64_t count;
    std::vector<double> expected;
  };
  const Case cases[] = {
    {"comment after numbers", "1 2 3 # c", 0, "", "#", -1, {1, 2, 3}},
    {"all default delimiters", "[1;2]:3\t4,5\v6\f7", 0, "", "#", -1, {1, 2, 3, 4, 5, 6, 7}},
    {"double blank is one gap", "1  2", 0, "", "#", -1, {1, 2}},
    {"given delimiter keeps empty field", "1,,2", 7, ",", "#", -1, {1, 7, 2}},
    {"trailing given delimiter", "1,", 7, ",", "#", -1, {1, 7}},
    {"1.#INF is NaN", "1.#INF 5", 0, "", "#", -1, {kNaN, 5}},
    {"1.#inf is infinity", "1.#inf 5", 0, "", "//", -1, {kInf, 5}},
    {"-1.#inf is -infinity", "-1.#inf 5", 0, "", "//", -1, {-kInf, 5}},
    {"lower-case 1.#inf starts a comment with #", "2 1.#inf", 0, "", "#", -1, {2, 1}},
    {"other 1.# forms are NaN", "1.#QNAN 1.#IND0 x1.#inf", 0, "", "#", -1, {kNaN, kNaN, kNaN}},
    {"plus sign is NaN", "+1,2", 0, ",", "#", -1, {kNaN, 2}},
    {"leading blank in field is NaN", "1, 2", 0, ",", "#", -1, {1, kNaN}},
    {"line is trimmed", " \t1 2\r\n", 0, "", "#", -1, {1, 2}},
    {"words and trailing text",
     "inf nan -Infinity 1.5abc 2e3 -0.25 .5",
     0,
     "",
     "#",
     -1,
     {kInf, kNaN, -kInf, 1.5, 2000, -0.25, 0.5}},
    {"out of double range", "1e400 -1e400 1e-400 -1e-400", 0, "", "#", -1, {kInf, -kInf, 0, -0.0}},
    {"text field", "abc 1", 0, "", "#", -1, {kNaN, 1}},
    {"count pads with default", "1", 9, "", "#", 3, {1, 9, 9}},
    {"count cuts", "1 2 3", 0, "", "#", 1, {1}},
    {"empty line has no fields", "", 0, "", "#", 3, {}},
    {"comment-only line has no fields", "  # c", 0, "", "#", -1, {}},
    {"empty line with given delimiters is one empty field", "", 4, ",", "#", -1, {4}},
    {"comment line with given delimiters", "# c", 4, ",", "#", 2, {4, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The comment is cut before the fields are read, which is why "2 1.#inf" with # as prefix
    // gives 2 and 1: the field left over is "1.". With // as prefix the same spelling is infinity.
    expectSameVector(parseNumberLine(c.line, c.defaultValue, c.delimiters, c.prefix, c.count), c.expected);
  }
  // -0.0 keeps its sign.
  EXPECT_TRUE(std::signbit(parseNumberLine("-1e-400", 0, "", "#", -1)[0]));
}

TEST_F(FileTest, ReadMatrixFileCases)
{
  // The first row with fields fixes the column count: "1 2 3" makes 3 columns, so "4 5" is padded
  // with the default and "6 7 8 9" loses its 9. With a given delimiter a blank line is a row of
  // one field, so as the first line it makes the matrix one column wide, and "1,2" is cut to 1.
  struct Case
  {
    const char* name;
    std::string content;
    double defaultValue;
    std::string_view delimiters;
    Eigen::Index rows, cols;
    std::vector<double> rowMajor;
  };
  const Case cases[] = {
    {"short row padded, long row cut", "1 2 3\n4 5\n6 7 8 9\n", -1, "", 3, 3, {1, 2, 3, 4, 5, -1, 6, 7, 8}},
    {"blank and comment lines add no row", "# header\n\n1 2\n  # c\n3 4 # tail\n", 0, "", 2, 2, {1, 2, 3, 4}},
    {"no final line feed, CR LF", "1 2\r\n3 4", 0, "", 2, 2, {1, 2, 3, 4}},
    {"NaN default", "1 2\n3\n", kNaN, "", 2, 2, {1, 2, 3, kNaN}},
    {"empty file", "", 0, "", 0, 0, {}},
    {"only comments", "# a\n\n# b\n", 0, "", 0, 0, {}},
    {"given delimiter: blank first line is one field", "\n1,2\n", 5, ",", 2, 1, {5, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString file = path("table.txt");
    writeFile(file, c.content);
    const Eigen::MatrixXd m = readMatrixFile(file, c.defaultValue, c.delimiters, "#");
    ASSERT_EQ(m.rows(), c.rows);
    ASSERT_EQ(m.cols(), c.cols);
    // The expected values are listed row by row, so entry (r, k) is at r * cols + k: in the first
    // case (1, 2) is at index 5, the padded -1.
    for (Eigen::Index r = 0; r < c.rows; ++r)
      for (Eigen::Index k = 0; k < c.cols; ++k)
        EXPECT_TRUE(sameNumber(m(r, k), c.rowMajor[static_cast<std::size_t>(r * c.cols + k)]))
          << r << "," << k << ": " << m(r, k);
  }
}

// Python writes a table of random doubles in shortest round-trip text plus the same values as raw
// float64; every number must parse to exactly the same bits.
TEST_F(FileTest, ReadMatrixFileMatchesPythonBitwise)
{
  const QString text = path("py.txt");
  const QString raw = path("py.bin");
  // The two files carry the same array, one as text and one as raw bytes, so the comparison does
  // not depend on a second text parser. Both zeros and the smallest denormal, 5e-324, are put in
  // by hand because random draws would hardly give them.
  const std::string script = "import numpy as np\n"
                             "rng = np.random.default_rng(7)\n"
                             "a = rng.standard_normal((50, 6)) * 10.0 ** rng.integers(-300, 300, (50, 6))\n"
                             "a[3, 2] = 0.0; a[4, 1] = -0.0; a[5, 0] = 5e-324\n"
                             "with open(r'" +
                             text.toStdString() +
                             "', 'w') as f:\n"
                             "    f.write('# generated\\n')\n"
                             "    for row in a:\n"
                             "        f.write(', '.join(repr(float(v)) for v in row) + '  # row\\n')\n"
                             "a.astype('<f8').tofile(r'" +
                             raw.toStdString() + "')\n";
  const QString scriptPath = path("gen.py");
  writeFile(scriptPath, script);
  // The interpreter named by VORN_TEST_PYTHON needs numpy; a failed script gives a nonzero status
  // and ends the test before the files are read.
  ASSERT_EQ(std::system((std::string(VORN_TEST_PYTHON) + " " + scriptPath.toStdString()).c_str()), 0);

  const Eigen::MatrixXd m = readMatrixFile(text, 0, "", "#");
  const std::string bytes = readAll(raw);
  ASSERT_EQ(m.rows(), 50);
  ASSERT_EQ(m.cols(), 6);
  // Checked before the copying below, which reads from this buffer by offset: 50 rows of 6 values
  // of 8 bytes are 2400 bytes.
  ASSERT_EQ(bytes.size(), 50u * 6u * 8u);
  for (Eigen::Index r = 0; r < 50; ++r)
    for (Eigen::Index k = 0; k < 6; ++k) {
      double expected;
      // numpy writes the array row after row, so (r, k) starts at byte (r * 6 + k) * 8; (1, 2) is
      // at 64. Copying avoids reading a double through a char pointer.
      std::memcpy(&expected, bytes.data() + (r * 6 + k) * 8, 8);
      // Comparing bytes rather than values also tells -0.0 from 0.0.
      ASSERT_EQ(std::memcmp(&expected, &m(r, k), 8), 0) << r << "," << k << ": " << m(r, k) << " vs " << expected;
    }
}

TEST_F(FileTest, ReadMatrixFileFailures)
{
  // StartsWith leaves the system's own error text after "<errno: " open, as its wording can differ
  // between platforms.
  EXPECT_THAT(messageOf([&] { readMatrixFile(path("missing.txt"), 0, "", "#"); }),
              StartsWith("Could not open file " + path("missing.txt").toStdString() + " for reading  <errno: "));
  // A folder is refused before it is opened.
  EXPECT_EQ(messageOf([&] { readMatrixFile(m_dir.path(), 0, "", "#"); }),
            m_dir.path().toStdString() + " is not a regular file");
}

TEST(RemoveNonFiniteRows, KeepsFiniteRowsInOrder)
{
  Eigen::MatrixXd m(5, 2);
  // Filled row by row: rows 0 and 2 are finite, while rows 1, 3 and 4 hold a NaN or an infinity.
  m << 1, 2, kNaN, 0, 3, 4, 0, -kInf, 5, kInf;
  const Eigen::MatrixXd kept = removeNonFiniteRows(m);
  Eigen::MatrixXd expected(2, 2);
  expected << 1, 2, 3, 4;
  EXPECT_EQ(kept, expected);
  // No rows in still gives 3 columns out, so the width survives an empty input.
  EXPECT_EQ(removeNonFiniteRows(Eigen::MatrixXd(0, 3)).cols(), 3);
  Eigen::MatrixXd allBad(1, 1);
  allBad << kNaN;
  EXPECT_EQ(removeNonFiniteRows(allBad).rows(), 0);
}

// Each field and what it gives: a number, or the text of the failure.
struct NumberCase
{
  const char* text;
  double value;
  const char* error;
};

// kind is the word the message uses for T. For "0x10" read as a double the full text has to be
// "error: garbage left when converting 0x10 to Real number".
template <class T>
void checkNumbers(const char* kind, const std::vector<NumberCase>& cases)
{
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const NumberCase& c = cases[i];
    SCOPED_TRACE(::testing::Message() << kind << " case " << i << " '" << c.text << "'");
    // The error is looked at first, because value is a mere filler 0 in those rows.
    if (c.error) {
      EXPECT_EQ(messageOf([&] { stringToNumber<T>(c.text); }),
                std::string("error: ") + c.error + " when converting " + c.text + " to " + kind);
    } else if (std::isnan(c.value)) {
      // EXPECT_EQ would fail on NaN even when both sides are NaN.
      EXPECT_TRUE(std::isnan(static_cast<double>(stringToNumber<T>(c.text))));
    } else {
      // Both sides are compared as double, so near the ends of int64 they are rounded:
      // 9223372036854775807 becomes 2 to the power 63 on either side.
      EXPECT_EQ(static_cast<double>(stringToNumber<T>(c.text)), c.value);
    }
  }
}

TEST(StringToNumber, Cases)
{
  // The whole field has to be a number: "12.5x" fails on its tail and " 1" on its leading blank.
  // An empty field has its own error, while "abc" counts as garbage. parseNumberLine turns 1e400
  // into infinity, but here a number too large for the type is a failure.
  checkNumbers<double>("Real number", {
                                        {"12.5", 12.5, nullptr},
                                        {"-1e-05", -1e-05, nullptr},
                                        {"1E16", 1e16, nullptr},
                                        {"INF", kInf, nullptr},
                                        {"-infinity", -kInf, nullptr},
                                        {"nan", kNaN, nullptr},
                                        {"0x10", 0, "garbage left"},
                                        {"+1", 0, "garbage left"},
                                        {"12.5x", 0, "garbage left"},
                                        {" 1", 0, "garbage left"},
                                        {"abc", 0, "garbage left"},
                                        {"", 0, "invalid_argument"},
                                        {"1e999", 0, "result_out_of_range"},
                                      });
  // An unsigned type has no place for a minus sign, so "-1" is garbage and not out of range, while
  // 256 is one past the largest value.
  checkNumbers<std::uint8_t>("Integer", {
                                          {"0", 0, nullptr},
                                          {"007", 7, nullptr},
                                          {"255", 255, nullptr},
                                          {"256", 0, "result_out_of_range"},
                                          {"-1", 0, "garbage left"},
                                          {"+1", 0, "garbage left"},
                                          {"1.0", 0, "garbage left"},
                                          {"", 0, "invalid_argument"},
                                        });
  checkNumbers<std::int64_t>("Integer", {
                                          {"-9223372036854775808", -9223372036854775808.0, nullptr},
                                          {"9223372036854775807", 9223372036854775807.0, nullptr},
                                          {"9223372036854775808", 0, "result_out_of_range"},
                                          {"-12", -12, nullptr},
                                          {"1.0", 0, "garbage left"},
                                          {"", 0, "invalid_argument"},
                                        });
}

// Runs of digits count as numbers and the rest as text, from left to right: a2 comes before a10
// because 2 < 10, yet b1 does not come before a2, since the letters decide first. A name is not
// less than itself, as std::sort requires.
TEST(NaturalLess, NumbersCompareByValue)
{
  struct Case
  {
    const char* a;
    const char* b;
    bool less;
  };
  const Case cases[] = {
    {"a2", "a10", true},       {"a10", "a2", false}, {"img_9.tif", "img_10.tif", true},
    {"x10y2", "x10y10", true}, {"a", "b", true},     {"a1", "a1", false},
    {"b1", "a2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " < " + c.b);
    EXPECT_EQ(naturalLess(QString::fromUtf8(c.a), QString::fromUtf8(c.b)), c.less);
  }
}

TEST(NaturalLess, SortsFromManyThreadsAtOnce)
{
  // Built in numeric order, which plain text order would break by putting slice_10 before slice_2.
  QStringList expected;
  for (int i = 0; i < 300; ++i)
    expected << QStringLiteral("slice_%1.tif").arg(i);
  std::vector<QStringList> results(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Each thread shuffles its own copy with its own fixed seed, so the starting orders differ
      // between threads but repeat from run to run.
      QStringList names = expected;
      std::shuffle(names.begin(), names.end(), std::mt19937(t));
      // The first round sorts the shuffled names; the later ones go over a sorted list and keep
      // the threads comparing at the same time.
      for (int round = 0; round < 5; ++round)
        std::sort(names.begin(), names.end(), naturalLess);
      // Each thread writes its own element and the vector is not resized meanwhile, so no lock is
      // needed; the joins below come before the first read.
      results[t] = names;
    });
  for (std::thread& th : threads)
    th.join();
  for (int t = 0; t < 8; ++t)
    EXPECT_EQ(results[t], expected) << "thread " << t;
}

TEST(ReadExactly, PiecesAndShortReads)
{
  const std::string data = "0123456789abcdefghij";  // 20 bytes
  {
    std::istringstream in(data);
    std::string buffer(20, '\0');
    readExactly(in, buffer.data(), 20, 8);  // pieces 8, 8, 4
    EXPECT_EQ(buffer, data);
  }
  {
    std::istringstream in(data);
    // A null buffer is accepted when nothing is asked for, and the stream position must not move.
    readExactly(in, nullptr, 0);  // nothing is read
    EXPECT_EQ(in.tellg(), 0);
  }
  {
    std::istringstream in(data);
    std::string buffer(7, '\0');
    readExactly(in, buffer.data(), 7);  // default piece size
    EXPECT_EQ(buffer, "0123456");
  }
  // 24 of 20 bytes in pieces of 8 is like 3 GiB of a 2.5 GiB file in 1 GiB pieces: the third
  // piece is short and is the one reported.
  struct Case
  {
    // The message speaks of the piece that fell short, not of the whole request: 21 bytes in
    // pieces of 1 fail at the last piece, with 0 of 1 read. A piece larger than the request is cut
    // to it, so 30 bytes with a piece of 100 report 30.
    std::size_t n, piece;
    const char* message;
  };
  const Case cases[] = {
    {24, 8, "Expect 8 bytes, only read 4 bytes"},
    {21, 1, "Expect 1 bytes, only read 0 bytes"},
    {30, 100, "Expect 30 bytes, only read 20 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::istringstream in(data);
    std::string buffer(c.n, '\0');
    // The message is compared in full, so an errno left by earlier code must not be able to add
    // its text.
    errno = 0;
    EXPECT_EQ(messageOf([&] { readExactly(in, buffer.data(), c.n, c.piece); }), c.message);
  }
}

TEST_F(FileTest, PreadFullyReadsAcrossPiecesUpToTheEnd)
{
  const std::string data = "0123456789abcdefghij";  // 20 bytes
  writeFile(path("data"), data);
  const int fd = ::open(QFile::encodeName(path("data")).constData(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct Case
  {
    // piece is the largest single read, while bytes is what is expected to arrive, less than n
    // where the file ends first.
    std::uint64_t offset, n;
    std::size_t piece;
    std::uint64_t bytes;  // delivered
  };
  const Case cases[] = {
    {0, 20, 8, 20},                     // pieces 8, 8, 4
    {3, 10, 3, 10},                     // pieces 3, 3, 3, 1 from an inner offset
    {5, 0, 8, 0},                       // nothing asked
    {0, 20, kReadPieceSize, 20},        // one call
    {12, 16, 5, 8},                     // the file ends inside the third piece
    {0, 24, 8, 20},                     // the file ends at a piece's start
    {20, 4, 8, 0},                      // at the end
    {std::uint64_t{1} << 40, 4, 8, 0},  // far past the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " n " << c.n << " piece " << c.piece);
    // Filled with a mark, so that a write beyond the delivered bytes shows up in the last
    // comparison.
    std::string buffer(c.n, '#');
    errno = EBADF;  // a stale error must not survive a read that only ends early
    const ZPreadResult read = preadFully(fd, buffer.data(), c.n, c.offset, c.piece);
    EXPECT_EQ(read.bytes, c.bytes);
    EXPECT_EQ(read.error, 0);
    EXPECT_EQ(errno, 0);
    // substr throws when the start lies beyond the end, as with the offset of 2 to the power 40,
    // so such offsets are handled apart.
    const std::string expected = c.offset < data.size() ? data.substr(c.offset, c.bytes) : std::string();
    EXPECT_EQ(buffer.substr(0, c.bytes), expected);
    EXPECT_EQ(buffer.substr(c.bytes), std::string(c.n - c.bytes, '#'));
  }
  ::close(fd);

  // A failed call is told from the end of the file: its errno comes back, also in errno.
  int pipeEnds[2];
  // pread needs a position, which a pipe lacks, so it fails with ESPIPE even though four bytes are
  // waiting; descriptor -1 gives EBADF.
  ASSERT_EQ(::pipe(pipeEnds), 0);
  ASSERT_EQ(::write(pipeEnds[1], "abcd", 4), 4);
  for (const auto& [descriptor, error] : {std::pair{pipeEnds[0], ESPIPE}, std::pair{-1, EBADF}}) {
    char buffer[4];
    const ZPreadResult read = preadFully(descriptor, buffer, 4, 0);
    EXPECT_EQ(read.bytes, 0u);
    EXPECT_EQ(read.error, error);
    EXPECT_EQ(errno, error);
  }
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
}

TEST_F(FileTest, OpenFunctionsTakeUtf8PathsAndReportFailures)
{
  // The name has letters outside ASCII and a blank, to put the path encoding of each open function
  // to the test.
  const QString name = path(QString::fromUtf8("größe µm.txt"));
  std::ofstream out;
  openFileForWriting(out, name, std::ios::binary);
  out << QString::fromUtf8("Größe") << '\n';
  // Closing flushes the stream; before that the reader below could find an empty file.
  out.close();
  // The literal is split because a hex escape takes in as many hex digits as follow it, and the e
  // after \x9f is one.
  EXPECT_EQ(readAll(name), "Gr\xc3\xb6\xc3\x9f"
                           "e\n");

  std::ifstream in = openFileForReading(name, std::ios::binary);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "Gr\xc3\xb6\xc3\x9f"
                  "e");

  CFilePtr file = openCFile(name, "rb");
  char first = 0;
  ASSERT_EQ(std::fread(&first, 1, 1, file.get()), 1u);
  EXPECT_EQ(first, 'G');

  const QString missing = path("no/such.txt");
  const std::string m = missing.toStdString();
  // The three openers differ in their text: for reading, for writing, or no purpose at all with
  // openCFile. The folder "no" does not exist, so opening for writing cannot create the file and
  // fails too.
  EXPECT_THAT(messageOf([&] { openFileForReading(missing, std::ios::binary); }),
              StartsWith("Could not open file " + m + " for reading  <errno: "));
  EXPECT_THAT(messageOf([&] { openFileForWriting(out, missing, std::ios::binary); }),
              StartsWith("Could not open file " + m + " for writing  <errno: "));
  EXPECT_THAT(messageOf([&] { openCFile(missing, "rb"); }), StartsWith("Could not open file " + m + "  <errno: "));
}

TEST_F(FileTest, TempFileTargetInvertsTempFileName)
{
  // The last name ends like a temporary file but lacks the leading ~$, and the second has the ~$
  // but not the ending; both have to count as ordinary targets.
  for (const QString& target :
       {path("out.tif"), path("~$x.ome.tif"), QString("rel.png"), QString("/a b/c.tmpabcdef")}) {
    SCOPED_TRACE(target.toStdString());
    // Absolute paths are compared, as the way back from a relative name such as rel.png need not
    // give the same spelling.
    EXPECT_EQ(QFileInfo(tempFileTarget(tempFileName(target))).absoluteFilePath(), QFileInfo(target).absoluteFilePath());
    EXPECT_EQ(tempFileTarget(target), target);
  }
  // Near misses come back as they are: capitals in the suffix, five characters in place of six, no
  // ~$ in front, and nothing between ~$ and .tmp.
  for (const char* other : {"/d/~$a.tif.tmpABCDEF", "/d/~$a.tif.tmpabcde", "/d/a.tif.tmpabcdef", "/d/~$.tmpabcdef"})
    EXPECT_EQ(tempFileTarget(other), QString(other)) << other;
}

TEST_F(FileTest, TempFileNamesAreUniqueBesideTheTarget)
{
  const QString target = path("out.tif");
  // Six characters out of 36 give about 2.2 billion suffixes, so two random ones are very unlikely
  // to meet.
  const QRegularExpression pattern(QRegularExpression::anchoredPattern(R"(~\$out\.tif\.tmp[a-z0-9]{6})"));
  const QString a = tempFileName(target);
  const QString b = tempFileName(target);
  EXPECT_NE(a, b);
  for (const QString& t : {a, b}) {
    EXPECT_EQ(QFileInfo(t).absolutePath(), QFileInfo(target).absolutePath());
    EXPECT_TRUE(pattern.match(QFileInfo(t).fileName()).hasMatch()) << t.toStdString();
    // tempFileName just makes up a name; createTempFile below also creates the file, empty, and so
    // holds the name.
    EXPECT_FALSE(QFileInfo::exists(t));
  }

  const QString c = createTempFile(target);
  const QString d = createTempFile(target);
  EXPECT_NE(c, d);
  EXPECT_TRUE(pattern.match(QFileInfo(c).fileName()).hasMatch()) << c.toStdString();
  EXPECT_TRUE(QFileInfo(c).isFile());
  EXPECT_EQ(QFileInfo(c).size(), 0);

  // The message names the target, which the caller knows, and not the made-up temporary name.
  EXPECT_THAT(messageOf([&] { createTempFile(path("no/out.tif")); }),
              StartsWith("Could not create temporary file for " + path("no/out.tif").toStdString() + "  <errno: "));
}

TEST_F(FileTest, CommitReplacesTargetWhileOldReaderKeepsOldContent)
{
  const QString target = path("out.txt");
  writeFile(target, "old content");
  // Opened before the commit, so it holds on to the old file: the rename moves the name to the new
  // file and leaves the open one readable.
  std::ifstream reader(QFile::encodeName(target).constData(), std::ios::binary);
  ASSERT_TRUE(reader.is_open());

  const QString temp = createTempFile(target);
  std::ofstream out;
  openFileForWriting(out, temp, std::ios::binary);
  out << "new content";
  out.close();
  commitTempFile(temp, target);

  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), "old content");
  EXPECT_EQ(readAll(target), "new content");
  EXPECT_FALSE(QFileInfo::exists(temp));
  // A stray temporary file would show up in this listing, as a name starting with ~$ is not
  // hidden.
  EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files), QStringList{"out.txt"});
}

// A large replaced file is freed after the commit returns: the descriptor that kept it for that
// is closed soon after, so no space stays taken by a file without a name.
TEST_F(FileTest, CommitOverALargeFileReleasesItAfterwards)
{
  const QString target = path("large.raw");
  writeFile(target, "old");
  ASSERT_TRUE(QFile::resize(target, qint64(80) << 20));  // sparse: large by its size only
  struct stat old;
  // Inode and device are taken before the commit, since afterwards the name leads to the new file.
  ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &old), 0);
  const auto descriptorsOfOld = [&] {
    int n = 0;
    // The entries are links, and stat follows each to its open file even after the file has lost
    // its name. System is asked for because QDir otherwise leaves out links that look broken.
    for (const QFileInfo& fd : QDir("/proc/self/fd").entryInfoList(QDir::AllEntries | QDir::System)) {
      struct stat st;
      if (::stat(QFile::encodeName(fd.filePath()).constData(), &st) == 0 && st.st_ino == old.st_ino &&
          st.st_dev == old.st_dev)
        ++n;
    }
    return n;
  };
  // Checks the counter's starting point: writeFile and resize have closed their descriptors by
  // now.
  EXPECT_EQ(descriptorsOfOld(), 0);
  const QString temp = createTempFile(target);
  writeFile(temp, "new content");
  commitTempFile(temp, target);
  EXPECT_EQ(readAll(target), "new content");
  EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files), QStringList{"large.raw"});
  // The release may come after the commit returns, so the test polls up to 3000 times with 10 ms
  // between, about 30 seconds, and goes on as soon as the count is zero.
  for (int wait = 0; wait < 3000 && descriptorsOfOld() > 0; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(descriptorsOfOld(), 0);
}

TEST_F(FileTest, CommitFailuresLeaveTargetIntact)
{
  const QString target = path("out.txt");
  writeFile(target, "old");

  // Just a name with no file behind it, so the commit has nothing to rename.
  const QString missing = tempFileName(target);
  EXPECT_THAT(messageOf([&] { commitTempFile(missing, target); }),
              StartsWith("File " + missing.toStdString() + " does not exist  <errno: "));
  EXPECT_EQ(readAll(target), "old");

  // A directory under the target name cannot be replaced by a file.
  const QString dirTarget = path("folder");
  ASSERT_TRUE(QDir(m_dir.path()).mkdir("folder"));
  writeFile(dirTarget + "/inside.txt", "x");
  // Made for the folder's own path, the temporary file lies beside the folder and not in it.
  QString temp = createTempFile(dirTarget);
  EXPECT_THAT(messageOf([&] { commitTempFile(temp, dirTarget); }),
              StartsWith("Can not remove existing file " + dirTarget.toStdString() + "  <errno: "));
  // A commit that throws removes the temporary file, so the caller has nothing to clean up.
  EXPECT_FALSE(QFileInfo::exists(temp));
  EXPECT_EQ(readAll(dirTarget + "/inside.txt"), "x");

  // Any other failed rename: here the target's folder does not exist.
  temp = createTempFile(target);
  // The temporary file was made for a valid target and is committed to another path, so its
  // creation works and the rename is what fails.
  const QString elsewhere = path("no/out.txt");
  EXPECT_THAT(messageOf([&] { commitTempFile(temp, elsewhere); }),
              StartsWith("Can not rename file " + temp.toStdString() + "  <errno: "));
  EXPECT_FALSE(QFileInfo::exists(temp));
  EXPECT_EQ(readAll(target), "old");
}

// Pending files replace their targets only when committed, in the order given; the first failure
// stops the others, which stay pending until dropped, and a dropped one leaves its target as it was.
TEST_F(FileTest, PendingFilesCommitInOrderOrLeaveTheirTargets)
{
  const auto entries = [&] { return QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name); };
  for (const char* name : {"a.raw", "b.raw", "c.raw"})
    writeFile(path(name), "old");
  {
    ZPendingFile dropped(path("a.raw"));
    writeFile(dropped.tempName(), "new");
    // Moving hands over the temporary file and empties the source, so just one of the two objects
    // has a file to remove at the end of the block.
    ZPendingFile moved = std::move(dropped);
    EXPECT_TRUE(dropped.tempName().isEmpty());
    dropped.commit();  // nothing pending any more
    EXPECT_EQ(readAll(moved.tempName()), "new");
  }
  EXPECT_EQ(readAll(path("a.raw")), "old");
  EXPECT_EQ(entries(), (QStringList{"a.raw", "b.raw", "c.raw"}));

  // The second target cannot be replaced: the first is new, the third still pending, then dropped.
  ASSERT_TRUE(QDir(m_dir.path()).mkdir("folder.raw"));
  {
    // These end with the block, where c, not committed by then, removes its temporary file.
    ZPendingFile a(path("a.raw")), folder(path("folder.raw")), c(path("c.raw"));
    for (ZPendingFile* file : {&a, &folder, &c})
      writeFile(file->tempName(), "new");
    EXPECT_THAT(messageOf([&] {
                  ZPendingFile::commitInOrder({&a, &folder, &c});
                }),
                StartsWith("Can not remove existing file " + path("folder.raw").toStdString() + "  <errno: "));
    // There is no rollback: a was committed before the failure and stays new.
    EXPECT_EQ(readAll(path("a.raw")), "new");
    EXPECT_TRUE(QFileInfo(path("folder.raw")).isDir());
    EXPECT_EQ(entries().size(), 4);  // the targets and c's temporary file
    EXPECT_EQ(readAll(c.tempName()), "new");
  }
  EXPECT_EQ(readAll(path("c.raw")), "old");
  EXPECT_EQ(entries(), (QStringList{"a.raw", "b.raw", "c.raw"}));

  // none holds no file; such an object may stand in the list and is passed over.
  ZPendingFile b(path("b.raw")), c(path("c.raw")), none;
  writeFile(b.tempName(), "b");
  writeFile(c.tempName(), "c");
  ZPendingFile::commitInOrder({&b, &none, &c});
  EXPECT_EQ(readAll(path("b.raw")), "b");
  EXPECT_EQ(readAll(path("c.raw")), "c");
  EXPECT_EQ(entries(), (QStringList{"a.raw", "b.raw", "c.raw"}));
}

// A call cancelled while it wrote commits nothing, by either commit, and leaves no temporary file.
TEST_F(FileTest, CancelledCommitsKeepTheTarget)
{
  const QString target = path("out.txt");
  writeFile(target, "old");
  std::stop_source stop;
  // The stop is asked for up front, so both calls below meet it before they could replace or
  // create anything.
  stop.request_stop();
  const std::stop_token token = stop.get_token();
  const CancellationScope scope(token);
  EXPECT_THROW(writeThroughTempFile(target, [](const QString& temp) { writeFile(temp, "new"); }),
               ZCancellationException);
  const QString temp = createTempFile(path("absent.txt"));
  writeFile(temp, "new");
  EXPECT_THROW(commitTempFileIfAbsent(temp, path("absent.txt")), ZCancellationException);
  EXPECT_EQ(readAll(target), "old");
  // Hidden files are listed too, and absent.txt must not have appeared either.
  EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"out.txt"});
}

// A rename that fails after the target was checked (here across file systems) must not have
// removed the target first.
TEST_F(FileTest, FailedRenameNeverRemovesTarget)
{
  QTemporaryDir otherDevice(QStringLiteral("/dev/shm/vorn-XXXXXX"));
  struct stat a, b;
  // On one file system the rename would succeed and prove nothing, so the test is skipped unless
  // the device numbers differ. They are compared last, when both stat calls have filled their
  // structures.
  if (!otherDevice.isValid() || ::stat(QFile::encodeName(otherDevice.path()).constData(), &a) != 0 ||
      ::stat(QFile::encodeName(m_dir.path()).constData(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "needs a second file system at /dev/shm";
  const QString target = path("out.txt");
  writeFile(target, "old");
  // Made beside a path on the other file system, so the rename to target crosses devices and
  // fails.
  const QString temp = createTempFile(otherDevice.filePath("out.txt"));
  writeFile(temp, "new");
  EXPECT_THAT(messageOf([&] { commitTempFile(temp, target); }),
              StartsWith("Can not rename file " + temp.toStdString() + "  <errno: "));
  EXPECT_EQ(readAll(target), "old");
  EXPECT_FALSE(QFileInfo::exists(temp));
}

// A commit under a fresh name takes a name nothing holds and never replaces a file or a link.
TEST_F(FileTest, CommitIfAbsentNeverReplaces)
{
  const QString taken = path("x.raw");
  writeFile(taken, "old");
  // The link points to nothing, so an existence check that follows links would call the name free
  // although it is taken.
  ASSERT_TRUE(QFile::link(path("nowhere"), path("link.raw")));
  for (const QString& target : {taken, path("link.raw")}) {
    // Made for x.mhd but committed under another name: the temporary file is not bound to the
    // target it was created for.
    const QString temp = createTempFile(path("x.mhd"));
    writeFile(temp, "new");
    EXPECT_FALSE(commitTempFileIfAbsent(temp, target)) << target.toStdString();
    // A refusal returns false and leaves the temporary file to the caller, who could try another
    // name; a thrown failure, as at the end of this test, removes it.
    EXPECT_EQ(readAll(temp), "new");
    QFile::remove(temp);
  }
  EXPECT_EQ(readAll(taken), "old");
  // Had the commit written through the link, this file would have appeared.
  EXPECT_FALSE(QFileInfo::exists(path("nowhere")));

  // The six new characters go between the base name and the extension, so the result still ends in
  // .raw and stays in the same folder.
  const QString fresh = uniqueSiblingName(taken);
  EXPECT_TRUE(
    QRegularExpression(QStringLiteral("^x\\.[a-z0-9]{6}\\.raw$")).match(QFileInfo(fresh).fileName()).hasMatch())
    << fresh.toStdString();
  EXPECT_EQ(QFileInfo(fresh).path(), QFileInfo(taken).path());
  EXPECT_FALSE(QFileInfo::exists(fresh));
  const QString temp = createTempFile(path("x.mhd"));
  writeFile(temp, "new");
  EXPECT_TRUE(commitTempFileIfAbsent(temp, fresh));
  EXPECT_EQ(readAll(fresh), "new");
  EXPECT_FALSE(QFileInfo::exists(temp));
  EXPECT_EQ(readAll(taken), "old");

  const QString gone = createTempFile(path("x.mhd"));
  EXPECT_THAT(messageOf([&] { commitTempFileIfAbsent(gone, path("no/x.raw")); }),
              StartsWith("Can not rename file " + gone.toStdString() + "  <errno: "));
  EXPECT_FALSE(QFileInfo::exists(gone));
}

// Writes `content` over `target` the way every writer does: temporary file, then commit.
void replaceFile(const QString& target, const std::string& content)
{
  // Both calls get the same target, so when it is a link they have to arrive at the same real
  // file.
  const QString temp = createTempFile(target);
  writeFile(temp, content);
  commitTempFile(temp, target);
}

mode_t modeOf(const QString& path)
{
  struct stat st;
  // EXPECT and not ASSERT, since ASSERT returns without a value and would not compile in a
  // function that returns one.
  EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
  // Keeps the permission, set-id and sticky bits and drops the file type.
  return st.st_mode & 07777;
}

TEST_F(FileTest, ReplacementKeepsTheModeOfTheReplacedFile)
{
  for (const mode_t mode : {mode_t(0600), mode_t(0640), mode_t(0755)}) {
    SCOPED_TRACE(mode);
    const QString target = path("keep.txt");
    writeFile(target, "old");
    // chmod is not subject to the umask, so the old file has exactly this mode whatever the
    // environment.
    ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), mode), 0);
    replaceFile(target, "new");
    EXPECT_EQ(modeOf(target), mode);
    EXPECT_EQ(readAll(target), "new");
  }
  // A new file takes the default mode (0666 less the umask).
  const mode_t mask = ::umask(0);
  ::umask(mask);
  replaceFile(path("fresh.txt"), "x");
  // The umask can be read only by setting it, hence the pair of calls above that puts it straight
  // back. With a umask of 022 the expected mode is 0644.
  EXPECT_EQ(modeOf(path("fresh.txt")), mode_t(0666 & ~mask));
}

TEST_F(FileTest, ReplacementThroughSymbolicLinksWritesTheLinkedFile)
{
  ASSERT_TRUE(QDir(m_dir.path()).mkdir("data"));
  const QString real = path("data/real.txt");
  writeFile(real, "old");
  struct Case
  {
    const char* name;
    // The text stored in the link; a relative one counts from the link's own folder, not from the
    // working directory.
    QString linkText;
  };
  const Case cases[] = {{"absolute", real}, {"relative", QStringLiteral("data/real.txt")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString link = path(QStringLiteral("link_%1.txt").arg(c.name));
    ASSERT_TRUE(QFile::link(c.linkText, link));
    // A chain of two links ends at the same file.
    const QString outer = link + ".outer";
    ASSERT_TRUE(QFile::link(link, outer));
    // outer leads to link and link to real.txt, so two steps have to be resolved. A plain rename
    // onto the given name would replace the link itself, which the two checks below would catch.
    replaceFile(outer, std::string("via ") + c.name);
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_TRUE(QFileInfo(outer).isSymLink());
    EXPECT_EQ(readAll(real), std::string("via ") + c.name);
    // The temporary file was made beside the real file and is gone.
    EXPECT_EQ(QDir(path("data")).entryList(QDir::Files), QStringList{"real.txt"});
  }
  // A link to a file not there yet creates that file.
  ASSERT_TRUE(QFile::link(path("data/later.txt"), path("dangling.txt")));
  // later.txt does not exist yet, so its path has to come from the link's text and not from a
  // lookup of an existing file.
  replaceFile(path("dangling.txt"), "made");
  EXPECT_EQ(readAll(path("data/later.txt")), "made");
  EXPECT_TRUE(QFileInfo(path("dangling.txt")).isSymLink());
  // A loop of links fails before anything is created.
  ASSERT_TRUE(QFile::link(path("loop_b"), path("loop_a")));
  ASSERT_TRUE(QFile::link(path("loop_a"), path("loop_b")));
  // The two links point at each other, so following them has no end; the failure comes from
  // createTempFile, before any commit.
  EXPECT_THAT(messageOf([&] { createTempFile(path("loop_a")); }),
              StartsWith("Too many levels of symbolic links in " + path("loop_a").toStdString()));
}

TEST_F(FileTest, ReadersRefuseWhatIsNotARegularFile)
{
  const QString fifo = path("pipe");
  // Opening a pipe for reading waits for a writer, and /dev/zero has no end, so the file type has
  // to be checked before the open or the reader could hang.
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  for (const QString& p : {fifo, QString(m_dir.path()), QStringLiteral("/dev/zero")}) {
    SCOPED_TRACE(p.toStdString());
    EXPECT_EQ(messageOf([&] { checkRegularFile(p); }), p.toStdString() + " is not a regular file");
    EXPECT_EQ(messageOf([&] { openFileForReading(p, std::ios::binary); }), p.toStdString() + " is not a regular file");
  }
  writeFile(path("plain.txt"), "x");
  EXPECT_NO_THROW(checkRegularFile(path("plain.txt")));
  // A missing path passes this check; opening it is what reports the failure, together with its
  // errno.
  EXPECT_NO_THROW(checkRegularFile(path("missing.txt")));
}

TEST(QStringStream, WritesUtf8)
{
  std::ostringstream out;
  // A null QString adds nothing to the stream, and the last two characters take three bytes each.
  out << QString::fromUtf8("µm ") << QString() << QString::fromUtf8("日本");
  EXPECT_EQ(out.str(), "\xc2\xb5m \xe6\x97\xa5\xe6\x9c\xac");
}

}  // namespace
}  // namespace vorn
