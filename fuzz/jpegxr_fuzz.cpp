// libFuzzer target: a JPEG XR stream as the JPEG XR codec reads it (container and image header
// checked by us, then jxrlib): its info, and when that passes and the image is at most 256 MB, the
// decoded image.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "img/containers/zjpegxr.h"
#include "img/core/zexception.h"

namespace {

constexpr std::uint64_t kMaxDecodedBytes = std::uint64_t{256} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  const char* bytes = reinterpret_cast<const char*>(data);
  try {
    vorn::KelpInfo info;
    vorn::readJpegXRInfo(bytes, size, info);
    const std::uint64_t decoded = info.timeByteNumber();
    if (decoded == 0 || decoded > kMaxDecodedBytes)
      return 0;
    std::vector<char> out(decoded);
    vorn::decodeJpegXR(bytes, size, out.data(), out.size());
  } catch (const vorn::ZException&) {
  }
  return 0;
}
