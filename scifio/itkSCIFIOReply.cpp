/*
 * Gathers text replies from arbitrary chunks and turns their lines into typed values. The
 * functions keep no state: the partial reply lives in the caller's string, which must start empty
 * for each reply. Splitting leaves values escaped, so unescaping is a separate, later step.
 */
#include "scifio/itkSCIFIOReply_p.h"

#include <algorithm>
#include <locale>
#include <sstream>

namespace itk::scifio {

bool takeReplyChunk(std::string& reply, std::string_view chunk)
{
  const std::size_t from = reply.size();
  reply.append(chunk);
  // Only the new part needs filtering, but the end test covers the whole reply, so a terminator
  // split between two chunks is still found.
  reply.erase(std::remove(reply.begin() + std::ptrdiff_t(from), reply.end(), '\r'), reply.end());
  return reply.size() >= 2 && reply.ends_with("\n\n");
}

std::vector<InfoEntry> parseInfoReply(std::string_view reply)
{
  std::vector<std::string_view> lines;
  for (std::size_t from = 0; from <= reply.size();) {
    const std::size_t end = std::min(reply.find('\n', from), reply.size());
    lines.push_back(reply.substr(from, end - from));
    from = end + 1;
  }
  std::vector<InfoEntry> entries;
  for (std::size_t i = 0; i < lines.size();) {
    if (lines[i].empty()) {
      ++i;
      continue;
    }
    InfoEntry entry{std::string(lines[i]), i + 1 < lines.size() ? std::string(lines[i + 1]) : std::string()};
    entries.push_back(std::move(entry));
    // An empty value is consumed with its key: "a\n\nb\n2\n\n" gives (a, "") and (b, "2").
    i += 2;
  }
  return entries;
}

std::string unescapeInfoValue(std::string_view value)
{
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      out += value[i];
      continue;
    }
    // Steps onto the escaped character, so "\\\\n" yields a backslash and an n, not a line feed.
    if (++i == value.size())
      break;
    if (value[i] == '\\')
      out += '\\';
    else if (value[i] == 'n')
      out += '\n';
  }
  return out;
}

std::string firstLine(std::string_view reply)
{
  return std::string(reply.substr(0, reply.find('\n')));
}

bool parseBool(std::string_view text)
{
  return text == "1" || text == "true";
}

namespace {

template <class T>
std::optional<T> extract(const std::string& text)
{
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  T value{};
  // Out-of-range numbers fail extraction too: "40000" is empty as a short, while "12px" gives 12.
  if (!(in >> value))
    return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::int32_t> parseInt(const std::string& text)
{
  return extract<std::int32_t>(text);
}

std::optional<std::int16_t> parseShort(const std::string& text)
{
  return extract<std::int16_t>(text);
}

std::optional<double> parseReal(const std::string& text)
{
  return extract<double>(text);
}

bool isSendable(std::string_view name)
{
  return name.find_first_of("\t\r\n") == std::string_view::npos;
}

}  // namespace itk::scifio
