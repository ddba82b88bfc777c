/*
 * Runs images through a registry that picks a format by name or by file extension, using scripted
 * test formats that can be told to fail, count their calls and record the names they were asked to
 * write. A typical test registers its formats for its own scope, saves a small image whose voxels
 * reveal their position into a fresh temporary folder, then reads it back or compares the exact
 * error text. Later tests build images from slice and block providers, directly and through a
 * write, and check the sub-blocks that a format reports. Hooks such as failRead stay in force
 * until they are replaced, so the order of steps within a test matters.
 */
#include "img/io/kelpio.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QDir>
#include <QTemporaryDir>

#include "tests/cpp/support/exception_test_support.h"
#include "img/core/kelp.h"
#include "img/io/kelpformat.h"
#include "img/io/kelpprovider.h"
#include "img/core/zexception.h"
#include "tests/cpp/support/testformat.h"

namespace vorn {
namespace {

using test::messageOf;
using test::ScopedTestFormat;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string text(const QString& s)
{
  return s.toStdString();
}

std::string fileContent(const QString& path)
{
  // Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string
  // rather than an error, so compare the result with text that is not empty.
  std::ifstream in(path.toStdString(), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A uint16 image whose voxel i holds i (mod 2^16), so every voxel tells where it came from.
Kelp rampImage(std::uint64_t w, std::uint64_t h, std::uint64_t d, std::uint64_t c = 1, std::uint64_t t = 1)
{
  // The sixth argument is the bytes per voxel: 2 with Unsigned makes uint16, which the typedData
  // call below has to match.
  Kelp img(KelpInfo(w, h, d, c, t, 2, VoxelFormat::Unsigned));
  for (std::uint64_t ti = 0; ti < t; ++ti) {
    // Each time point has its own buffer, so i restarts at 0 and the value is shifted by 1000
    // instead: voxel 3 of time 1 holds 1003. Images of more than 65536 voxels wrap back to 0.
    auto* p = img.typedData<std::uint16_t>(ti);
    for (std::uint64_t i = 0; i < img.info().timeVoxelNumber(); ++i)
      p[i] = static_cast<std::uint16_t>(i + ti * 1000);
  }
  return img;
}

// Compares size, bytes per voxel and raw bytes; signedness and metadata need a check of info() by
// the caller. A failed ASSERT leaves this helper but not the test that called it.
void expectSameVoxels(const Kelp& a, const Kelp& b)
{
  // Both checks must come before memcmp, which reads a's byte count from b's buffer as well.
  ASSERT_TRUE(a.info().isSameSize(b.info()));
  ASSERT_EQ(a.info().bytesPerVoxel, b.info().bytesPerVoxel);
  for (std::uint64_t t = 0; t < a.info().numTimes; ++t)
    EXPECT_EQ(0, std::memcmp(a.data(t), b.data(t), a.info().timeByteNumber())) << "t " << t;
}

// Names in the folder, for checking that no temporary file is left behind.
QStringList entries(const QTemporaryDir& dir)
{
  // Without the Hidden and System filters, a leftover that the platform treats as hidden would go
  // unnoticed.
  return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System);
}

// Gives each test its own folder, which is deleted with its content when the fixture is destroyed.
// Formats declared in a test body go out of scope before that.
class KelpIOTest : public ::testing::Test
{
protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs against an unusable
  // folder.
  void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
  QString path(const QString& name) const { return m_dir.filePath(name); }

  QTemporaryDir m_dir;
};

TEST(KelpWriteParametersTest, Defaults)
{
  const KelpWriteParameters p;
  EXPECT_EQ(p.compression, Compression::AUTO);
  EXPECT_EQ(p.zlibCompressionLevel, 6);
  EXPECT_EQ(p.jpegQuality, 95);
  EXPECT_TRUE(p.jpegProgressive);
  EXPECT_TRUE(p.jpegAccurateDCT);
  EXPECT_EQ(p.jpegChrominanceSubsampling, 444);
  // Exact comparison works because both sides come from the same double literal; a float member
  // would hold a slightly different value and fail.
  EXPECT_EQ(p.jpegXRQuality, 0.8);
}

TEST(KelpFormatTest, ExtensionTestsIgnoreCaseAndNeedTheDot)
{
  const test::TestFormat tiff(FileFormat::Tiff, "Tiff", {"tif", "tiff"});
  const test::TestFormat ome(FileFormat::OmeTiff, "OME Tiff", {"ome.tif", "ome.tiff"});
  // The trailing false makes the format read-only: canWriteFile then refuses even the format's own
  // extension.
  const test::TestFormat readOnly(FileFormat::ZeissLsm, "Lsm", {"lsm"}, false);
  struct Case
  {
    const char* name;
    bool tiff;
    bool ome;
  };
  // The match is on the end of the whole path, dot included. "cells.ome.tif" ends in ".tif" as
  // well as ".ome.tif" and so suits both formats, which is what later tests use to provoke a
  // fallback. "/a.tif/b" carries the extension in a folder name and suits neither.
  for (const Case& c :
       {Case{"scan.TIF", true, false}, Case{"scan.Tiff", true, false}, Case{"scan.tif.bak", false, false},
        Case{"scantif", false, false}, Case{"cells.ome.tif", true, true}, Case{"cells.OME.TIFF", true, true},
        Case{"cells.tif", true, false}, Case{"/a.tif/b", false, false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tiff.canReadFile(c.name), c.tiff);
    EXPECT_EQ(tiff.canWriteFile(c.name), c.tiff);
    EXPECT_EQ(ome.canReadFile(c.name), c.ome);
  }
  EXPECT_TRUE(readOnly.canReadFile("a.LSM"));
  EXPECT_FALSE(readOnly.canWriteFile("a.lsm"));
}

TEST(KelpFormatTest, CheckWriteRefusesOtherNamesAndJudgesTemporaryNamesByTarget)
{
  test::TestFormat tiff(FileFormat::Tiff, "Tiff", {"tif"});
  test::TestFormat readOnly(FileFormat::ZeissLsm, "Lsm", {"lsm"}, false);
  const KelpInfo info(2, 2, 1, 1, 1, 1, VoxelFormat::Unsigned);
  // The refusal comes from the name alone; nothing exists at these paths and nothing is opened.
  EXPECT_EQ(messageOf([&] { tiff.checkWrite("/d/a.png", info, {}); }),
            "filename /d/a.png is not supported for writing");
  EXPECT_EQ(messageOf([&] { readOnly.checkWrite("/d/a.lsm", info, {}); }),
            "filename /d/a.lsm is not supported for writing");
  // A temporary name is mapped back to its target before the extension is judged, so the name for
  // /d/a.tif passes. For /d/a.png the refusal quotes the target, which is the path the caller
  // knows.
  EXPECT_NO_THROW(tiff.checkWrite(tempFileName("/d/a.tif"), info, {}));
  EXPECT_EQ(messageOf([&] { tiff.checkWrite(tempFileName("/d/a.png"), info, {}); }),
            "filename /d/a.png is not supported for writing");
}

TEST_F(KelpIOTest, NamedAndUnnamedDispatchRoundTrip)
{
  ScopedTestFormat tiff(FileFormat::Tiff, "Test Tiff", {"tif", "tiff"});
  const Kelp img = rampImage(5, 4, 3, 2, 2);
  // No format is named, so the extension chooses; ".TIF" also shows that the choice ignores case.
  img.save(path("a.TIF"));
  expectSameVoxels(Kelp(path("a.TIF")), img);

  // A named format is used alone, whatever the extension says.
  KelpIO::instance().writeImg(path("raw.tif"), img, FileFormat::Tiff, {});
  // The file is written as .tif and renamed afterwards because a write checks the extension even
  // when the format is named, while a named read does not.
  std::filesystem::rename(text(path("raw.tif")), text(path("raw.dat")));
  Kelp back;
  KelpIO::instance().readImg(path("raw.dat"), back, KelpRegion(), 0, 1, 1, 1, FileFormat::Tiff);
  expectSameVoxels(back, img);
  // The same file without a format name finds no candidate for .dat, and the read ends before any
  // format is tried.
  EXPECT_EQ(messageOf([&] { Kelp k(path("raw.dat")); }),
            fmt::format("File {} is not supported", text(path("raw.dat"))));

  const std::vector<KelpInfo> infos = Kelp::readImgInfos(path("raw.dat"), nullptr, FileFormat::Tiff);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0], img.info());

  // A region is cropped by the format.
  const KelpRegion region({1, 1, 0, 1, 1}, {4, 3, 2, 2, 2});
  // Region ends are exclusive: x 1 to 3, y 1 to 2, z 0 to 1, channel 1 and time 1, which is 3 x 2
  // x 2 voxels.
  expectSameVoxels(Kelp(path("a.TIF"), region), img.crop(region));
}

TEST_F(KelpIOTest, RegistriesArePerThread)
{
  ScopedTestFormat tiff(FileFormat::Tiff, "Test Tiff", {"tif"});
  rampImage(2, 2, 1).save(path("a.tif"));
  std::string message;
  // messageOf runs inside the thread because an exception leaving a thread's function would end
  // the program. The join must come before message is read.
  std::thread([&] { message = messageOf([&] { Kelp k(path("a.tif")); }); }).join();
  // The other thread has the library's own TIFF format, which fails on the test format's file.
  EXPECT_EQ(message.rfind(fmt::format("\nTry read file {} as 'Tiff' format, failed: ", text(path("a.tif"))), 0), 0u)
    << message;
  // Zero calls show that the format registered on the test's thread was not reached from the other
  // one.
  EXPECT_EQ(tiff->readCalls, 0);
}

TEST_F(KelpIOTest, FallbackTriesCandidatesInKeyOrderAndJoinsFailures)
{
  // Registered in reverse order: the key decides which candidate comes first.
  ScopedTestFormat tiff(FileFormat::Tiff, "Tiff", {"tif"});
  // "cells.ome.tif" suits both formats. OME Tiff is registered last yet is tried first, which the
  // call count and the joined error text below confirm.
  ScopedTestFormat ome(FileFormat::OmeTiff, "OME Tiff", {"ome.tif"});
  ome->failRead = [](const QString&) { throw ZException("Not OME Tiff file"); };
  const QString file = path("cells.ome.tif");
  // Naming Tiff keeps the scripted OME format out of the write.
  rampImage(3, 3, 1).save(file, FileFormat::Tiff);

  // The first candidate fails, the second succeeds: no error text reaches the caller.
  Kelp img(file);
  EXPECT_EQ(img.info().width, 3u);
  // The attempt that threw is counted too, so 1 means tried once and then passed over.
  EXPECT_EQ(ome->readCalls, 1);
  std::vector<KelpInfo> infos;
  // Reading infos follows the same fallback and runs the same failRead hook, so one scene comes
  // back from the second candidate.
  KelpIO::instance().readImgInfos(file, infos, nullptr, FileFormat::Unknown);
  EXPECT_EQ(infos.size(), 1u);

  tiff->failRead = [](const QString&) { throw ZException("bad tiff"); };
  const std::string f = text(file);
  // In an unnamed read each failed candidate adds an entry that begins with a newline, in the
  // order tried, so the text itself starts with a newline. A named read has no such newline.
  const std::string expected = fmt::format("\nTry read file {} as 'OME Tiff' format, failed: Not OME Tiff file"
                                           "\nTry read file {} as 'Tiff' format, failed: bad tiff",
                                           f, f);
  // The image is filled beforehand so that finding it empty afterwards proves that the failed read
  // cleared it.
  img = rampImage(2, 2, 2);
  EXPECT_EQ(messageOf([&] { KelpIO::instance().readImg(file, img, KelpRegion(), 0, 1, 1, 1, FileFormat::Unknown); }),
            expected);
  EXPECT_TRUE(img.isEmpty()) << "a failed read leaves the caller's image empty";
  // The two placeholder entries serve the same purpose for the list of infos.
  infos.assign(2, KelpInfo());
  EXPECT_EQ(messageOf([&] { KelpIO::instance().readImgInfos(file, infos, nullptr, FileFormat::Unknown); }), expected);
  EXPECT_TRUE(infos.empty());
}

TEST_F(KelpIOTest, OtherExceptionsAndCancellationEndTheFallbackAtOnce)
{
  ScopedTestFormat ome(FileFormat::OmeTiff, "OME Tiff", {"ome.tif"});
  ScopedTestFormat tiff(FileFormat::Tiff, "Tiff", {"tif"});
  const QString file = path("cells.ome.tif");
  rampImage(3, 3, 1).save(file, FileFormat::Tiff);

  // An exception from outside the library is not collected as a failed candidate; it leaves with
  // its own type, and Tiff, which could read the file, is not asked.
  ome->failRead = [](const QString&) { throw std::runtime_error("not ours"); };
  EXPECT_THROW(Kelp k(file), std::runtime_error);
  EXPECT_EQ(tiff->readCalls, 0);

  // A cancellation must stop the whole read. Treated as an ordinary failure, it would send the
  // registry on to the next candidate.
  ome->failRead = [](const QString&) { throw ZCancellationException(); };
  EXPECT_THROW(Kelp k(file), ZCancellationException);
  EXPECT_THROW(Kelp::readImgInfos(file), ZCancellationException);
  EXPECT_EQ(tiff->readCalls, 0);
  EXPECT_EQ(tiff->readInfosCalls, 0);
  // Named, too, the cancellation keeps its type and text.
  try {
    Kelp k(file, KelpRegion(), 0, 1, 1, 1, FileFormat::OmeTiff);
    // The explicit try block is used because the text is checked as well as the type. FAIL records
    // the failure and returns; it does not throw into the catch below.
    FAIL() << "no exception";
  } catch (const ZCancellationException& e) {
    EXPECT_EQ(std::string(e.what()), ZCancellationException().what());
  }
}

TEST_F(KelpIOTest, NamedFormatFailuresAndRefusals)
{
  ScopedTestFormat tiff(FileFormat::Tiff, "Tiff", {"tif"});
  ScopedTestFormat lsm(FileFormat::ZeissLsm, "Carl Zeiss Lsm", {"lsm"}, false);
  const QString file = path("a.tif");
  const std::string f = text(file);
  rampImage(2, 2, 1).save(file);
  // Both helpers discard their result; they exist to be wrapped in messageOf with different format
  // keys.
  auto readNamed = [&](FileFormat format) { Kelp k(file, KelpRegion(), 0, 1, 1, 1, format); };
  auto infosNamed = [&](FileFormat format) { Kelp::readImgInfos(file, nullptr, format); };

  tiff->failRead = [](const QString&) { throw ZException("bad tiff"); };
  EXPECT_EQ(messageOf([&] { readNamed(FileFormat::Tiff); }),
            fmt::format("Try read file {} as 'Tiff' format, failed: bad tiff", f));
  // The hook is removed first; otherwise "bad tiff" would hide the empty-image failure that
  // noScene provokes.
  tiff->failRead = nullptr;
  tiff->noScene = true;
  EXPECT_EQ(messageOf([&] { infosNamed(FileFormat::Tiff); }),
            fmt::format("Try read file {} as 'Tiff' format, failed: empty image", f));
  // The failure is the same as above, but Unknown selects by extension, so the entry gains the
  // leading newline of the joined form.
  EXPECT_EQ(messageOf([&] { infosNamed(FileFormat::Unknown); }),
            fmt::format("\nTry read file {} as 'Tiff' format, failed: empty image", f));
  tiff->noScene = false;

  // No registered format answers to the value 14 here, so the message shows the number where a
  // display name would stand.
  EXPECT_EQ(messageOf([&] { readNamed(static_cast<FileFormat>(14)); }), "Read format '14' is not supported");
  EXPECT_EQ(messageOf([&] { infosNamed(static_cast<FileFormat>(14)); }), "Read format '14' is not supported");
  const Kelp img = rampImage(2, 2, 1);
  // With the read-only format named, the message blames the format. With no name given, no
  // candidate can write .lsm and the message blames the file.
  EXPECT_EQ(messageOf([&] { img.save(path("a.lsm"), FileFormat::ZeissLsm); }),
            "Write format 'Carl Zeiss Lsm' is not supported");
  EXPECT_EQ(messageOf([&] { img.save(path("a.lsm")); }),
            fmt::format("Write file {} is not supported", text(path("a.lsm"))));
  EXPECT_EQ(messageOf([&] { img.save(path("a.png"), static_cast<FileFormat>(14)); }),
            "Write format '14' is not supported");
  EXPECT_EQ(messageOf([&] { img.save(path("a.xyz")); }),
            fmt::format("Write file {} is not supported", text(path("a.xyz"))));
  // No such file exists, yet the text speaks of support and not of opening: the name is judged
  // first.
  EXPECT_EQ(messageOf([&] { Kelp k(path("a.xyz")); }), fmt::format("File {} is not supported", text(path("a.xyz"))));
  // The base checkWrite judges the target's name, not the temporary one.
  EXPECT_EQ(messageOf([&] { img.save(path("b.png"), FileFormat::Tiff); }),
            fmt::format("Try write file {0} as 'Tiff' format, failed: filename {0} is not supported for writing",
                        text(path("b.png"))));
  // Only the first save succeeded, so its file is the sole entry; the refused writes left neither
  // a target nor a temporary file.
  EXPECT_EQ(entries(m_dir), QStringList{"a.tif"});
}

// A single-file read does not test for existence itself. The format is tried and its open error is
// wrapped like other failures, which is why the path appears twice in the unnamed text.
TEST_F(KelpIOTest, MissingFileFailsThroughTheFormat)
{
  ScopedTestFormat tiff(FileFormat::Tiff, "Tiff", {"tif"});
  const std::string f = text(path("missing.tif"));
  EXPECT_THAT(
    messageOf([&] { Kelp k(path("missing.tif")); }),
    StartsWith(fmt::format("\nTry read file {} as 'Tiff' format, failed: Could not open file {} for reading", f, f)));
  EXPECT_THAT(messageOf([&] { Kelp::readImgInfos(path("missing.tif"), nullptr, FileFormat::Tiff); }),
              StartsWith(fmt::format("Try read file {} as 'Tiff' format, failed: Could not open file", f)));
}

TEST_F(KelpIOTest, WritesGoThroughATemporaryFileThatReplacesTheTarget)
{
  ScopedTestFormat tiff(FileFormat::Tiff, "Tiff", {"tif"});
  const QString target = path("stack.tif");
  // The unnamed stream closes at the end of this statement, so the old content is on disk before
  // the first save.
  std::ofstream(target.toStdString()) << "old content";

  const Kelp img = rampImage(4, 4, 2, 1, 2);
  // The failure strikes after part of the file has been written, so there is something to clean up
  // and the old target is really at stake.
  tiff->failWriteAfterHeader = true;
  EXPECT_EQ(messageOf([&] { img.save(target); }),
            fmt::format("\nTry write {} as 'Tiff' format, failed: disk full", text(target)));
  // The wording depends on the route: "Try write file" with a named format, "Try write" after a
  // newline without one.
  EXPECT_EQ(messageOf([&] { img.save(target, FileFormat::Tiff); }),
            fmt::format("Try write file {} as 'Tiff' format, failed: disk full", text(target)));
  EXPECT_EQ(fileContent(target), "old content");
  EXPECT_EQ(entries(m_dir), QStringList{"stack.tif"}) << "no temporary file is left behind";

  tiff->failWriteAfterHeader = false;
  // Names from the two failed saves are dropped so that the next save should leave exactly one.
  tiff->writtenNames.clear();
  img.save(target);
  ASSERT_EQ(tiff->writtenNames.size(), 1u);
  const QFileInfo written(tiff->writtenNames[0]);
  // The temporary file sits beside its target, so replacing the target does not cross from one
  // file system to another.
  EXPECT_EQ(written.absolutePath(), QFileInfo(target).absolutePath());
  // Only the start of the temporary name is fixed by this test; what follows the target's name is
  // left open.
  EXPECT_TRUE(written.fileName().startsWith("~$stack.tif")) << text(written.fileName());
  EXPECT_EQ(entries(m_dir), QStringList{"stack.tif"});
  expectSameVoxels(Kelp(target), img);
}

TEST_F(KelpIOTest, WriteFallbackTriesCandidatesInKeyOrder)
{
  ScopedTestFormat tiff(FileFormat::Tiff, "Tiff", {"tif"});
  ScopedTestFormat ome(FileFormat::OmeTiff, "OME Tiff", {"ome.tif"});
  const QString file = path("cells.ome.tif");
  const Kelp img = rampImage(3, 3, 2);

  // The OME-TIFF failure is not reported when TIFF writes the file.
  ome->failWrite = [](const QString&) { throw ZException("int64 not supported"); };
  img.save(file);
  // The name is recorded even though the write then failed, which proves that OME Tiff was tried
  // first.
  EXPECT_EQ(ome->writtenNames.size(), 1u);
  // Naming Tiff keeps the earlier candidate for this file name out of the read.
  expectSameVoxels(Kelp(file, KelpRegion(), 0, 1, 1, 1, FileFormat::Tiff), img);

  tiff->failWrite = [](const QString&) { throw ZException("no space"); };
  const std::string f = text(file);
  EXPECT_EQ(messageOf([&] { img.save(file); }),
            fmt::format("\nTry write {} as 'OME Tiff' format, failed: int64 not supported"
                        "\nTry write {} as 'Tiff' format, failed: no space",
                        f, f));

  // Cancellation leaves at once, with its type, and removes the temporary file.
  tiff->writtenNames.clear();
  ome->failWrite = [](const QString&) { throw ZCancellationException(); };
  // Checked without and with a format name, because the two routes build their error text
  // separately and both must let the cancellation through.
  EXPECT_THROW(img.save(file), ZCancellationException);
  EXPECT_THROW(img.save(file, FileFormat::OmeTiff), ZCancellationException);
  EXPECT_TRUE(tiff->writtenNames.empty());
  // The target from the successful save at the top is still there, and the later failures and
  // cancellations added nothing.
  EXPECT_EQ(entries(m_dir), QStringList{"cells.ome.tif"});
}

// An ".mha" file is one file and goes through the temporary file, by name or asked for by format;
// a header with its data apart is two files, which the MetaImage writer replaces itself.
TEST_F(KelpIOTest, OnlyMetaImagePairsAreHandedToTheWriterUnderTheirName)
{
  ScopedTestFormat meta(FileFormat::MetaImage, "Kitware MetaImage", {"mhd", "mha"});
  const Kelp img = rampImage(3, 2, 1);
  struct Case
  {
    const char* name;
    FileFormat format;
    bool inPlace;
  };
  // The uppercase .MHD shows that the in-place rule ignores case. The rows cover both extensions
  // with the format chosen by name and with it asked for.
  for (const Case& c :
       {Case{"volume.MHD", FileFormat::Unknown, true}, Case{"volume.mha", FileFormat::Unknown, false},
        Case{"named.mha", FileFormat::MetaImage, false}, Case{"named.mhd", FileFormat::MetaImage, true}}) {
    SCOPED_TRACE(c.name);
    meta->writtenNames.clear();
    img.save(path(c.name), c.format);
    ASSERT_EQ(meta->writtenNames.size(), 1u);
    // The recorded name equals the target exactly when the writer works in place; otherwise a
    // temporary name was handed over.
    EXPECT_EQ(meta->writtenNames[0] == path(c.name), c.inPlace) << text(meta->writtenNames[0]);
    expectSameVoxels(Kelp(path(c.name)), img);
  }
  // The registry hands a pair to the writer as it is: what a failure leaves is the writer's to say.
  meta->failWriteAfterHeader = true;
  EXPECT_THROW(img.save(path("partial.mhd")), ZException);
  // The partial file stays under its real name, unlike a write through a temporary file, whose
  // remains are removed.
  EXPECT_TRUE(QFileInfo::exists(path("partial.mhd")));
}

// Slice z of time t has every voxel z + 10 t; calls are counted per (z, t) and per thread.
class CountingSliceProvider : public KelpSliceProvider
{
public:
  explicit CountingSliceProvider(KelpInfo info)
    : m_info(std::move(info))
    , m_calls(m_info.depth * m_info.numTimes)
  {
  }

