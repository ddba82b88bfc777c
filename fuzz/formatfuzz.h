// What the fuzz targets of the file readers share: the input written to a file of its own (the
// readers take file names), the format's infos and tags read from it, and the whole image read
// unless the infos declare more than kMaxDecodedBytes. Those inputs still pass every check the
// reader makes before it decodes; only an honest stream that really decodes that large (a deflate
// or arithmetic-coded run of a few bytes per megabyte) is not decoded, as it would only test the
// allocator and the clock.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/system/system_error.hpp>
#include <QString>

#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "img/core/zjson.h"

namespace vorn::fuzz {

inline constexpr std::uint64_t kMaxDecodedBytes = std::uint64_t{256} << 20;

// The fuzz target's process, taken at its start: a child forked to probe an input (hdf5probe.h)
// writes the same file name as the target, so that both make the same allocations before the read
// and a fault that only some heap layouts show (a read past a buffer inside libhdf5) shows in both.
inline const pid_t g_targetProcess = ::getpid();

// The input as the file /dev/shm/vorn_fuzz_<target process>.<extension>, replaced for every input
// and removed when the target ends normally.
inline QString inputFile(const std::uint8_t* data, std::size_t size, const char* extension)
{
  struct Written
  {
    std::set<std::string> paths;
    ~Written()
    {
      for (const std::string& p : paths)
        std::remove(p.c_str());
    }
  };
  static Written written;
  const std::string path = "/dev/shm/vorn_fuzz_" + std::to_string(g_targetProcess) + "." + extension;
  written.paths.insert(path);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f)
    std::abort();
  if (size != 0 && std::fwrite(data, 1, size, f) != size)
    std::abort();
  std::fclose(f);
  return QString::fromStdString(path);
}

// The input as a task file: the object loadJsonObject reads from it, or none where the loader
// refuses the text (a ZException or a JSON error is its answer).
inline std::optional<boost::json::object> inputTask(const std::uint8_t* data, std::size_t size)
{
  const QString file = inputFile(data, size, "json");
  try {
    return loadJsonObject(file);
  } catch (const ZException&) {
  } catch (const boost::system::system_error&) {
  }
  return std::nullopt;
}

inline bool declaredSmall(const std::vector<KelpInfo>& infos)
{
  for (const KelpInfo& info : infos) {
    unsigned __int128 bytes = info.bytesPerVoxel;
    for (const std::uint64_t n : {info.width, info.height, info.depth, info.numChannels, info.numTimes})
      bytes *= n;
    if (bytes > kMaxDecodedBytes)
      return false;
  }
  return true;
}

// Infos, tags and the whole image of the input through `format`; every ZException is an answer.
template <class Format>
void readAll(const std::uint8_t* data, std::size_t size, const char* extension)
{
  const QString file = inputFile(data, size, extension);
  Format format;
  try {
    KelpMetaTags tags;
    format.readMetaTags(file, tags, 0);
  } catch (const ZException&) {
  }
  try {
    std::vector<KelpInfo> infos;
    format.readInfos(file, infos, nullptr);
    if (infos.empty() || !declaredSmall(infos))
      return;
    Kelp img;
    format.read(file, img, KelpRegion(), 0);
    if (img.info().width != infos[0].width || img.info().height != infos[0].height)
      std::abort();  // the read gives what the infos promised
  } catch (const ZException&) {
  }
}

}  // namespace vorn::fuzz
