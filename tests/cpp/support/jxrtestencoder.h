// Streams of jxrlib pixel formats that JxrEncApp cannot make from a TIFF (premultiplied, BGR,
// n-channel, CMYK, RGBE), encoded with jxrlib's own encoder. The one test source that includes
// jxrlib's headers is jxrtestencoder.cpp (their macros clash with GoogleTest's).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::test {

// Encodes pixel-interleaved `pixels` (height rows of width pixels of the format's bits per pixel)
// as a JPEG XR stream of the jxrlib pixel format named without its "GUID_PKPixelFormat" prefix
// ("32bppPBGRA", "24bpp3Channels", ...), losslessly (quantiser index 1), alpha in its own plane or,
// with `interleavedAlpha`, inside the image's codestream. Fails the calling test (and returns
// nothing) when jxrlib refuses.
std::vector<char> encodeWithJxrlib(const std::string& format, unsigned width, unsigned height,
                                   const std::vector<std::uint8_t>& pixels, bool interleavedAlpha = false);

// Bits per pixel of a format encodeWithJxrlib knows, 0 for others.
unsigned jxrlibBitsPerPixel(const std::string& format);

}  // namespace vorn::test
