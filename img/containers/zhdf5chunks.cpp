/*
 * Turns the text of HDF5's lister into a map of chunk records and a table of dataset facts, then
 * judges from those facts whether a dataset's chunks can be decoded without the library. The
 * parser makes one pass over the lines and carries the current dataset from its object line to the
 * indented lines below it. Filter, type and chunk-shape lines fill that dataset's facts, and chunk
 * lines read the filter facts gathered so far, so filters must be listed ahead of the chunks.
 * Extents that can't be read leave an empty list, which the later readability test refuses.
 */
#include "img/containers/zhdf5chunks.h"

#include <algorithm>
#include <array>
#include <bit>

#include <boost/container_hash/hash.hpp>
#include <boost/regex.hpp>
#include <fmt/format.h>
#include <glog/logging.h>

#include "img/core/zfileutils.h"

namespace vorn {

namespace {

// The lister's lines that matter, each matched whole; built once per process.
struct ListingExpressions
{
  boost::regex data{R"(^/Img/TimePoint(\d+)/Channel(\d+)/Z(\d+)/Data\s+Dataset\s+(.*))"};
  boost::regex level{R"(^/Img/TimePoint(\d+)/Channel(\d+)/Z(\d+)/DownsampledBy(\d+)Data\s+Dataset\s+(.*))"};
  boost::regex filter{R"(^\s*Filter-(\d+)\:\s+(.*))"};
  // Groups: flags in hex, stored length, file address, then the bracketed offsets, row before
  // column. The third offset has to be present but is not used.
  boost::regex chunk{R"(^\s*0x([xa-fA-F0-9]+)\s+(\d+)\s+(\d+)\s+\[(\d+)[,\s]+(\d+)[,\s]+(\d+)[,\s]*\])"};
  // Four blanks: the type of the dataset itself; its attributes' types are indented further.
  boost::regex type{R"(^    Type:\s+(.*?)\s*)"};
  boost::regex chunkShape{R"(^\s*Chunks:\s+\{([^}]*)\}.*)"};
  // A filter entry: name, "-", id, then flags and client values.
  boost::regex filterEntry{R"(^(.*)-(\d+)(?:\s.*)?)"};
  boost::regex extents{R"(^\{([^}]*)\}.*)"};
};

const ListingExpressions& expressions()
{
  static const ListingExpressions e;
  return e;
}

// The view points into the matched line, so the listing's text must outlive the call.
std::uint64_t number(const boost::csub_match& m, int base = 10)
{
  return parseUnsignedInteger(std::string_view(m.first, static_cast<std::size_t>(m.length())), base);
}

// "600/600, 700/Inf" or "512, 512": the numbers before each "/"; empty when a field is not one.
std::vector<std::uint64_t> extentList(std::string_view text)
{
  std::vector<std::uint64_t> values;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string_view field = text.substr(0, comma);
    field = field.substr(0, field.find('/'));
    const std::size_t first = field.find_first_not_of(' ');
    const std::size_t last = field.find_last_not_of(' ');
    if (first == std::string_view::npos)
      return {};
    field = field.substr(first, last - first + 1);
    // At most 19 digits stay below 2^64, so the conversion can't overflow; a longer field empties
    // the list instead of throwing.
    if (field.find_first_not_of("0123456789") != std::string_view::npos || field.size() > 19)
      return {};
    values.push_back(parseUnsignedInteger(field));
    if (comma == std::string_view::npos)
      break;
    text.remove_prefix(comma + 1);
  }
  return values;
}

Hdf5ChunkListing parseError(std::string_view line)
{
  LOG(ERROR) << "parse hdf5 chunk error: " << line;
  return {};
}

Hdf5ChunkListing parseListing(std::string_view output);

// What the latest object line named, which decides whether the indented lines after it are
// recorded, skipped or an error.
enum class Object
{
  none,     // no object line yet
  dataset,  // a plane dataset of the vorn layout
  other     // any other group, dataset or link
};

}  // namespace

