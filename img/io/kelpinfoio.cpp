/*
 * Stores a KelpInfo as attributes of an HDF5 object and rebuilds it from them. The public
 * functions open an Hdf5Session, hand the object's id to writeAll or readAll, and turn HDF5
 * exceptions into ZException. Writing puts the scalars first and checks the vector lengths before
 * the arrays. Reading opens each attribute through AttributeReader, which tests shape and type
 * before data is copied, and compares the counts with the file size before anything is sized by
 * them. updateDefaults comes last, when all fields are in place.
 */
#include "img/io/kelpinfoio.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <glog/logging.h>
#include <H5Cpp.h>
#include <QString>

#include "img/core/zexception.h"
#include "img/core/zfileutils.h"
#include "img/io/zhdf5guard.h"
#include "img/io/zhdf5handle.h"
#include "img/core/zlog.h"

namespace vorn {
namespace {

// Creates the attribute and writes `data` into it unless data is null (an empty array).
void writeAttribute(hid_t object, const char* name, hid_t fileType, hid_t space, hid_t memoryType, const void* data)
{
  // The handle closes the attribute on every way out, including a failed write. H5Acreate2 fails
  // if the name exists already, so nothing is overwritten.
  Hdf5Handle attribute(checkedHdf5(H5Acreate2(object, name, fileType, space, H5P_DEFAULT, H5P_DEFAULT), "H5Acreate2"),
                       H5Aclose);
  if (data)
    checkedHdf5(H5Awrite(attribute, memoryType, data), "H5Awrite");
}

// fileType is the layout in the file and memoryType that of value; HDF5 converts between them. T
// must match memoryType, since the value is passed as a bare address and the compiler can't check
// it.
template <class T>
void writeScalar(hid_t object, const char* name, hid_t fileType, hid_t memoryType, T value)
{
  writeAttribute(object, name, fileType, hdf5ScalarSpace(), memoryType, &value);
}

void writeString(hid_t object, const char* name, const std::string& value)
{
  // For a variable-length string HDF5 expects the address of a char pointer, not of the
  // characters. The text ends at the first null byte, so anything behind an embedded one is not
  // stored.
  const char* text = value.c_str();
  Hdf5Handle type = hdf5StringType();
  writeAttribute(object, name, type, hdf5ScalarSpace(), type, &text);
}

// An open attribute with its dataspace and stored type.
struct AttributeReader
{
  // Borrowed, not copied: the string must outlive the reader, which uses it for its messages.
  const char* name;
  // Must stay declared before space and fileType: members are initialised in declaration order,
  // and both are obtained from the open attribute.
  Hdf5Handle attribute;
  Hdf5Handle space;
  Hdf5Handle fileType;

  AttributeReader(hid_t object, const char* name_)
    : name(name_)
    , attribute(checkedHdf5(H5Aopen(object, name_, H5P_DEFAULT), "H5Aopen"), H5Aclose)
    , space(checkedHdf5(H5Aget_space(attribute), "H5Aget_space"), H5Sclose)
    , fileType(checkedHdf5(H5Aget_type(attribute), "H5Aget_type"), H5Tclose)
  {
  }

  // A scalar attribute has rank 0 and gives an empty vector, so dims(1) refuses it just as it
  // refuses a two-dimensional one.
  std::vector<hsize_t> dims() const
  {
    const int rank = checkedHdf5(H5Sget_simple_extent_ndims(space), "H5Sget_simple_extent_ndims");
    std::vector<hsize_t> d(static_cast<std::size_t>(rank));
    checkedHdf5(H5Sget_simple_extent_dims(space, d.data(), nullptr), "H5Sget_simple_extent_dims");
    return d;
  }

  // The dimensions, which must be `rank` of them.
  std::vector<hsize_t> dims(std::size_t rank) const
  {
    std::vector<hsize_t> d = dims();
    if (d.size() != rank)
      throw ZException(fmt::format("wrong {} dimension number", name));
    return d;
  }

  // Scalars are read into one value, so anything that holds more (or none) is refused before reading.
  void checkSingleValue() const
  {
    // The test counts elements, not dimensions: a scalar and an array of shape [1] both pass,
    // while shape [3] or an empty one is refused. Reading [3] into a single value would write past
    // it.
    if (checkedHdf5(H5Sget_simple_extent_npoints(space), "H5Sget_simple_extent_npoints") != 1)
      throw ZException(fmt::format("wrong {} dimension number", name));
  }

  // HDF5 isn't told how large the buffer is, so data must have room for every element of the
  // attribute in memoryType. Callers size it from dims or call checkSingleValue first.
  void read(hid_t memoryType, void* data) const { checkedHdf5(H5Aread(attribute, memoryType, data), "H5Aread"); }

