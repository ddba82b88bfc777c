// libFuzzer target: the first byte chooses a task class (stitching, sections registration,
// chromatic shift correction, puncta detection), the rest is read as its task file by the class's
// own field table. What a read accepted is written, read into a new object and written again: the
// two texts must agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include <boost/system/system_error.hpp>

#include "fuzz/formatfuzz.h"
#include "fuzz/fuzzsupport.h"
#include "img/chromatic/zchromaticshiftcorrectionsettings.h"
#include "img/core/zexception.h"
#include "img/core/zjson.h"
#include "img/puncta/zpunctadetectionsettings.h"
#include "img/register/zsectionsregistrationsettings.h"
#include "img/stitch/zstitchimagesettings.h"

namespace {

struct Stitch : vorn::ZStitchImageSettings
{};
struct Sections : vorn::ZSectionsRegistrationSettings
{};
struct Chromatic : vorn::ZChromaticShiftCorrectionSettings
{};
// The input is taken as the task says, without the file: its info gets the given voxel sizes.
struct Puncta : vorn::ZPunctaDetectionSettings
{
  void setInputFile(const QString& filename, std::uint64_t punctaChannel, std::uint64_t t, std::uint64_t scene,
                    double x, double y, double z) override
  {
    m_inputFile = filename;
    m_punctaChannel = punctaChannel;
    m_t = t;
    m_scene = scene;
    if (x > 0 || y > 0 || z > 0) {
      m_imgInfo.voxelSizeUnit = vorn::VoxelSizeUnit::um;
      m_imgInfo.voxelSizeX = x;
      m_imgInfo.voxelSizeY = y;
      m_imgInfo.voxelSizeZ = z;
    }
  }
};

template <class Task>
void readWriteRead(const boost::json::object& task)
{
  boost::json::object first;
  try {
    Task read;
    read.readTask(task);
    read.writeTask(first);
  } catch (const vorn::ZException&) {
    return;
  } catch (const boost::system::system_error&) {
    return;
  }
  Task again;
  boost::json::object second;
  again.readTask(first);  // what the writer wrote, the reader takes
  again.writeTask(second);
  if (vorn::jsonCompactString(first) != vorn::jsonCompactString(second))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size < 1)
    return 0;
  const std::optional<boost::json::object> loaded = vorn::fuzz::inputTask(data + 1, size - 1);
  if (!loaded)
    return 0;
  const boost::json::object& task = *loaded;
  switch (data[0] % 4) {
    case 0:
      readWriteRead<Stitch>(task);
      break;
    case 1:
      readWriteRead<Sections>(task);
      break;
    case 2:
      readWriteRead<Chromatic>(task);
      break;
    default:
      readWriteRead<Puncta>(task);
      break;
  }
  return 0;
}