std::size_t Hdf5KeyHash::operator()(const Hdf5ChunkKey& k) const noexcept
{
  // Combining depends on order, so keys with x and y swapped start from different seeds. Hash only
  // fields that operator== compares, or equal keys could miss each other.
  std::size_t seed = 0;
  for (std::uint64_t v : {k.x, k.y, k.z, k.c, k.t, k.f})
    boost::hash_combine(seed, v);
  return seed;
}

std::size_t Hdf5KeyHash::operator()(const Hdf5DatasetKey& k) const noexcept
{
  std::size_t seed = 0;
  for (std::uint64_t v : {k.t, k.c, k.z, k.f})
    boost::hash_combine(seed, v);
  return seed;
}

Hdf5ChunkListing parseHdf5ChunkListing(std::string_view output)
{
  try {
    return parseListing(output);
  } catch (const boost::regex_error& e) {
    // A line too complex for the matcher: the listing cannot be trusted as a whole.
    LOG(ERROR) << "parse hdf5 chunk error: " << e.what();
    return {};
  }
}

namespace {

Hdf5ChunkListing parseListing(std::string_view output)
{
  const ListingExpressions& e = expressions();
  Hdf5ChunkListing listing;
  Object object = Object::none;
  Hdf5DatasetKey current;
  // Points into a flat map, whose elements move when it grows. It stays valid because each
  // insertion into datasets is followed by setting it anew or by returning.
  Hdf5DatasetFacts* facts = nullptr;
  boost::cmatch m;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    const char* first = line.data();
    const char* last = line.data() + line.size();

    const bool isData = boost::regex_match(first, last, m, e.data);
    // Tested before the general "/" check below, which would otherwise take plane datasets for
    // other objects.
    if (isData || boost::regex_match(first, last, m, e.level)) {
      // "/Img/TimePoint0/Channel1/Z7/DownsampledBy2Data" gives t 0, c 1, z 7, f 2. "Data" has no
      // factor group, so its remaining text is group 4 rather than 5.
      current = {number(m[1]), number(m[2]), number(m[3]), isData ? 1 : number(m[4])};
      auto [it, inserted] = listing.datasets.try_emplace(current);
      // The key holds the factor, not the name, so "DownsampledBy1Data" beside "Data" of the same
      // plane also counts as a duplicate.
      if (!inserted)
        return parseError(line);
      facts = &it->second;
      const boost::csub_match& rest = m[isData ? 4 : 5];
      boost::cmatch dims;
      if (boost::regex_match(rest.first, rest.second, dims, e.extents))
        facts->dims = extentList(std::string_view(dims[1].first, static_cast<std::size_t>(dims[1].length())));
      object = Object::dataset;
      continue;
    }
    if (!line.empty() && line.front() == '/') {
      object = Object::other;
      facts = nullptr;
      continue;
    }
    if (boost::regex_match(first, last, m, e.chunk)) {
      if (object == Object::none)
        return parseError(line);
      if (object == Object::other)
        continue;
      const std::uint64_t flags = number(m[1], 16);
      KelpHDF5Tile tile;
      tile.length = number(m[2]);
      tile.offset = number(m[3]);
      // Without a filter the mask bit means nothing, so the chunk counts as raw. With one, flags
      // 0x1 mean raw and 0x0 filtered.
      tile.filtered = facts->filters > 0 && (flags & 1) == 0;
      // AUTO is also recorded for datasets with no filter or an unknown one, so it does not prove
      // deflate by itself.
      tile.compression = facts->compression == Compression::JPEGXR ? Compression::JPEGXR : Compression::AUTO;
      // The listing puts the row first: [512, 0, 0] becomes y 512, x 0.
      const Hdf5ChunkKey key{number(m[5]), number(m[4]), current.z, current.c, current.t, current.f};
      if (!listing.chunks.emplace(key, tile).second)
        return parseError(line);
      ++facts->chunks;
      continue;
    }
    if (object != Object::dataset)
      continue;
    if (boost::regex_match(first, last, m, e.filter)) {
      const std::string_view entry(m[2].first, static_cast<std::size_t>(m[2].length()));
      boost::cmatch parts;
      const bool parsed = boost::regex_match(m[2].first, m[2].second, parts, e.filterEntry);
      // "deflate-1 OPT {6}" yields id 1. An entry that doesn't parse, or whose id is too long,
      // gets 0 and so ends as otherFilter.
      const std::uint64_t id = parsed && parts[2].length() <= 19 ? number(parts[2]) : 0;
      Compression compression = Compression::NONE;
      // Both name and id must agree; id 488 under another name is recorded as an unknown filter.
      if (entry.find("jpegxr") != std::string_view::npos && id == 488)
        compression = Compression::JPEGXR;
      else if (id == 1)
        compression = Compression::AUTO;
      else
        facts->otherFilter = true;
      // Only the first filter sets the compression. Later ones just raise the count, and
      // rawReadable refuses more than one.
      if (facts->filters++ == 0)
        facts->compression = compression;
    } else if (boost::regex_match(first, last, m, e.type)) {
      facts->type.assign(m[1].first, m[1].second);
    } else if (boost::regex_match(first, last, m, e.chunkShape)) {
      facts->chunkDims = extentList(std::string_view(m[1].first, static_cast<std::size_t>(m[1].length())));
    }
  }
  return listing;
}

}  // namespace

