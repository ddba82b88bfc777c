// libFuzzer target: the Java bridge's text replies as the child's standard output would carry them,
// in chunks whose lengths the first byte chooses. Every complete reply is read as an "info" reply:
// its entries, their unescaped values (first key wins, as in the metadata dictionary) and every
// value conversion. A complete reply holds no carriage return and ends with an empty line; an
// unescaped value is never longer than the escaped one; no entry's key holds a line feed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "scifio/itkSCIFIOReply_p.h"

namespace {

void readInfo(const std::string& reply)
{
  using namespace itk::scifio;
  std::map<std::string, std::string> dictionary;
  for (const InfoEntry& entry : parseInfoReply(reply)) {
    if (entry.key.empty() || entry.key.find('\n') != std::string::npos || entry.value.find('\n') != std::string::npos)
      std::abort();
    const std::string value = unescapeInfoValue(entry.value);
    if (value.size() > entry.value.size())
      std::abort();
    dictionary.emplace(entry.key, value);
  }
  for (const auto& [key, value] : dictionary) {
    (void)parseBool(value);
    (void)parseInt(value);
    (void)parseShort(value);
    (void)parseReal(value);
    (void)isSendable(value);
  }
  (void)parseInt(firstLine(reply));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size == 0)
    return 0;
  const std::size_t step = data[0] % 61 + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string reply;
  for (std::size_t at = 0, k = 0; at < stream.size(); ++k) {
    const std::size_t n = std::min(stream.size() - at, (step * (k + 1)) % 97 + 1);
    const bool complete = itk::scifio::takeReplyChunk(reply, stream.substr(at, n));
    at += n;
    if (reply.find('\r') != std::string::npos || complete != (reply.size() >= 2 && reply.ends_with("\n\n")))
      std::abort();
    if (complete) {
      readInfo(reply);
      reply.clear();
    }
  }
  return 0;
}
