// Fixtures and transcripts of the Java bridge's test stand-in (tests/java): fixture files that
// describe an image for the stand-in, its voxel formula, and the lines it appends to
// $STANDIN_TRANSCRIPT (its pid, its arguments and every command line it receives).
#pragma once

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

#include "tests/cpp/support/testpython.h"

namespace vorn::test {

using FixtureEntries = std::vector<std::pair<std::string, std::string>>;

// The folder holding scifio-itk-bridge.jar (the stand-in) and bioformats_package.jar; empty when
// the build found no JDK.
inline std::string standInJarsDir()
{
  return VORN_TEST_JARS_DIR;
}

// The "info" entries of an image: its sizes (X, Y, Z, T, C), spacings of 1, pixel type code,
// components, byte order and layout, then `extra`.
inline FixtureEntries standInInfo(std::int64_t x, std::int64_t y, std::int64_t z, std::int64_t t, std::int64_t c,
                                  int pixelType = 1, int components = 1, bool littleEndian = true,
                                  bool interleaved = true, const FixtureEntries& extra = {})
{
  FixtureEntries entries = {
    {"SizeX", std::to_string(x)},
    {"SizeY", std::to_string(y)},
    {"SizeZ", std::to_string(z)},
    {"SizeT", std::to_string(t)},
    {"SizeC", std::to_string(c)},
    {"PixelsPhysicalSizeX", "1"},
    {"PixelsPhysicalSizeY", "1"},
    {"PixelsPhysicalSizeZ", "1"},
    {"PixelsPhysicalSizeT", "1"},
    {"PixelsPhysicalSizeC", "1"},
    {"PixelType", std::to_string(pixelType)},
    {"RGBChannelCount", std::to_string(components)},
    {"LittleEndian", littleEndian ? "true" : "false"},
    {"Interleaved", interleaved ? "true" : "false"},
    {"UseLUT", "false"},
  };
  entries.insert(entries.end(), extra.begin(), extra.end());
  return entries;
}

// Writes a fixture file: the magic line, then one "key=value" line per entry (line feeds and
// backslashes of values escaped as the stand-in reads them). Returns the path.
inline std::string writeStandInFixture(const std::string& path, const FixtureEntries& entries)
{
  std::ofstream out(path, std::ios::binary);
  out << "STANDIN-BF 1\n";
  for (const auto& [key, value] : entries) {
    std::string escaped;
    for (char ch : value)
      escaped += ch == '\\' ? std::string("\\\\") : ch == '\n' ? std::string("\\n") : std::string(1, ch);
    out << key << "=" << escaped << "\n";
  }
  return path;
}

// Component k of the stand-in's voxel (x, y, z, t, c), before wrapping to the voxel type.
inline std::int64_t standInValue(std::int64_t x, std::int64_t y, std::int64_t z, std::int64_t t, std::int64_t c,
                                 std::int64_t k = 0)
{
  return x + 3 * y + 5 * z + 7 * t + 11 * c + 13 * k;
}

// Sets $STANDIN_TRANSCRIPT to a fresh file while it lives; children started meanwhile append to it.
class StandInTranscript
{
public:
  explicit StandInTranscript(std::string path)
    : m_path(std::move(path))
  {
    std::ofstream(m_path, std::ios::trunc);
    setenv("STANDIN_TRANSCRIPT", m_path.c_str(), 1);
  }
  ~StandInTranscript() { unsetenv("STANDIN_TRANSCRIPT"); }
  StandInTranscript(const StandInTranscript&) = delete;
  StandInTranscript& operator=(const StandInTranscript&) = delete;

  std::vector<std::string> lines() const
  {
    std::ifstream in(m_path, std::ios::binary);
    std::vector<std::string> result;
    for (std::string line; std::getline(in, line);)
      result.push_back(line);
    return result;
  }
  // The lines after the start lines ("pid", "args") of each child.
  std::vector<std::string> commands() const
  {
    std::vector<std::string> result;
    for (const std::string& line : lines())
      if (line.rfind("pid ", 0) != 0 && line.rfind("args ", 0) != 0)
        result.push_back(line);
    return result;
  }
  std::vector<pid_t> pids() const
  {
    std::vector<pid_t> result;
    for (const std::string& line : lines())
      if (line.rfind("pid ", 0) == 0)
        result.push_back(static_cast<pid_t>(std::stol(line.substr(4))));
    return result;
  }

private:
  std::string m_path;
};

// True once the process is gone or a zombie whose threads have all ended (so its files are
// closed), waiting up to ten seconds.
inline bool waitUntilDead(pid_t pid)
{
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  for (int i = 0; i < 1000; ++i) {
    std::ifstream stat(proc / "stat");
    std::string text;
    if (!stat || !std::getline(stat, text))
      return true;
    const std::size_t paren = text.rfind(')');
    const bool zombie =
      paren != std::string::npos && paren + 2 < text.size() && (text[paren + 2] == 'Z' || text[paren + 2] == 'X');
    std::error_code error;
    std::size_t threads = 0;
    for (auto it = std::filesystem::directory_iterator(proc / "task", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
      ++threads;
    if (zombie && threads <= 1)
      return true;
    ::usleep(10000);
  }
  return false;
}

// True when no process of that id exists any more (dead and reaped).
inline bool isGone(pid_t pid)
{
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace vorn::test
