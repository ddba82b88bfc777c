// Metadata tags found next to the voxels of a file, typed with the TIFF field types whatever
// format they came from, and the plane-keyed containers an image keeps them (and its associated
// images) in.
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "img/core/zalignedbuffer.h"

class QString;

namespace vorn {

// The bytes of a tag: its own, or a view of bytes that another owner keeps unchanged (a long text
// kept with a file's parsed structure, handed to every read of the file without a copy). The first
// write through data() takes a copy of viewed bytes, so no write reaches the other owner. Viewed
// bytes keep their owner's alignment (a tag's own are 64-byte aligned).
class KelpTagBytes
{
public:
  KelpTagBytes() noexcept = default;
  explicit KelpTagBytes(AlignedBytes bytes) noexcept
    : m_own(std::move(bytes))
  {
  }
  // The `size` bytes at `bytes`, kept alive and unchanged by `owner`.
  KelpTagBytes(std::shared_ptr<const void> owner, const std::uint8_t* bytes, std::size_t size) noexcept
    : m_owner(std::move(owner))
    , m_view(bytes)
    , m_viewSize(size)
  {
  }

  const std::uint8_t* data() const noexcept { return m_owner ? m_view : m_own.data(); }
  std::uint8_t* data()
  {
    detach();
    return m_own.data();
  }
  std::size_t size() const noexcept { return m_owner ? m_viewSize : m_own.size(); }
  bool empty() const noexcept { return size() == 0; }
  // As AlignedBytes::resize.
  void resize(std::size_t size)
  {
    detach();
    m_own.resize(size);
  }
  // True while the bytes are a view of another owner's.
  bool isShared() const noexcept { return m_owner != nullptr; }

private:
  void detach()
  {
    if (!m_owner)
      return;
    m_own = AlignedBytes(m_view, m_viewSize, m_viewSize);
    m_owner.reset();
    m_view = nullptr;
    m_viewSize = 0;
  }

  AlignedBytes m_own;
  std::shared_ptr<const void> m_owner;
  const std::uint8_t* m_view = nullptr;
  std::size_t m_viewSize = 0;
};

// One named, typed value. m_data holds m_count values of type m_dataType in host byte order.
class KelpMetaTag
{
public:
  KelpMetaTag() = default;

  // ASCII tag without a tag number: the text's bytes and a closing zero (m_count = bytes + 1).
  KelpMetaTag(std::string name, std::string_view text);

  // The same tag of a text that `text` keeps: its bytes and closing zero are shared with it, not
  // copied (until the tag is written).
  KelpMetaTag(std::string name, std::shared_ptr<const std::string> text);

  // ASCII tag: the UTF-8 bytes of `text` and a closing zero (m_count = UTF-8 bytes + 1).
  KelpMetaTag(std::string name, const QString& text, std::int32_t tag);

  // Sets the fields and allocates zeroed data for them (resizeData), for readers to fill.
  // Throws ZException "Invalid DataType {}" for an unknown type, or when the size overflows.
  KelpMetaTag(std::string name, std::int32_t tag, std::uint16_t dataType, std::uint64_t count);

  // Resizes the data to m_count values of m_dataType: kept bytes keep their values, added ones
  // are 0. Throws ZException for an unknown type or a byte size that does not fit in memory
  // addressing.
  void resizeData();

  // Byte size of one value of the TIFF field type `dataType` (1-13, 16-18). Any other code throws
  // ZException "Invalid DataType {}".
  static std::size_t dataTypeSize(std::uint16_t dataType);

  std::uint8_t* dataArray() noexcept { return m_data.data(); }
  const std::uint8_t* dataArray() const noexcept { return m_data.data(); }

  std::string m_name;
  std::int32_t m_tag = 0;        // TIFF tag number; 0 for a tag that has none
  std::uint16_t m_dataType = 2;  // TIFF field type; 2 is ASCII
  std::uint64_t m_count = 0;     // number of values; an ASCII closing zero counts
  KelpTagBytes m_data;

private:
  void setText(std::string_view bytes);
};

// Plane key (t, c, z), ordered lexicographically in that order; -1 in a position stands for every
// index of that dimension.
struct KelpPlaneKey
{
  std::int64_t t = -1;
  std::int64_t c = -1;
  std::int64_t z = -1;

  friend auto operator<=>(const KelpPlaneKey&, const KelpPlaneKey&) = default;
};

// The key of entries that concern the whole image.
inline constexpr KelpPlaneKey kWholeImageKey{-1, -1, -1};

// Ordered map from plane key to a list of values in insertion order. V may still be incomplete
// where the map is declared as a member (an image holding its associated images).
template <class V>
class KelpPlaneMap
{
public:
  using List = std::vector<V>;
  using Map = std::map<KelpPlaneKey, List>;

  KelpPlaneMap() = default;
  KelpPlaneMap(const KelpPlaneMap&) = default;
  KelpPlaneMap& operator=(const KelpPlaneMap&) = default;
  // Moves take over the map; the source is left with an empty one.
  KelpPlaneMap(KelpPlaneMap&& other) noexcept
    : m_map(std::exchange(other.m_map, Map()))
  {
  }
  KelpPlaneMap& operator=(KelpPlaneMap&& other) noexcept
  {
    m_map = std::exchange(other.m_map, Map());
    return *this;
  }

  // The list of `key`, inserting an empty one when the key is absent.
  List& operator[](const KelpPlaneKey& key) { return m_map[key]; }

  // The list of `key`, or an empty list when the key is absent; inserts nothing.
  const List& find(const KelpPlaneKey& key) const
  {
    auto it = m_map.find(key);
    return it == m_map.end() ? m_empty : it->second;
  }

  // Appends a tag to the whole-image list.
  void add(V value) requires std::same_as<V, KelpMetaTag> { m_map[kWholeImageKey].push_back(std::move(value)); }

  const Map& map() const noexcept { return m_map; }
  typename Map::const_iterator begin() const noexcept { return m_map.begin(); }
  typename Map::const_iterator end() const noexcept { return m_map.end(); }
  bool empty() const noexcept { return m_map.empty(); }
  std::size_t size() const noexcept { return m_map.size(); }
  void clear() noexcept { m_map.clear(); }

private:
  Map m_map;
  List m_empty;
};

using KelpMetaTags = KelpPlaneMap<KelpMetaTag>;

}  // namespace vorn
