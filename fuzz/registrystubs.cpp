// What the registry needs but the fuzz build leaves out: the list of formats (defined above every
// format area, with the format read through ITK, whose headers refuse clang) and the runtime area's
// flags and folders. The format targets reach the registry only through the sub-block lists of
// their infos and never build one: the list is empty.
#include <array>
#include <vector>

#include <QString>
#include <gflags/gflags.h>

#include "img/core/zexception.h"
#include "img/io/kelpformatfactories.h"
#include "img/runtime/kelpinit.h"

DEFINE_bool(kelp_use_multithreaded_image_sequence_reading, true, "not used by the fuzz targets");
DEFINE_bool(kelp_use_mmap_file_for_hdf5, false, "not used by the fuzz targets");
// The vorn format's chunk lister, which the fuzz targets never start (no resources folder).
DEFINE_uint32(kelp_java_bridge_timeout_seconds, 300, "not used by the fuzz targets");

namespace vorn {

std::array<QString, 3>& runtimeDirs()
{
  static std::array<QString, 3> dirs;
  return dirs;
}

const std::vector<FormatFactory>& formatFactories()
{
  static const std::vector<FormatFactory> none;
  return none;
}

}  // namespace vorn
