// The text side of the Java bridge's line protocol: the framing of text replies, "info" replies and
// the conversions of their values. Plain text work without ITK, so that the fuzz build (clang,
// which ITK's headers refuse) takes it as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace itk::scifio {

// Appends a chunk of the child's standard output to a text reply, carriage returns removed; true
// once the reply is complete: at least two characters ending with two line feeds (an empty line).
bool takeReplyChunk(std::string& reply, std::string_view chunk);

// One key line and the value line after it, the value as received (still escaped).
struct InfoEntry
{
  std::string key;
  std::string value;
};

// The key and value lines of an "info" reply, taken two at a time; an empty key line is skipped on
// its own, and a key without a value line gets an empty value.
std::vector<InfoEntry> parseInfoReply(std::string_view reply);
// "\\" is a backslash, "\n" a line feed; a backslash before any other character drops both, and a
// backslash at the end is dropped.
std::string unescapeInfoValue(std::string_view value);
// The reply text up to its first line feed (all of it without one).
std::string firstLine(std::string_view reply);
// "1" and "true" are true; anything else is false.
bool parseBool(std::string_view text);
// Stream extraction in the classic locale: leading blanks skipped, text after the number ignored.
// Empty when no number of the type's range starts the text.
std::optional<std::int32_t> parseInt(const std::string& text);
std::optional<std::int16_t> parseShort(const std::string& text);
std::optional<double> parseReal(const std::string& text);
// True when a name can be carried by one command line (no tab, carriage return or line feed).
bool isSendable(std::string_view name);

}  // namespace itk::scifio
