// What every fuzz target shares: quiet logging, so the readers' warnings do not drown the
// fuzzer's output. Include it in exactly one source of each target.
#pragma once

#include <glog/logging.h>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  FLAGS_minloglevel = google::GLOG_FATAL;
  return 0;
}

#include <unistd.h>

#include <string>

// A folder of its own for a target that must hand its input to a reader as a file, made once per
// process under /tmp (/tmp itself when that fails).
inline const std::string& fuzzScratchFolder()
{
  static const std::string folder = [] {
    char name[] = "/tmp/vorn_fuzz_XXXXXX";
    const char* made = ::mkdtemp(name);
    return std::string(made ? made : "/tmp");
  }();
  return folder;
}
