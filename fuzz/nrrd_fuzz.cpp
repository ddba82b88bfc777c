// libFuzzer target: our NRRD header parser and the check of a file against its data (attached,
// raw, gzip, ASCII or hex), the header ITK's reader would be given after them. ITK itself is not
// built here (its headers refuse clang).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <QString>

#include "fuzz/fuzzsupport.h"
#include "img/core/zexception.h"
#include "img/formats/znrrdheader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<vorn::NrrdField> fields;
  std::int64_t dataStart = 0;
  vorn::readNrrdHeaderFields(text, fields, dataStart);
  try {
    vorn::parseNrrdHeaderText(text, "fuzz input");
  } catch (const vorn::ZException&) {
    return 0;
  }
  // A detached header names its data files beside it: the folder holds "data.raw" (a few bytes).
  const std::string folder = fuzzScratchFolder();
  const std::string path = folder + "/input.nhdr";
  if (std::FILE* out = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, out);
    std::fclose(out);
  }
  if (std::FILE* out = std::fopen((folder + "/data.raw").c_str(), "wb")) {
    std::fwrite("0123456789abcdef", 1, 16, out);
    std::fclose(out);
  }
  try {
    vorn::checkNrrdFile(QString::fromStdString(path));
  } catch (const vorn::ZException&) {
  }
  return 0;
}