  KelpInfo imgInfo() const override { return m_info; }
  Kelp slice(std::uint64_t z, std::uint64_t t) const override
  {
    // The counters are laid out time by time: with depth 8, slice z 3 of time 2 is entry 19. at()
    // throws for a request outside the image.
    ++m_calls.at(t * m_info.depth + z);
    {
      // The braces end the lock before the sleep; held longer, it would make the slices run one
      // after another.
      std::lock_guard lock(m_mutex);
      m_threads.insert(std::this_thread::get_id());
    }
    // Long enough for the workers to take part.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The throw comes after the counting, so a cancelled slice still counts as called.
    if (throwAt && *throwAt == std::make_pair(z, t))
      throw ZCancellationException();
    // An end of -1 means up to the image's full extent, so the region is one z plane at one time
    // point with its whole width, height and channels.
    KelpInfo info = KelpRegion({0, 0, static_cast<std::int64_t>(z), 0, static_cast<std::int64_t>(t)},
                               {-1, -1, static_cast<std::int64_t>(z) + 1, -1, static_cast<std::int64_t>(t) + 1})
                      .regionInfo(m_info);
    // Makes the slices differ in voxel type from what imgInfo announces, to exercise the
    // conversion on assembly.
    if (sliceFormat)
      info.bytesPerVoxel = sliceFormat->first, info.voxelFormat = sliceFormat->second;
    Kelp s(info);
    s.fill(static_cast<double>(z + 10 * t));
    return s;
  }

