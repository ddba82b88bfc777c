// libFuzzer target: the OME-XML document of an OME-TIFF file. The first byte gives the pages (1 to
// 16) of a small TIFF, the second their width and height (1 to 4 each); the rest is the document,
// the first directory's ImageDescription. Read through the OME-TIFF format: tags, infos and the
// image (the planes its TiffData blocks map).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/formatfuzz.h"
#include "fuzz/fuzzsupport.h"
#include "fuzz/tiffbuild.h"
#include "img/tiff/kelpometiff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size < 2)
    return 0;
  vorn::fuzz::TiffTag description{270, 2, std::vector<std::uint8_t>(data + 2, data + size)};
  description.bytes.push_back(0);
  const std::vector<std::uint8_t> file =
    vorn::fuzz::buildTiff(1 + data[0] % 16, 1 + data[1] % 4, 1 + (data[1] >> 2) % 4, 1, description, {});
  vorn::fuzz::readAll<vorn::KelpOmeTiff>(file.data(), file.size(), "ome.tif");
  return 0;
}
