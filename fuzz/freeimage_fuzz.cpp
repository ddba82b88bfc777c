// libFuzzer target: the FreeImage-backed format on a file. The first byte picks the format (BMP,
// GIF, TGA, PBM/PGM/PPM, PFM, HDR, PSD, PCX, J2K, JP2, SGI, DDS, WBMP, XBM) by the file's name; the rest is the file,
// checked by our header check and, when that passes and the declared bitmap is at most 256 MB, read whole.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include <FreeImage.h>
#include <QString>

#include "fuzz/fuzzsupport.h"
#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "img/formats/kelpfreeimage.h"
#include "img/formats/zfreeimageheader.h"
#include "img/io/kelpsubblocklist.h"

namespace {

struct Choice
{
  FREE_IMAGE_FORMAT format;
  const char* extension;
};
constexpr Choice kChoices[] = {
  {FIF_BMP, "bmp"}, {FIF_GIF, "gif"}, {FIF_TARGA, "tga"}, {FIF_PGM, "pgm"}, {FIF_PPM, "ppm"}, {FIF_PBM, "pbm"},
  {FIF_PFM, "pfm"}, {FIF_HDR, "hdr"}, {FIF_PSD, "psd"},   {FIF_PCX, "pcx"}, {FIF_J2K, "j2k"}, {FIF_JP2, "jp2"},
  {FIF_SGI, "sgi"}, {FIF_DDS, "dds"}, {FIF_WBMP, "wbmp"}, {FIF_XBM, "xbm"},
};

constexpr std::uint64_t kMaxDecodedBytes = std::uint64_t{256} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size < 1)
    return 0;
  const Choice& choice = kChoices[data[0] % std::size(kChoices)];
  const std::span<const std::uint8_t> file(data + 1, size - 1);
  vorn::installFreeImageMessageHandler();
  vorn::FreeImageHeader header;
  try {
    header = vorn::checkFreeImageHeader(choice.format, vorn::FreeImageMemoryBytes(file), "fuzz input");
  } catch (const vorn::ZException&) {
    return 0;
  }
  // Our checks passed: an honest file may still decode large (FreeImage keeps 16 bytes a pixel at
  // most), which tests only the allocator.
  if (static_cast<unsigned __int128>(header.width) * header.height * header.frames * 16 > kMaxDecodedBytes)
    return 0;
  const std::string path = fuzzScratchFolder() + "/input." + choice.extension;
  if (std::FILE* out = std::fopen(path.c_str(), "wb")) {
    std::fwrite(file.data(), 1, file.size(), out);
    std::fclose(out);
  }
  try {
    vorn::Kelp img;
    std::vector<vorn::KelpInfo> infos;
    vorn::KelpFreeImage format;
    format.readInfos(QString::fromStdString(path), infos, nullptr);
    format.read(QString::fromStdString(path), img, vorn::KelpRegion(), 0);
  } catch (const vorn::ZException&) {
  }
  return 0;
}