  // The stored strings, count of them, once the heap objects that hold them were checked.
  std::vector<std::string> readStrings(std::size_t count, Hdf5FileChecks& checks) const
  {
    // Tested before the read, because a numeric attribute under this name would otherwise have its
    // bytes interpreted as references to strings.
    if (H5Tget_class(fileType) != H5T_STRING)
      throw ZException(fmt::format("{} holds no strings", name));
    // A negative value means that HDF5 could not tell the character set; ASCII is taken then
    // instead of failing.
    const H5T_cset_t charset = H5Tget_cset(fileType);
    return readHdf5VariableStrings(attribute, count, charset < 0 ? H5T_CSET_ASCII : charset, checks);
  }
};

template <class T>
T readScalar(hid_t object, const char* name, hid_t memoryType)
{
  const AttributeReader reader(object, name);
  reader.checkSingleValue();
  T value{};
  reader.read(memoryType, &value);
  return value;
}

std::string readString(hid_t object, const char* name, Hdf5FileChecks& checks)
{
  const AttributeReader reader(object, name);
  reader.checkSingleValue();
  return reader.readStrings(1, checks).front();
}

// The one-dimensional array attribute `name`; its length is compared with `expected` when that is given.
std::vector<double> readDoubles(hid_t object, const char* name, const std::uint64_t* expected)
{
  // The attribute's own length decides how much is read. A difference from expected is only
  // logged, so the result can be shorter or longer than the count.
  const AttributeReader reader(object, name);
  const hsize_t n = reader.dims(1)[0];
  if (expected && n != *expected)
    LOG(WARNING) << name << " dimension does not match image dimension";
  std::vector<double> values(n);
  // With no elements there is nothing to fetch, and data() of an empty vector may be null.
  if (n != 0)
    reader.read(H5T_NATIVE_DOUBLE, values.data());
  return values;
}

VoxelSizeUnit voxelSizeUnitFromName(const std::string& name)
{
  // The conversion's own exception is replaced so that the message says which kind of name was
  // wrong.
  try {
    return enumFromString<VoxelSizeUnit>(name);
  } catch (const ZException&) {
    throw ZException(fmt::format("invalid voxel size unit {}", name));
  }
}

void writeAll(hid_t object, const KelpInfo& info)
{
  auto writeCount = [&](const char* name, std::uint64_t value) {
    writeScalar(object, name, H5T_STD_U64LE, H5T_NATIVE_UINT64, value);
  };
  auto writeDouble = [&](const char* name, double value) {
    writeScalar(object, name, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, value);
  };
  writeCount("NumberOfTimePoints", info.numTimes);
  writeCount("NumberOfChannels", info.numChannels);
  writeCount("Width", info.width);
  writeCount("Height", info.height);
  writeCount("Depth", info.depth);
  writeString(object, "DataType", info.dataTypeStdString());
  writeCount("ValidBitCount", info.validBitCount);
  writeString(object, "VoxelSizeUnit", std::string(enumToString(info.voxelSizeUnit)));
  writeDouble("VoxelSizeX", info.voxelSizeX);
  writeDouble("VoxelSizeY", info.voxelSizeY);
  writeDouble("VoxelSizeZ", info.voxelSizeZ);

  // The array shapes below come from the counts but the data from the vectors. With numTimes 5 and
  // only 3 time stamps, HDF5 would read two doubles past the end, so the lengths must agree first.
  VORN_CHECK(info.timeStamps.size() == info.numTimes);
  VORN_CHECK(info.channelNames.size() == info.numChannels);
  VORN_CHECK(info.channelColors.size() == info.numChannels);

  // With a count of 0 the attribute is still created, with no elements, because the reader
  // requires every attribute to exist. The null pointer makes writeAttribute skip the data.
  writeAttribute(object, "TimeStamps", H5T_IEEE_F64LE, hdf5SimpleSpace({info.numTimes}), H5T_NATIVE_DOUBLE,
                 info.numTimes ? info.timeStamps.data() : nullptr);
  // These pointers refer into info.channelNames and stay valid because info is not changed before
  // the write.
  std::vector<const char*> names;
  for (const std::string& name : info.channelNames)
    names.push_back(name.c_str());
  Hdf5Handle type = hdf5StringType();
  writeAttribute(object, "ChannelNames", type, hdf5SimpleSpace({info.numChannels}), type,
                 info.numChannels ? names.data() : nullptr);
  std::vector<std::uint8_t> colors;
  // The components are laid out one by one in r, g, b, a order, so the bytes don't depend on how
  // col4 is stored. Two channels give 8 bytes for the shape [2][4].
  for (const col4& c : info.channelColors)
    colors.insert(colors.end(), {c.r, c.g, c.b, c.a});
  writeAttribute(object, "ChannelColors", H5T_STD_U8LE, hdf5SimpleSpace({info.numChannels, 4}), H5T_NATIVE_UINT8,
                 info.numChannels ? colors.data() : nullptr);
  writeAttribute(object, "Position", H5T_IEEE_F64LE, hdf5SimpleSpace({info.position.size()}), H5T_NATIVE_DOUBLE,
                 info.position.empty() ? nullptr : info.position.data());
  writeScalar(object, "LastChannelIsAlphaChannel", H5T_STD_I32LE, H5T_NATIVE_INT32,
              std::int32_t{info.lastChannelIsAlphaChannel ? 1 : 0});
}

// Every channel and every time point takes bytes of the file of its own (its names, colours, time
// stamps and groups): counts past the file's size are no such file, and would only build defaults for
// them.
void checkCountsFitFile(hid_t file, const KelpInfo& info)
{
  // The bound is coarse but cheap: in a file of 4096 bytes a count of 5000 channels is refused,
  // one of 4096 still passes.
  hsize_t fileSize = 0;
  checkedHdf5(H5Fget_filesize(file, &fileSize), "H5Fget_filesize");
  if (info.numChannels > fileSize || info.numTimes > fileSize)
    throw ZException(fmt::format("NumberOfChannels {} or NumberOfTimePoints {} exceeds the file size {}",
                                 info.numChannels, info.numTimes, fileSize));
}

KelpInfo readAll(hid_t object, Hdf5FileChecks& checks)
{
  // H5Iget_file_id returns an id the caller has to release, hence the closing handle.
  const Hdf5Handle file(checkedHdf5(H5Iget_file_id(object), "H5Iget_file_id"), H5Fclose);
  // The structural checks have to come before the first attribute is opened below.
  checks.checkAttributes(object);
  KelpInfo info;
  auto readCount = [&](const char* name) { return readScalar<std::uint64_t>(object, name, H5T_NATIVE_UINT64); };
  auto readDouble = [&](const char* name) { return readScalar<double>(object, name, H5T_NATIVE_DOUBLE); };
  info.numTimes = readCount("NumberOfTimePoints");
  info.numChannels = readCount("NumberOfChannels");
  info.width = readCount("Width");
  info.height = readCount("Height");
  info.depth = readCount("Depth");
  // Must stay ahead of updateDefaults, which fits the vectors to these counts: a damaged count
  // would otherwise turn into a huge allocation.
  checkCountsFitFile(file, info);
  info.setDataTypeString(QString::fromStdString(readString(object, "DataType", checks)));
  info.validBitCount = readCount("ValidBitCount");
  info.voxelSizeUnit = voxelSizeUnitFromName(readString(object, "VoxelSizeUnit", checks));
  info.voxelSizeX = readDouble("VoxelSizeX");
  info.voxelSizeY = readDouble("VoxelSizeY");
  info.voxelSizeZ = readDouble("VoxelSizeZ");
  info.timeStamps = readDoubles(object, "TimeStamps", &info.numTimes);
  {
    const AttributeReader reader(object, "ChannelNames");
    const hsize_t n = reader.dims(1)[0];
    if (n != info.numChannels)
      LOG(WARNING) << "ChannelNames dimension does not match image dimension";
    if (n != 0) {
      // Other writers may have stored Latin-1 bytes; the info holds UTF-8.
      for (const std::string& name : reader.readStrings(n, checks))
        info.channelNames.push_back(utf8FromFileText(name));
    }
  }
  {
    const AttributeReader reader(object, "ChannelColors");
    const std::vector<hsize_t> dims = reader.dims(2);
    // The loop below takes four bytes per colour; rows of another length would shift components
    // from one channel into the next.
    if (dims[1] != 4)
      throw ZException("wrong ChannelColors dimension");
    if (dims[0] != info.numChannels)
      LOG(WARNING) << "ChannelColors dimension does not match image dimension";
    if (dims[0] != 0) {
      std::vector<std::uint8_t> colors(dims[0] * 4);
      reader.read(H5T_NATIVE_UINT8, colors.data());
      for (std::size_t i = 0; i < colors.size(); i += 4)
        info.channelColors.push_back({colors[i], colors[i + 1], colors[i + 2], colors[i + 3]});
    }
  }
  info.position = readDoubles(object, "Position", nullptr);
  info.lastChannelIsAlphaChannel = readScalar<std::int32_t>(object, "LastChannelIsAlphaChannel", H5T_NATIVE_INT32) != 0;
  // Runs last because it reconciles the vectors with the counts. If called earlier, the names and
  // colours appended above would follow the defaults instead of replacing them.
  info.updateDefaults();
  return info;
}

std::string hdf5Message(const H5::Exception& e)
{
  return "hdf5:" + e.getDetailMsg();
}

}  // namespace

void writeInfoAttributes(const H5::H5Object& object, const KelpInfo& info)
{
  // Declared outside the try block so that the session is still open while the handler builds its
  // message from the HDF5 exception.
  const Hdf5Session session;
  try {
    writeAll(object.getId(), info);
  } catch (const H5::Exception& e) {
    throw ZException(hdf5Message(e));
  }
}

KelpInfo readInfoAttributes(const H5::H5Object& object, Hdf5FileChecks& checks)
{
  const Hdf5Session session;
  try {
    return readAll(object.getId(), checks);
  } catch (const H5::Exception& e) {
    throw ZException(hdf5Message(e));
  }
}

KelpInfo readInfoAttributes(const H5::H5Object& object)
{
  const Hdf5Session session;
  // Declared before checks, which is built on it, so that it is destroyed after it. The overload
  // called below opens a second session inside this one, which works because these functions may
  // run with the mutex held.
  const Hdf5Handle file(checkedHdf5(H5Iget_file_id(object.getId()), "H5Iget_file_id"), H5Fclose);
  Hdf5FileChecks checks(file);
  return readInfoAttributes(object, checks);
}

}  // namespace vorn