std::vector<std::string> littleEndianTypeNames(const KelpInfo& info)
{
  const std::uint64_t bits = info.bytesPerVoxel * 8;
  std::vector<std::string> names;
  switch (info.voxelFormat) {
    case VoxelFormat::Unsigned:
      names.push_back(fmt::format("{}-bit little-endian unsigned integer", bits));
      break;
    case VoxelFormat::Signed:
      names.push_back(fmt::format("{}-bit little-endian integer", bits));
      break;
    case VoxelFormat::Float:
      names.push_back(fmt::format("IEEE {}-bit little-endian float", bits));
      break;
  }
  // On a big-endian machine the native names would describe the opposite byte order, so only the
  // explicit texts are returned.
  if constexpr (std::endian::native != std::endian::little)
    return names;
  const bool isUnsigned = info.voxelFormat == VoxelFormat::Unsigned;
  const char* prefix = isUnsigned ? "native unsigned " : "native ";
  if (info.voxelFormat == VoxelFormat::Float) {
    if (info.bytesPerVoxel == 4)
      names.emplace_back("native float");
    if (info.bytesPerVoxel == 8)
      names.emplace_back("native double");
    return names;
  }
  switch (info.bytesPerVoxel) {
    case 1:
      // Spelled out because the signed name carries the word "signed", which the prefix lacks.
      names.emplace_back(isUnsigned ? "native unsigned char" : "native signed char");
      break;
    case 2:
      names.push_back(std::string(prefix) + "short");
      break;
    case 4:
      names.push_back(std::string(prefix) + "int");
      break;
    case 8:
      // Both C types can be 8 bytes wide, so either name is accepted.
      names.push_back(std::string(prefix) + "long");
      names.push_back(std::string(prefix) + "long long");
      break;
    default:
      break;
  }
  return names;
}

bool rawReadable(const Hdf5DatasetFacts& facts, const KelpInfo& info, std::uint64_t levelWidth,
                 std::uint64_t levelHeight)
{
  const std::vector<std::uint64_t> dims{levelHeight, levelWidth};
  // A level 1000 wide and 300 high needs extents {300, 1000} and chunks {300, 512}.
  const std::vector<std::uint64_t> chunkDims{std::min(levelHeight, kVornChunkSize),
                                             std::min(levelWidth, kVornChunkSize)};
  if (facts.dims != dims || facts.chunkDims != chunkDims || facts.otherFilter || facts.filters > 1)
    return false;
  const std::vector<std::string> names = littleEndianTypeNames(info);
  // The text must match exactly, so a big-endian type or one of another width fails here.
  if (std::find(names.begin(), names.end(), facts.type) == names.end())
    return false;
  if (facts.filters == 1 && facts.compression == Compression::JPEGXR)
    return info.voxelFormat == VoxelFormat::Unsigned && (info.bytesPerVoxel == 1 || info.bytesPerVoxel == 2);
  // Only an empty pipeline or a single deflate gets this far, and both suit every voxel type whose
  // name matched.
  return true;
}

}  // namespace vorn
