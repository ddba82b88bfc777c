/*
 * Chooses the vector kernel path from a forced level, the processor's features and an environment
 * cap. activeLevel returns the forced level if one is set, otherwise a default worked out on first
 * use and then kept for the life of the process. A forced level must be available but is not held
 * to the cap.
 */
#include "img/core/zsimdlevel.h"

#include <atomic>
#include <cstdlib>
#include <string_view>

#include <glog/logging.h>

#include "img/core/zexception.h"
#include "img/core/zsysteminfo.h"

namespace vorn::simd {

namespace {

std::atomic<Level> g_forced{Level::automatic};
// Starts at 1, so a cache that begins at 0 counts as stale.
std::atomic<std::uint64_t> g_generation{1};

// The widest path the environment allows (avx2 when VORN_SIMD_LEVEL is unset or unknown).
Level environmentCap()
{
  const char* value = std::getenv("VORN_SIMD_LEVEL");
  if (value == nullptr || *value == '\0')
    return Level::avx2;
  const std::string_view name(value);
  if (name == "vector16")
    return Level::vector16;
  if (name == "avx2")
    return Level::avx2;
  if (name == "avx512")
    return Level::avx512;
  LOG(WARNING) << "VORN_SIMD_LEVEL=" << name << " is not one of vector16, avx2, avx512; using avx2";
  return Level::avx2;
}

Level defaultLevel()
{
  static const Level level = [] {
    const Level cap = environmentCap();
    // Relies on the enumerators rising from vector16 to avx512: with a cap of avx2, avx512 <= avx2
    // is false and avx2 is tried next.
    for (Level l : {Level::avx512, Level::avx2})
      if (l <= cap && levelAvailable(l))
        return l;
    return Level::vector16;
  }();
  return level;
}

}  // namespace

bool levelAvailable(Level level)
{
  const ZSystemInfo& info = ZSystemInfo::instance();
  switch (level) {
    case Level::automatic:
    case Level::vector16:
      return true;
    case Level::avx2:
      return info.hasAVX2;
    case Level::avx512:
      return info.hasAVX512F && info.hasAVX512BW;
  }
  return false;
}

Level activeLevel()
{
  const Level level = g_forced.load(std::memory_order_relaxed);
  return level == Level::automatic ? defaultLevel() : level;
}

void setForcedLevel(Level level)
{
  // Checked before the stores, so a refused level leaves both atomics as they were.
  VORN_CHECK(levelAvailable(level), "the processor lacks the instruction set of the forced kernel path");
  g_forced.store(level, std::memory_order_relaxed);
  g_generation.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t levelGeneration()
{
  return g_generation.load(std::memory_order_relaxed);
}

}  // namespace vorn::simd
