// The five-dimensional image: one voxel block per time point with its info, associated images and
// metadata tags. Every processing operation takes and produces these.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include <QString>
#include <QStringList>

#include "img/core/arithmeticop.h"
#include "img/core/kelpenums.h"
#include "img/core/kelpinfo.h"
#include "img/core/kelpmetatag.h"
#include "img/core/kelpregion.h"
#include "img/core/kelpsource.h"
#include "img/core/kelpsubblock.h"
#include "img/core/kelpwriteparameters.h"
#include "img/core/voxeltype.h"
#include "img/core/zvoxelcoordinate.h"

namespace vorn {

class Kelp;
class KelpSliceProvider;
class KelpBlockProvider;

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
  // As Kelp(info), but the voxels are left as the allocator gives them, for callers that overwrite
  // every voxel at once (file readers). Throws as Kelp(info).
  static Kelp forOverwrite(KelpInfo info);
  // Reads a region of a scene of a file at the ratios through the calling thread's registry
  // (KelpIO::readImg; Unknown chooses the format by file name). Throws its ZException.
  explicit Kelp(const QString& file, const KelpRegion& region = KelpRegion(), std::size_t scene = 0,
                std::size_t xRatio = 1, std::size_t yRatio = 1, std::size_t zRatio = 1,
                FileFormat format = FileFormat::Unknown);
  // Reads a region of a scene of an image sequence at the ratios (KelpIO::readImgSequence).
  Kelp(const QStringList& files, Dimension catDim, bool catScenes, const KelpRegion& region, std::size_t scene,
       std::size_t xRatio, std::size_t yRatio, std::size_t zRatio, FileFormat format, bool expandXY,
       bool expandWithMaxValue);
  // Reads a source at the ratios (KelpIO::readImg of a source).
  explicit Kelp(const KelpSource& source, std::size_t xRatio = 1, std::size_t yRatio = 1, std::size_t zRatio = 1);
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
  // Borrows one block per time point (info.numTimes of them, info.timeByteNumber() bytes each);
  // each block's owner is kept alive as long as this image or a view of it. Nothing is copied.
  void wrapBlocks(std::vector<Block> blocks, const KelpInfo& info);
  // Borrows width x height x depth doubles as a 1-channel, 1-time-point Float image.
  void wrapDoubleData(double* data, std::uint64_t width, std::uint64_t height, std::uint64_t depth,
                      std::shared_ptr<void> owner = {});

  // A second handle on this image as it is now: it shares every block (nothing is copied, and no
  // block is freed while it lives), copies the info and tags, holds snapshots of the associated
  // images and keeps the ownership flag. Whatever later replaces this image's blocks or info
  // leaves the snapshot consistent, so a call can work on it without holding this image.
  Kelp snapshot() const;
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
  // Smallest and largest voxel of all channels and time points, found in the voxel type and then
  // converted: to double as the nearest value; to the 64-bit integer types clamped to their range,
  // floating values truncated toward zero first and NaN giving 0. NaN voxels are ignored (an image
  // of NaN only gives NaN, or 0 in integers). An empty image gives (0, 0). Throws "Unsupported image
  // type {} with {} bytes per voxel" for an invalid voxel type, even when empty.
  void minMax(std::uint64_t& min, std::uint64_t& max) const;
  void minMax(std::int64_t& min, std::int64_t& max) const;
  void minMax(double& min, double& max) const;
  // Counts of all voxels (every channel and time point) in 256 bins for 1-byte types and 65536
  // for wider ones, spanning the voxel type's value range as the info gives it (validBitCount for
  // 1- and 2-byte Unsigned, 0 to 1 for Float; values outside are not counted, nor is NaN). A
  // non-empty mask of any voxel type and the same five extents selects the voxels where it is not
  // 0; an empty mask selects all. Throws "histogram mask has different size <mask> than current
  // img <img>" and "Unsupported image type ..." for the image, then the mask. Parallel for large
  // images; memory: one set of counts per worker thread.
  std::vector<std::uint64_t> histogram(const Kelp& mask) const;
  // A Float 8-byte image (validBitCount 0, other info kept) mapping the voxel type's value range
  // as the info gives it onto 0 to 1, values outside clamped; NaN stays NaN.
  Kelp toNormalizedDouble() const;
  // An Unsigned 1-byte image (validBitCount 0, other info kept): v <= low gives 0, v >= high 255,
  // values between trunc((v - low) / (high - low) x 255). The bounds are taken into the voxel type
  // first (integers truncated toward zero, clamped to the type's range); equal bounds stand for
  // the type's whole range (Float: 0 to 1). NaN voxels give 0. Throws ZException for NaN bounds.
  Kelp convertToUInt8(double low, double high) const;
  // Divides the colour channels in place by the last channel (alpha): Float images by its values,
  // other types by alpha normalised to 0 to 1, with 0 where alpha is 0 and the quotient rounded
  // and saturated. Images with at most one channel, or empty, are left unchanged.
  void unpremultiplyAlpha();
  // True when the voxels are of type T.
  template <VoxelValue T>
  bool isType() const noexcept
  {
    return m_info.voxelFormat == VoxelTraits<T>::format && m_info.bytesPerVoxel == VoxelTraits<T>::bytes;
  }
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

