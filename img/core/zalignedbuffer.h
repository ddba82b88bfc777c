// 64-byte aligned allocation and a small owning byte array built on it. The alignment lets
// vector kernels use aligned loads on any buffer the library allocates.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

#include <sys/mman.h>

namespace vorn {

inline constexpr std::size_t kBufferAlignment = 64;

// Buffers of at least this many bytes start on a 2 MiB boundary and ask the system for huge pages
// (where it grants them on request): a first touch then faults once per 2 MiB instead of once per
// 4 KiB, which otherwise dominates the writing of a new image.
inline constexpr std::size_t kHugeBufferBytes = std::size_t(4) << 20;
inline constexpr std::size_t kHugePageBytes = std::size_t(2) << 20;

// Uninitialised memory of `bytes` bytes aligned to kBufferAlignment; nullptr for 0 bytes.
// Throws std::bad_alloc when the memory is not available. Release with alignedFree.
inline void* alignedAllocate(std::size_t bytes)
{
  if (bytes == 0)
    return nullptr;
  const bool huge = bytes >= kHugeBufferBytes;
  void* p = nullptr;
  if (::posix_memalign(&p, huge ? kHugePageBytes : kBufferAlignment, bytes) != 0 || !p)
    throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  if (huge)
    ::madvise(p, bytes, MADV_HUGEPAGE);  // advice only: a refusal leaves ordinary pages
#endif
  return p;
}

// Releases memory of alignedAllocate; nullptr is ignored.
inline void alignedFree(void* p) noexcept
{
  std::free(p);
}

// Deleter for std::unique_ptr / std::shared_ptr holding memory of alignedAllocate.
struct AlignedDeleter
{
  void operator()(void* p) const noexcept { alignedFree(p); }
};

// An owning, 64-byte aligned byte array. Copies duplicate the bytes; moves take them over and
// leave the source empty.
class AlignedBytes
{
public:
  AlignedBytes() noexcept = default;

  // `size` zero bytes.
  explicit AlignedBytes(std::size_t size)
  {
    if (size == 0)
      return;
    m_data = static_cast<std::uint8_t*>(alignedAllocate(size));
    m_size = size;
    std::fill_n(m_data, m_size, std::uint8_t{0});
  }

  // `size` bytes: a copy of the `count` bytes at `bytes` (count <= size), then zeros; each byte is
  // written once.
  AlignedBytes(const std::uint8_t* bytes, std::size_t count, std::size_t size)
  {
    if (size == 0)
      return;
    m_data = static_cast<std::uint8_t*>(alignedAllocate(size));
    m_size = size;
    const std::size_t copied = std::min(count, size);
    std::copy_n(bytes, copied, m_data);
    std::fill_n(m_data + copied, size - copied, std::uint8_t{0});
  }

  AlignedBytes(const AlignedBytes& other)
  {
    if (other.m_size == 0)
      return;
    m_data = static_cast<std::uint8_t*>(alignedAllocate(other.m_size));
    m_size = other.m_size;
    std::copy_n(other.m_data, m_size, m_data);
  }

  AlignedBytes(AlignedBytes&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr))
    , m_size(std::exchange(other.m_size, 0))
  {
  }

  AlignedBytes& operator=(const AlignedBytes& other)
  {
    if (this != &other) {
      AlignedBytes copy(other);
      swap(copy);
    }
    return *this;
  }

  AlignedBytes& operator=(AlignedBytes&& other) noexcept
  {
    AlignedBytes taken(std::move(other));
    swap(taken);
    return *this;
  }

  ~AlignedBytes() { alignedFree(m_data); }

  void swap(AlignedBytes& other) noexcept
  {
    std::swap(m_data, other.m_data);
    std::swap(m_size, other.m_size);
  }

  // Changes the size to `size` bytes: the first min(old, new) bytes are kept, added bytes are 0.
  // Reallocates on every change of size, so shrinking releases memory.
  void resize(std::size_t size)
  {
    if (size == m_size)
      return;
    AlignedBytes resized(size);
    if (const std::size_t kept = std::min(size, m_size))
      std::copy_n(m_data, kept, resized.m_data);
    swap(resized);
  }

  std::uint8_t* data() noexcept { return m_data; }
  const std::uint8_t* data() const noexcept { return m_data; }
  std::size_t size() const noexcept { return m_size; }
  bool empty() const noexcept { return m_size == 0; }

private:
  std::uint8_t* m_data = nullptr;
  std::size_t m_size = 0;
};

}  // namespace vorn