  // Must stay declared before m_calls, because the constructor sizes the counters from it and
  // members are initialised in declaration order.
  KelpInfo m_info;
  // Slices are requested from several threads through a const method, hence mutable and atomic.
  // Atomics cannot be moved, so the vector gets its final size in the constructor.
  mutable std::vector<std::atomic<int>> m_calls;
  mutable std::mutex m_mutex;
  mutable std::set<std::thread::id> m_threads;
  // Set this and sliceFormat before the slices are requested; slice() reads both without taking
  // the lock.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> throwAt;
  std::optional<std::pair<std::uint64_t, VoxelFormat>> sliceFormat;
};

TEST(KelpSliceProviderTest, WholeImageCallsEverySliceOnceFromSeveralThreads)
{
  KelpInfo info(4, 3, 8, 2, 3, 1, VoxelFormat::Unsigned);
  info.timeStamps = {0.0, 2.5, 5.0};
  CountingSliceProvider provider(info);
  provider.sliceFormat = std::make_pair(4, VoxelFormat::Float);  // converted by paste
  const Kelp whole = provider.wholeImg();
  // The announced uint8 type wins over the float slices, and the time stamps survive.
  EXPECT_EQ(whole.info(), info);
  for (std::uint64_t t = 0; t < 3; ++t) {
    for (std::uint64_t z = 0; z < 8; ++z) {
      EXPECT_EQ(provider.m_calls[t * 8 + z], 1) << z << " " << t;
      EXPECT_EQ(whole.value({3, 2, static_cast<std::int64_t>(z), 1, static_cast<std::int64_t>(t)}), double(z + 10 * t));
    }
  }
  // Needs at least two workers. The 24 slices sleep 5 ms each, 120 ms in total, which gives a
  // second worker time to join in.
  EXPECT_GT(provider.m_threads.size(), 1u);

  const Kelp t1 = provider.allSlices(1);
  EXPECT_EQ(t1.info().numTimes, 1u);
  EXPECT_EQ(t1.info().timeStamps, std::vector<double>{2.5});
  // Time 1 becomes time 0 of the result, so plane 7 holds 7 + 10 * 1 = 17.
  EXPECT_EQ(t1.value({0, 0, 7, 0, 0}), 17.0);

  // The same result on every run: each call fills its own plane.
  expectSameVoxels(provider.wholeImg(), whole);

  provider.throwAt = std::make_pair(5u, 2u);
  // The exception is raised while slices are being fetched in parallel and still reaches the
  // caller with its type.
  EXPECT_THROW(provider.wholeImg(), ZCancellationException);
}

TEST(KelpSliceProviderTest, SingleSliceAndTimePointPassThrough)
{
  // Depth 1: allSlices is slice(0, t) as it comes, its own voxel type included.
  CountingSliceProvider flat(KelpInfo(4, 3, 1, 1, 2, 1, VoxelFormat::Unsigned));
  flat.sliceFormat = std::make_pair(4, VoxelFormat::Float);
  const Kelp s = flat.allSlices(1);
  // With a single plane nothing is pasted into a prepared image, so the float type survives where
  // the multi-slice case converts it.
  EXPECT_EQ(s.info().voxelFormat, VoxelFormat::Float);
  EXPECT_EQ(s.value({0, 0, 0, 0, 0}), 10.0);

  // One time point: wholeImg is allSlices(0).
  CountingSliceProvider single(KelpInfo(4, 3, 1, 1, 1, 1, VoxelFormat::Unsigned));
  single.sliceFormat = std::make_pair(4, VoxelFormat::Float);
  EXPECT_EQ(single.wholeImg().info().voxelFormat, VoxelFormat::Float);
}

class EmptySliceProvider : public KelpSliceProvider
{
public:
  KelpInfo imgInfo() const override { return KelpInfo(2, 2, 3, 1, 1, 2, VoxelFormat::Signed); }
  Kelp slice(std::uint64_t, std::uint64_t) const override { return Kelp(); }
};

TEST(KelpSliceProviderTest, EmptySliceLeavesPlaneAsCreated)
{
  const Kelp whole = EmptySliceProvider().wholeImg();
  EXPECT_EQ(whole.info(), EmptySliceProvider().imgInfo());
  // An empty slice is skipped rather than refused, and its plane keeps the initial value, here the
  // lowest int16.
  EXPECT_EQ(whole.value({1, 1, 2, 0, 0}), -32768.0);
}

// Serves a list that the test can swap between calls; the coordinate paired with a block says
// where its first voxel lands in the 6 x 4 x 2 image.
class ListBlockProvider : public KelpBlockProvider
{
public:
  KelpInfo imgInfo() const override { return KelpInfo(6, 4, 2, 1, 1, 1, VoxelFormat::Unsigned); }
  std::uint64_t numBlocks() const override { return blocks.size(); }
  Kelp block(std::uint64_t i) const override { return blocks.at(i).first; }
  ZVoxelCoordinate blockCoord(std::uint64_t i) const override { return blocks.at(i).second; }

