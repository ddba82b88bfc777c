// Images read through ITK's image readers (NIfTI, NRRD and, with a Java archive folder, the Java
// bridge's reader for ND2 and other files), with a region read of raw NRRD volumes straight from
// their data files. Read only. ITK's types appear here only as forward declarations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

#include "img/core/kelpinfo.h"
#include "img/io/kelpformat.h"

namespace itk {
class ImageIOBase;
class MetaDataDictionary;
}  // namespace itk

namespace vorn {

class Kelp;

class KelpITKImage : public KelpFormat
{
public:
  // Registers ITK's NIfTI and NRRD readers and, when the runtime folders name a Java archive folder,
  // the Java bridge's reader, once per process, in that order (the order in which they are asked
  // for a file). An ITK failure becomes a ZException.
  KelpITKImage();

  bool canRead() const override { return true; }
  bool canWrite() const override { return false; }
  QString name() const override { return QStringLiteral("ITKImage"); }
  QString description() const override { return QStringLiteral("ITKImage"); }
  // The read extensions of every registered ITK reader, without their dots, in registration order,
  // then "nd2" when a Java archive folder is configured.
  QStringList extensions() const override;
  FileFormat fileFormat() const override { return FileFormat::ITKImage; }

  // One info. Sub-blocks: tiles for raw NRRD files the direct path reads, planes otherwise.
  void readInfos(const QString& file, std::vector<KelpInfo>& infos, KelpSubBlockLists* subBlockLists) override;
  // The reader's text metadata, under the whole-image key.
  void readMetaTags(const QString& file, KelpMetaTags& tags, std::size_t scene) override;
  void readMetaImages(const QString&, KelpPlaneMap<Kelp>&, const KelpRegion&, std::size_t) override {}
  using KelpFormat::read;
  // Whole images through ITK. A partial region: raw NRRD volumes straight from the data file; readers
  // that honour an IO region (NIfTI, the Java bridge) read the region's box with all channels and
  // crop; any other reads the whole image and crops. ND2 files (".nd2", any case) are read through
  // a five-dimensional IO region (x, y, z, t, c); a channel stored as colour pixels becomes the
  // component of the largest voxel sum (the first of equal sums), read one channel at a time.
  void read(const QString& file, Kelp& img, const KelpRegion& region, std::size_t scene) override;
  // Always "filename {} is not supported for writing".
  void write(const QString& file, const Kelp& img, const KelpWriteParameters& params) override;

  // The info of the file the reader has read the image information of. In ND2 mode the reader's
  // dimensions are x, y, z, t, c (components are not channels) and the channel metadata is added.
  static KelpInfo infoFromImageIO(itk::ImageIOBase& io, bool nd2 = false);
};

// True for names ending in ".nd2", compared case-insensitively.
bool isNd2File(const QString& file);

// Channel colours ("CH{n}ChannelColor", the colour's red in the lowest byte) and names
// ("CH{n}ChannelDyeName") of an ND2 file's metadata, where n is the channel's number from the
// "sSpecSettings" lines "CH<n> {Laser Wavelength}: ..." (when they give one for every channel), else
// the channel's index + 1. Throws "parse nd2 channel color {} error" for a colour that is not a
// decimal 32-bit integer.
void readNd2ChannelMetadata(const itk::MetaDataDictionary& dictionary, KelpInfo& info);

// Where the voxels of a raw NRRD file lie, as far as ITK does not tell it.
struct NrrdRawLayout
{
  std::string dataFile;  // the header itself for attached data
  std::int64_t byteOffset = 0;
  bool swapBytes = false;  // big-endian data on this machine
  std::int32_t bytesPerVoxel = 0;
  std::int32_t numChannels = 0;
  bool channelsInterleaved = false;  // the first axis holds the channels
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t depth = 0;
  std::int64_t numTimes = 0;
};

// True when the direct path can read the raw NRRD file `headerFile` (whose image information `io`
// has read and `info` describes); `layout` is then filled. Refusals are false, never exceptions,
// except a "byte skip" that is not a decimal number (ZException naming the file and the value).
bool parseNrrdHeader(const QString& headerFile, const itk::ImageIOBase& io, const KelpInfo& info,
                     NrrdRawLayout& layout);
// True when every axis of the file is x, y, z, c or t of `info`; `strides` then holds the byte
// strides of x, y, z, c and t.
bool parseNrrdAxisStrides(const QString& headerFile, const KelpInfo& info, std::vector<std::int64_t>& strides);
// Kinds naming several values per sample: those containing vector, color, complex, matrix or tensor.
bool isNrrdVectorKind(const std::string& kind);
// The one axis of `remaining` whose size is `size`, which is then taken out; -1 for none, -2 for
// several (then `remaining` is unchanged).
int findUniqueAxis(std::vector<int>& remaining, const std::vector<std::uint64_t>& sizes, std::uint64_t size);
std::string toLower(std::string text);
// Reverses the bytes of every voxel of 2, 4 or 8 bytes; 1-byte images are left alone.
void swapVoxelBytes(Kelp& img);

}  // namespace vorn
