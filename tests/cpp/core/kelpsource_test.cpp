/*
 * Tests the description of where an image is read from: a list of files plus how to join them and
 * which part to take. Construction resolves each name to its canonical path, adds up the file
 * sizes and throws on a missing file, so the fixture puts real files into a temporary directory
 * first. The JSON tests then check the text form, its use in fmt and streams, and its reading by
 * Python.
 */
#include "img/core/kelpsource.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "img/core/zexception.h"

namespace vorn {
namespace {

using ::testing::ThrowsMessage;

// Gives each test its own directory with a.bin of 10 bytes and b.bin of 20, sizes chosen so that a
// sum shows which files were counted.
class KelpSourceTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // A fatal failure here also keeps the test body from running without a directory.
    ASSERT_TRUE(m_dir.isValid());
    writeFile("a.bin", 10);
    writeFile("b.bin", 20);
  }

  QString path(const QString& name) const { return m_dir.filePath(name); }

  // Creates or truncates the file; the stream closes on return, so the size is on disk before a
  // source looks at it.
  void writeFile(const QString& name, std::size_t bytes) const
  {
    std::ofstream out(path(name).toStdString(), std::ios::binary);
    out << std::string(bytes, 'x');
  }

  // The canonical path as the C++ library resolves it, independently of Qt.
  QString canonical(const QString& name) const
  {
    // Throws if the path does not exist, so the file has to be written first.
    return QString::fromStdString(std::filesystem::canonical(path(name).toStdString()).string());
  }

  // Removes the directory and its files when the fixture is destroyed.
  QTemporaryDir m_dir;
};

TEST_F(KelpSourceTest, FileListCanonicalPathsAndTotalSize)
{
  ASSERT_TRUE(QDir(m_dir.path()).mkdir("sub"));
  // The second name reaches b.bin through both a ".." step and a symbolic link. It must resolve to
  // b.bin itself, and the total of 10 + 20 = 30 counts the target's size, not the link's.
  ASSERT_TRUE(QFile::link(path("b.bin"), path("sub/link.bin")));
  const KelpRegion region({1, 2, 3, 0, 0}, {4, 5, 6, -1, -1});
  // The values differ from the defaults wherever the checks below could otherwise pass with an
  // argument that was dropped.
  const KelpSource source({path("a.bin"), path("sub/../sub/link.bin")}, Dimension::C, true, region, 3, FileFormat::Tiff,
                          false, true);
  EXPECT_EQ(source.filenames, (QStringList{canonical("a.bin"), canonical("b.bin")}));
  EXPECT_EQ(source.totalFileSize, 30);
  EXPECT_EQ(source.catDim, Dimension::C);
  EXPECT_TRUE(source.catScenes);
  EXPECT_EQ(source.region, region);
  EXPECT_EQ(source.scene, 3u);
  EXPECT_EQ(source.format, FileFormat::Tiff);
  EXPECT_FALSE(source.expandXY);
  EXPECT_TRUE(source.expandWithMaxValue);
}

TEST_F(KelpSourceTest, SingleFileTakesDefaultsForSequenceFields)
{
  const KelpRegion region({0, 0, 1, 0, 0}, {-1, -1, 2, -1, -1});
  const KelpSource source(path("b.bin"), region, 1, FileFormat::Png);
  EXPECT_EQ(source.filenames, QStringList{canonical("b.bin")});
  EXPECT_EQ(source.totalFileSize, 20);
  EXPECT_EQ(source.region, region);
  EXPECT_EQ(source.scene, 1u);
  EXPECT_EQ(source.format, FileFormat::Png);
  // The single-file constructor takes no joining or expansion arguments, so these four fields must
  // keep the defaults of the type.
  EXPECT_EQ(source.catDim, Dimension::Z);
  EXPECT_FALSE(source.catScenes);
  EXPECT_TRUE(source.expandXY);
  EXPECT_FALSE(source.expandWithMaxValue);
}

TEST_F(KelpSourceTest, RelativeNameBecomesAbsoluteCanonicalPath)
{
  const QString previous = QDir::currentPath();
  // The current directory belongs to the whole process, so it must be put back on both the normal
  // and the throwing path, or later tests would run in a deleted directory.
  ASSERT_TRUE(QDir::setCurrent(m_dir.path()));
  KelpSource source;
  try {
    source = KelpSource("./b.bin", KelpRegion(), 0, FileFormat::Unknown);
  } catch (...) {
    QDir::setCurrent(previous);
    throw;
  }
  // Restored before the assertion below, since a failing ASSERT returns at once.
  QDir::setCurrent(previous);
  ASSERT_EQ(source.filenames.size(), 1);
  EXPECT_TRUE(QDir::isAbsolutePath(source.filenames[0]));
  EXPECT_EQ(source.filenames[0], canonical("b.bin"));
}

TEST_F(KelpSourceTest, MissingFileNamedAsPassed)
{
  // The link itself exists but its target does not, which has to count as a missing file.
  ASSERT_TRUE(QFile::link(path("gone.bin"), path("dangling.bin")));
  for (const QString& missing : {path("nope.bin"), QString("relative/nope.bin"), path("dangling.bin")}) {
    SCOPED_TRACE(missing.toStdString());
    // The message keeps the name as it was given: the relative one is not turned into an absolute
    // path.
    const std::string text = "file " + missing.toStdString() + " does not exist";
    EXPECT_THAT([&] { KelpSource(missing, KelpRegion(), 0, FileFormat::Unknown); }, ThrowsMessage<ZException>(text));
    // Files are checked in order, so the second name is the one reported.
    EXPECT_THAT(
      [&] {
        KelpSource({path("a.bin"), missing, path("also-missing.bin")}, Dimension::Z, false, KelpRegion(), 0,
                   FileFormat::Unknown, true, false);
      },
      ThrowsMessage<ZException>(text));
  }
}

