/*
 * Checks that the process shares one description of processor and memory, and that tests can
 * replace its memory figures for a while. References to the shared object stay valid throughout,
 * so they see an override and its end.
 */
#include "img/core/zsysteminfo.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(ZSystemInfo, FilledOnceAndConsistent)
{
  // The vector has its full size before the threads start, and each thread writes only its own
  // element, so no lock is needed.
  std::vector<const ZSystemInfo*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = &ZSystemInfo::instance(); });
  for (auto& t : threads)
    t.join();
  const ZSystemInfo& info = ZSystemInfo::instance();
  for (const ZSystemInfo* p : seen)
    EXPECT_EQ(p, &info);
  EXPECT_TRUE(info.cpuInfoValid);
  EXPECT_GE(info.numProcessors, 1u);
  EXPECT_GE(info.numProcessors, info.numCores);
  EXPECT_EQ(info.hardwareConcurrency, std::thread::hardware_concurrency());
  EXPECT_GT(info.totalPhysicalMemory, 0u);
  EXPECT_EQ(info.memoryLimit, info.totalPhysicalMemory);
  EXPECT_LE(info.totalPhysicalMemory, detail::physicalMemoryLimit());
  // Flags agree with the compiler's own processor detection.
  EXPECT_EQ(info.hasAVX, bool(__builtin_cpu_supports("avx")));
  EXPECT_EQ(info.hasAVX2, bool(__builtin_cpu_supports("avx2")));
  EXPECT_EQ(info.hasAVX512F, bool(__builtin_cpu_supports("avx512f")));
  EXPECT_EQ(info.hasAVX512BW, bool(__builtin_cpu_supports("avx512bw")));
}

TEST(ZSystemInfo, MemoryOverrideSetsBothFiguresAndRestoresThem)
{
  const ZSystemInfo& info = ZSystemInfo::instance();
  const std::uint64_t total = info.totalPhysicalMemory;
  const std::uint64_t limit = info.memoryLimit;
  {
    detail::SystemMemoryOverrideForTesting outer(1000);
    EXPECT_EQ(info.totalPhysicalMemory, 1000u);
    EXPECT_EQ(info.memoryLimit, 1000u);
    {
      // Overrides nest: when the inner one ends, the figures return to the outer 1000, not to the
      // real ones.
      detail::SystemMemoryOverrideForTesting inner(5);
      EXPECT_EQ(ZSystemInfo::instance().totalPhysicalMemory, 5u);
    }
    EXPECT_EQ(info.memoryLimit, 1000u);
  }
  EXPECT_EQ(info.totalPhysicalMemory, total);
  EXPECT_EQ(info.memoryLimit, limit);
}

}  // namespace
}  // namespace vorn
