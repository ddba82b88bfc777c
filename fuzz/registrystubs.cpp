// What the registry names but the fuzz build leaves out: the format read through ITK (whose
// headers refuse clang) and the runtime area's flags and folders. The format targets reach the
// registry only through the sub-block lists of their infos and never call these; the ITK format
// refuses every call.
#include <array>
#include <vector>

#include <QString>
#include <QStringList>
#include <gflags/gflags.h>

#include "img/core/zexception.h"
#include "img/formats/kelpitkimage.h"
#include "img/runtime/kelpinit.h"

DEFINE_bool(kelp_use_multithreaded_image_sequence_reading, true, "not used by the fuzz targets");
DEFINE_bool(kelp_use_mmap_file_for_hdf5, false, "not used by the fuzz targets");

namespace vorn {

std::array<QString, 3>& runtimeDirs()
{
  static std::array<QString, 3> dirs;
  return dirs;
}

namespace {
[[noreturn]] void notInTheFuzzBuild()
{
  throw ZException("the ITK-backed format is not in the fuzz build");
}
}  // namespace

KelpITKImage::KelpITKImage() = default;
QStringList KelpITKImage::extensions() const { return {}; }
void KelpITKImage::readInfos(const QString&, std::vector<KelpInfo>&, KelpSubBlockLists*) { notInTheFuzzBuild(); }
void KelpITKImage::readMetaTags(const QString&, KelpMetaTags&, std::size_t) { notInTheFuzzBuild(); }
void KelpITKImage::read(const QString&, Kelp&, const KelpRegion&, std::size_t) { notInTheFuzzBuild(); }
void KelpITKImage::write(const QString&, const Kelp&, const KelpWriteParameters&) { notInTheFuzzBuild(); }

}  // namespace vorn
