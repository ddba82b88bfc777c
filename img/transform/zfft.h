// The three-dimensional real FFT of an image, its inverse, and the complex half-spectrum with its
// element-wise product. Two engines give the same results up to rounding: FFTW3 (the vendor path)
// and Eigen's FFT module applied axis by axis (the fallback path).
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "img/core/kelp.h"
#include "img/core/zalignedbuffer.h"

namespace vorn {

// How one transform runs. The forms of fft and ifft without options read them from the
// process-wide flags, once per call: kelp_global_fft_number_of_threads and
// kelp_use_mkl_for_fft_if_available (kelp_use_fftw_for_fft_if_available is never read).
struct ZFftOptions
{
  // Threads of the engine; 0 stands for the hardware concurrency, and no count above it is used.
  std::uint32_t numThreads = 0;
  // FFTW3 (true) or Eigen's FFT module (false).
  bool useVendorEngine = true;
};

// The half-spectrum of the real 3-D transform of length nx x ny x nz: width() = nx / 2 + 1
// coefficients along x (the others follow from conjugate symmetry), height() = ny, depth() = nz;
// element (kx, ky, kz) at kx + width * (ky + height * kz), in one 64-byte-aligned block. Move-only:
// no operation copies a spectrum.
class ZComplexImg
{
public:
  using Complex = std::complex<double>;

  // No elements, all sizes 0.
  ZComplexImg() noexcept = default;
  // width x height x depth zero coefficients. Throws ZException when the byte count does not fit
  // in size_t, std::bad_alloc when the memory is not available.
  ZComplexImg(std::size_t width, std::size_t height, std::size_t depth);
  ZComplexImg(ZComplexImg&& other) noexcept;
  ZComplexImg& operator=(ZComplexImg&& other) noexcept;
  ZComplexImg(const ZComplexImg&) = delete;
  ZComplexImg& operator=(const ZComplexImg&) = delete;
  ~ZComplexImg() = default;

  std::size_t width() const noexcept { return m_width; }
  std::size_t height() const noexcept { return m_height; }
  std::size_t depth() const noexcept { return m_depth; }
  // Number of coefficients.
  std::size_t size() const noexcept { return m_width * m_height * m_depth; }
  bool isEmpty() const noexcept { return !m_data || size() == 0; }
  Complex* data() noexcept { return m_data.get(); }
  const Complex* data() const noexcept { return m_data.get(); }

  // Frees the block and sets the three sizes to 0.
  void clear() noexcept;

  // Multiplies this spectrum element by element by other (no conjugation), in place, with the
  // plain formula (a.re b.re - a.im b.im, a.im b.re + a.re b.im): infinities and NaN get no
  // special treatment. Sizes must agree, else ZException "complex img multiplies requires same
  // size img as input: this <{}>, other <{}>" and this spectrum is unchanged.
  ZComplexImg& multiply(const ZComplexImg& other);

  // "width:{}, height:{}, depth:{}".
  std::string toString() const;

private:
  friend ZComplexImg fft(const Kelp& img, std::size_t nx, std::size_t ny, std::size_t nz, const ZFftOptions& options);
  // The coefficients left as the allocator gives them, for fft, which writes every one.
  struct Uninitialised
  {};
  ZComplexImg(std::size_t width, std::size_t height, std::size_t depth, Uninitialised);

  std::unique_ptr<Complex[], AlignedDeleter> m_data;
  std::size_t m_width = 0;
  std::size_t m_height = 0;
  std::size_t m_depth = 0;
};

// The half-spectrum of img (one channel, one time point, any voxel type) placed at the origin of
// a zero volume of nx x ny x nz voxels (voxels beyond it are ignored), with
// F(k) = sum f(x) exp(-2 pi i k.x / n) and no scale factor. Throws ZException "fft: input img
// dimension is not supported: <{}>" for an empty image or several channels or time points, and
// for a size of 0 or an element count that does not fit in memory arithmetic, before allocating.
ZComplexImg fft(const Kelp& img, std::size_t nx, std::size_t ny, std::size_t nz);
ZComplexImg fft(const Kelp& img, std::size_t nx, std::size_t ny, std::size_t nz, const ZFftOptions& options);

// The inverse transform of spectrum (real length nx along x, so nx / 2 + 1 must be its width,
// else ZException), scaled by 1 / (nx ny nz), as a double image of outWidth x outHeight x
// outDepth voxels: the corner at the origin. An empty spectrum, or an output size of 0, gives an
// empty image; output sizes beyond nx, height or depth throw "Try to crop img <{}> with invalid
// region <{}>" before anything is transformed. On the vendor path the spectrum is transformed in
// its own block and left empty; on the fallback path it is unchanged.
Kelp ifft(ZComplexImg& spectrum, std::size_t nx, std::size_t outWidth, std::size_t outHeight, std::size_t outDepth);
Kelp ifft(ZComplexImg& spectrum, std::size_t nx, std::size_t outWidth, std::size_t outHeight, std::size_t outDepth,
          const ZFftOptions& options);

// The options of the process-wide FFT flags (defined with the flag-reading forms, zfftflags.cpp).
ZFftOptions fftOptionsFromFlags();

}  // namespace vorn

// Formats as toString(), padded and aligned like a string.
template <>
struct fmt::formatter<vorn::ZComplexImg> : fmt::formatter<std::string_view>
{
  template <class FormatContext>
  auto format(const vorn::ZComplexImg& img, FormatContext& ctx) const
  {
    return fmt::formatter<std::string_view>::format(img.toString(), ctx);
  }
};
