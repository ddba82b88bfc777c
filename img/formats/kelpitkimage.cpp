#include "img/formats/kelpitkimage.h"

#include <cerrno>
#include <charconv>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include <boost/regex.hpp>
#include <fmt/format.h>
#include <glog/logging.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <zlib.h>

#include <itkImageIOBase.h>
#include <itkImageIOFactory.h>
#include <itkMetaDataObject.h>
#include <itkNiftiImageIOFactory.h>
#include <itkNrrdImageIOFactory.h>
#include <itkObjectFactoryBase.h>

#include "img/core/kelp.h"
#include "img/core/kelpmetatag.h"
#include "img/core/kelpregion.h"
#include "img/core/zexception.h"
#include "img/core/zfilestructurecache.h"
#include "img/core/zfileutils.h"
#include "img/core/zformat.h"
#include "img/formats/znrrdheader.h"
#include "img/formats/zniftiheader.h"
#include "img/io/kelprawio.h"
#include "img/io/kelpsubblocklist.h"
#include "img/runtime/kelpinit.h"
#include "scifio/itkSCIFIOImageIO.h"

namespace vorn {
namespace {

// Runs f; an ITK exception becomes a ZException with ITK's text and the system's error text.
template <class F>
decltype(auto) withItkErrors(F&& f)
{
  try {
    return f();
  } catch (const itk::ExceptionObject& e) {
    throw ZException(std::string(e.what()), true);
  }
}

// A reader for the file in read mode, with the image information read; none accepting the file
// fails with "can not create reader".
// A reader for a file whose header (if ITK's reader trusts it) is checked already.
itk::ImageIOBase::Pointer openCheckedReader(const QString& file)
{
  errno = 0;
  const QByteArray name = QFile::encodeName(file);
  itk::ImageIOBase::Pointer io =
    itk::ImageIOFactory::CreateImageIO(name.constData(), itk::ImageIOFactory::FileModeEnum::ReadMode);
  if (!io)
    throw ZException("can not create reader", true);
  io->SetFileName(name.constData());
  io->ReadImageInformation();
  return io;
}

itk::ImageIOBase::Pointer openReader(const QString& file)
{
  // ITK's NRRD and NIfTI readers trust their headers: ours are read and checked against the files
  // first.
  checkRegularFile(file);
  if (hasNrrdMagic(file))
    checkNrrdFile(file);
  else if (isNiftiName(file))
    checkNiftiFile(file);
  return openCheckedReader(file);
}

// The box of `region` (ends resolved) in the five dimensions; true when it is the whole image.
bool resolveBox(const KelpInfo& info, const KelpRegion& region, std::int64_t start[5], std::int64_t end[5])
{
  const std::uint64_t extents[5] = {info.width, info.height, info.depth, info.numChannels, info.numTimes};
  bool whole = true;
  for (int d = 0; d < 5; ++d) {
    const auto dim = static_cast<Dimension>(d);
    start[d] = region.start[dim];
    end[d] = region.end[dim] < 0 ? static_cast<std::int64_t>(extents[d]) : region.end[dim];
    whole = whole && start[d] == 0 && end[d] == static_cast<std::int64_t>(extents[d]);
  }
  return whole;
}

bool isNrrd(const itk::ImageIOBase& io)
{
  return std::strstr(io.GetNameOfClass(), "Nrrd") != nullptr;
}

// Readers known to fill exactly the IO region they are given: ITK's NIfTI reader for one component
// per voxel, and the Java bridge's reader. The NRRD reader writes the whole volume whatever the
// region says, and so does the NIfTI reader when it interleaves components, so any other reader
// reads whole and is cropped.
bool honoursIORegion(const itk::ImageIOBase& io)
{
  if (std::strcmp(io.GetNameOfClass(), "SCIFIOImageIO") == 0)
    return true;
  return std::strstr(io.GetNameOfClass(), "Nifti") != nullptr && io.GetNumberOfComponents() == 1;
}

bool haveJavaArchives()
{
  return !runtimeDirs()[kJavaArchiveDir].isEmpty();
}

void appendDictionaryTags(const itk::ImageIOBase& io, KelpMetaTags& tags)
{
  const itk::MetaDataDictionary& dictionary = io.GetMetaDataDictionary();
  for (const std::string& key : dictionary.GetKeys()) {
    std::string value;
    if (itk::ExposeMetaData<std::string>(dictionary, key, value))
      tags[kWholeImageKey].push_back(KelpMetaTag(key, std::string_view(value)));
  }
}

// Reads the 4-D box (x, y, z, t) of `region` (ends resolved) with all channels into `img`, which
// has the box's info: one time point straight into the image (channels de-interleaved), several
// through a buffer in the reader's order (components fastest, then x, y, z, t).
void readBox(itk::ImageIOBase& io, const std::int64_t start[5], const std::int64_t end[5], Kelp& img)
{
  const KelpInfo& info = img.info();
  itk::ImageIORegion box(4);
  const int dims[4] = {0, 1, 2, 4};  // x, y, z, t of the five region dimensions
  for (unsigned i = 0; i < 4; ++i) {
    box.SetIndex(i, start[dims[i]]);
    box.SetSize(i, static_cast<itk::SizeValueType>(end[dims[i]] - start[dims[i]]));
  }
  io.SetIORegion(box);
  if (info.numTimes == 1 && info.numChannels == 1) {
    io.Read(img.data(0));
  } else if (info.numTimes == 1) {
    Kelp interleaved = Kelp::forOverwrite(info);
    io.Read(interleaved.data(0));
    deinterleaveChannels(interleaved, img, false);
  } else {
    const std::uint64_t bytes = info.timeByteNumber() * info.numTimes;
    std::vector<std::uint8_t> buffer(bytes);
    io.Read(buffer.data());
    readWithDimensionOrder(buffer.data(), QStringLiteral("CXYZT"), img, false);
  }
}

// A region (ends resolved) of a file that is not ND2: raw NRRD volumes straight from the data file,
// boxes of readers that honour an IO region, else the whole image, cropped.
Kelp readRegion(const QString& file, itk::ImageIOBase& io, const KelpInfo& info, const KelpRegion& region,
                const std::int64_t start[5], const std::int64_t end[5], bool whole)
{
  Kelp result;
  if (!whole && isNrrd(io)) {
    NrrdRawLayout layout;
    std::vector<std::int64_t> strides;
    if (parseNrrdHeader(file, io, info, layout) && parseNrrdAxisStrides(file, info, strides)) {
      const std::vector<std::size_t> unsignedStrides(strides.begin(), strides.end());
      result = readStridedImage(QFile::decodeName(layout.dataFile.c_str()), info, unsignedStrides,
                                static_cast<std::size_t>(layout.byteOffset), region);
      if (layout.swapBytes)
        swapVoxelBytes(result);
    }
  }
  if (result.isEmpty() && !whole && honoursIORegion(io)) {
    // A box holds every component of its pixels: read all channels, keep the region's.
    const bool widen = start[3] != 0 || end[3] != static_cast<std::int64_t>(info.numChannels);
    KelpRegion box = region;
    box.start.c = 0;
    box.end.c = -1;
    Kelp boxImg = Kelp::forOverwrite(box.regionInfo(info));
    readBox(io, start, end, boxImg);
    if (widen)
      result =
        boxImg.crop(KelpRegion(ZVoxelCoordinate(0, 0, 0, start[3], 0), ZVoxelCoordinate(-1, -1, -1, end[3], -1)));
    else
      result.swap(boxImg);
  }
  if (result.isEmpty()) {
    // The whole image, cropped to a partial region the paths above did not read.
    Kelp all = Kelp::forOverwrite(info);
    const std::int64_t zero[5] = {0, 0, 0, 0, 0};
    const std::int64_t full[5] = {std::int64_t(info.width), std::int64_t(info.height), std::int64_t(info.depth),
                                  std::int64_t(info.numChannels), std::int64_t(info.numTimes)};
    readBox(io, zero, full, all);
    if (whole)
      result.swap(all);
    else
      result = all.crop(region);
  }
  return result;
}

// The region (ends resolved) of an ND2 file, whose reader's dimensions are x, y, z, t, c. Channels
// stored as colour pixels are read one at a time and each keeps the component of the largest sum.
Kelp readNd2Region(itk::ImageIOBase& io, const KelpInfo& info, const KelpRegion& region, const std::int64_t start[5],
                   const std::int64_t end[5])
{
  Kelp img(region.regionInfo(info));
  const KelpInfo& out = img.info();
  itk::ImageIORegion box(5);
  const int dims[5] = {0, 1, 2, 4, 3};  // x, y, z, t, c among the region's x, y, z, c, t
  for (unsigned i = 0; i < 5; ++i) {
    box.SetIndex(i, start[dims[i]]);
    box.SetSize(i, static_cast<itk::SizeValueType>(end[dims[i]] - start[dims[i]]));
  }
  const unsigned components = io.GetNumberOfComponents();
  if (components < 2) {
    io.SetIORegion(box);
    if (out.numTimes == 1) {
      io.Read(img.data(0));  // x, y, z, c: the image's own order
    } else {
      std::vector<std::uint8_t> buffer(out.timeByteNumber() * out.numTimes);
      io.Read(buffer.data());
      readWithDimensionOrder(buffer.data(), QStringLiteral("XYZTC"), img, false);
    }
    return img;
  }
  KelpInfo pixelInfo = out;
  pixelInfo.numChannels = components;
  pixelInfo.updateDefaults();
  Kelp pixels(pixelInfo);
  std::vector<std::uint8_t> buffer(pixelInfo.timeByteNumber() * pixelInfo.numTimes);
  for (std::int64_t c = start[3]; c < end[3]; ++c) {
    box.SetIndex(4, c);
    box.SetSize(4, 1);
    io.SetIORegion(box);
    io.Read(buffer.data());
    readWithDimensionOrder(buffer.data(), QStringLiteral("CXYZT"), pixels, false);
    std::int64_t best = 0;
    double bestSum = 0;
    for (std::int64_t k = 0; k < std::int64_t(components); ++k) {
      const double sum = pixels.view(k, -1).sum();
      if (k == 0 || sum > bestSum) {
        best = k;
        bestSum = sum;
      }
    }
    img.paste(pixels.view(best, -1), ZVoxelCoordinate(0, 0, 0, c - start[3], 0));
  }
  return img;
}

// The channel lines of an ND2 file's "sSpecSettings", built once per process.
const boost::regex& nd2ChannelLine()
{
  // Perl syntax, where braces that open no repeat count stand for themselves.
  static const boost::regex expression(R"(^CH(\d+)\s+{Laser Wavelength}:.*)", boost::regex::perl);
  return expression;
}

// ---- NRRD header lines ----

// The fields of the header of `file` (readNrrdHeaderFields over its first bytes). False when the
// file does not open or does not start with "NRRD".
bool readNrrdFields(const QString& file, std::vector<NrrdField>& fields, std::int64_t& dataStart)
{
  std::ifstream in(QFile::encodeName(file).constData(), std::ios::binary);
  if (!in)
    return false;
  std::string text(kNrrdHeaderLimit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return readNrrdHeaderFields(text, fields, dataStart);
}

std::vector<std::string> words(const std::string& text)
{
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;)
    out.push_back(toLower(w));
  return out;
}

std::int64_t parseByteSkip(const QString& file, const std::string& value)
{
  std::int64_t skip = 0;
  const char* first = value.data();
  const char* last = value.data() + value.size();
  while (last > first && (last[-1] == ' ' || last[-1] == '\t'))
    --last;
  const auto [ptr, ec] = std::from_chars(first, last, skip);
  if (ec != std::errc() || ptr != last || first == last)
    throw ZException(fmt::format("invalid NRRD byte skip '{}' in {}", value, file));
  return skip;
}

std::uint64_t fileSize(const QString& path)
{
  const qint64 size = QFileInfo(path).size();
  return size < 0 ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace

std::string toLower(std::string text)
{
  for (char& ch : text)
    if (ch >= 'A' && ch <= 'Z')
      ch = static_cast<char>(ch - 'A' + 'a');
  return text;
}

bool isNrrdVectorKind(const std::string& kind)
{
  const std::string k = toLower(kind);
  for (const char* word : {"vector", "color", "complex", "matrix", "tensor"})
    if (k.find(word) != std::string::npos)
      return true;
  return false;
}

int findUniqueAxis(std::vector<int>& remaining, const std::vector<std::uint64_t>& sizes, std::uint64_t size)
{
  int found = -1;
  std::size_t at = 0;
  for (std::size_t i = 0; i < remaining.size(); ++i) {
    if (sizes[static_cast<std::size_t>(remaining[i])] != size)
      continue;
    if (found >= 0)
      return -2;
    found = remaining[i];
    at = i;
  }
  if (found >= 0)
    remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(at));
  return found;
}

void swapVoxelBytes(Kelp& img)
{
  img.swapBytes();
}

bool parseNrrdHeader(const QString& headerFile, const itk::ImageIOBase& io, const KelpInfo& info, NrrdRawLayout& layout)
{
  const std::uint64_t bpv = info.bytesPerVoxel;
  if (bpv != 1 && bpv != 2 && bpv != 4 && bpv != 8)
    return false;
  std::vector<NrrdField> fields;
  std::int64_t dataStart = -1;
  if (!readNrrdFields(headerFile, fields, dataStart))
    return false;
  bool raw = false, haveEncoding = false, haveDataFile = false, haveSkip = false, haveKinds = false;
  bool firstKindVector = false;
  std::string dataFile;
  std::int64_t skip = 0;
  for (const NrrdField& f : fields) {
    if (f.key == "encoding") {
      haveEncoding = true;
      raw = toLower(f.value).find("raw") != std::string::npos;
    } else if (f.key == "data file") {
      haveDataFile = true;
      if (toLower(f.value).find("list") != std::string::npos)
        return false;  // file lists are not read here
      std::string name = f.value;
      if (!name.empty() && (name.front() == '"' || name.front() == '\''))
        name.erase(0, 1);
      if (!name.empty() && (name.back() == '"' || name.back() == '\''))
        name.pop_back();
      dataFile = name;
    } else if (f.key == "byte skip") {
      haveSkip = true;
      skip = parseByteSkip(headerFile, f.value);
    } else if (f.key == "kinds") {
      haveKinds = true;
      const std::vector<std::string> kinds = words(f.value);
      firstKindVector = !kinds.empty() && isNrrdVectorKind(kinds.front());
    }
  }
  if (!haveEncoding || !raw)
    return false;

  // The data's bytes, for a byte skip of -1: the data are then the file's last bytes.
  unsigned __int128 dataBytes =
    static_cast<unsigned __int128>(info.width) * info.height * info.depth * info.numChannels * info.numTimes * bpv;
  if (haveDataFile) {
    const QString name = QString::fromLocal8Bit(dataFile.c_str());
    const QString resolved =
      QDir::cleanPath(QDir::isAbsolutePath(name) ? name : QFileInfo(headerFile).absoluteDir().filePath(name));
    if (!QFileInfo(resolved).isFile())
      return false;
    layout.dataFile = QFile::encodeName(resolved).toStdString();
    if (haveSkip && skip == -1) {
      const std::uint64_t size = fileSize(resolved);
      if (dataBytes > size)
        return false;
      layout.byteOffset = static_cast<std::int64_t>(size - static_cast<std::uint64_t>(dataBytes));
    } else if (haveSkip && skip < 0) {
      return false;
    } else {
      layout.byteOffset = haveSkip ? skip : 0;
    }
  } else {
    if (dataStart < 1)
      return false;
    layout.dataFile = QFile::encodeName(headerFile).toStdString();
    if (haveSkip && skip == -1) {
      const std::uint64_t size = fileSize(headerFile);
      if (dataBytes > size || size - static_cast<std::uint64_t>(dataBytes) < static_cast<std::uint64_t>(dataStart))
        return false;
      layout.byteOffset = static_cast<std::int64_t>(size - static_cast<std::uint64_t>(dataBytes));
    } else if (haveSkip && skip < 0) {
      return false;
    } else {
      if (haveSkip && skip > std::numeric_limits<std::int64_t>::max() - dataStart)
        return false;
      layout.byteOffset = dataStart + (haveSkip ? skip : 0);
    }
  }

  layout.width = static_cast<std::int64_t>(info.width);
  layout.height = static_cast<std::int64_t>(info.height);
  layout.depth = static_cast<std::int64_t>(info.depth);
  layout.numTimes = static_cast<std::int64_t>(info.numTimes);
  layout.bytesPerVoxel = static_cast<std::int32_t>(bpv);
  layout.numChannels = static_cast<std::int32_t>(info.numChannels);
  layout.channelsInterleaved = false;
  if (info.numChannels > 1) {
    if (!haveKinds || !firstKindVector)
      return false;
    layout.channelsInterleaved = true;
  }
  layout.swapBytes = bpv >= 2 && io.GetByteOrder() == itk::IOByteOrderEnum::BigEndian;
  return true;
}

bool parseNrrdAxisStrides(const QString& headerFile, const KelpInfo& info, std::vector<std::int64_t>& strides)
{
  std::vector<NrrdField> fields;
  std::int64_t dataStart = -1;
  if (!readNrrdFields(headerFile, fields, dataStart))
    return false;
  std::vector<std::uint64_t> sizes;
  std::vector<std::string> kinds;
  bool haveKinds = false;
  for (const NrrdField& f : fields) {
    if (f.key == "sizes") {
      sizes.clear();
      std::istringstream in(f.value);
      for (std::uint64_t v; in >> v;)
        sizes.push_back(v);
    } else if (f.key == "kinds") {
      haveKinds = true;
      kinds = words(f.value);
    }
  }
  if (sizes.empty() || (haveKinds && kinds.size() != sizes.size()))
    return false;
  const int n = static_cast<int>(sizes.size());
  int timeAxis = -1, channelAxis = -1, x = -1, y = -1, z = -1;
  // Without kinds every axis is a domain axis, which ITK's reader takes in the file's order as x,
  // y, z and t, of one component: axes of equal sizes need no telling apart.
  const std::uint64_t inOrder[4] = {info.width, info.height, info.depth, info.numTimes};
  bool fileOrder = !haveKinds && n >= 2 && n <= 4 && info.numChannels == 1;
  for (int i = 0; i < 4 && fileOrder; ++i)
    fileOrder = i < n ? sizes[static_cast<std::size_t>(i)] == inOrder[i] : inOrder[i] == 1;
  if (fileOrder) {
    x = 0;
    y = 1;
    z = n > 2 ? 2 : -1;
    timeAxis = n > 3 ? 3 : -1;
  } else {
    for (int i = 0; i < n && haveKinds; ++i) {
      const std::string& kind = kinds[static_cast<std::size_t>(i)];
      if (kind.find("time") != std::string::npos)
        timeAxis = i;
      else if (isNrrdVectorKind(kind))
        channelAxis = i;
    }
    std::vector<int> all(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
      all[static_cast<std::size_t>(i)] = i;
    if (channelAxis < 0 && info.numChannels >= 2) {
      std::vector<int> candidates = all;
      const int axis = findUniqueAxis(candidates, sizes, info.numChannels);
      if (axis == -2)
        return false;
      channelAxis = axis;
    }
    if (timeAxis < 0 && info.numTimes > 1) {
      std::vector<int> candidates;
      for (int i : all)
        if (i != channelAxis)
          candidates.push_back(i);
      const int axis = findUniqueAxis(candidates, sizes, info.numTimes);
      if (axis == -2)
        return false;
      timeAxis = axis;
    }
    std::vector<int> remaining;
    for (int i : all)
      if (i != channelAxis && i != timeAxis)
        remaining.push_back(i);
    x = findUniqueAxis(remaining, sizes, info.width);
    if (x < 0)
      return false;
    y = findUniqueAxis(remaining, sizes, info.height);
    if (y < 0)
      return false;
    if (info.depth >= 2) {
      z = findUniqueAxis(remaining, sizes, info.depth);
      if (z < 0)
        return false;
    }
  }
  // The byte stride of every axis, checked for overflow: a header may claim any sizes.
  std::vector<std::int64_t> axisStride(static_cast<std::size_t>(n));
  std::int64_t stride = static_cast<std::int64_t>(info.bytesPerVoxel);
  for (int i = 0; i < n; ++i) {
    axisStride[static_cast<std::size_t>(i)] = stride;
    if (__builtin_mul_overflow(stride, static_cast<std::int64_t>(sizes[static_cast<std::size_t>(i)]), &stride) ||
        sizes[static_cast<std::size_t>(i)] > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return false;
  }
  const auto bytes = [&](std::initializer_list<std::uint64_t> factors, std::int64_t& out) {
    unsigned __int128 p = info.bytesPerVoxel;
    for (std::uint64_t f : factors)
      p *= f;
    if (p > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()))
      return false;
    out = static_cast<std::int64_t>(p);
    return true;
  };
  strides.assign(5, 0);
  strides[0] = axisStride[static_cast<std::size_t>(x)];
  strides[1] = axisStride[static_cast<std::size_t>(y)];
  if (z >= 0)
    strides[2] = axisStride[static_cast<std::size_t>(z)];
  else if (!bytes({info.width, info.height}, strides[2]))
    return false;
  if (channelAxis >= 0)
    strides[3] = axisStride[static_cast<std::size_t>(channelAxis)];
  else if (!bytes({info.width, info.height, info.depth}, strides[3]))
    return false;
  if (timeAxis >= 0)
    strides[4] = axisStride[static_cast<std::size_t>(timeAxis)];
  else if (!bytes({info.width, info.height, info.depth, info.numChannels}, strides[4]))
    return false;
  return true;
}

KelpITKImage::KelpITKImage()
{
  // Per-thread registries construct this concurrently: the test and the registration run once.
  static std::once_flag once;
  std::call_once(once, [] {
    withItkErrors([] {
      if (!itk::ObjectFactoryBase::GetRegisteredFactories().empty())
        return;
      itk::ObjectFactoryBase::RegisterFactory(itk::NiftiImageIOFactory::New());
      itk::ObjectFactoryBase::RegisterFactory(itk::NrrdImageIOFactory::New());
      if (haveJavaArchives())
        itk::ObjectFactoryBase::RegisterFactory(itk::SCIFIOImageIOFactory::New());
    });
  });
}

QStringList KelpITKImage::extensions() const
{
  return withItkErrors([] {
    QStringList result;
    for (const itk::LightObject::Pointer& object : itk::ObjectFactoryBase::CreateAllInstance("itkImageIOBase")) {
      auto* io = dynamic_cast<itk::ImageIOBase*>(object.GetPointer());
      if (!io)
        continue;
      for (const std::string& ext : io->GetSupportedReadExtensions())
        if (!ext.empty())
          result.push_back(QString::fromStdString(ext.substr(1)));
    }
    if (haveJavaArchives())
      result.push_back(QStringLiteral("nd2"));
    return result;
  });
}

bool isNd2File(const QString& file)
{
  return file.endsWith(QLatin1String(".nd2"), Qt::CaseInsensitive);
}

void readNd2ChannelMetadata(const itk::MetaDataDictionary& dictionary, KelpInfo& info)
{
  std::vector<int> numbers;
  std::string settings;
  if (itk::ExposeMetaData<std::string>(dictionary, "sSpecSettings", settings)) {
    std::istringstream lines(settings);
    for (std::string line; std::getline(lines, line, '\n');) {
      boost::smatch match;
      if (!boost::regex_match(line, match, nd2ChannelLine()))
        continue;
      const std::string group = match[1].str();
      int number = 0;
      const auto [ptr, ec] = std::from_chars(group.data(), group.data() + group.size(), number);
      if (ec != std::errc() || ptr != group.data() + group.size()) {
        LOG(ERROR) << "Failed to convert channel number: " << line;
        continue;
      }
      VLOG(1) << line << " " << number;
      numbers.push_back(number);
    }
  }
  if (numbers.size() < info.numChannels)
    numbers.clear();
  for (std::size_t i = 0; i < info.numChannels; ++i) {
    const int n = numbers.empty() ? int(i) + 1 : numbers[i];
    std::string colour;
    if (itk::ExposeMetaData<std::string>(dictionary, fmt::format("CH{}ChannelColor", n), colour)) {
      std::int32_t value = 0;
      const auto [ptr, ec] = std::from_chars(colour.data(), colour.data() + colour.size(), value);
      if (ec != std::errc() || ptr != colour.data() + colour.size() || colour.empty())
        throw ZException(fmt::format("parse nd2 channel color {} error", colour));
      const auto bits = static_cast<std::uint32_t>(value);
      info.channelColors[i] =
        col4{std::uint8_t(bits & 0xff), std::uint8_t((bits >> 8) & 0xff), std::uint8_t((bits >> 16) & 0xff), 255};
    }
    std::string name;
    if (itk::ExposeMetaData<std::string>(dictionary, fmt::format("CH{}ChannelDyeName", n), name))
      info.channelNames[i] = name;
  }
}

KelpInfo KelpITKImage::infoFromImageIO(itk::ImageIOBase& io, bool nd2)
{
  const unsigned n = io.GetNumberOfDimensions();
  if (n < 1 || n > (nd2 ? 5u : 4u))
    throw ZException(fmt::format("NDims not supported: {}", n));
  KelpInfo info;
  info.width = io.GetDimensions(0);
  info.height = n > 1 ? io.GetDimensions(1) : 1;
  info.depth = n > 2 ? io.GetDimensions(2) : 1;
  info.numTimes = n > 3 ? io.GetDimensions(3) : 1;
  // ND2 files give channels as the fifth dimension; their components are colour pixels of one.
  info.numChannels = nd2 ? (n > 4 ? io.GetDimensions(4) : 1) : io.GetNumberOfComponents();
  if (io.GetPixelType() == itk::IOPixelEnum::COMPLEX)
    throw ZException("Not supported ElementType");
  using C = itk::IOComponentEnum;
  switch (io.GetComponentType()) {
    case C::UCHAR:
      info.bytesPerVoxel = 1, info.voxelFormat = VoxelFormat::Unsigned;
      break;
    case C::CHAR:
      info.bytesPerVoxel = 1, info.voxelFormat = VoxelFormat::Signed;
      break;
    case C::USHORT:
      info.bytesPerVoxel = 2, info.voxelFormat = VoxelFormat::Unsigned;
      break;
    case C::SHORT:
      info.bytesPerVoxel = 2, info.voxelFormat = VoxelFormat::Signed;
      break;
    case C::UINT:
      info.bytesPerVoxel = 4, info.voxelFormat = VoxelFormat::Unsigned;
      break;
    case C::INT:
      info.bytesPerVoxel = 4, info.voxelFormat = VoxelFormat::Signed;
      break;
    // The NRRD reader reports 64-bit integers as the long long types, NIfTI's as long: both are 8
    // bytes here.
    case C::ULONG:
    case C::ULONGLONG:
      info.bytesPerVoxel = 8, info.voxelFormat = VoxelFormat::Unsigned;
      break;
    case C::LONG:
    case C::LONGLONG:
      info.bytesPerVoxel = 8, info.voxelFormat = VoxelFormat::Signed;
      break;
    case C::FLOAT:
      info.bytesPerVoxel = 4, info.voxelFormat = VoxelFormat::Float;
      break;
    case C::DOUBLE:
      info.bytesPerVoxel = 8, info.voxelFormat = VoxelFormat::Float;
      break;
    default:
      throw ZException("Not supported ElementType");
  }
  static_assert(sizeof(long) == 8 && sizeof(long long) == 8);
  info.voxelSizeUnit = VoxelSizeUnit::mm;
  if (n > 0)
    info.voxelSizeX = io.GetSpacing(0);
  if (n > 1)
    info.voxelSizeY = io.GetSpacing(1);
  if (n > 2)
    info.voxelSizeZ = io.GetSpacing(2);
  if (info.width == 0 || info.height == 0 || info.depth == 0 || info.numChannels == 0 || info.numTimes == 0)
    throw ZException("Empty Image");
  info.updateDefaults();
  if (n == 4)
    for (double& stamp : info.timeStamps)
      stamp *= io.GetSpacing(3);
  if (nd2) {
    readNd2ChannelMetadata(io.GetMetaDataDictionary(), info);
    VLOG(2) << "ND2 info: " << toJsonString(info);
  }
  return info;
}

namespace {

// What reads of an NRRD or NIfTI file take from its header, kept in the file structure cache: the
// info and text tags ITK's reader gives, and where raw voxels lie when they are read straight from
// their file (uncompressed NIfTI of the voxel types ITK reads as they are stored, raw NRRD).
struct ItkFileStructure
{
  KelpInfo info;
  std::vector<std::pair<std::string, std::string>> tags;
  bool nrrd = false;
  bool raw = false;
  QString dataFile;
  std::size_t offset = 0;
  std::vector<std::size_t> strides;  // NRRD: x, y, z, c, t
  QString order;                     // NIfTI: the dimension order of readRawBuffer
  bool gzip = false;                 // NIfTI: the voxels are the gzip stream's bytes from `offset`
  bool swapBytes = false;
  ZFileDependencies files;  // the header or data file beside the one opened

  std::uint64_t bytes() const
  {
    std::uint64_t n = sizeof(*this) + 2 * static_cast<std::uint64_t>(dataFile.size()) + files.bytes() +
                      8 * strides.size() + 64 * info.numChannels;
    for (const auto& [key, value] : tags)
      n += key.size() + value.size() + 64;
    return n;
  }
};

// The voxel type and components ITK's NIfTI reader gives a datatype stored as it is read.
bool niftiStoredAs(int datatype, const KelpInfo& info)
{
  struct Stored
  {
    int datatype;
    VoxelFormat format;
    std::uint64_t bytes;
    std::uint64_t components;
  };
  static constexpr Stored kStored[] = {
    {2, VoxelFormat::Unsigned, 1, 1},    {256, VoxelFormat::Signed, 1, 1},   {4, VoxelFormat::Signed, 2, 1},
    {512, VoxelFormat::Unsigned, 2, 1},  {8, VoxelFormat::Signed, 4, 1},     {768, VoxelFormat::Unsigned, 4, 1},
    {16, VoxelFormat::Float, 4, 1},      {64, VoxelFormat::Float, 8, 1},     {1024, VoxelFormat::Signed, 8, 1},
    {1280, VoxelFormat::Unsigned, 8, 1}, {128, VoxelFormat::Unsigned, 1, 3}, {2304, VoxelFormat::Unsigned, 1, 4},
  };
  for (const Stored& st : kStored)
    if (st.datatype == datatype)
      return info.voxelFormat == st.format && info.bytesPerVoxel == st.bytes && info.numChannels == st.components;
  return false;
}

// Fills the raw layout of an uncompressed NIfTI file whose voxels ITK reads as they are stored:
// x fastest, then y, z and t, the components of a colour voxel together; no scaling (ITK scales by
// scl_slope and scl_inter unless the slope is 0, or 1 with no intercept), in the file or in its
// gzip stream. Analyze headers and vectors of components stay with ITK's reader.
void locateNiftiVoxels(const NiftiFile& nifti, ItkFileStructure& s)
{
  const NiftiHeader& h = nifti.header;
  const KelpInfo& info = s.info;
  if (h.analyze || !niftiStoredAs(h.datatype, info))
    return;
  if (!h.unscaled())
    return;
  if (info.width != h.dim[0] || info.height != h.dim[1] || info.depth != h.dim[2] || info.numTimes != h.dim[3])
    return;
  for (std::size_t i = 4; i < h.dim.size(); ++i)
    if (h.dim[i] != 1)
      return;
  const unsigned __int128 bytes = static_cast<unsigned __int128>(info.timeByteNumber()) * info.numTimes;
  if (bytes != h.dataBytes)
    return;
  s.raw = true;
  s.gzip = nifti.dataFile.endsWith(QLatin1String(".gz"), Qt::CaseInsensitive);
  s.dataFile = nifti.dataFile;
  s.offset = static_cast<std::size_t>(h.voxOffset);
  s.order = info.numChannels > 1 ? QStringLiteral("CXYZT") : QStringLiteral("XYZCT");
  s.swapBytes = h.swapped && info.bytesPerVoxel >= 2;
}

// The region of NIfTI voxels in a gzip stream, inflated once from the stream's start up to the
// region's last row: the rows of each plane of the region straight into the output when they are
// whole rows of one component, else into a buffer of those rows, copied out. The stream's length
// was checked with the header; a stream that ends early fails.
Kelp readGzipRegion(const ItkFileStructure& s, const KelpRegion& region)
{
  using u64 = std::uint64_t;
  const KelpInfo& info = s.info;
  KelpRegion box = region;
  box.resolveEnd(info);
  const auto begin = [&](Dimension d) { return static_cast<u64>(box.start[d]); };
  const auto count = [&](Dimension d) { return static_cast<u64>(box.end[d] - box.start[d]); };
  Kelp result = Kelp::forOverwrite(region.regionInfo(info));
  const u64 bytes = info.bytesPerVoxel;
  const u64 components = info.numChannels;
  const u64 rowBytes = info.width * components * bytes;
  const u64 planeBytes = rowBytes * info.height;
  const u64 width = count(Dimension::X), height = count(Dimension::Y), depth = count(Dimension::Z);
  const u64 channels = count(Dimension::C);
  const u64 runBytes = rowBytes * height;  // the region's rows of one plane
  const bool direct = components == 1 && width == info.width;

  checkRegularFile(s.dataFile);
  gzFile gz = gzopen(QFile::encodeName(s.dataFile).constData(), "rb");
  if (!gz)
    throw ZException(fmt::format("Could not open file {}", s.dataFile), true);
  const std::unique_ptr<gzFile_s, int (*)(gzFile)> guard(gz, &gzclose);
  gzbuffer(gz, 1u << 20);
  std::unique_ptr<std::uint8_t[]> rows;
  if (!direct)
    rows = std::make_unique_for_overwrite<std::uint8_t[]>(runBytes);
  const auto readAt = [&](u64 at, std::uint8_t* dst, u64 n) {
    if (gzseek(gz, static_cast<z_off_t>(at), SEEK_SET) != static_cast<z_off_t>(at))
      throw ZException(fmt::format("NIfTI file {}: the compressed data end before byte {}", s.dataFile, at));
    for (u64 done = 0; done < n;) {
      const unsigned piece = static_cast<unsigned>(std::min<u64>(n - done, u64{1} << 30));
      const int got = gzread(gz, dst + done, piece);
      if (got <= 0)
        throw ZException(fmt::format("NIfTI file {}: the compressed data end after {} bytes", s.dataFile, at + done));
      done += static_cast<u64>(got);
    }
  };
  const u64 outPlane = width * height * bytes;
  for (u64 t = 0; t < count(Dimension::T); ++t) {
    std::uint8_t* out = result.data(t);
    for (u64 z = 0; z < depth; ++z) {
      const u64 at = s.offset + ((begin(Dimension::T) + t) * info.depth + begin(Dimension::Z) + z) * planeBytes +
                     begin(Dimension::Y) * rowBytes;
      if (direct) {
        readAt(at, out + z * outPlane, runBytes);
        continue;
      }
      readAt(at, rows.get(), runBytes);
      for (u64 c = 0; c < channels; ++c) {
        std::uint8_t* dst = out + (c * depth + z) * outPlane;
        const std::uint8_t* src = rows.get() + (begin(Dimension::X) * components + begin(Dimension::C) + c) * bytes;
        for (u64 y = 0; y < height; ++y) {
          if (components == 1) {
            std::memcpy(dst + y * width * bytes, src + y * rowBytes, width * bytes);
            continue;
          }
          for (u64 x = 0; x < width; ++x)
            std::memcpy(dst + (y * width + x) * bytes, src + y * rowBytes + x * components * bytes, bytes);
        }
      }
    }
  }
  return result;
}

// The kept structure of an NRRD or NIfTI file, parsed (our checks, then ITK's image information)
// when the file or the file beside it changed.
std::shared_ptr<const ItkFileStructure> readStructure(const QString& file)
{
  return cachedFileStructure<ItkFileStructure>(
    file, "itkimage",
    [&] {
      auto s = std::make_shared<ItkFileStructure>();
      std::optional<NiftiFile> nifti;
      if (hasNrrdMagic(file)) {
        checkNrrdFile(file);
      } else {
        nifti = checkNiftiFile(file);
        for (const QString& other : {nifti->headerFile, nifti->dataFile})
          if (other != file)
            s->files.add(other);
        // ITK's reader takes no NIfTI-2 file: its info and tags are made from our header, its
        // voxels read as stored (nifti2Info refuses every other layout).
        if (nifti->header.nifti2) {
          s->info = nifti2Info(nifti->header, nifti->headerFile.toStdString());
          s->tags = nifti->header.fields;
          locateNiftiVoxels(*nifti, *s);
          VORN_CHECK(s->raw, "the voxels of a NIfTI-2 file are read as stored");
          return std::shared_ptr<const ItkFileStructure>(std::move(s));
        }
      }
      itk::ImageIOBase::Pointer io = openCheckedReader(file);
      s->info = KelpITKImage::infoFromImageIO(*io);
      const itk::MetaDataDictionary& dictionary = io->GetMetaDataDictionary();
      for (const std::string& key : dictionary.GetKeys()) {
        std::string value;
        if (itk::ExposeMetaData<std::string>(dictionary, key, value))
          s->tags.emplace_back(key, std::move(value));
      }
      s->nrrd = isNrrd(*io);
      if (s->nrrd) {
        NrrdRawLayout layout;
        std::vector<std::int64_t> strides;
        if (parseNrrdHeader(file, *io, s->info, layout) && parseNrrdAxisStrides(file, s->info, strides)) {
          s->raw = true;
          s->dataFile = QFile::decodeName(layout.dataFile.c_str());
          if (s->dataFile != file)
            s->files.add(s->dataFile);
          s->offset = static_cast<std::size_t>(layout.byteOffset);
          s->strides.assign(strides.begin(), strides.end());
          s->swapBytes = layout.swapBytes;
        }
      } else if (nifti && std::strstr(io->GetNameOfClass(), "Nifti") != nullptr) {
        locateNiftiVoxels(*nifti, *s);
      }
      return std::shared_ptr<const ItkFileStructure>(std::move(s));
    },
    [](const ItkFileStructure& s) { return s.bytes(); }, [](const ItkFileStructure& s) { return s.files.unchanged(); });
}

// NRRD and NIfTI files go through the kept structure; ND2 and other files of the Java bridge
// through the reader every time.
bool keepsStructure(const QString& file)
{
  return !isNd2File(file) && (isNiftiName(file) || hasNrrdMagic(file));
}

void appendTags(const ItkFileStructure& s, KelpMetaTags& tags)
{
  for (const auto& [key, value] : s.tags)
    tags[kWholeImageKey].push_back(KelpMetaTag(key, std::string_view(value)));
}

}  // namespace

void KelpITKImage::readInfos(const QString& file, std::vector<KelpInfo>& infos, KelpSubBlockLists* subBlockLists)
{
  withItkErrors([&] {
    checkRegularFile(file);
    if (keepsStructure(file)) {
      const std::shared_ptr<const ItkFileStructure> s = readStructure(file);
      infos.assign(1, s->info);
      if (!subBlockLists)
        return;
      if (s->nrrd && s->raw)
        addTileSubBlocks(file, infos, subBlockLists, fileFormat(), false, false);
      else
        addPlaneSubBlocks(file, infos, subBlockLists, fileFormat(), false, false);
      return;
    }
    itk::ImageIOBase::Pointer io = openReader(file);
    infos.assign(1, infoFromImageIO(*io, isNd2File(file)));
    if (subBlockLists)
      addPlaneSubBlocks(file, infos, subBlockLists, fileFormat(), false, false);
  });
}

void KelpITKImage::readMetaTags(const QString& file, KelpMetaTags& tags, std::size_t)
{
  withItkErrors([&] {
    checkRegularFile(file);
    if (keepsStructure(file)) {
      appendTags(*readStructure(file), tags);
      return;
    }
    itk::ImageIOBase::Pointer io = openReader(file);
    appendDictionaryTags(*io, tags);
  });
}

void KelpITKImage::read(const QString& file, Kelp& img, const KelpRegion& region, std::size_t scene)
{
  checkScene(scene);
  withItkErrors([&] {
    checkRegularFile(file);
    if (keepsStructure(file)) {
      const std::shared_ptr<const ItkFileStructure> s = readStructure(file);
      const KelpInfo& info = s->info;
      checkRegionInside(region, info);
      std::int64_t start[5], end[5];
      const bool whole = resolveBox(info, region, start, end);
      Kelp result;
      // NIfTI voxels stored as ITK reads them are read straight from their file (or inflated
      // once from its stream), whole or by region; raw NRRD ones by region (whole volumes through
      // ITK's reader, as ever).
      if (s->raw && s->gzip)
        result = readGzipRegion(*s, region);
      else if (s->raw && !s->nrrd)
        result = readRawBuffer(s->dataFile, info, s->order, s->offset, region, 0);
      else if (s->raw && !whole)
        result = readStridedImage(s->dataFile, info, s->strides, s->offset, region);
      if (!result.isEmpty()) {
        if (s->swapBytes)
          swapVoxelBytes(result);
      } else {
        itk::ImageIOBase::Pointer io = openReader(file);
        result = readRegion(file, *io, info, region, start, end, whole);
      }
      appendTags(*s, result.metaTags());
      img.swap(result);
      return;
    }
    itk::ImageIOBase::Pointer io = openReader(file);
    const bool nd2 = isNd2File(file);
    const KelpInfo info = infoFromImageIO(*io, nd2);
    checkRegionInside(region, info);
    std::int64_t start[5], end[5];
    const bool whole = resolveBox(info, region, start, end);

    Kelp result;
    if (nd2)
      result = readNd2Region(*io, info, region, start, end);
    else
      result = readRegion(file, *io, info, region, start, end, whole);
    appendDictionaryTags(*io, result.metaTags());
    img.swap(result);
  });
}

void KelpITKImage::write(const QString& file, const Kelp& img, const KelpWriteParameters& params)
{
  checkWrite(file, img.info(), params);
}

}  // namespace vorn
