// The five-dimensional image: one voxel block per time point with its info, associated images and
// metadata tags. Every processing operation takes and produces these.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kelpinfo.h"
#include "kelpmetatag.h"
#include "kelpregion.h"
#include "voxeltype.h"
#include "zsaturateoperation.h"
#include "zvoxelcoordinate.h"

namespace vorn {

class Kelp;

// Associated images (thumbnails, reduced-resolution pages) by plane key (t, c, z).
using KelpMetaImages = KelpPlaneMap<Kelp>;

// An image in memory. The block of time point t holds numChannels x depth x height x width voxels,
// channel slowest, x fastest, each block 64-byte aligned when this image allocated it.
//
// Blocks are shared-owned: an image that allocated them (ownsData) keeps one reference each, and a
// view or an array handed out elsewhere keeps its own, so a block lives as long as anyone still
// uses it. Borrowed memory (wrapData) is never freed here; an optional owner handle passed with it
// is kept alive by the image and every view of it.
//
// The class has no locks: concurrent reads are safe, writes need exclusive access (or disjoint
// voxels per thread).
class Kelp
{
public:
  using Block = std::shared_ptr<std::uint8_t>;

  // An empty image: no blocks, default info.
  Kelp() noexcept;
  // Allocates one block per time point; filled with 0, signed types with their minimum. An info
  // with a zero extent gives no blocks. Throws "Can not allocate memory for img <{}>" when the
  // memory is not available, and "Unsupported image type ..." for an invalid voxel type.
  explicit Kelp(KelpInfo info);
  // Deep: the copy owns fresh blocks, also when the source borrows its memory.
  Kelp(const Kelp& other);
  // Takes over blocks, containers and info; the source is left empty.
  Kelp(Kelp&& other) noexcept;
  // Copies deeply from an lvalue, moves from a temporary.
  Kelp& operator=(Kelp other) noexcept;
  ~Kelp();

  void swap(Kelp& other) noexcept;
  friend void swap(Kelp& a, Kelp& b) noexcept { a.swap(b); }

  // Releases this image's references to its blocks, empties both containers, resets the info.
  void clear();
  // Drops this image's references to its blocks (owned blocks are freed once no view or handed-out
  // array refers to them any more).
  void freeBuffers();

  // True without blocks or with any extent 0.
  bool isEmpty() const;

  // Replacing the info does not touch the blocks: keep them consistent. Operations that read
  // voxels refuse (ZException) an info that needs more blocks or bytes than the image has.
  const KelpInfo& info() const noexcept { return m_info; }
  KelpInfo& info() noexcept { return m_info; }

  std::uint64_t bytesPerChannel() const;
  std::uint64_t bytesPerTimePoint() const;

  // True when the blocks were allocated by this image (not a view, not wrapped memory).
  bool ownsData() const noexcept { return m_ownsData; }

  // Block of time point t (t below numBuffers, else ZException). Bulk code works on these.
  std::uint64_t numBuffers() const noexcept { return m_buffers.size(); }
  std::uint8_t* data(std::uint64_t t);
  const std::uint8_t* data(std::uint64_t t) const;
  template <VoxelValue T>
  T* typedData(std::uint64_t t)
  {
    return reinterpret_cast<T*>(data(t));
  }
  template <VoxelValue T>
  const T* typedData(std::uint64_t t) const
  {
    return reinterpret_cast<const T*>(data(t));
  }
  // The block of time point t with shared ownership, for arrays that must keep it alive beyond
  // this image (the Python binding). For wrapped memory it shares the owner handle, if any.
  Block sharedData(std::uint64_t t) const;

  // Borrows `data` holding numTimes consecutive blocks of info.timeByteNumber() bytes each. Nothing
  // is copied or freed; `owner`, when given, is kept alive as long as this image or a view of it.
  void wrapData(void* data, const KelpInfo& info, std::shared_ptr<void> owner = {});
  // Borrows width x height x depth doubles as a 1-channel, 1-time-point Float image.
  void wrapDoubleData(double* data, std::uint64_t width, std::uint64_t height, std::uint64_t depth,
                      std::shared_ptr<void> owner = {});

  // A borrowing image of channel c (all when c < 0) at time point t (all when t < 0); it shares
  // this image's blocks and keeps them alive. Throws "Invalid view of img, c:..., t:..., ...".
  Kelp view(std::int64_t c, std::int64_t t) const;
  // A borrowing image of plane z of channel c at time point t. Throws "Invalid view of img, z:...".
  Kelp viewPlane(std::int64_t z, std::int64_t c, std::int64_t t) const;
  // A new owning image with a copy of the region; an invalid region (negative start, or start at
  // or beyond a bounded end) gives an empty image. A region outside the image throws "Try to crop
  // img <{}> with invalid region <{}>". Meta images and tags are not copied.
  Kelp crop(const KelpRegion& region) const;

  // Sum of all voxels of all time points in double (each time point by a parallel reduction, the
  // time points added in order). An empty image gives 0.
  double sum() const;
  // Reverses the byte order of every voxel in place; 1-byte types are left unchanged.
  void swapBytes();
  // Every voxel as text, one line per row ("t:c:z:y: v v ...").
  std::string toDebugString() const;

