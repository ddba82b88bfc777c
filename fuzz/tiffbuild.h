// A small TIFF built around fuzzed bytes, for the targets of what TIFF-based formats read beside
// the TIFF structure itself (the OME-XML document, the LSM records).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vorn::fuzz {

struct TiffTag
{
  std::uint16_t number = 0;
  std::uint16_t type = 0;  // TIFF field type: 1 BYTE, 2 ASCII
  std::vector<std::uint8_t> bytes;
};

// A little-endian TIFF: the header, then `tail` (so that small file offsets a fuzzed record holds
// land in fuzzed bytes), then `pages` planes of width x height 8-bit samples (`samples` per pixel,
// planes of separate samples), then `tag`'s bytes and one directory per page, the first with `tag`.
inline std::vector<std::uint8_t> buildTiff(unsigned pages, unsigned width, unsigned height, unsigned samples,
                                           const TiffTag& tag, const std::vector<std::uint8_t>& tail)
{
  std::vector<std::uint8_t> out;
  const auto put16 = [&](std::uint16_t v) { out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); };
  const auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      out.push_back(std::uint8_t(v >> (8 * i)));
  };
  const auto align = [&] {
    if (out.size() % 2)
      out.push_back(0);
  };
  out.insert(out.end(), {'I', 'I', 42, 0});
  put32(0);  // the first directory's offset, set below
  out.insert(out.end(), tail.begin(), tail.end());
  align();
  const std::uint32_t plane = width * height;
  std::vector<std::uint32_t> pixels;
  for (unsigned p = 0; p < pages * samples; ++p) {
    pixels.push_back(static_cast<std::uint32_t>(out.size()));
    for (std::uint32_t i = 0; i < plane; ++i)
      out.push_back(static_cast<std::uint8_t>(p * 37 + i));
  }
  align();
  const auto tagAt = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), tag.bytes.begin(), tag.bytes.end());
  align();
  std::vector<std::uint32_t> arrays(pages);  // offsets of the per-sample offsets and counts
  if (samples > 1) {
    for (unsigned p = 0; p < pages; ++p) {
      arrays[p] = static_cast<std::uint32_t>(out.size());
      for (unsigned s = 0; s < samples; ++s)
        put32(pixels[p * samples + s]);
      for (unsigned s = 0; s < samples; ++s)
        put32(plane);
      put16(8);
      for (unsigned s = 1; s < samples; ++s)
        put16(8);
    }
  }
  std::uint32_t previousNext = 4;
  for (unsigned p = 0; p < pages; ++p) {
    align();
    const auto at = static_cast<std::uint32_t>(out.size());
    std::memcpy(&out[previousNext], &at, 4);
    struct Entry
    {
      std::uint16_t tag, type;
      std::uint32_t count, value;
    };
    const bool many = samples > 1;
    std::vector<Entry> entries = {
      {256, 4, 1, width},
      {257, 4, 1, height},
      {258, 3, samples, many ? arrays[p] + 8 * samples : 8},
      {259, 3, 1, 1},
      {262, 3, 1, 1},
      {273, 4, samples, many ? arrays[p] : pixels[p]},
      {277, 3, 1, samples},
      {278, 4, 1, height},
      {279, 4, samples, many ? arrays[p] + 4 * samples : plane},
      {284, 3, 1, many ? 2u : 1u},
    };
    if (p == 0 && tag.number != 0) {
      const auto count = static_cast<std::uint32_t>(tag.bytes.size());
      std::uint32_t value = tagAt;
      if (count <= 4) {
        value = 0;
        std::memcpy(&value, tag.bytes.data(), count);
      }
      entries.push_back({tag.number, tag.type, count, value});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    put16(static_cast<std::uint16_t>(entries.size()));
    for (const Entry& e : entries) {
      put16(e.tag);
      put16(e.type);
      put32(e.count);
      if (e.type == 3 && e.count == 1) {
        put16(static_cast<std::uint16_t>(e.value));
        put16(0);
      } else {
        put32(e.value);
      }
    }
    previousNext = static_cast<std::uint32_t>(out.size());
    put32(0);
  }
  return out;
}

}  // namespace vorn::fuzz
