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

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

// A folder of its own for a target that must hand its input to a reader as a file, made once per
// process under /tmp (/tmp itself when that fails), and removed with what it holds when the process
// ends normally (libFuzzer ends a run of a fixed number of inputs with exit()).
inline const std::string& fuzzScratchFolder()
{
  struct Folder
  {
    std::string path;
    ~Folder()
    {
      std::error_code ignored;
      if (path != "/tmp")
        std::filesystem::remove_all(path, ignored);
    }
  };
  static const Folder folder{[] {
    char name[] = "/tmp/vorn_fuzz_XXXXXX";
    const char* made = ::mkdtemp(name);
    return std::string(made ? made : "/tmp");
  }()};
  return folder.path;
}

// The bytes as the file `name` in the scratch folder, replaced for every input; its path.
inline std::string fuzzScratchFile(const std::string& name, const std::uint8_t* data, std::size_t size)
{
  const std::string path = fuzzScratchFolder() + "/" + name;
  std::ofstream out(path, std::ios_base::binary | std::ios_base::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return path;
}