  // Voxel (x, y, z, c, t) as double. Throws "Can not get voxel value of empty img <{}>" and
  // "value: Invalid coordinate (x, y, z, c, t) of img <{}>". Tests every call: not for loops.
  double value(const ZVoxelCoordinate& coord) const;
  // Voxel converted to T: between integer types modulo 2^bits, floating values truncated toward
  // zero (clamped to T's range, NaN gives 0) into integers.
  template <VoxelValue T>
  T value(std::uint64_t x, std::uint64_t y, std::uint64_t z, std::uint64_t c, std::uint64_t t) const;
  // Stores v saturated into the voxel type (rounded half away from zero, clamped, NaN gives 0).
  // Throws "Can not set voxel value to empty img <{}>" and "setValue: Invalid coordinate ...".
  template <VoxelValue T>
  void setValue(const ZVoxelCoordinate& coord, T v);
  // Sets every voxel of every time point to v saturated into the voxel type. An image without
  // blocks is left unchanged.
  template <VoxelValue T>
  Kelp& fill(T v);

  // Voxel arithmetic in place, every result saturated into this image's voxel type; the info,
  // meta images and tags stay. The other image needs the same five extents (its voxel type may
  // differ) and may be this image itself or a view of any alignment. Every check (extents, then
  // this image's voxel type, then the other's) comes before the first voxel is written, so a
  // failure leaves both images unchanged. The element rules are those of the functors in
  // zsaturateoperation.h: integer pairs exact then clamped, floating operands in IEEE arithmetic,
  // an integer divided by an integer 0 gives 0 or the bound on the dividend's side.
  Kelp& operator+=(const Kelp& other);
  Kelp& operator-=(const Kelp& other);
  Kelp& operator*=(const Kelp& other);
  Kelp& operator/=(const Kelp& other);
  // Division that gives 0 wherever the divisor voxel is zero (+0.0 and -0.0 included, NaN not),
  // so an alpha channel of 0 un-premultiplies to 0. Throws the division's size message.
  Kelp& secureDivideBy(const Kelp& rhs);
  // Replaces every voxel a by op(a, b), b the other image's voxel at the same position. Op is one
  // of the element functors of zsaturateoperation.h (MaximumOp is the one instantiated); the
  // kernel of that functor runs, so op carries no state.
  template <class Op>
  Kelp& binaryOperation(const Kelp& other, const Op& op);
  // A copy of this image multiplied by other (operator*=); this image and other stay unchanged.
  Kelp operator*(const Kelp& other) const;

  // Every voxel combined with a scalar. A zero scalar (+0.0 and -0.0; NaN is none) is tested
  // first: += 0 and -= 0 change nothing and check nothing, *= 0 sets every voxel to +0, /= 0
  // throws "Can not divide img by zero". An invalid voxel type throws before any voxel changes.
#define VORN_KELP_SCALAR_OPERATORS_(S)   Kelp& operator+=(S scalar);            Kelp& operator-=(S scalar);            Kelp& operator*=(S scalar);            Kelp& operator/=(S scalar);
  VORN_FOR_EACH_ARITHMETIC_SCALAR(VORN_KELP_SCALAR_OPERATORS_)
#undef VORN_KELP_SCALAR_OPERATORS_

  // A new image of double voxels with this image's values (64-bit integers round to nearest). A
  // double image gives a full copy (meta images and tags included); any other gives an image
  // with this info as Float of 8 bytes, validBitCount 0, and no meta images or tags.
  Kelp toDouble() const;

  KelpMetaImages& metaImages() noexcept { return m_metaImages; }
  const KelpMetaImages& metaImages() const noexcept { return m_metaImages; }
  KelpMetaTags& metaTags() noexcept { return m_metaTags; }
  const KelpMetaTags& metaTags() const noexcept { return m_metaTags; }

private:
  void allocate(bool withFill);
  // Throws unless every block holds a time point of the info ("{op}: ..." names the caller).
  void checkBlocks(const char* op) const;
  Kelp borrowed(KelpInfo info, std::uint64_t firstTime, std::uint64_t byteOffset) const;
  // The image-image frame shared by the operators above: size check, kernel of the type pair, one
  // kernel call per time point.
  Kelp& applyBinaryOperation(ArithmeticOp op, const Kelp& other);
  template <ArithmeticScalar S>
  Kelp& applyScalarOperation(ArithmeticOp op, S scalar);

  std::vector<Block> m_buffers;  // one per time point
  KelpMetaImages m_metaImages;
  KelpInfo m_info;
  KelpMetaTags m_metaTags;
  std::uint64_t m_blockBytes = 0;  // bytes usable from each block pointer
  bool m_ownsData = true;
};

#define VORN_KELP_VOXEL_EXTERN_(T, Format, Bytes)                                                   \
  extern template T Kelp::value<T>(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,     \
                                   std::uint64_t) const;                                           \
  extern template void Kelp::setValue<T>(const ZVoxelCoordinate&, T);                              \
  extern template Kelp& Kelp::fill<T>(T);
VORN_FOR_EACH_VOXEL_TYPE(VORN_KELP_VOXEL_EXTERN_)
#undef VORN_KELP_VOXEL_EXTERN_

extern template Kelp& Kelp::binaryOperation<MaximumOp>(const Kelp&, const MaximumOp&);

}  // namespace vorn
