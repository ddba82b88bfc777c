// Process-wide description of the processor and memory, filled once on first use.
#pragma once

#include <cstdint>

namespace vorn {

struct ZSystemInfo
{
  std::uint64_t numCores = 0;             // processor cores
  std::uint64_t numProcessors = 0;        // logical processors
  std::uint64_t hardwareConcurrency = 0;  // std::thread::hardware_concurrency
  std::uint64_t totalPhysicalMemory = 0;  // bytes; capped by the cgroup memory limit
  bool cpuInfoValid = false;
  bool hasAVX = false;
  bool hasAVX2 = false;
  bool hasAVX512F = false;
  bool hasAVX512BW = false;
  std::uint64_t memoryLimit = 0;  // copy of totalPhysicalMemory

  // The one record; the first caller fills it, concurrent first callers wait.
  static const ZSystemInfo& instance();
};

namespace detail {
// Smallest of the physical memory and the cgroup (v2 or v1) limit of this process, in bytes.
std::uint64_t physicalMemoryLimit();

// For tests only: sets totalPhysicalMemory and memoryLimit of the one record to `bytes` while it
// lives and restores them when it ends, so tests reach the branches that depend on the memory.
// Create and destroy it only while no library call runs on any thread.
class SystemMemoryOverrideForTesting
{
public:
  explicit SystemMemoryOverrideForTesting(std::uint64_t bytes);
  ~SystemMemoryOverrideForTesting();
  SystemMemoryOverrideForTesting(const SystemMemoryOverrideForTesting&) = delete;
  SystemMemoryOverrideForTesting& operator=(const SystemMemoryOverrideForTesting&) = delete;

private:
  std::uint64_t m_totalPhysicalMemory;
  std::uint64_t m_memoryLimit;
};
}  // namespace detail

}  // namespace vorn
