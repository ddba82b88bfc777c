// What to read from disk: one file or a list of files to concatenate, with the region, scene and
// format of the read and how files of different sizes are fitted together.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>
#include <fmt/format.h>
#include <QString>
#include <QStringList>

#include "img/core/kelpenums.h"
#include "img/core/kelpregion.h"
#include "img/core/zformat.h"

namespace vorn {

struct KelpSource
{
  // Canonical paths (links and relative parts resolved), in the order the files were given.
  QStringList filenames;
  // The dimension along which several files are concatenated.
  Dimension catDim = Dimension::Z;
  // Concatenate the scenes of the files as well.
  bool catScenes = false;
  KelpRegion region;
  // Scene index for formats with several scenes.
  std::uint64_t scene = 0;
  // Unknown chooses the format by file name.
  FileFormat format = FileFormat::Unknown;
  // Files of different x-y size are expanded to the largest width and height.
  bool expandXY = true;
  // The expanded area takes the largest voxel value of the padded image instead of its smallest.
  bool expandWithMaxValue = false;
  // Sum of the sizes of the files in bytes.
  std::int64_t totalFileSize = 0;

  // No files.
  KelpSource() = default;
  // One file. Throws ZException "file {} does not exist" (the name as passed) when it is missing.
  KelpSource(const QString& filename, const KelpRegion& region, std::uint64_t scene, FileFormat format);
  // Several files, checked in order; the first missing one throws "file {} does not exist".
  KelpSource(const QStringList& filenames, Dimension catDim, bool catScenes, const KelpRegion& region,
             std::uint64_t scene, FileFormat format, bool expandXY, bool expandWithMaxValue);

private:
  void addFile(const QString& filename);
};

// JSON object with "filenames", "catDim", "catScenes", "region", "scene", "format", "expandXY" and
// "expandWithMaxValue" in this order, enumerations by name; totalFileSize is not written. Written only.
// An enumeration value without a name throws "invalid enum value {} of type {}".
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const KelpSource& source);

// Compact JSON text of a source, as messages and representations show it.
std::string toJsonString(const KelpSource& source);
std::ostream& operator<<(std::ostream& os, const KelpSource& source);

}  // namespace vorn

template <>
struct fmt::formatter<vorn::KelpSource> : vorn::JsonTextFormatter<vorn::KelpSource>
{
};