  // Writes the source's voxels into this image over their overlap in all five dimensions, the
  // source's voxel (0, 0, 0, 0, 0) landing at `offset` (components may be negative). Equal voxel
  // types copy rows as bytes; otherwise each value is converted with saturateCast. Nothing outside
  // the overlap, and nothing of the info, tags or associated images, changes. An empty image or a
  // placement without overlap only logs a warning. Several threads may paste into one image at
  // once when their overlaps are disjoint. Throws "Unsupported image type ..." for a voxel type
  // outside the ten (the destination's checked first). No allocation.
  Kelp& paste(const Kelp& source, const ZVoxelCoordinate& offset);
  // As paste, but each voxel of the overlap keeps its own value when that is strictly greater than
  // the source's value converted to this image's type, and takes the converted value otherwise.
  // NaN yields to a number on either side (a NaN stays only against NaN).
  Kelp& pasteMax(const Kelp& source, const ZVoxelCoordinate& offset);

  // Joins the images one after another along a dimension, in list order, as raw bytes. Empty
  // images (and null pointers) are skipped; none left gives an empty image, one a deep copy of it.
  // Every image must have the first one's voxel type and its extents off the joined dimension,
  // else "Can not concat img <{}> and img <{}>". The result has the first image's info with the
  // joined extent summed; along C the channel names and colours of all images, along T the time
  // stamps 0, 1, ...; no tags and no associated images. Throws "invalid dimension {}".
  static Kelp concat(const std::vector<Kelp>& images, Dimension dim);
  static Kelp concat(const std::vector<const Kelp*>& images, Dimension dim);

  // Voxel-wise combination of images of equal extents and voxel type. Empty images (and null
  // pointers) are skipped; none left gives an empty image, one a deep copy of it. Max and Min
  // ignore NaN (all-NaN gives NaN) and, like First, start from a deep copy of the first image
  // (tags kept); Mean (exact for integers, truncated toward zero) and Median (NaN ignored,
  // integer medians truncated) build a new image without tags. Throws "Can not combine img <{}>
  // and img <{}>" for a mismatch and "Can not combine img with merge mode Interpolation" for a
  // mode without a voxel-wise rule. The vector form combines by Mean.
  static Kelp combine(const std::vector<Kelp>& images);
  static Kelp combine(const std::vector<const Kelp*>& images, ImgMergeMode mode = ImgMergeMode::Mean);

  // Maximum along z of every column, per channel and time point, NaN ignored (all-NaN gives NaN):
  // an image of depth 1 with this image's info otherwise, without tags. An empty image or one of
  // depth 1 gives a deep copy.
  Kelp zMaxProjection() const;

