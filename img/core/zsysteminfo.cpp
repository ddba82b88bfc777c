#include "img/core/zsysteminfo.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>

#include <cpuinfo.h>

namespace vorn {
namespace {

// A cgroup limit file holds a byte count or "max".
std::uint64_t readLimitFile(const char* path)
{
  std::ifstream in(path);
  std::string text;
  if (!(in >> text) || text == "max")
    return 0;
  try {
    return std::stoull(text);
  } catch (...) {
    return 0;
  }
}

ZSystemInfo fill()
{
  ZSystemInfo info;
  const bool cpuinfoOk = cpuinfo_initialize();
  if (cpuinfoOk) {
    info.hasAVX = cpuinfo_has_x86_avx();
    info.hasAVX2 = cpuinfo_has_x86_avx2();
    // The 512-bit kernels are selected by these two flags, so they are detected as well.
    info.hasAVX512F = cpuinfo_has_x86_avx512f();
    info.hasAVX512BW = cpuinfo_has_x86_avx512bw();
    info.numCores = cpuinfo_get_cores_count();
    info.numProcessors = cpuinfo_get_processors_count();
  }
  info.cpuInfoValid = true;
  info.hardwareConcurrency = std::thread::hardware_concurrency();
  if (info.numProcessors == 0)  // cpuinfo could not describe the processor
    info.numProcessors = std::max<std::uint64_t>(1, info.hardwareConcurrency);
  if (info.numCores == 0)
    info.numCores = info.numProcessors;
  info.totalPhysicalMemory = detail::physicalMemoryLimit();
  info.memoryLimit = info.totalPhysicalMemory;
  return info;
}

// The record behind instance(); only the test override writes to it after it is filled.
ZSystemInfo& record()
{
  static ZSystemInfo info = fill();
  return info;
}

}  // namespace

namespace detail {

std::uint64_t physicalMemoryLimit()
{
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  std::uint64_t total = pages > 0 && pageSize > 0 ? std::uint64_t(pages) * std::uint64_t(pageSize) : 0;
  for (const char* path : {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
    const std::uint64_t limit = readLimitFile(path);
    if (limit != 0 && (total == 0 || limit < total))
      total = limit;
  }
  return total;
}

SystemMemoryOverrideForTesting::SystemMemoryOverrideForTesting(std::uint64_t bytes)
  : m_totalPhysicalMemory(record().totalPhysicalMemory)
  , m_memoryLimit(record().memoryLimit)
{
  record().totalPhysicalMemory = bytes;
  record().memoryLimit = bytes;
}

SystemMemoryOverrideForTesting::~SystemMemoryOverrideForTesting()
{
  record().totalPhysicalMemory = m_totalPhysicalMemory;
  record().memoryLimit = m_memoryLimit;
}

}  // namespace detail

const ZSystemInfo& ZSystemInfo::instance()
{
  return record();
}

}  // namespace vorn
