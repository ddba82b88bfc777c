// libFuzzer target: the CZ_LsmInfo record of a Zeiss LSM file and the blocks it points at (channel
// colours and names, data types, time stamps, positions). The first byte gives the pages (1 to 16)
// of a small TIFF, the second their width and height (1 to 4 each) and samples (1 to 4); then two
// bytes of the record's length, the record (tag 34412 of the first directory), and the rest, which
// the file holds right after its header (so that small offsets of the record point into it). Read
// through the LSM format: tags, infos and the image.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/formatfuzz.h"
#include "fuzz/fuzzsupport.h"
#include "fuzz/tiffbuild.h"
#include "img/tiff/kelpzeisslsm.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size < 4)
    return 0;
  const std::size_t length = std::min<std::size_t>(data[2] | std::size_t{data[3]} << 8, size - 4);
  const vorn::fuzz::TiffTag record{34412, 1, std::vector<std::uint8_t>(data + 4, data + 4 + length)};
  const std::vector<std::uint8_t> tail(data + 4 + length, data + size);
  const std::vector<std::uint8_t> file = vorn::fuzz::buildTiff(
    1 + data[0] % 16, 1 + data[1] % 4, 1 + (data[1] >> 2) % 4, 1 + (data[1] >> 4) % 4, record, tail);
  vorn::fuzz::readAll<vorn::KelpZeissLsm>(file.data(), file.size(), "lsm");
  return 0;
}
