// The half-spectrum, its product, and fft / ifft with explicit options: validation, the paste of
// the input into the spectrum's block, the engine call and the crop of the inverse.
#include "img/transform/zfft.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "img/core/kelpregion.h"
#include "img/core/zexception.h"
#include "img/core/zparallel.h"
#include "img/core/zsysteminfo.h"
#include "img/transform/zfft_p.h"

namespace vorn {

namespace {

// Elements of a w x h x d block and its byte count, or false when either overflows size_t.
bool blockSize(std::size_t w, std::size_t h, std::size_t d, std::size_t& elements)
{
  std::size_t wh = 0, bytes = 0;
  return !__builtin_mul_overflow(w, h, &wh) && !__builtin_mul_overflow(wh, d, &elements) &&
         !__builtin_mul_overflow(elements, sizeof(ZComplexImg::Complex), &bytes);
}

// The engine's thread count: the option, the hardware concurrency for 0, and never more than the
// hardware offers (more threads cannot speed a transform up, and an unbounded count would let a
// flag value spawn threads without limit). The hardware's count is the one taken when the process
// first asked: std::thread::hardware_concurrency reads a system file on every call, and every
// transform of a matching asks.
unsigned engineThreads(std::uint32_t requested)
{
  const auto hardware = static_cast<unsigned>(std::max<std::uint64_t>(1, ZSystemInfo::instance().hardwareConcurrency));
  return requested == 0 ? hardware : std::min<unsigned>(requested, hardware);
}

void checkEigenLengths(const char* what, std::size_t nx, std::size_t ny, std::size_t nz)
{
  if (std::max({nx, ny, nz}) > detail::kEigenFftMaxLength)
    throw ZException(fmt::format("{}: the fallback engine takes lengths up to {}, not {} x {} x {}", what,
                                 detail::kEigenFftMaxLength, nx, ny, nz));
}

}  // namespace

ZComplexImg::ZComplexImg(std::size_t width, std::size_t height, std::size_t depth, Uninitialised)
{
  std::size_t elements = 0;
  if (!blockSize(width, height, depth, elements))
    throw ZException(fmt::format("complex img of {} x {} x {} elements does not fit in memory", width, height, depth));
  if (elements == 0)
    return;
  // Refused up front, as images are: the system would grant the block lazily and kill the process
  // on its first touch.
  const std::uint64_t limit = ZSystemInfo::instance().memoryLimit;
  if (limit != 0 && elements * sizeof(Complex) > limit)
    throw ZException(fmt::format("complex img of {} x {} x {} elements needs {} bytes, more than the {} bytes of "
                                 "memory of this machine",
                                 width, height, depth, elements * sizeof(Complex), limit));
  m_data.reset(static_cast<Complex*>(alignedAllocate(elements * sizeof(Complex))));
  m_width = width;
  m_height = height;
  m_depth = depth;
}

ZComplexImg::ZComplexImg(std::size_t width, std::size_t height, std::size_t depth)
  : ZComplexImg(width, height, depth, Uninitialised{})
{
  // Zeroed in chunks on all cores, which also spreads the first touches of the pages.
  Complex* p = m_data.get();
  if (!p)
    return;
  forEachChunk(size(), kFlatChunkBytes / sizeof(Complex), [p](std::uint64_t first, std::uint64_t last) {
    std::memset(static_cast<void*>(p + first), 0, (last - first) * sizeof(Complex));
  });
}

ZComplexImg::ZComplexImg(ZComplexImg&& other) noexcept
  : m_data(std::move(other.m_data))
  , m_width(std::exchange(other.m_width, 0))
  , m_height(std::exchange(other.m_height, 0))
  , m_depth(std::exchange(other.m_depth, 0))
{
}

ZComplexImg& ZComplexImg::operator=(ZComplexImg&& other) noexcept
{
  ZComplexImg taken(std::move(other));
  std::swap(m_data, taken.m_data);
  std::swap(m_width, taken.m_width);
  std::swap(m_height, taken.m_height);
  std::swap(m_depth, taken.m_depth);
  return *this;
}

void ZComplexImg::clear() noexcept
{
  m_data.reset();
  m_width = m_height = m_depth = 0;
}

std::string ZComplexImg::toString() const
{
  return fmt::format("width:{}, height:{}, depth:{}", m_width, m_height, m_depth);
}

ZComplexImg& ZComplexImg::multiply(const ZComplexImg& other)
{
  if (m_width != other.m_width || m_height != other.m_height || m_depth != other.m_depth)
    throw ZException(
      fmt::format("complex img multiplies requires same size img as input: this <{}>, other <{}>", *this, other));
  // On interleaved doubles: std::complex's operator* would route NaN results through its
  // recovery of infinities.
  double* p = reinterpret_cast<double*>(m_data.get());
  const double* q = reinterpret_cast<const double*>(other.m_data.get());
  const std::size_t n = isEmpty() ? 0 : size();
  // Element by element, so the chunks on all cores give the serial loop's values.
  forEachChunk(n, kFlatChunkBytes / sizeof(Complex), [p, q](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t i = first; i < last; ++i) {
      const double pr = p[2 * i], pi = p[2 * i + 1];
      const double qr = q[2 * i], qi = q[2 * i + 1];
      p[2 * i] = qr * pr - qi * pi;
      p[2 * i + 1] = qi * pr + qr * pi;
    }
  });
  return *this;
}

