// Runs a script with the test interpreter (NumPy and friends installed), for oracles.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace vorn::test {

struct PythonResult
{
  int status = -1;
  std::string output;  // standard output; standard error goes to the test log
};

// Writes the script to a file in the test temporary folder and runs it; `name` keeps concurrent tests apart.
inline PythonResult runTestPython(const std::string& name, const std::string& script)
{
  const std::string path = ::testing::TempDir() + "vorn_" + name + ".py";
  {
    std::ofstream(path, std::ios::binary) << script;
  }
  PythonResult result;
  const std::string command = std::string("'") + VORN_TEST_PYTHON + "' '" + path + "'";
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

}  // namespace vorn::test