TEST(KelpSourceJson, DefaultTextAndItsForms)
{
  const KelpSource source;
  const std::string expected =
    R"({"filenames":[],"catDim":"Z","catScenes":false,"region":{"start":[0,0,0,0,0],"end":[-1,-1,-1,-1,-1]},)"
    R"("scene":0,"format":"Unknown","expandXY":true,"expandWithMaxValue":false})";
  EXPECT_EQ(toJsonString(source), expected);
  EXPECT_EQ(toJsonString(source), expected);  // writing does not change the source
  EXPECT_EQ(fmt::format("<{}>", source), "<" + expected + ">");
  // A precision cuts the text as it does for strings: 11 characters are the opening brace, the
  // quote and the word filenames.
  EXPECT_EQ(fmt::format("{:.11}", source), expected.substr(0, 11));
  std::ostringstream os;
  os << source;
  EXPECT_EQ(os.str(), expected);
}

TEST(KelpSourceJson, UnnamedEnumerationValueFails)
{
  KelpSource source;
  // 7 lies outside the named values; writing must fail rather than put a bare number or an empty
  // name into the text.
  source.catDim = static_cast<Dimension>(7);
  EXPECT_THAT([&] { toJsonString(source); }, ThrowsMessage<ZException>("invalid enum value 7 of type Dimension"));
  // A valid dimension again, so that the format is the only value left to fail.
  source.catDim = Dimension::T;
  source.format = static_cast<FileFormat>(14);
  EXPECT_THAT([&] { toJsonString(source); }, ThrowsMessage<ZException>("invalid enum value 14 of type FileFormat"));
}

// Python's json reads the text back: key order, values, and file names that need escaping and UTF-8.
TEST_F(KelpSourceTest, JsonReadByPython)
{
  // Quotes, a backslash and a tab need JSON escapes, while the micro and euro signs test
  // multi-byte UTF-8.
  const QString odd = QString::fromUtf8("b \"q\" \\ \xC2\xB5m \xE2\x82\xAC\tx.bin");
  // Must exist before the source is built, because the constructor checks each file.
  writeFile(odd, 3);
  // The scene number 2^64 - 1 cannot be held exactly by a double, so Python's exact integer
  // comparison reveals any detour through floating point.
  KelpSource source({path("a.bin"), path(odd)}, Dimension::T, true, KelpRegion({1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}),
                    std::numeric_limits<std::uint64_t>::max(), FileFormat::ZeissCZI, false, true);
  const QString jsonPath = path("source.json");
  {
    // The inner scope closes the stream, so the whole text is on disk before Python opens it.
    std::ofstream out(jsonPath.toStdString(), std::ios::binary);
    out << toJsonString(source);
  }
  const QString scriptPath = path("check.py");
  {
    std::ofstream out(scriptPath.toStdString(), std::ios::binary);
    // The pairs hook keeps every object as a list of pairs, which makes key order checkable; this
    // is why region is compared with a list of tuples. realpath resolves links in the temporary
    // path, matching the canonical names in the source.
    out << "import json, os, sys\n"
           "d = json.load(open(sys.argv[1], encoding='utf-8'), object_pairs_hook=lambda p: p)\n"
           "assert [k for k, _ in d] == ['filenames', 'catDim', 'catScenes', 'region', 'scene', 'format',\n"
           "                             'expandXY', 'expandWithMaxValue'], d\n"
           "d = dict(d)\n"
           "want = [os.path.realpath(os.path.join(sys.argv[2], n)) for n in ('a.bin', sys.argv[3])]\n"
           "assert d['filenames'] == want, (d['filenames'], want)\n"
           "assert d['catDim'] == 'T' and d['catScenes'] is True\n"
           "assert d['region'] == [('start', [1, 2, 3, 4, 5]), ('end', [6, 7, 8, 9, 10])], d['region']\n"
           "assert d['scene'] == 2**64 - 1 and d['format'] == 'ZeissCZI'\n"
           "assert d['expandXY'] is False and d['expandWithMaxValue'] is True\n";
  }
  // The odd name travels through an environment variable, not through shell quoting.
  ASSERT_EQ(setenv("VORN_ODD_NAME", odd.toUtf8().constData(), 1), 0);
  // The script receives the JSON file, the directory and the odd name, in that order. Single
  // quotes protect the paths as long as they contain none themselves; the shell does not interpret
  // quotes that come out of the expanded variable.
  const std::string command = std::string(VORN_TEST_PYTHON) + " '" + scriptPath.toStdString() + "' '" +
                              jsonPath.toStdString() + "' '" + m_dir.path().toStdString() + "' \"$VORN_ODD_NAME\"";
  // A failed Python assertion gives a nonzero status. EXPECT rather than ASSERT lets the test go
  // on to clear the variable.
  EXPECT_EQ(std::system(command.c_str()), 0) << toJsonString(source);
  unsetenv("VORN_ODD_NAME");
}

}  // namespace
}  // namespace vorn
