// Compiled into every binary that links the library (not into the static library, whose symbols
// the Python modules keep to themselves), so that the dynamic linker binds jxrlib's own calls of
// DecodeSignificantRun to this definition.
#include <dlfcn.h>

#include "img/containers/zjxrguard_p.h"

namespace {

struct CAdaptiveHuffman;
struct BitIOInfo;
using DecodeSignificantRunFn = int (*)(int, CAdaptiveHuffman*, BitIOInfo*);

// Resolved when the binary is loaded, after jxrlib.
const DecodeSignificantRunFn jxrDecodeSignificantRun =
  reinterpret_cast<DecodeSignificantRunFn>(dlsym(RTLD_NEXT, "DecodeSignificantRun"));

// jxrlib looks the run's bin up in a table of 15 entries (gSignificantRunBin) by the run's maximum.
constexpr int kMaxSignificantRun = 14;

}  // namespace

extern "C" __attribute__((visibility("default"))) int DecodeSignificantRun(int maxRun, CAdaptiveHuffman* huffman,
                                                                           BitIOInfo* io)
{
  if (maxRun > kMaxSignificantRun || !jxrDecodeSignificantRun) {
    vorn::detail::noteJxrCorruption();
    return 1;
  }
  return jxrDecodeSignificantRun(maxRun, huffman, io);
}
