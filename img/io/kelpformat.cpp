/*
 * Supplies the default behaviour that concrete formats inherit: reduced reads, provider writes and
 * the file name tests. A reduced read either loads the whole region through the virtual plain read
 * and zooms it, or takes it in bands of rows that are zoomed as they arrive. Provider writes pass
 * checkWrite first and then go to the image write with the whole image. The band size is the one
 * piece of shared state, common to the formats of all threads.
 */
#include "img/io/kelpformat.h"

#include <atomic>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "img/core/kelp.h"
#include "img/io/kelpprovider.h"
#include "img/core/zexception.h"
#include "img/core/zfileutils.h"
#include "img/resample/kelpresize.h"

namespace vorn {

KelpFormat::~KelpFormat() = default;

namespace {

// Atomic because every thread has its own format objects while this value is shared by the whole
// process.
std::atomic<std::uint64_t> s_ratioBandBytes{detail::kRatioReadBandBytes};

}  // namespace

void detail::setRatioReadBandBytes(std::uint64_t bytes)
{
  s_ratioBandBytes.store(bytes == 0 ? kRatioReadBandBytes : bytes);
}

void KelpFormat::read(const QString& file, Kelp& img, const KelpRegion& region, std::size_t scene, std::size_t xRatio,
                      std::size_t yRatio, std::size_t zRatio)
{
  VORN_CHECK(xRatio >= 1 && yRatio >= 1 && zRatio >= 1);
  read(file, img, region, scene);
  // With all ratios 1 the voxels are already final; returning here spares a resampling pass.
  if (xRatio == 1 && yRatio == 1 && zRatio == 1)
    return;
  img.zoom(1.0 / static_cast<double>(xRatio), 1.0 / static_cast<double>(yRatio), 1.0 / static_cast<double>(zRatio),
           Interpolant::Cubic, true, false);
}

void KelpFormat::readByBands(const QString& file, Kelp& img, const KelpRegion& region, std::size_t scene,
                             std::size_t xRatio, std::size_t yRatio, std::size_t zRatio)
{
  VORN_CHECK(xRatio >= 1 && yRatio >= 1 && zRatio >= 1);
  // Nothing is reduced here, so the plain read delivers straight into img without the extra pass
  // over the infos.
  if (xRatio == 1 && yRatio == 1 && zRatio == 1) {
    read(file, img, region, scene);
    return;
  }
  // The region's rows are read a band at a time and each band zoomed as it comes, so that the
  // whole region never lies in memory; a region the scene does not hold is read as it is, for the
  // plain read's own message.
  std::vector<KelpInfo> infos;
  readInfos(file, infos, nullptr);
  if (scene < infos.size() && !region.isInvalid() && region.isInside(infos[scene])) {
    KelpRegion resolved = region;
    resolved.resolveEnd(infos[scene]);
    std::optional<Kelp> zoomed = zoomByBands(resolved.regionInfo(infos[scene]), xRatio, yRatio, zRatio,
                                             s_ratioBandBytes.load(), [&](std::uint64_t y0, std::uint64_t y1) {
                                               KelpRegion rows = resolved;
                                               // The band's rows count from the region's first row,
                                               // not the scene's: for a region starting at y = 100,
                                               // the band 32 to 64 is read as rows 132 to 164.
                                               rows.start.y = resolved.start.y + static_cast<std::int64_t>(y0);
                                               rows.end.y = resolved.start.y + static_cast<std::int64_t>(y1);
                                               Kelp band;
                                               read(file, band, rows, scene);
                                               return band;
                                             });
    // img is touched only once all bands are done. Without a result from zoomByBands it is still
    // unchanged, and the whole-region read below takes over.
    if (zoomed) {
      img.swap(*zoomed);
      return;
    }
  }
  // The qualified name switches off virtual dispatch. A format whose ratio read calls readByBands
  // would otherwise land in its own override again and never finish.
  KelpFormat::read(file, img, region, scene, xRatio, yRatio, zRatio);
}

std::uint64_t KelpFormat::ratioReadBandBytes()
{
  return s_ratioBandBytes.load();
}

// This default and the default ratio read call each other, so a format that overrides neither
// would recurse without end.
void KelpFormat::read(const QString& file, Kelp& img, const KelpRegion& region, std::size_t scene)
{
  read(file, img, region, scene, 1, 1, 1);
}

void KelpFormat::checkWrite(const QString& file, const KelpInfo&, const KelpWriteParameters&)
{
  const QString target = tempFileTarget(file);
  if (!canWriteFile(target))
    throw ZException(fmt::format("filename {} is not supported for writing", target.toStdString()));
}

void KelpFormat::write(const QString& file, KelpBlockProvider& provider, const KelpWriteParameters& params)
{
  checkWrite(file, provider.imgInfo(), params);
  write(file, provider.wholeImg(), params);
}

void KelpFormat::write(const QString& file, KelpSliceProvider& provider, const KelpWriteParameters& params)
{
  checkWrite(file, provider.imgInfo(), params);
  write(file, provider.wholeImg(), params);
}

void KelpFormat::write(const QString&, const Kelp&, const KelpWriteParameters&) {}

bool KelpFormat::canReadFile(const QString& file) const
{
  return canRead() && hasExtensionOf(file);
}

bool KelpFormat::canWriteFile(const QString& file) const
{
  return canWrite() && hasExtensionOf(file);
}

bool KelpFormat::hasExtensionOf(const QString& file) const
{
  for (const QString& extension : extensions()) {
    // The dot is part of the comparison: for the extension "tif", "a.TIF" matches but "atif" does
    // not.
    if (file.endsWith(QStringLiteral(".%1").arg(extension), Qt::CaseInsensitive))
      return true;
  }
  return false;
}

}  // namespace vorn
