/*
 * Passes image requests on to the JPEG XR codec functions, checking the scene before a decode and
 * the write rules before an encode.
 */
#include "img/containers/kelpjpegxr.h"

#include "img/containers/zjpegxr.h"
#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "img/io/kelpsubblocklist.h"

namespace vorn {

namespace {

}  // namespace

void KelpJpegXR::readInfos(const QString& file, std::vector<KelpInfo>& infos, KelpSubBlockLists* subBlockLists)
{
  // Must be filled before the next call, which takes these infos to build the sub-block lists.
  infos = {readJpegXRFileInfo(file)};
  addPlaneSubBlocks(file, infos, subBlockLists, fileFormat(), false, false);
}

void KelpJpegXR::readMetaTags(const QString&, KelpMetaTags&, std::size_t scene)
{
  checkScene(scene);
}

void KelpJpegXR::readMetaImages(const QString&, KelpPlaneMap<Kelp>&, const KelpRegion&, std::size_t scene)
{
  checkScene(scene);
}

void KelpJpegXR::read(const QString& file, Kelp& img, const KelpRegion& region, std::size_t scene)
{
  checkScene(scene);
  Kelp decoded = decodeJpegXRFile(file, region);
  const std::uint64_t channels = decoded.info().numChannels;
  // An end of 0 or less sets no upper limit. With 3 channels, range 0 to 3 skips the crop, while 1
  // to 3 or 0 to 2 needs it.
  const bool selectsChannels =
    region.start.c != 0 || (region.end.c > 0 && static_cast<std::uint64_t>(region.end.c) < channels);
  if (selectsChannels) {
    // Only the channel bounds are copied: decoded already starts at the region's x-y window, so
    // applying those offsets again would shift it twice.
    KelpRegion channelRange;
    channelRange.start.c = region.start.c;
    channelRange.end.c = region.end.c;
    decoded = decoded.crop(channelRange);
  }
  img.swap(decoded);
}

void KelpJpegXR::checkWrite(const QString& file, const KelpInfo& info, const KelpWriteParameters& params)
{
  KelpFormat::checkWrite(file, info, params);
  checkJpegXRWrite(info, params);
}

void KelpJpegXR::write(const QString& file, const Kelp& img, const KelpWriteParameters& params)
{
  checkWrite(file, img.info(), params);
  encodeJpegXRFile(img, params, file);
}

}  // namespace vorn
