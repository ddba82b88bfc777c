/*
 * Checks what start-up leaves behind: the three runtime folders, the JPEG XR filter in HDF5, the
 * processor check and the process flags. initKelp takes the resources folder, the Java runtime
 * folder and the archive folder, and stores accepted values in the global runtimeDirs(), which
 * outlives a single test. Archives decide first: without them Java is left out, and with them the
 * runtime folder comes from the argument, then JAVA_HOME, then the search path. The fixture builds
 * fake folders and puts back the environment variable and the current folder after each test.
 */
#include "img/runtime/kelpinit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include <hdf5.h>
#include <QDir>
#include <QTemporaryDir>

#include "img/containers/zh5zjpegxr.h"

#include "img/core/zexception.h"
#include "img/core/zsysteminfo.h"
#include "img/io/zhdf5.h"
#include "tests/cpp/support/logcapture.h"

namespace vorn {
namespace {

// Fake Java folders in a temporary folder, with JAVA_HOME under the test's control.
class InitKelp : public ::testing::Test
{
protected:
  // getenv returns null for an unset variable, so m_savedJavaHome stays empty then and TearDown
  // can tell unset from set to an empty text. Clearing the variable keeps the machine's own Java
  // out of the results.
  void SetUp() override
  {
    if (const char* home = std::getenv("JAVA_HOME"))
      m_savedJavaHome = home;
    unsetenv("JAVA_HOME");
    root = m_dir.path();
    m_savedCurrent = QDir::currentPath();
  }
  void TearDown() override
  {
    // Leaves the temporary folder before m_dir deletes it, which happens when the fixture is
    // destroyed after TearDown.
    QDir::setCurrent(m_savedCurrent);
    if (m_savedJavaHome)
      setenv("JAVA_HOME", m_savedJavaHome->c_str(), 1);
    else
      unsetenv("JAVA_HOME");
  }

  // Creates the parents of each file, so "bin/java" yields folder/bin and then the file java in
  // it. An empty list gives an existing but empty folder, which the invalid-folder cases need.
  QString makeFolder(const QString& name, const QStringList& files)
  {
    const QString folder = root + "/" + name;
    QDir().mkpath(folder);
    for (const QString& f : files) {
      QDir().mkpath(QFileInfo(folder + "/" + f).path());
      std::ofstream((folder + "/" + f).toStdString()) << "fake";
    }
    return folder;
  }

  // Both archives are needed: InvalidArchiveFolders shows a folder with either one alone being
  // refused.
  QString jars() { return makeFolder("jars", {"bioformats_package.jar", "scifio-itk-bridge.jar"}); }