ZComplexImg fft(const Kelp& img, std::size_t nx, std::size_t ny, std::size_t nz, const ZFftOptions& options)
{
  const KelpInfo& info = img.info();
  if (img.isEmpty() || info.numChannels != 1 || info.numTimes != 1)
    throw ZException(fmt::format("fft: input img dimension is not supported: <{}>", info));
  std::size_t elements = 0;
  if (nx == 0 || ny == 0 || nz == 0)
    throw ZException(fmt::format("fft: transform size {} x {} x {} has an axis of length 0", nx, ny, nz));
  if (!blockSize(nx / 2 + 1, ny, nz, elements))
    throw ZException(fmt::format("fft: transform size {} x {} x {} does not fit in memory", nx, ny, nz));
  if (!options.useVendorEngine)
    checkEigenLengths("fft", nx, ny, nz);

  ZComplexImg result(nx / 2 + 1, ny, nz, ZComplexImg::Uninitialised{});
  double* reals = reinterpret_cast<double*>(result.data());
  const std::size_t rowLength = 2 * result.width();
  const std::size_t usedWidth = std::min<std::size_t>(info.width, rowLength);
  const std::size_t usedHeight = std::min<std::size_t>(info.height, ny);
  const std::size_t usedDepth = std::min<std::size_t>(info.depth, nz);
  // Zeroes where the paste below writes nothing (rows on all cores, which also spreads the first
  // touches of the pages), then pastes: each row of nx reals starts every 2 w doubles, and columns
  // of img at nx and beyond land in the padding, which neither engine reads.
  forEachChunk(ny * nz, rowsPerChunk(rowLength * sizeof(double)), [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t r = first; r < last; ++r) {
      const bool pasted = r % ny < usedHeight && r / ny < usedDepth;
      const std::size_t from = pasted ? usedWidth : 0;
      std::memset(reals + r * rowLength + from, 0, (rowLength - from) * sizeof(double));
    }
  });
  {
    Kelp view;
    view.wrapDoubleData(reals, rowLength, ny, nz);
    view.paste(img, ZVoxelCoordinate(0, 0, 0, 0, 0));
  }
  const unsigned threads = engineThreads(options.numThreads);
  if (options.useVendorEngine)
    detail::fftwForwardInPlace(reals, nx, ny, nz, usedHeight, usedDepth, threads);
  else
    detail::eigenForwardInPlace(reals, nx, ny, nz, usedHeight, usedDepth, threads);
  return result;
}

Kelp ifft(ZComplexImg& spectrum, std::size_t nx, std::size_t outWidth, std::size_t outHeight, std::size_t outDepth,
          const ZFftOptions& options)
{
  if (spectrum.isEmpty())
    return Kelp();
  // Any other nx would make the engines read past the block or misplace every coefficient.
  if (nx == 0 || nx / 2 + 1 != spectrum.width())
    throw ZException(fmt::format("ifft: real length {} does not belong to the spectrum <{}>", nx, spectrum));
  const std::size_t ny = spectrum.height(), nz = spectrum.depth();
  if (outWidth == 0 || outHeight == 0 || outDepth == 0) {
    if (options.useVendorEngine)
      spectrum.clear();
    return Kelp();
  }
  if (outWidth > nx || outHeight > ny || outDepth > nz) {
    // The text of a crop of the nx x ny x nz inverse.
    const KelpInfo full(nx, ny, nz, 1, 1, sizeof(double), VoxelFormat::Float);
    const auto end = [](std::size_t n) { return static_cast<std::int64_t>(std::min<std::size_t>(n, INT64_MAX)); };
    const KelpRegion region(ZVoxelCoordinate(0, 0, 0, 0, 0),
                            ZVoxelCoordinate(end(outWidth), end(outHeight), end(outDepth), -1, -1));
    throw ZException(fmt::format("Try to crop img <{}> with invalid region <{}>", full, region));
  }
  if (!options.useVendorEngine)
    checkEigenLengths("ifft", nx, ny, nz);

  Kelp result = Kelp::forOverwrite(KelpInfo(outWidth, outHeight, outDepth, 1, 1, sizeof(double), VoxelFormat::Float));
  double* out = result.typedData<double>(0);
  // nx ny nz fits: the spectrum's block holds at least that many doubles.
  const double scale = 1.0 / static_cast<double>(nx * ny * nz);
  const unsigned threads = engineThreads(options.numThreads);
  if (!options.useVendorEngine) {
    detail::eigenInverse(spectrum.data(), nx, ny, nz, out, outWidth, outHeight, outDepth, scale, threads);
    return result;
  }
  detail::fftwInverseInPlace(spectrum.data(), nx, ny, nz, out, outWidth, outHeight, outDepth, scale, threads);
  spectrum.clear();
  return result;
}

}  // namespace vorn
