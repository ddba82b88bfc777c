/*
 * Describes what to read: one or more files with the region, scene, format and concatenation
 * settings that apply to them. Both constructors pass each name through addFile, which keeps the
 * path list and the total size in step. The region and scene are stored without being checked
 * against an image.
 */
#include "img/core/kelpsource.h"

#include <ostream>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <QFileInfo>

#include "img/core/zexception.h"
#include "img/core/zjson.h"
#include "img/core/zlog.h"

namespace vorn {

KelpSource::KelpSource(const QString& filename, const KelpRegion& region_, std::uint64_t scene_, FileFormat format_)
  : region(region_)
  , scene(scene_)
  , format(format_)
{
  addFile(filename);
}

KelpSource::KelpSource(const QStringList& filenames_, Dimension catDim_, bool catScenes_, const KelpRegion& region_,
                       std::uint64_t scene_, FileFormat format_, bool expandXY_, bool expandWithMaxValue_)
  : catDim(catDim_)
  , catScenes(catScenes_)
  , region(region_)
  , scene(scene_)
  , format(format_)
  , expandXY(expandXY_)
  , expandWithMaxValue(expandWithMaxValue_)
{
  filenames.reserve(filenames_.size());
  // Order is kept, and a name given twice is listed and counted twice. One missing file throws out
  // of the constructor, so no partly filled source results.
  for (const QString& name : filenames_)
    addFile(name);
}

void KelpSource::addFile(const QString& filename)
{
  const QFileInfo info(filename);
  // A dangling link does not exist either: its canonical path would be empty.
  const QString canonical = info.canonicalFilePath();
  if (canonical.isEmpty())
    throw ZException(fmt::format("file {} does not exist", filename.toStdString()));
  // Reached only once the path has resolved, so a refused name leaves both the list and the total
  // unchanged.
  filenames.append(canonical);
  totalFileSize += QFileInfo(canonical).size();
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const KelpSource& source)
{
  // totalFileSize is not written, so the text shows the paths and settings only.
  boost::json::object obj(jv.storage());
  obj.emplace("filenames", boost::json::value_from(source.filenames, obj.storage()));
  obj.emplace("catDim", enumToString(source.catDim));
  obj.emplace("catScenes", source.catScenes);
  obj.emplace("region", boost::json::value_from(source.region, obj.storage()));
  obj.emplace("scene", source.scene);
  obj.emplace("format", enumToString(source.format));
  obj.emplace("expandXY", source.expandXY);
  obj.emplace("expandWithMaxValue", source.expandWithMaxValue);
  jv = std::move(obj);
}

std::string toJsonString(const KelpSource& source)
{
  return jsonCompactString(boost::json::value_from(source));
}

std::ostream& operator<<(std::ostream& os, const KelpSource& source)
{
  return os << toJsonString(source);
}

}  // namespace vorn
