// Runs a Python script on VORN_TEST_PYTHON (the interpreter with NumPy) over raw files that a
// test writes into a fresh folder, and hands back what the script prints.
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

class PythonOracle
{
public:
  explicit PythonOracle(const std::string& name)
    : m_dir(std::filesystem::temp_directory_path() / ("vorn_" + name + "_" + std::to_string(::getpid())))
  {
    std::filesystem::create_directories(m_dir);
  }
  ~PythonOracle() { std::filesystem::remove_all(m_dir); }
  PythonOracle(const PythonOracle&) = delete;
  PythonOracle& operator=(const PythonOracle&) = delete;

  // Writes the values to a new raw file and returns its path.
  template <class T>
  std::string write(const std::vector<T>& values)
  {
    const auto path = m_dir / (std::to_string(m_files++) + ".raw");
    std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(T)));
    return path.string();
  }

  // Runs the script with the arguments; a failing script fails the test.
  std::string run(const std::string& script, const std::vector<std::string>& args)
  {
    const auto scriptPath = m_dir / "oracle.py";
    std::ofstream(scriptPath) << script;
    std::string command = std::string(VORN_TEST_PYTHON) + " " + scriptPath.string();
    for (const std::string& a : args)
      command += " " + a;
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      std::array<char, 65536> buffer;
      while (std::size_t got = std::fread(buffer.data(), 1, buffer.size(), pipe))
        out.append(buffer.data(), got);
      EXPECT_EQ(::pclose(pipe), 0) << command;
    } else {
      ADD_FAILURE() << "cannot run " << command;
    }
    return out;
  }

private:
  std::filesystem::path m_dir;
  std::size_t m_files = 0;
};

}  // namespace vorn::testing
