// libFuzzer target: reads the input as a text puncta file through ZPunctaIO::load, the first byte
// picking the ending (0 .apo, 1 .marker, 2 .txt, 3 .xyz; others wrap around). The .vornp reader has
// a target of its own (vornp_fuzz.cpp).
#include <cstddef>
#include <cstdint>

#include "fuzz/formatfuzz.h"
#include "fuzz/fuzzsupport.h"
#include "img/core/zexception.h"
#include "img/puncta/zpunctaio.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size == 0)
    return 0;
  static const char* const kEndings[] = {"apo", "marker", "txt", "xyz"};
  const QString file = vorn::fuzz::inputFile(data + 1, size - 1, kEndings[data[0] % 4]);
  try {
    vorn::ZPuncta puncta;
    vorn::ZPunctaIO::instance().load(file, puncta);
  } catch (const vorn::ZException&) {
  }
  return 0;
}
