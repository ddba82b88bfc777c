// Test helpers for NumPy oracles: a scratch folder, raw voxel files, and a run of the test
// interpreter (VORN_TEST_PYTHON) on a script.
#pragma once

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::testing {

// Owns the folder for its lifetime. The process id in the name keeps parallel test processes
// apart, but two live objects with the same name in one process share a folder, and the second
// empties it.
class ScratchDir
{
public:
  explicit ScratchDir(const std::string& name)
    : m_path(std::filesystem::temp_directory_path() / ("vorn_" + name + "_" + std::to_string(::getpid())))
  {
    // Clears what an earlier process with the same id may have left behind.
    std::filesystem::remove_all(m_path);
    std::filesystem::create_directories(m_path);
  }
  ~ScratchDir() { std::filesystem::remove_all(m_path); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string file(const std::string& name) const { return (m_path / name).string(); }

private:
  std::filesystem::path m_path;
};

inline void writeBytes(const std::string& path, const void* data, std::size_t bytes)
{
  std::ofstream(path, std::ios::binary).write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
}

// Opens at the end to get the size from the position, then rewinds. Trailing bytes that do not
// fill a value are dropped: 10 bytes read as 4-byte values give 2.
template <class T>
std::vector<T> readValues(const std::string& path)
{
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<T> values(static_cast<std::size_t>(in.tellg()) / sizeof(T));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(T)));
  return values;
}

// Writes the script into dir, runs it with the arguments and returns what it printed.
inline std::string runPython(const ScratchDir& dir, const std::string& script, const std::vector<std::string>& args)
{
  const std::string scriptPath = dir.file("oracle.py");
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before the interpreter starts.
  std::ofstream(scriptPath) << script;
  std::string command = std::string(VORN_TEST_PYTHON) + " " + scriptPath;
  for (const std::string& a : args)
    command += " '" + a + "'";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer;
    while (std::size_t got = std::fread(buffer.data(), 1, buffer.size(), pipe))
      out.append(buffer.data(), got);
    // A non-zero exit status is a non-fatal failure, so the caller still gets the output printed
    // so far.
    EXPECT_EQ(::pclose(pipe), 0) << command << "\n" << out;
  } else {
    ADD_FAILURE() << "cannot run " << command;
  }
  return out;
}

}  // namespace vorn::testing
