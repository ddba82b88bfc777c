#include "img/io/kelpformat.h"

#include <fmt/format.h>

#include "img/core/kelp.h"
#include "img/io/kelpprovider.h"
#include "img/core/zexception.h"
#include "img/core/zfileutils.h"

namespace vorn {

KelpFormat::~KelpFormat() = default;

void KelpFormat::read(const QString& file, Kelp& img, const KelpRegion& region, std::size_t scene,
                      std::size_t xRatio, std::size_t yRatio, std::size_t zRatio)
{
  VORN_CHECK(xRatio >= 1 && yRatio >= 1 && zRatio >= 1);
  read(file, img, region, scene);
  if (xRatio == 1 && yRatio == 1 && zRatio == 1)
    return;
  img.zoom(1.0 / static_cast<double>(xRatio), 1.0 / static_cast<double>(yRatio),
           1.0 / static_cast<double>(zRatio), Interpolant::Cubic, true, false);
}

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
    if (file.endsWith(QStringLiteral(".%1").arg(extension), Qt::CaseInsensitive))
      return true;
  }
  return false;
}

}  // namespace vorn