  std::vector<std::pair<Kelp, ZVoxelCoordinate>> blocks;
};

TEST(KelpBlockProviderTest, BlocksArePastedInIndexOrder)
{
  ListBlockProvider provider;
  Kelp whole = provider.wholeImg();
  EXPECT_EQ(whole.info(), provider.imgInfo());
  // No blocks is a valid state: the result has the announced size, and its unsigned voxels are all
  // 0.
  EXPECT_EQ(whole.sum(), 0.0);

  Kelp a(KelpInfo(4, 4, 2, 1, 1, 1, VoxelFormat::Unsigned));
  a.fill(1);
  Kelp b(KelpInfo(4, 4, 2, 1, 1, 2, VoxelFormat::Unsigned));
  b.fill(2);
  // The first block covers x 0 to 3 and the second x 2 to 5, so they overlap at x 2 and 3. The
  // second also has 2 bytes per voxel and is converted to the image's 1.
  provider.blocks = {{a, {0, 0, 0, 0, 0}}, {b, {2, 0, 0, 0, 0}}};
  whole = provider.wholeImg();
  EXPECT_EQ(whole.value({1, 3, 1, 0, 0}), 1.0);
  EXPECT_EQ(whole.value({2, 0, 0, 0, 0}), 2.0) << "the later block wins";
  EXPECT_EQ(whole.value({5, 3, 1, 0, 0}), 2.0);
}

TEST_F(KelpIOTest, ProviderWritesAssembleTheWholeImage)
{
  ScopedTestFormat tiff(FileFormat::Tiff, "Tiff", {"tif"});
  CountingSliceProvider slices(KelpInfo(3, 2, 4, 1, 2, 1, VoxelFormat::Unsigned));
  Kelp::writeImg(path("s.tif"), slices);
  expectSameVoxels(Kelp(path("s.tif")), slices.wholeImg());

  ListBlockProvider blocks;
  Kelp a(KelpInfo(3, 3, 1, 1, 1, 1, VoxelFormat::Unsigned));
  a.fill(7);
  // The block fills x 1 to 3 and y 1 to 3 of plane 1. (3, 3, 1) is its far corner, while (0, 0, 1)
  // lies outside and stays 0.
  blocks.blocks = {{a, {1, 1, 1, 0, 0}}};
  Kelp::writeImg(path("b.tif"), blocks, FileFormat::Tiff);
  const Kelp back(path("b.tif"));
  EXPECT_EQ(back.info(), blocks.imgInfo());
  EXPECT_EQ(back.value({3, 3, 1, 0, 0}), 7.0);
  EXPECT_EQ(back.value({0, 0, 1, 0, 0}), 0.0);

  // The provider's file name goes through the format's checkWrite.
  EXPECT_THAT(messageOf([&] { Kelp::writeImg(path("b.png"), blocks, FileFormat::Tiff); }),
              EndsWith("is not supported for writing"));
}

TEST_F(KelpIOTest, EmptyDataIsRefusedBeforeAnyFormat)
{
  ScopedTestFormat tiff(FileFormat::Tiff, "Tiff", {"tif"});
  EXPECT_EQ(messageOf([&] { Kelp().save(path("a.tif")); }), "Can not write empty image.");
  // The emptiness check comes even before the format lookup: the unregistered value 14 does not
  // get its own message.
  EXPECT_EQ(messageOf([&] { Kelp().save(path("a.xyz"), static_cast<FileFormat>(14)); }), "Can not write empty image.");
  // With zero time points there are no counters, so a request for any slice would throw
  // out_of_range instead of giving this text. The refusal rests on imgInfo alone.
  CountingSliceProvider noTimes(KelpInfo(3, 2, 4, 1, 0, 1, VoxelFormat::Unsigned));
  EXPECT_EQ(messageOf([&] { Kelp::writeImg(path("a.tif"), noTimes); }), "Can not write empty image.");
  EXPECT_TRUE(tiff->writtenNames.empty());
  EXPECT_TRUE(entries(m_dir).isEmpty());
}

TEST_F(KelpIOTest, RatioReadZoomsAndRefusesZero)
{
  ScopedTestFormat tiff(FileFormat::Tiff, "Tiff", {"tif"});
  const Kelp img = rampImage(101, 100, 7);
  img.save(path("a.tif"));
  expectSameVoxels(Kelp(path("a.tif"), KelpRegion(), 0, 1, 1, 1), img);
  const Kelp half(path("a.tif"), KelpRegion(), 0, 2, 2, 1);
  // Odd sizes round up: 101 / 2 gives 51, while the even 100 gives 50.
  EXPECT_EQ(half.info().width, 51u);
  EXPECT_EQ(half.info().height, 50u);
  EXPECT_EQ(half.info().depth, 7u);
  expectSameVoxels(half, std::as_const(img).zoom(0.5, 0.5, 1.0, Interpolant::Cubic, true, false));
  // Puts the zero on one axis at a time, so that the three parts of the check are covered
  // separately.
  for (auto [x, y, z] : {std::tuple{0, 1, 1}, std::tuple{1, 0, 1}, std::tuple{1, 1, 0}}) {
    EXPECT_THAT(messageOf([&] { Kelp k(path("a.tif"), KelpRegion(), 0, x, y, z, FileFormat::Tiff); }),
                HasSubstr("xRatio >= 1 && yRatio >= 1 && zRatio >= 1"));
  }
}

// A sub-block at a fixed place that reads as an image of its own extent.
class PlacedSubBlock : public KelpSubBlock
{
public:
  // Claims a 512 x 512 place at x 0, y 0 and the given t and z. A ratio above 1 marks it as a
  // reduced copy of the data.
  PlacedSubBlock(std::int64_t t, std::int64_t z, std::uint64_t depth, std::uint64_t ratio = 1)
    : KelpSubBlock(t, 0, 0, z, 512, 512, depth, ratio, ratio, ratio)
  {
  }
  std::shared_ptr<Kelp> read() const override
  {
    auto img = std::make_shared<Kelp>(KelpInfo(2, 2, depth, 1, 1, 1, VoxelFormat::Unsigned));
    // Filling with z lets a test tell from one voxel which block was read.
    img->fill(static_cast<double>(z));
    return img;
  }
  KelpInfo readInfo() const override { return read()->info(); }
};

TEST_F(KelpIOTest, SubBlocksAndInternalSubRegions)
{
  ScopedTestFormat tiff(FileFormat::Tiff, "Tiff", {"tif"});
  rampImage(4, 4, 8, 3).save(path("a.tif"));
  std::vector<std::pair<std::int64_t, std::uint64_t>> pieces;
  // The hook captures pieces by reference, so the test changes the layout by assigning to pieces
  // without installing the hook again.
  tiff->subBlocks = [&](const QString&, const KelpInfo&) {
    KelpSubBlocks blocks;
    for (auto [z, depth] : pieces)
      blocks.push_back(std::make_shared<PlacedSubBlock>(0, z, depth));
    blocks.push_back(std::make_shared<PlacedSubBlock>(0, 100, 4, 2));  // not full resolution: ignored
    return blocks;
  };

  // The pieces come in reverse order but cover z 0 to 3 and 4 to 7 without a gap, so they join
  // into one region of depth 8. Width and height come from the blocks, the 3 channels from the
  // image.
  pieces = {{4, 4}, {0, 4}};
  const auto regions = Kelp::getInternalSubRegions(path("a.tif"));
  ASSERT_EQ(regions.size(), 1u);
  ASSERT_EQ(regions[0].size(), 1u);
  EXPECT_EQ(regions[0][0], KelpRegion({0, 0, 0, 0, 0}, {512, 512, 8, 3, 1}));
  // The first piece ends at z 4 and the next starts at 5; the gap cannot become one region.
  pieces = {{0, 4}, {5, 4}};
  EXPECT_THAT(messageOf([&] { Kelp::getInternalSubRegions(path("a.tif")); }), HasSubstr("z jumping"));

  // Index 1 is the second block as listed, the one at z 5. The reduced block counts here too, so
  // there are three, and "max" in the messages below is that count, one past the last valid index.
  EXPECT_EQ(Kelp::readSubBlock(path("a.tif"), 0, 1).value({0, 0, 0, 0, 0}), 5.0);
  EXPECT_EQ(messageOf([&] { Kelp::readSubBlock(path("a.tif"), 1, 0); }), "scene 1 overflow, max 1");
  EXPECT_EQ(messageOf([&] { Kelp::readSubBlock(path("a.tif"), 0, 3); }), "blockIndex 3 overflow, max 3");
  tiff->subBlocks = nullptr;
  EXPECT_EQ(messageOf([&] { Kelp::readSubBlock(path("a.tif"), 0, 0); }), "blockIndex 0 overflow, max 0");
}

}  // namespace
}  // namespace vorn
