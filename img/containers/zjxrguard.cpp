// Compiled into every binary that links the library (not into the static library, whose symbols
// the Python modules keep to themselves), so that the dynamic linker binds jxrlib's own calls of
// the functions below to these definitions.
#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "img/containers/zjxrguard_p.h"

namespace {

struct CAdaptiveHuffman;
struct BitIOInfo;
struct CWMImageStrCodec;  // one plane's decoder context
struct CWMImageInfo;
struct CWMIStrCodecParam;

using DecodeSignificantRunFn = int (*)(int, CAdaptiveHuffman*, BitIOInfo*);
using ContextFn = int (*)(CWMImageStrCodec*);
using ImageStrDecInitFn = int (*)(CWMImageInfo*, CWMIStrCodecParam*, void**);
using ImageStrDecTermFn = int (*)(void*);

template <class Fn>
Fn next(const char* name)
{
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// Resolved when the binary is loaded, after jxrlib.
const DecodeSignificantRunFn jxrDecodeSignificantRun = next<DecodeSignificantRunFn>("DecodeSignificantRun");
const ImageStrDecInitFn jxrImageStrDecInit = next<ImageStrDecInitFn>("ImageStrDecInit");
const ImageStrDecTermFn jxrImageStrDecTerm = next<ImageStrDecTermFn>("ImageStrDecTerm");
const ContextFn jxrStrDecInit = next<ContextFn>("StrDecInit");
const ContextFn jxrInitLookupTables = next<ContextFn>("initLookupTables");

constexpr int kOk = 0;      // ICERR_OK
constexpr int kError = -1;  // ICERR_ERROR

// jxrlib looks the run's bin up in a table of 15 entries (gSignificantRunBin) by the run's maximum.
constexpr int kMaxSignificantRun = 14;

// An image whose alpha channel is coded inside the image's codestream decodes through two contexts:
// the image's, which jxrlib hands out, and the alpha channel's, which the image's links. jxrlib's
// end of the decoder frees the alpha context's tables but not its own block, and each context's
// set-up of the row and column offset tables they share allocates them anew, the alpha context's
// overwriting the image's. The guard learns each image context's alpha context while jxrlib makes
// them (the image context's StrDecInit comes first, the alpha context's second), skips the image
// context's table set-up (the alpha context's comes right after it and makes the tables both use),
// and frees the alpha context once jxrlib has ended the image context.
struct ContextsBeingMade
{
  bool active = false;
  CWMImageStrCodec* image = nullptr;
  CWMImageStrCodec* alpha = nullptr;
};
thread_local ContextsBeingMade t_making;

std::mutex g_alphaMutex;
std::unordered_map<const void*, CWMImageStrCodec*> g_alphaOf;  // image context -> its alpha context

bool hasAlphaContext(const void* image)
{
  const std::lock_guard lock(g_alphaMutex);
  return g_alphaOf.count(image) != 0;
}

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

extern "C" __attribute__((visibility("default"))) int ImageStrDecInit(CWMImageInfo* info, CWMIStrCodecParam* param,
                                                                      void** context)
{
  if (!jxrImageStrDecInit)
    return kError;
  t_making = ContextsBeingMade{true};
  const int result = jxrImageStrDecInit(info, param, context);
  const ContextsBeingMade made = t_making;
  t_making = ContextsBeingMade{};
  if (result == kOk && *context) {
    // A context at an address jxrlib used before is a new one: whatever was noted for it goes.
    const std::lock_guard lock(g_alphaMutex);
    if (made.alpha && made.image == *context)
      g_alphaOf[*context] = made.alpha;
    else
      g_alphaOf.erase(*context);
  }
  return result;
}

extern "C" __attribute__((visibility("default"))) int StrDecInit(CWMImageStrCodec* context)
{
  if (!jxrStrDecInit)
    return kError;
  if (t_making.active) {
    if (!t_making.image)
      t_making.image = context;
    else if (!t_making.alpha)
      t_making.alpha = context;
  }
  return jxrStrDecInit(context);
}

extern "C" __attribute__((visibility("default"))) int initLookupTables(CWMImageStrCodec* context)
{
  if (!jxrInitLookupTables)
    return kError;
  if (hasAlphaContext(context))
    return kOk;
  return jxrInitLookupTables(context);
}

extern "C" __attribute__((visibility("default"))) int ImageStrDecTerm(void* context)
{
  if (!jxrImageStrDecTerm)
    return kError;
  // Taken out before jxrlib frees the context, whose address a new context may then get.
  CWMImageStrCodec* alpha = nullptr;
  {
    const std::lock_guard lock(g_alphaMutex);
    if (const auto it = g_alphaOf.find(context); it != g_alphaOf.end()) {
      alpha = it->second;
      g_alphaOf.erase(it);
    }
  }
  const int result = jxrImageStrDecTerm(context);
  if (alpha && result == kOk) {
    std::free(alpha);
  } else if (alpha) {
    const std::lock_guard lock(g_alphaMutex);
    g_alphaOf.emplace(context, alpha);
  }
  return result;
}
