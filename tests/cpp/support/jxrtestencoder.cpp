/*
 * Turns raw pixels into a JPEG XR stream in memory through jxrlib's encoder. A format name picks a
 * row of a fixed table, whose GUID jxrlib resolves to the bit count and alpha flag that fix the
 * stride and alpha mode. The encoding steps then run in order, each skipped once an error code is
 * negative, so clean-up is reached on failure too. Unknown names, wrong pixel sizes and encoder
 * errors fail the running test and give an empty vector.
 */
#include "tests/cpp/support/jxrtestencoder.h"

#include <cstring>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

// Last: jxrlib's headers define macros such as Test and Report.
#include <JXRGlue.h>

namespace vorn::test {

namespace {

struct Format
{
  const GUID* guid;
  // The colour layout handed to the encoder, chosen per format because the GUID names only the
  // input's pixel layout.
  COLORFORMAT coded;
};

const std::map<std::string, Format>& formats()
{
  static const std::map<std::string, Format> table = {
    {"8bppGray", {&GUID_PKPixelFormat8bppGray, Y_ONLY}},
    {"24bppBGR", {&GUID_PKPixelFormat24bppBGR, YUV_444}},
    {"32bppRGB", {&GUID_PKPixelFormat32bppRGB, YUV_444}},
    {"32bppPBGRA", {&GUID_PKPixelFormat32bppPBGRA, YUV_444}},
    {"32bppPRGBA", {&GUID_PKPixelFormat32bppPRGBA, YUV_444}},
    {"64bppPRGBA", {&GUID_PKPixelFormat64bppPRGBA, YUV_444}},
    {"32bppRGBE", {&GUID_PKPixelFormat32bppRGBE, YUV_444}},
    {"32bppCMYK", {&GUID_PKPixelFormat32bppCMYK, CMYK}},
    {"24bpp3Channels", {&GUID_PKPixelFormat24bpp3Channels, NCOMPONENT}},
    {"40bpp5Channels", {&GUID_PKPixelFormat40bpp5Channels, NCOMPONENT}},
    {"64bpp8Channels", {&GUID_PKPixelFormat64bpp8Channels, NCOMPONENT}},
    {"48bpp3Channels", {&GUID_PKPixelFormat48bpp3Channels, NCOMPONENT}},
    {"32bpp3ChannelsAlpha", {&GUID_PKPixelFormat32bpp3ChannelsAlpha, NCOMPONENT}},
    {"80bpp4ChannelsAlpha", {&GUID_PKPixelFormat80bpp4ChannelsAlpha, NCOMPONENT}},
  };
  return table;
}

// Only the GUID is filled in beforehand, as it is the key of the forward lookup; jxrlib adds the
// rest.
PKPixelInfo lookup(const Format& f)
{
  PKPixelInfo info{};
  info.pGUIDPixFmt = f.guid;
  PixelFormatLookup(&info, LOOKUP_FORWARD);
  return info;
}

}  // namespace

unsigned jxrlibBitsPerPixel(const std::string& format)
{
  const auto it = formats().find(format);
  return it == formats().end() ? 0 : lookup(it->second).cbitUnit;
}

std::vector<char> encodeWithJxrlib(const std::string& format, unsigned width, unsigned height,
                                   const std::vector<std::uint8_t>& pixels, bool interleavedAlpha)
{
  const auto it = formats().find(format);
  if (it == formats().end()) {
    ADD_FAILURE() << "no jxrlib format " << format;
    return {};
  }
  const PKPixelInfo info = lookup(it->second);
  // Rows are packed without padding: 5 pixels of 24bppBGR take 5 * 24 / 8 = 15 bytes.
  const std::size_t stride = std::size_t(width) * info.cbitUnit / 8;
  if (pixels.size() != stride * height) {
    ADD_FAILURE() << "pixels of " << pixels.size() << " bytes for " << format;
    return {};
  }
#if defined(__SANITIZE_ADDRESS__)
  // jxrlib's encoder never frees the alpha channel's part of an encoder that codes alpha inside the
  // image's codestream; the library itself writes alpha in a plane of its own.
  std::optional<__lsan::ScopedDisabler> jxrlibLeaks;
  // Leak checking stays on for all other encodings; when disabled, it resumes at return.
  if (interleavedAlpha)
    jxrlibLeaks.emplace();
#endif
  // The memory stream writes into this fixed buffer, so it needs room for tiny images whose
  // headers outweigh their pixels: 48 input bytes get 4192.
  std::vector<char> out(pixels.size() * 2 + 4096);
  std::vector<std::uint8_t> input = pixels;  // the encoder may convert in place
  WMPStream* stream = nullptr;
  PKCodecFactory* factory = nullptr;
  PKImageEncode* encoder = nullptr;
  ERR err = CreateWS_Memory(&stream, out.data(), out.size());
  if (err >= 0)
    err = PKCreateCodecFactory(&factory, WMP_SDK_VERSION);
  if (err >= 0)
    err = factory->CreateCodec(&IID_PKImageWmpEncode, reinterpret_cast<void**>(&encoder));
  CWMIStrCodecParam scp;
  std::memset(&scp, 0, sizeof scp);
  scp.cfColorFormat = it->second.coded;
  scp.bdBitDepth = BD_LONG;
  scp.bfBitstreamFormat = FREQUENCY;
  scp.bProgressiveMode = TRUE;
  scp.olOverlap = OL_ONE;
  scp.sbSubband = SB_ALL;
  // 0 codes no alpha, 2 a separate alpha plane and 3 alpha interleaved with the image; the flag
  // has no effect on formats without alpha.
  scp.uAlphaMode = !(info.grBit & PK_pixfmtHasAlpha) ? 0 : interleavedAlpha ? 3 : 2;
  scp.uiDefaultQPIndex = 1;
  scp.uiDefaultQPIndexAlpha = 1;
  if (err >= 0)
    err = encoder->Initialize(encoder, stream, &scp, sizeof scp);
  // The separate plane has its own parameters inside the encoder, which exist only once it is
  // created.
  if (err >= 0 && scp.uAlphaMode == 2)
    encoder->WMP.wmiSCP_Alpha.uiDefaultQPIndex = 1;
  if (err >= 0)
    err = encoder->SetPixelFormat(encoder, *it->second.guid);
  if (err >= 0)
    err = encoder->SetSize(encoder, static_cast<I32>(width), static_cast<I32>(height));
  if (err >= 0)
    err = encoder->WritePixels(encoder, height, input.data(), static_cast<U32>(stride));
  std::size_t end = 0;
  // The alpha plane, if present, follows the image, so its end is the stream's end.
  if (err >= 0)
    end = encoder->WMP.nOffAlpha > 0 ? std::size_t(encoder->WMP.nOffAlpha + encoder->WMP.nCbAlpha)
                                     : std::size_t(encoder->WMP.nOffImage + encoder->WMP.nCbImage);
  // Releasing an encoder also closes its stream, so the stream is closed here only when no encoder
  // was created.
  if (encoder)
    encoder->Release(&encoder);
  else if (stream)
    stream->Close(&stream);
  if (factory)
    factory->Release(&factory);
  if (err < 0) {
    ADD_FAILURE() << "jxrlib refused " << format << ": " << err;
    return {};
  }
  out.resize(end);
  return out;
}

}  // namespace vorn::test
