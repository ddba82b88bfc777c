// Runs a NumPy/SciPy/Pillow oracle script with the test interpreter on raw binary files.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::testing {

// Writes `script` and the inputs (in0.raw, in1.raw, ...) into a fresh folder, runs the script with
// the folder as its first argument followed by `args`, and returns the bytes it wrote to out.raw.
inline std::vector<char> runPythonOracle(const std::string& name, const std::string& script,
                                         const std::vector<std::vector<char>>& inputs, const std::string& args)
{
  static int counter = 0;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("vorn_" + name + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "oracle.py") << script;
  for (std::size_t i = 0; i < inputs.size(); ++i)
    std::ofstream(dir / ("in" + std::to_string(i) + ".raw"), std::ios::binary)
      .write(inputs[i].data(), static_cast<std::streamsize>(inputs[i].size()));
  const std::string command =
    std::string(VORN_TEST_PYTHON) + " " + (dir / "oracle.py").string() + " " + dir.string() + " " + args;
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(dir / "out.raw", std::ios::binary);
  std::vector<char> out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  return out;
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

}  // namespace vorn::testing
