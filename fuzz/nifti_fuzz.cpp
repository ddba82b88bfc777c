// libFuzzer target: our NIfTI-1, Analyze and NIfTI-2 header parser (with the image info of NIfTI-2
// headers, which this library reads without ITK) and the check of a file against its data. The
// first byte picks the name: 0 a single .nii, 1 a .nii.gz (the input gzip-compressed as it is), 2 a
// pair (.hdr, with the rest of the input after the 348 or 540 bytes of the header its size field
// names as its .img). ITK itself is not built here (its headers refuse clang).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include <QString>
#include <zlib.h>

#include "fuzz/fuzzsupport.h"
#include "img/core/zexception.h"
#include "img/formats/zniftiheader.h"

namespace {

void writeFile(const std::string& path, const std::uint8_t* data, std::size_t size, bool compressed)
{
  if (compressed) {
    if (gzFile gz = gzopen(path.c_str(), "wb1")) {
      gzwrite(gz, data, static_cast<unsigned>(size));
      gzclose(gz);
    }
  } else if (std::FILE* out = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, out);
    std::fclose(out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size < 1)
    return 0;
  const int kind = data[0] % 3;
  const std::span<const std::uint8_t> file(data + 1, size - 1);
  std::size_t headerBytes = vorn::kNiftiHeaderBytes;
  try {
    if (vorn::parseNiftiHeader(file, "fuzz input").nifti2)
      headerBytes = vorn::kNifti2HeaderBytes;
  } catch (const vorn::ZException&) {
  }
  const std::string base = fuzzScratchFolder() + "/input";
  std::string path;
  if (kind == 2) {
    const std::size_t header = std::min(file.size(), headerBytes);
    path = base + ".hdr";
    writeFile(path, file.data(), header, false);
    writeFile(base + ".img", file.data() + header, file.size() - header, false);
  } else {
    path = base + (kind == 1 ? ".nii.gz" : ".nii");
    writeFile(path, file.data(), file.size(), kind == 1);
  }
  try {
    const vorn::NiftiFile nifti = vorn::checkNiftiFile(QString::fromStdString(path));
    if (nifti.header.nifti2)
      vorn::nifti2Info(nifti.header, path);
  } catch (const vorn::ZException&) {
  }
  return 0;
}
