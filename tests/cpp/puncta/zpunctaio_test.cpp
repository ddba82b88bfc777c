/*
 * Checks the reading and writing of puncta lists through one shared instance: the formats it
 * offers, round trips on several threads at once, and the state of the list after a failed load.
 * All files go to temporary folders that vanish with the test.
 */
#include "img/puncta/zpunctaio.h"

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "tests/cpp/support/exception_test_support.h"

namespace vorn {
namespace {

using test::messageOf;
using ::testing::StartsWith;

// The lists are compared in order. The formats marker and xyz can be read but not written, so they
// appear in the read lists only.
TEST(ZPunctaIO, FormatListsAndFilters)
{
  const ZPunctaIO& io = ZPunctaIO::instance();
  EXPECT_EQ(&io, &ZPunctaIO::instance());
  EXPECT_EQ(io.readExtensions(), QStringList({"vornp", "apo", "marker", "txt", "xyz"}));
  EXPECT_EQ(io.writeExtensions(), QStringList({"vornp", "apo", "txt"}));
  EXPECT_EQ(io.writeFormats(), QStringList({"vornp", "apo", "txt"}));
  EXPECT_EQ(io.readFilter(), "All Puncta files (*.vornp *.apo *.marker *.txt *.xyz)");
  EXPECT_EQ(io.writeFilters(),
            QStringList({"Puncta files (*.vornp)", "Vaa3d Apo files (*.apo)", "n x 4 Matrix files (*.txt)"}));
}

// Every format written and read on several threads at once gives the list back.
TEST(ZPunctaIO, ConcurrentRoundTrips)
{
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  ZPuncta puncta;
  for (int i = 0; i < 20; ++i) {
    ZPunctum::Locations l = ZPunctum::Locations::Constant(3, 3, i);
    // Moving one of three equally bright voxels makes the mean x equal i + 1/3, which has no
    // finite decimal form. The exact comparison below therefore needs text formats to write enough
    // digits.
    l(0, 0) = i + 1;
    puncta.data.emplace_back(l, Eigen::VectorXd::Constant(3, 1.0 + i));
    puncta.data.back().name = "p" + std::to_string(i);
  }
  // Sized before the threads start, so each thread writes its own slot without a lock and nothing
  // is reallocated.
  std::vector<std::string> failures(12);
  std::vector<std::thread> threads;
  for (int k = 0; k < 12; ++k) {
    // k is captured by value because the loop goes on changing it. It also makes each file name
    // unique, and k % 3 gives four files per format.
    threads.emplace_back([&, k] {
      const char* endings[] = {".vornp", ".apo", ".txt"};
      const QString file = dir.filePath(QString("t%1%2").arg(k).arg(endings[k % 3]));
      try {
        puncta.save(file);
        const ZPuncta back(file);
        if (back.data.size() != puncta.data.size() || back.data.back().x() != puncta.data.back().x())
          failures[k] = "different list";
        if (k % 3 == 0 && back.data.back().voxelLocations() != puncta.data.back().voxelLocations())
          failures[k] = "different voxels";
      } catch (const ZException& e) {
        failures[k] = e.what();
      }
    });
  }
  // Every thread must be joined before the slots are read, and before the vector is destroyed.
  for (std::thread& t : threads)
    t.join();
  for (const std::string& f : failures)
    EXPECT_EQ(f, "");
  // Nothing but the targets is left in the folder.
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 12);
}

TEST(ZPunctaIO, FailedLoadKeepsWhatWasRead)
{
  QTemporaryDir dir;
  const QString file = dir.filePath("part.apo");
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("1,,a,,1,2,3,4,5,6,7,8\n1,,b,,x,2,3,4,5,6,7,8\n");
  f.close();
  ZPuncta puncta;
  EXPECT_EQ(messageOf([&] { ZPunctaIO::instance().load(file, puncta); }),
            "Can not load puncta " + file.toStdString() + ": error: garbage left when converting x to Real number");
  // The first record was complete, so it stays although the second one failed.
  ASSERT_EQ(puncta.data.size(), 1u);
  EXPECT_EQ(puncta.data.front().name, "a");
  // The list still holds "a" at this point; finding it empty afterwards shows that old contents
  // are dropped even when the file cannot be opened.
  EXPECT_THAT(messageOf([&] { ZPunctaIO::instance().load(dir.filePath("none.apo"), puncta); }),
              StartsWith("Can not load puncta " + dir.filePath("none.apo").toStdString() + ": Could not open file"));
  EXPECT_TRUE(puncta.data.empty());
}

}  // namespace
}  // namespace vorn