  // Resampling. The const forms return a new image and leave this one alone; the others compute
  // the same result, swap it into this image and return it (an image whose result would equal it
  // is left untouched, and a failure leaves it as it was). Call the const forms through
  // std::as_const on a non-const image.
  //
  // Resizes every channel of every time point to desWidth x desHeight x desDepth (each at least 1)
  // with the half-sample convention and edge replication; antialiasing stretches the kernel when
  // shrinking (antialiasingForNearest for Nearest). A depth change resizes channel volumes, else
  // planes. Voxel sizes scale by old / new extent; the result carries no metadata tags or
  // associated images unless the extents stay, which gives a deep copy. Sums are made in double
  // and stored saturated (floats clamped to the float range); with useMultithreading rows and
  // planes run as parallel tasks with bit-identical results.
  Kelp resize(std::uint64_t desWidth, std::uint64_t desHeight, std::uint64_t desDepth, Interpolant interpolant,
              bool antialiasing, bool antialiasingForNearest, bool useMultithreading) const;
  Kelp& resize(std::uint64_t desWidth, std::uint64_t desHeight, std::uint64_t desDepth, Interpolant interpolant,
               bool antialiasing, bool antialiasingForNearest, bool useMultithreading);
  // Resizes to ceil(extent x scale) per axis (scales finite and positive), multithreaded. The
  // in-place form does nothing when all scales are 1.
  Kelp zoom(double scaleX, double scaleY, double scaleZ, Interpolant interpolant, bool antialiasing,
            bool antialiasingForNearest) const;
  Kelp& zoom(double scaleX, double scaleY, double scaleZ, Interpolant interpolant, bool antialiasing,
             bool antialiasingForNearest);
  // Reduces whole blocks of blockWidth x blockHeight x blockDepth voxels (each at least 1; partial
  // blocks at the far edges) to one voxel each: Max, Min (NaN ignored, all-NaN gives NaN), Mean
  // (integer means from the exact sum, truncated toward zero), Median (NaN ignored; integer
  // medians truncated toward zero), First; Interpolation resizes to the same extents with Cubic.
  // Voxel sizes are multiplied by the block sizes (Interpolation keeps the resize's). The in-place
  // form does nothing when all block sizes are 1.
  Kelp blockDownsample(std::uint64_t blockWidth, std::uint64_t blockHeight, std::uint64_t blockDepth,
                       ImgMergeMode mergeMode) const;
  Kelp& blockDownsample(std::uint64_t blockWidth, std::uint64_t blockHeight, std::uint64_t blockDepth,
                        ImgMergeMode mergeMode);

  // Full box sums for normalised cross-correlation: voxel (x, y, z, c, t) of the result, of extents
  // W + tw - 1, H + th - 1, D + td - 1, sums the voxels (x', y', z', c, t) of this image with
  // x - tw < x' <= x (and likewise in y and z). Floating sums are made in the voxel type; integer
  // sums exactly, saturated only when stored. Throws for a zero template size.
  Kelp blockSum(std::uint64_t tw, std::uint64_t th, std::uint64_t td) const;
  // The box [x0, x1) x [y0, y1) x [z0, z1) of blockSum's result, computed directly.
  Kelp blockSumPart(std::uint64_t tw, std::uint64_t th, std::uint64_t td, std::uint64_t x0, std::uint64_t x1,
                    std::uint64_t y0, std::uint64_t y1, std::uint64_t z0, std::uint64_t z1) const;
  // Reflects the voxels through the centre in all five dimensions, in place (info, tags and
  // associated images stay).
  Kelp& reverseAll();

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
  // What a copy of this image combined in place with other (op of the operators above) or with a
  // scalar (op add, subtract, multiply or divide) would be, made in one pass into a new image: the
  // same info, meta images, tags and voxels, and the same failures, raised before any allocation.
  Kelp arithmeticResult(ArithmeticOp op, const Kelp& other) const;
  template <ArithmeticScalar S>
  Kelp arithmeticResult(ArithmeticOp op, S scalar) const;

  // Every voxel combined with a scalar. A zero scalar (+0.0 and -0.0; NaN is none) is tested
  // first: += 0 and -= 0 change nothing and check nothing, *= 0 sets every voxel to +0, /= 0
  // throws "Can not divide img by zero". An invalid voxel type throws before any voxel changes.
#define VORN_KELP_SCALAR_OPERATORS_(S)                                                                                 \
  Kelp& operator+=(S scalar);                                                                                          \
  Kelp& operator-=(S scalar);                                                                                          \
  Kelp& operator*=(S scalar);                                                                                          \
  Kelp& operator/=(S scalar);
  VORN_FOR_EACH_ARITHMETIC_SCALAR(VORN_KELP_SCALAR_OPERATORS_)
#undef VORN_KELP_SCALAR_OPERATORS_

  // A new image of double voxels with this image's values (64-bit integers round to nearest). A
  // double image gives a full copy (meta images and tags included); any other gives an image
  // with this info as Float of 8 bytes, validBitCount 0, and no meta images or tags.
  Kelp toDouble() const;

