// The text side of the Java bridge's line protocol: info replies, value conversions and the read
// command's block, apart from the process plumbing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <itkImageIORegion.h>

namespace itk::scifio {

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

// The five (index, size) pairs of "read" for the file's sizes X, Y, Z, T, C: each region dimension
// takes the next file dimension it fits in, the file dimensions skipped on the way and those after
// the last region dimension are sent as (0, 1). Empty when a region dimension other than (0, 1)
// fits no remaining file dimension, or a number does not fit 32 bits: such a block can not be asked
// for, and the child would answer another block than the one expected.
std::optional<std::array<std::pair<std::int32_t, std::int32_t>, 5>> readPairs(const ImageIORegion& region,
                                                                              const std::array<std::int64_t, 5>& sizes);

// Reorders planes stored component after component (each plane `pixels` values of `componentBytes`
// bytes per component, `components` planes in a row) into pixels with their components adjacent,
// for `planes` consecutive planes of `buffer`.
void interleavePlanes(char* buffer, std::size_t planes, std::size_t pixels, std::size_t components,
                      std::size_t componentBytes);

}  // namespace itk::scifio
