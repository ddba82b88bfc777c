// Runs a script with the test interpreter (NumPy and friends installed), for oracles.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::test {

struct PythonResult
{
  int status = -1;
  std::string output;  // standard output; standard error goes to the test log
};

// Writes the script to a file in the test temporary folder and runs it with the given arguments
// (paths; each is quoted); `name` keeps concurrent tests apart.
inline PythonResult runTestPython(const std::string& name, const std::string& script,
                                  const std::vector<std::string>& args = {})
{
  const std::string path = ::testing::TempDir() + "vorn_" + name + ".py";
  {
    std::ofstream(path, std::ios::binary) << script;
  }
  PythonResult result;
  std::string command = std::string("'") + VORN_TEST_PYTHON + "' '" + path + "'";
  for (const std::string& arg : args)
    command += " '" + arg + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe)
    return result;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
    result.output.append(buf, n);
  result.status = pclose(pipe);
  std::remove(path.c_str());
  return result;
}

// A fresh folder for one test's oracle files, removed afterwards.
class ScratchDir
{
public:
  explicit ScratchDir(const std::string& name)
    : m_path(pathFor(name))
  {
    std::filesystem::remove_all(m_path);
    std::filesystem::create_directories(m_path);
  }
  ~ScratchDir() { std::filesystem::remove_all(m_path); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string file(const std::string& name) const { return (m_path / name).string(); }

private:
  // A parameterised test's name ("Name/3") gives one folder, not a folder in a folder left behind.
  static std::filesystem::path pathFor(std::string name)
  {
    std::replace(name.begin(), name.end(), '/', '_');
    return std::filesystem::temp_directory_path() / ("vorn_" + name + "_" + std::to_string(::getpid()));
  }

  std::filesystem::path m_path;
};

inline void writeBytes(const std::string& path, const void* data, std::size_t bytes)
{
  std::ofstream(path, std::ios::binary).write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
}

template <class T>
std::vector<T> readValues(const std::string& path)
{
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<T> values(static_cast<std::size_t>(in.tellg()) / sizeof(T));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(T)));
  return values;
}

// Runs the script with the arguments and returns what it printed; a failing script fails the test.
inline std::string runPython(const ScratchDir& dir, const std::string& script, const std::vector<std::string>& args)
{
  const PythonResult result =
    runTestPython(std::filesystem::path(dir.file("")).parent_path().filename().string(), script, args);
  EXPECT_EQ(result.status, 0) << result.output;
  return result.output;
}

// A scratch folder of raw value files and the script that reads them.
class PythonOracle
{
public:
  explicit PythonOracle(const std::string& name)
    : m_dir(name)
  {
  }

  // Writes the values to a new raw file and returns its path.
  template <class T>
  std::string write(const std::vector<T>& values)
  {
    const std::string path = m_dir.file(std::to_string(m_files++) + ".raw");
    writeBytes(path, values.data(), values.size() * sizeof(T));
    return path;
  }

  std::string run(const std::string& script, const std::vector<std::string>& args)
  {
    return runPython(m_dir, script, args);
  }

private:
  ScratchDir m_dir;
  std::size_t m_files = 0;
};

// Writes the inputs as in0.raw, in1.raw, ... into a fresh folder, runs the script with the folder
// followed by the blank-separated `args`, and returns the bytes the script wrote to out.raw.
inline std::vector<char> runPythonOracle(const std::string& name, const std::string& script,
                                         const std::vector<std::vector<char>>& inputs, const std::string& args)
{
  static std::atomic<int> counter{0};
  const ScratchDir dir(name + "_" + std::to_string(counter++));
  for (std::size_t i = 0; i < inputs.size(); ++i)
    writeBytes(dir.file("in" + std::to_string(i) + ".raw"), inputs[i].data(), inputs[i].size());
  std::vector<std::string> argv{dir.file("")};
  std::istringstream words(args);
  for (std::string w; words >> w;)
    argv.push_back(w);
  runPython(dir, script, argv);
  return readValues<char>(dir.file("out.raw"));
}

template <class T>
std::vector<char> toBytes(const std::vector<T>& v)
{
  const char* p = reinterpret_cast<const char*>(v.data());
  return std::vector<char>(p, p + v.size() * sizeof(T));
}

template <class T>
std::vector<T> fromBytes(const std::vector<char>& bytes)
{
  std::vector<T> v(bytes.size() / sizeof(T));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
  return v;
}

}  // namespace vorn::test
