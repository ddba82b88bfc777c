// Packed little-endian structures in memory: a reader that decodes fields from a byte range and a
// writer that encodes them into a fixed buffer, each access checked against the range's size, so
// a structure laid out wrongly can never read or write past its memory.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vorn {

namespace detail {

// Fails the check "offset + dataSize <= memSize" with "Buffer overflow detected: " followed by
// the end offset of the access and the buffer size (logged, then ZException).
[[noreturn]] void structOverflow(std::size_t offset, std::size_t dataSize, std::size_t memSize);

template <class T>
T fromLittleEndian(const std::uint8_t* p) noexcept
{
  T value;
  std::memcpy(&value, p, sizeof(T));
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
    auto* b = reinterpret_cast<std::uint8_t*>(&value);
    for (std::size_t i = 0; i < sizeof(T) / 2; ++i)
      std::swap(b[i], b[sizeof(T) - 1 - i]);
  }
  return value;
}

template <class T>
void toLittleEndian(T value, std::uint8_t* p) noexcept
{
  std::memcpy(p, &value, sizeof(T));
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
    for (std::size_t i = 0; i < sizeof(T) / 2; ++i)
      std::swap(p[i], p[sizeof(T) - 1 - i]);
  }
}

}  // namespace detail

// Arithmetic fields (integers and IEEE floats) of a structure stored in a byte range, read one
// after the other from a running offset with their own width and no padding.
class ZStructReader
{
public:
  explicit ZStructReader(std::span<const std::uint8_t> memory) noexcept
    : m_memory(memory)
  {
  }

  template <class T>
  requires std::is_arithmetic_v<T> T read() { return detail::fromLittleEndian<T>(take(sizeof(T))); }
  // The next n bytes as they are stored.
  std::span<const std::uint8_t> bytes(std::size_t n) { return {take(n), n}; }
  void skip(std::size_t n) { take(n); }

  std::size_t offset() const noexcept { return m_offset; }
  std::size_t remaining() const noexcept { return m_memory.size() - m_offset; }

private:
  const std::uint8_t* take(std::size_t n)
  {
    if (n > m_memory.size() - m_offset)
      detail::structOverflow(m_offset, n, m_memory.size());
    const std::uint8_t* p = m_memory.data() + m_offset;
    m_offset += n;
    return p;
  }

  std::span<const std::uint8_t> m_memory;
  std::size_t m_offset = 0;
};

// Writes arithmetic fields into a buffer of memSize bytes from a running offset, packed.
class ZStructWriter
{
public:
  ZStructWriter(std::uint8_t* memory, std::size_t memSize) noexcept
    : m_memory(memory)
    , m_memSize(memSize)
  {
  }

  template <class T>
  requires std::is_arithmetic_v<T> ZStructWriter& write(T value)
  {
    detail::toLittleEndian(value, take(sizeof(T)));
    return *this;
  }
  ZStructWriter& writeBytes(std::string_view bytes)
  {
    if (!bytes.empty())
      std::memcpy(take(bytes.size()), bytes.data(), bytes.size());
    return *this;
  }
  // n zero bytes.
  ZStructWriter& zeros(std::size_t n)
  {
    if (n > 0)
      std::memset(take(n), 0, n);
    return *this;
  }

  std::size_t offset() const noexcept { return m_offset; }

private:
  std::uint8_t* take(std::size_t n)
  {
    if (n > m_memSize - m_offset)
      detail::structOverflow(m_offset, n, m_memSize);
    std::uint8_t* p = m_memory + m_offset;
    m_offset += n;
    return p;
  }

  std::uint8_t* m_memory;
  std::size_t m_memSize;
  std::size_t m_offset = 0;
};

}  // namespace vorn