  // File entry points; each uses the calling thread's registry (kelpio.h) and passes its failures
  // on unchanged.
  //
  // Writes this image (KelpIO::writeImg).
  void save(const QString& file, FileFormat format = FileFormat::Unknown,
            const KelpWriteParameters& params = KelpWriteParameters()) const;
  // Writes the provider's image (KelpIO::writeImg). The provider must outlive the call.
  static void writeImg(const QString& file, KelpSliceProvider& provider, FileFormat format = FileFormat::Unknown,
                       const KelpWriteParameters& params = KelpWriteParameters());
  static void writeImg(const QString& file, KelpBlockProvider& provider, FileFormat format = FileFormat::Unknown,
                       const KelpWriteParameters& params = KelpWriteParameters());
  // The infos of every scene of the file and, with subBlockLists given, their sub-block lists
  // (KelpIO::readImgInfos).
  static std::vector<KelpInfo> readImgInfos(const QString& file, KelpSubBlockLists* subBlockLists = nullptr,
                                            FileFormat format = FileFormat::Unknown);
  // The infos of an image sequence and, with subBlockLists given, the sub-blocks placed in the
  // joined image (KelpIO::readImgInfos of a file list).
  static std::vector<KelpInfo> readImgInfos(const QStringList& files, Dimension catDim, bool catScenes,
                                            KelpSubBlockLists* subBlockLists, FileFormat format, bool expandXY);
  // The info of the source's scene and region (KelpIO::readImgInfo).
  static KelpInfo readImgInfo(const KelpSource& source);
  // Sub-block blockIndex of a scene of the file (or of the sequence), read. Throws "scene {}
  // overflow, max {}" and "blockIndex {} overflow, max {}" with the index and the count.
  static Kelp readSubBlock(const QString& file, std::size_t scene, std::size_t blockIndex,
                           FileFormat format = FileFormat::Unknown);
  static Kelp readSubBlock(const QStringList& files, Dimension catDim, bool catScenes, std::size_t scene,
                           std::size_t blockIndex, FileFormat format, bool expandXY);
  // Per scene, the regions the file stores as separate pieces (KelpIO::getInternalSubRegions).
  static std::vector<std::vector<KelpRegion>> getInternalSubRegions(const QString& file,
                                                                    FileFormat format = FileFormat::Unknown);

  KelpMetaImages& metaImages() noexcept
  {
    return m_metaImages;
  }
  const KelpMetaImages& metaImages() const noexcept
  {
    return m_metaImages;
  }
  KelpMetaTags& metaTags() noexcept
  {
    return m_metaTags;
  }
  const KelpMetaTags& metaTags() const noexcept
  {
    return m_metaTags;
  }

private:
  void allocate(bool withFill);
  template <class R>
  void minMaxAs(R& min, R& max) const;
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

// JSON of an image: {"info": <info>, "data": [every voxel, time point slowest, x fastest]}.
// Integer voxels are written as JSON integers, float voxels as doubles (NaN as null and
// infinities as +-1e99999 in the library's text). Reading takes exact integers in the type's
// range ("not exact" otherwise) and any number or null (NaN) for float types; a "data" array
// shorter than the image fails with "source composite size does not match target size".
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const Kelp& img);
Kelp tag_invoke(const boost::json::value_to_tag<Kelp>&, const boost::json::value& jv);
template <VoxelValue T>
void kelpToJson(boost::json::value& jv, const Kelp& img);
// Fills img (allocated from the form's info) from the form's "data" and returns it.
template <VoxelValue T>
Kelp tag_invoke_img_Impl(Kelp& img, const boost::json::value& jv);

#define VORN_KELP_VOXEL_EXTERN_(T, Format, Bytes)                                                                      \
  extern template T Kelp::value<T>(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t) const;   \
  extern template void Kelp::setValue<T>(const ZVoxelCoordinate&, T);                                                  \
  extern template Kelp& Kelp::fill<T>(T);                                                                              \
  extern template void kelpToJson<T>(boost::json::value&, const Kelp&);                                                \
  extern template Kelp tag_invoke_img_Impl<T>(Kelp&, const boost::json::value&);
VORN_FOR_EACH_VOXEL_TYPE(VORN_KELP_VOXEL_EXTERN_)
#undef VORN_KELP_VOXEL_EXTERN_

extern template Kelp& Kelp::binaryOperation<MaximumOp>(const Kelp&, const MaximumOp&);
#define VORN_KELP_ARITHMETIC_RESULT_EXTERN_(S) extern template Kelp Kelp::arithmeticResult<S>(ArithmeticOp, S) const;
VORN_FOR_EACH_ARITHMETIC_SCALAR(VORN_KELP_ARITHMETIC_RESULT_EXTERN_)
#undef VORN_KELP_ARITHMETIC_RESULT_EXTERN_

}  // namespace vorn