  QString root;

private:
  QTemporaryDir m_dir;
  std::optional<std::string> m_savedJavaHome;
  QString m_savedCurrent;
};

TEST_F(InitKelp, NoArchiveFolderMeansNoJava)
{
  test::LogCapture capture;
  // A leftover value shows that initKelp clears the entry and does not merely leave it alone.
  runtimeDirs()[kJavaArchiveDir] = "stale";
  initKelp("/res", QString(), QString());
  EXPECT_EQ(runtimeDirs()[kJavaRuntimeDir], QString());
  EXPECT_EQ(runtimeDirs()[kJavaArchiveDir], QString());
  EXPECT_EQ(runtimeDirs()[kResourcesDir], "/res");
  EXPECT_TRUE(capture.contains(google::GLOG_INFO, "no java support"));
}

TEST_F(InitKelp, RegistersTheJpegXRFilter)
{
  test::LogCapture capture;
  initKelp(QString(), QString(), QString());
  // The HDF5 calls this test makes directly run under the shared mutex, locked only once initKelp
  // has returned.
  std::lock_guard lock(hdf5Mutex);
  // H5Zfilter_avail returns a positive value for an available filter, zero for a missing one and a
  // negative value on failure, so only a value above zero will do.
  EXPECT_GT(H5Zfilter_avail(kJpegXRFilterId), 0);
  unsigned config = 0;
  H5Zget_filter_info(kJpegXRFilterId, &config);
  EXPECT_TRUE(config & H5Z_FILTER_CONFIG_ENCODE_ENABLED);
  EXPECT_TRUE(config & H5Z_FILTER_CONFIG_DECODE_ENABLED);
  EXPECT_FALSE(capture.contains(google::GLOG_ERROR, "Can't register jpegxr filter"));
}

TEST_F(InitKelp, InvalidArchiveFolders)
{
  struct Case
  {
    const char* name;
    QStringList files;
  } cases[] = {
    {"only-bioformats", {"bioformats_package.jar"}}, {"only-bridge", {"scifio-itk-bridge.jar"}}, {"empty", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString folder = makeFolder(c.name, c.files);
    EXPECT_THAT([&] { initKelp(QString(), QString(), folder); },
                ::testing::ThrowsMessage<ZException>("invalid jarsDIR: " + folder.toStdString()));
    // Steps after the failure do not run.
    EXPECT_EQ(runtimeDirs()[kJavaArchiveDir], QString());
  }
  EXPECT_THROW(initKelp(QString(), QString(), root + "/missing"), ZException);
}

TEST_F(InitKelp, ArchivesWithoutRuntimeUseTheSearchPath)
{
  test::LogCapture capture;
  const QString archives = jars();
  // The relative name "jars" is resolved against the current folder, here root, so the stored
  // entry has to equal root + "/jars".
  QDir::setCurrent(root);
  initKelp("/res", QString(), "jars");
  EXPECT_EQ(runtimeDirs()[kJavaArchiveDir], archives);
  EXPECT_EQ(runtimeDirs()[kJavaRuntimeDir], QString());
  EXPECT_EQ(runtimeDirs()[kResourcesDir], "/res");
  EXPECT_TRUE(capture.contains(google::GLOG_INFO, "jarsDIR: " + archives.toStdString()));
  EXPECT_TRUE(capture.contains(google::GLOG_INFO,
                               "no jreDIR and environment variable JAVA_HOME, will try to use java in system path"));
}

TEST_F(InitKelp, RuntimeFolderChecks)
{
  const QString archives = jars();
  const QString good = makeFolder("jre", {"bin/java"});
  const QString noBin = makeFolder("nobin", {"lib/rt.jar"});
  const QString noJava = makeFolder("nojava", {"bin/keytool"});
  struct Case
  {
    const char* name;
    QString jreDir;
    QString javaHome;
    // Empty when the folder is accepted; the stored runtime folder is then good, whichever way it
    // was given.
    std::string error;
  } cases[] = {
    {"explicit", good, QString(), ""},
    {"from JAVA_HOME", QString(), good, ""},
    {"explicit wins over JAVA_HOME", good, noJava, ""},
    {"missing", root + "/absent", QString(), "invalid jreDIR: " + (root + "/absent").toStdString()},
    {"no bin", noBin, QString(), "invalid jreDIR: " + noBin.toStdString()},
    {"no java", QString(), noJava, "no java in jreDIR: " + noJava.toStdString()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.javaHome.isEmpty())
      unsetenv("JAVA_HOME");
    else
      setenv("JAVA_HOME", c.javaHome.toStdString().c_str(), 1);
    test::LogCapture capture;
    if (!c.error.empty()) {
      EXPECT_THAT([&] { initKelp(QString(), c.jreDir, archives); }, ::testing::ThrowsMessage<ZException>(c.error));
      // A refused runtime folder also keeps the valid archive folder from being stored, so no
      // half-accepted pair remains.
      EXPECT_EQ(runtimeDirs()[kJavaArchiveDir], QString());
      EXPECT_EQ(runtimeDirs()[kJavaRuntimeDir], QString());
    } else {
      initKelp(QString(), c.jreDir, archives);
      EXPECT_EQ(runtimeDirs()[kJavaArchiveDir], archives);
      EXPECT_EQ(runtimeDirs()[kJavaRuntimeDir], good);
    }
    // JAVA_HOME is consulted only when no folder is passed: the message is expected for "from
    // JAVA_HOME" and "no java" and must be absent in the other four rows, including the one where
    // both are given.
    EXPECT_EQ(capture.contains(google::GLOG_INFO, "try java from JAVA_HOME: " + c.javaHome.toStdString() +
                                                    ", note: might crash if the java version is not compatible"),
              c.jreDir.isEmpty());
  }
}

TEST_F(InitKelp, RelativeRuntimeFolderBecomesAbsolute)
{
  jars();
  const QString good = makeFolder("jre", {"bin/java"});
  QDir::setCurrent(root);
  // The stored path is cleaned as well as made absolute: root/jre/../jre becomes root/jre.
  initKelp(QString(), "jre/../jre", "jars");
  EXPECT_EQ(runtimeDirs()[kJavaRuntimeDir], good);
}

TEST_F(InitKelp, OnceGuardRetriesAfterFailureOnly)
{
  const QString bad = makeFolder("bad", {});
  // A call that throws does not use up the guard, so the next call still runs in full.
  EXPECT_THROW(initKelpOnce("/first", QString(), bad), ZException);
  initKelpOnce("/second", QString(), QString());
  EXPECT_EQ(runtimeDirs()[kResourcesDir], "/second");
  // The bad folder would make a real run throw; returning quietly with "/second" still stored
  // shows that the initialisation was not repeated.
  initKelpOnce("/third", QString(), bad);
  EXPECT_EQ(runtimeDirs()[kResourcesDir], "/second");
}

TEST(ProcessorCheck, RefusesOnlyAKnownProcessorWithoutAvx)
{
  // A default ZSystemInfo has no valid processor data, and hasAVX counts only once cpuInfoValid is
  // set.
  ZSystemInfo info;
  EXPECT_NO_THROW(detail::checkProcessorSupported(info));  // unknown processor
  info.cpuInfoValid = true;
  info.hasAVX = true;
  EXPECT_NO_THROW(detail::checkProcessorSupported(info));
  info.hasAVX = false;
  EXPECT_THAT([&] { detail::checkProcessorSupported(info); },
              ::testing::ThrowsMessage<ZException>("CPU not supported. This program requires CPU with AVX support."));
}

TEST(ProcessFlags, RegisteredWithDefaultsAndHelpTexts)
{
  struct Case
  {
    const char* name;
    const char* type;
    const char* defaultValue;
    const char* help;
  } cases[] = {
    {"kelp_use_multithreaded_image_sequence_reading", "bool", "true",
     "Use multithreading for image sequence reading, default is true"},
    {"kelp_global_fft_number_of_threads", "uint32", "0",
     "Number of threads fft will use, default is 0 which is hardware concurrency."},
    {"kelp_use_mkl_for_fft_if_available", "bool", "true",
     "Whether to use mkl for fft computation if available, default is true"},
    {"kelp_use_fftw_for_fft_if_available", "bool", "true",
     "Whether to use fftw for fft computation if available, default is true"},
    {"kelp_use_mmap_file_for_hdf5", "bool", "false", "Whether to create mmap file for vorn format, default is false"},
    {"kelp_java_bridge_timeout_seconds", "uint32", "300",
     "Seconds the Java bridge waits for its child to answer or to take more input before it kills the child and "
     "fails the command; 0 waits without limit. Default is 300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gflags::CommandLineFlagInfo info;
    ASSERT_TRUE(gflags::GetCommandLineFlagInfo(c.name, &info));
    EXPECT_EQ(info.type, c.type);
    EXPECT_EQ(info.default_value, c.defaultValue);
    // Holds only while nothing in this process has changed the flag before this test.
    EXPECT_EQ(info.current_value, c.defaultValue);
    EXPECT_EQ(info.description, c.help);
    // Only the end of the path is compared, because its beginning depends on where the sources are
    // built.
    EXPECT_THAT(info.filename, ::testing::EndsWith("img/kelpinit.cpp"));
  }
  EXPECT_TRUE(FLAGS_kelp_use_multithreaded_image_sequence_reading);
  EXPECT_EQ(FLAGS_kelp_global_fft_number_of_threads, 0u);
  EXPECT_FALSE(FLAGS_kelp_use_mmap_file_for_hdf5);
}

}  // namespace
}  // namespace vorn
