/*
 * Exercises a cache of parsed files: when a stored parse may be reused, which entries are given up
 * for space, and use from several threads. The first test goes through the shared instance with
 * real paths and counts how often the parse callback runs. The others build their own cache and
 * feed it made-up identities, so they touch no file. The file test has to wait between writing and
 * parsing, because a file changed a moment ago is parsed again each time.
 */
#include "img/core/zfilestructurecache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <QDir>
#include <QTemporaryDir>

namespace vorn {
namespace {

void writeText(const QString& path, const std::string& text)
{
  std::ofstream out(path.toStdString(), std::ios::binary | std::ios::trunc);  // in place: the inode stays
  out << text;
}

// Sets the file's modification time (and access time) back to what `st` holds.
void restoreTimes(const QString& path, const struct stat& st)
{
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  // Setting these times moves the change time to now, and this call cannot set that one back, so
  // the rewrite stays visible through it.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.toLocal8Bit().constData(), times, 0), 0);
}

struct Counted
{
  std::string text;
};

// Raises parses only when the cache calls the loader, so the counter separates hits from misses;
// the text length is the size given for the entry.
std::shared_ptr<const Counted> parseCounted(const QString& path, int& parses)
{
  return cachedFileStructure<Counted>(
    path, "counted",
    [&] {
      ++parses;
      std::ifstream in(path.toStdString(), std::ios::binary);
      return std::make_shared<const Counted>(Counted{std::string(std::istreambuf_iterator<char>(in), {})});
    },
    [](const Counted& c) { return c.text.size(); });
}

void waitPastRacyWindow()
{
  std::this_thread::sleep_for(std::chrono::nanoseconds(kRacyChangeNanoseconds + 20'000'000));
}

TEST(ZFileStructureCache, KeepsAParseUntilTheFileChangesInPlace)
{
  ZFileStructureCache::instance().clear();
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("a.txt"));
  writeText(path, "first");
  waitPastRacyWindow();
  int parses = 0;
  EXPECT_EQ(parseCounted(path, parses)->text, "first");
  EXPECT_EQ(parseCounted(path, parses)->text, "first");
  EXPECT_EQ(parses, 1);

  // The same name, size, inode and modification time: only the change time tells.
  struct stat st
  {};
  // Taken before the rewrite, as it holds the modification time to put back. Both texts have five
  // bytes, so the size does not give the change away.
  ASSERT_EQ(::stat(path.toLocal8Bit().constData(), &st), 0);
  writeText(path, "other");
  restoreTimes(path, st);
  EXPECT_EQ(parseCounted(path, parses)->text, "other");
  EXPECT_EQ(parses, 2);
  // Changed just now: parsed again until its times lie a clock tick behind.
  EXPECT_EQ(parseCounted(path, parses)->text, "other");
  EXPECT_EQ(parses, 3);
  waitPastRacyWindow();
  // This call parses, since the last result was made inside the racy window; the next one finds
  // the stored parse, which gives 4 in total.
  parseCounted(path, parses);
  parseCounted(path, parses);
  EXPECT_EQ(parses, 4);

  // What is not a regular file is parsed every time.
  int folderParses = 0;
  const auto folder = cachedFileStructure<int>(
    dir.path(), "counted", [&] { return std::make_shared<const int>(++folderParses); }, [](int) { return 4; });
  cachedFileStructure<int>(
    dir.path(), "counted", [&] { return std::make_shared<const int>(++folderParses); }, [](int) { return 4; });
  EXPECT_EQ(folderParses, 2);
}

TEST(ZFileStructureCache, DropsTheLeastRecentlyUsedBeyondItsCapacity)
{
  ZFileStructureCache cache;
  cache.setCapacity(4000);
  auto identity = [](std::uint64_t inode) {
    ZFileIdentity id;
    id.inode = inode;
    return id;
  };
  for (std::uint64_t i = 0; i < 4; ++i)
    cache.insert(identity(i), "k", std::make_shared<int>(static_cast<int>(i)), 800);
  ASSERT_NE(cache.find(identity(0), "k"), nullptr);  // 0 is now the most recent
  cache.insert(identity(4), "k", std::make_shared<int>(4), 800);
  // Five entries of 800 come to the full 4000 by themselves, and entry 1 is the oldest, since the
  // lookup above renewed 0.
  EXPECT_EQ(cache.find(identity(1), "k"), nullptr);
  EXPECT_NE(cache.find(identity(0), "k"), nullptr);
  EXPECT_NE(cache.find(identity(4), "k"), nullptr);
  EXPECT_EQ(cache.find(identity(4), "other kind"), nullptr);
  EXPECT_LE(cache.statistics().bytes, 4000u);
  // An entry above a quarter of the capacity is not kept.
  cache.insert(identity(9), "k", std::make_shared<int>(9), 1500);
  EXPECT_EQ(cache.find(identity(9), "k"), nullptr);
  cache.setCapacity(0);
  EXPECT_EQ(cache.statistics().entries, 0u);
}

TEST(ZFileStructureCache, ServesThreadsAtOnce)
{
  ZFileStructureCache cache;
  cache.setCapacity(1 << 20);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 8; ++k)
    threads.emplace_back([&, k] {
      for (std::uint64_t i = 0; i < 2000; ++i) {
        ZFileIdentity id;
        // 7 and 300 share no factor, so each thread passes through all 300 keys from its own start
        // and meets the others on them. At 3000 bytes each they sum to 900000, below the capacity
        // of 1048576.
        id.inode = (i * 7 + static_cast<std::uint64_t>(k)) % 300;
        if (const auto found = cache.find(id, "k")) {
          if (*std::static_pointer_cast<const std::uint64_t>(found) != id.inode)
            ++wrong;
        } else {
          cache.insert(id, "k", std::make_shared<const std::uint64_t>(id.inode), 3000);
        }
      }
    });
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cache.statistics().bytes, std::uint64_t{1} << 20);
}

}  // namespace
}  // namespace vorn
