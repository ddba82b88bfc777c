// The HDF5 puncta format: group "Puncta" with "Version" (100) first and "Number" last, one group
// "Punctum<k>" (k from 1) per punctum with its texts, "Summary", "RadiiXYZ" and voxels.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <hdf5.h>
#include <QFile>

#include "img/core/zexception.h"
#include "img/core/zfileutils.h"
#include "img/core/zsaturate.h"
#include "img/io/zhdf5guard.h"
#include "img/io/zhdf5handle.h"
#include "img/puncta/zpunctaio.h"

namespace vorn {

namespace {

// writeVornp stores this number as "Version"; it has to be an object with an address, because
// H5Awrite takes its value through a pointer.
constexpr std::int32_t kVersion = 100;
// Sets both the length of the array written and the element count readPunctum insists on, so
// changing it makes existing files unreadable.
constexpr std::size_t kSummarySize = 13;

// Paired by index with the pointers from texts(): entry 2, "Property1", goes with p.property1.
// Reordering one list without the other would store texts under the wrong names.
const std::array<const char*, 5> kTextAttributes = {"Name", "Comment", "Property1", "Property2", "Property3"};

// Borrows the five strings instead of copying them, so the pointers hold only while p stays in
// place.
std::array<const std::string*, 5> texts(const ZPunctum& p)
{
  return {&p.name, &p.comment, &p.property1, &p.property2, &p.property3};
}

// The overload for a mutable punctum, through which readPunctum stores each text it finds straight
// into its field.
std::array<std::string*, 5> texts(ZPunctum& p)
{
  return {&p.name, &p.comment, &p.property1, &p.property2, &p.property3};
}

// The single type argument describes both the element in the file and the memory behind data, so
// nothing is converted, and data must hold as many elements as space has. The handle closes the
// attribute also when the write throws; object, type and space stay the caller's to close.
void writeAttribute(hid_t object, const char* name, hid_t type, hid_t space, const void* data)
{
  const Hdf5Handle attribute(
    checkedHdf5Errno(H5Acreate2(object, name, type, space, H5P_DEFAULT, H5P_DEFAULT), "H5Acreate2"), H5Aclose);
  checkedHdf5Errno(H5Awrite(attribute, type, data), "H5Awrite");
}

// Works like writeAttribute for bulk data: H5S_ALL for memory and file writes the whole extent in
// one call, so data must be contiguous and as long as space says.
void writeDataset(hid_t group, const char* name, hid_t type, hid_t space, const void* data)
{
  const Hdf5Handle dataset(
    checkedHdf5Errno(H5Dcreate2(group, name, type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), "H5Dcreate2"),
    H5Dclose);
  checkedHdf5Errno(H5Dwrite(dataset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data), "H5Dwrite");
}

// Optional parts (empty texts, equal radii, no voxels) are left out of the group, and readPunctum
// takes their absence as the default.
void writePunctum(hid_t puncta, std::uint64_t k, const ZPunctum& p, hid_t stringType, hid_t scalar)
{
  const std::string groupName = fmt::format("Punctum{}", k);
  const Hdf5Handle group(
    checkedHdf5Errno(H5Gcreate2(puncta, groupName.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), "H5Gcreate2"),
    H5Gclose);
  const auto fields = texts(p);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!fields[i]->empty()) {
      // HDF5 takes a variable-length string as the address of a char pointer, hence &text below.
      // The stored text ends at the first zero byte.
      const char* text = fields[i]->c_str();
      writeAttribute(group, kTextAttributes[i], stringType, scalar, &text);
    }
  }
  // The position is the only key to each value: z comes before x and y, and readPunctum picks the
  // values out by the same indices. volSize travels as a double, which is exact up to 2^53.
  const std::array<double, kSummarySize> summary = {p.z(),
                                                    p.x(),
                                                    p.y(),
                                                    p.maxIntensity(),
                                                    p.meanIntensity(),
                                                    p.sDevOfIntensity(),
                                                    static_cast<double>(p.volSize()),
                                                    p.mass(),
                                                    p.radius(),
                                                    double(p.color().r),
                                                    double(p.color().g),
                                                    double(p.color().b),
                                                    p.score()};
  writeDataset(group, "Summary", H5T_NATIVE_DOUBLE, hdf5SimpleSpace({kSummarySize}), summary.data());
  // Equal radii need no attribute, since the reader's setRadius rebuilds all three from the radius
  // in the summary.
  if (p.hasRadiiXYZ())
    writeAttribute(group, "RadiiXYZ", H5T_NATIVE_DOUBLE, hdf5SimpleSpace({3}), p.radiiXYZ().data());
  const auto n = static_cast<hsize_t>(p.voxelLocations().rows());
  if (n >= 1) {
    // Checked before the writes because HDF5 takes n doubles from the intensity pointer whatever
    // the vector's real length is.
    if (p.voxelIntensities().size() != p.voxelLocations().rows()) [[unlikely]]
      detail::checkFailed("m_voxelIntensities.size() == m_voxelLocations.rows()",
                          fmt::format("(punctum {}: {} intensities, {} location rows)", k, p.voxelIntensities().size(),
                                      p.voxelLocations().rows()),
                          __FILE__, __LINE__);
    // The column-major storage as it lies in memory: x of every voxel, then y, then z.
    writeDataset(group, "VoxelLocations", H5T_NATIVE_INT, hdf5SimpleSpace({n, 3}), p.voxelLocations().data());
    writeDataset(group, "VoxelIntensities", H5T_NATIVE_DOUBLE, hdf5SimpleSpace({n}), p.voxelIntensities().data());
  }
  checkedHdf5Errno(H5Gclose(group), "H5Gclose");
}

// Opens the attribute by name, so a missing one throws; HDF5 converts the stored integer type to
// the native int.
std::int32_t readIntAttribute(hid_t object, const char* name)
{
  const Hdf5Handle attribute(checkedHdf5Errno(H5Aopen(object, name, H5P_DEFAULT), "H5Aopen"), H5Aclose);
  const Hdf5Handle space(checkedHdf5Errno(H5Aget_space(attribute), "H5Aget_space"), H5Sclose);
  // H5Aread fills in as many elements as the attribute holds, and there is room here for just one.
  if (checkedHdf5Errno(H5Sget_simple_extent_npoints(space), "H5Sget_simple_extent_npoints") != 1)
    throw ZException("Wrong puncta file contents");
  std::int32_t value = 0;
  checkedHdf5Errno(H5Aread(attribute, H5T_NATIVE_INT, &value), "H5Aread");
  return value;
}

// A scalar string attribute, variable-length or of fixed size, in its own character set.
std::string readStringAttribute(hid_t object, const char* name, std::uint64_t fileSize, Hdf5FileChecks& checks)
{
  const Hdf5Handle attribute(checkedHdf5Errno(H5Aopen(object, name, H5P_DEFAULT), "H5Aopen"), H5Aclose);
  const Hdf5Handle space(checkedHdf5Errno(H5Aget_space(attribute), "H5Aget_space"), H5Sclose);
  const Hdf5Handle fileType(checkedHdf5Errno(H5Aget_type(attribute), "H5Aget_type"), H5Tclose);
  // Refused before any read: the code below relies on a string type and on exactly one element.
  if (H5Tget_class(fileType) != H5T_STRING ||
      checkedHdf5Errno(H5Sget_simple_extent_npoints(space), "H5Sget_simple_extent_npoints") != 1)
    throw ZException("Wrong puncta file contents");
  const H5T_cset_t charset = checkedHdf5Errno(H5Tget_cset(fileType), "H5Tget_cset");
  if (checkedHdf5Errno(H5Tis_variable_str(fileType), "H5Tis_variable_str") > 0)
    return readHdf5VariableStrings(attribute, 1, charset, checks).front();
  const std::size_t size = H5Tget_size(fileType);
  // H5Tget_size returns 0 on failure. The upper bound keeps a bogus size in the file from causing
  // a huge allocation below.
  if (size == 0 || size > fileSize)
    throw ZException("Wrong puncta file contents");
  const Hdf5Handle type(checkedHdf5Errno(H5Tcopy(H5T_C_S1), "H5Tcopy"), H5Tclose);
  checkedHdf5Errno(H5Tset_size(type, size), "H5Tset_size");
  // HDF5 does not convert between ASCII and UTF-8 strings, so the memory type takes over the
  // file's character set.
  checkedHdf5Errno(H5Tset_cset(type, charset), "H5Tset_cset");
  // With null padding all size bytes may be text; a null-terminated type would give up the last
  // character of a text that fills its field.
  checkedHdf5Errno(H5Tset_strpad(type, H5T_STR_NULLPAD), "H5Tset_strpad");
  std::string result(size, '\0');
  checkedHdf5Errno(H5Aread(attribute, type, result.data()), "H5Aread");
  // Cuts the padding at the first zero byte: "ab" in a field of 4 bytes comes back with length 2,
  // while a full field keeps all 4.
  result.resize(result.find('\0') == std::string::npos ? size : result.find('\0'));
  return result;
}

// Asks for the rank first so that the vector has room for every dimension HDF5 writes. A scalar
// space gives an empty vector, which callers must catch by checking the size before they index.
std::vector<hsize_t> extents(hid_t space)
{
  const int rank = checkedHdf5Errno(H5Sget_simple_extent_ndims(space), "H5Sget_simple_extent_ndims");
  std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
  checkedHdf5Errno(H5Sget_simple_extent_dims(space, dims.data(), nullptr), "H5Sget_simple_extent_dims");
  return dims;
}

// A dataset of the group, refused when filtered: no writer of ours filters puncta datasets, and
// HDF5's own pipeline would copy whole chunks out of shorter filter outputs.
Hdf5Handle openPunctumDataset(hid_t group, const char* name)
{
  Hdf5Handle dataset = openHdf5Dataset(group, name);
  refuseHdf5FilteredDataset(dataset);
  return dataset;
}

// Refuses a dataset of `values` elements of `elementBytes` that the file cannot hold (unfiltered
// data take their size in the file).
void checkDatasetFitsFile(std::uint64_t values, std::uint64_t elementBytes, std::uint64_t fileSize)
{
  // Dividing the file size avoids the overflow that values * elementBytes could have. For a file
  // of 1000 bytes, 125 doubles pass and 126 are refused.
  if (values > fileSize / elementBytes)
    throw ZException(fmt::format("Wrong puncta file contents: a voxel dataset of {} values exceeds the file size {}",
                                 values, fileSize));
}

ZPunctum readPunctum(hid_t puncta, std::int64_t k, std::uint64_t fileSize, Hdf5FileChecks& checks)
{
  const std::string groupName = fmt::format("Punctum{}", k);
  const Hdf5Handle group = openHdf5Group(puncta, groupName);
  checks.checkAttributes(group);
  ZPunctum p;
  const auto fields = texts(p);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // An absent attribute is normal, as the writer skips empty texts; the field then stays empty.
    if (checkedHdf5Errno(H5Aexists(group, kTextAttributes[i]), "H5Aexists") > 0)
      *fields[i] = readStringAttribute(group, kTextAttributes[i], fileSize, checks);
  }

  std::array<double, kSummarySize> summary{};
  {
    const Hdf5Handle dataset = openPunctumDataset(group, "Summary");
    const Hdf5Handle space(checkedHdf5Errno(H5Dget_space(dataset), "H5Dget_space"), H5Sclose);
    // H5S_ALL below reads the entire dataset, so its element count must match the array exactly.
    // Only the count matters here, not the rank.
    if (checkedHdf5Errno(H5Sget_simple_extent_npoints(space), "H5Sget_simple_extent_npoints") != hssize_t(kSummarySize))
      throw ZException("Wrong puncta file contents");
    checkedHdf5Errno(H5Dread(dataset, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, summary.data()), "H5Dread");
  }
  p.setZ(summary[0]);
  p.setX(summary[1]);
  p.setY(summary[2]);
  p.setMaxIntensity(summary[3]);
  p.setMeanIntensity(summary[4]);
  p.setSDevOfIntensity(summary[5]);
  // The double from the file may be negative, NaN or too large for 64 bits, where a plain cast
  // would be undefined.
  p.setVolSize(truncatingSaturateCast<std::uint64_t>(summary[6]));
  p.setMass(summary[7]);
  p.setRadius(summary[8]);
  // Truncated toward zero through 64 bits, then the low 8 bits: 255.9 gives 255, 256.0 gives 0.
  auto colour = [](double v) { return static_cast<std::uint8_t>(truncatingSaturateCast<std::int64_t>(v)); };
  // The summary holds no alpha value, so a punctum that is read back is always opaque.
  p.setColor(col4{colour(summary[9]), colour(summary[10]), colour(summary[11]), 255});
  p.setScore(summary[12]);

  if (checkedHdf5Errno(H5Aexists(group, "RadiiXYZ"), "H5Aexists") > 0) {
    const Hdf5Handle attribute(checkedHdf5Errno(H5Aopen(group, "RadiiXYZ", H5P_DEFAULT), "H5Aopen"), H5Aclose);
    const Hdf5Handle space(checkedHdf5Errno(H5Aget_space(attribute), "H5Aget_space"), H5Sclose);
    if (checkedHdf5Errno(H5Sget_simple_extent_npoints(space), "H5Sget_simple_extent_npoints") != 3)
      throw ZException("Wrong puncta file contents");
    std::array<double, 3> radii{};
    checkedHdf5Errno(H5Aread(attribute, H5T_NATIVE_DOUBLE, radii.data()), "H5Aread");
    // The largest, the first of equal ones (NaN never replaces a number).
    double largest = radii[0];
    for (double r : {radii[1], radii[2]})
      if (r > largest)
        largest = r;
    // The order matters: setRadius overwrites all three radii and clears the flag, so the separate
    // radii must follow it. Radii 2, 3 and 1.5 give radius 3, in place of the summary's radius,
    // and are then kept as they are.
    p.setRadius(largest);
    p.setRadiiXYZ(radii);
  }

  // Both datasets are needed to form voxels; if either is absent, the voxel lists stay empty and
  // the summary stands alone.
  if (hdf5LinkExists(group, "VoxelIntensities") && hdf5LinkExists(group, "VoxelLocations")) {
    const Hdf5Handle intensities = openPunctumDataset(group, "VoxelIntensities");
    const Hdf5Handle locations = openPunctumDataset(group, "VoxelLocations");
    const Hdf5Handle intensitySpace(checkedHdf5Errno(H5Dget_space(intensities), "H5Dget_space"), H5Sclose);
    const Hdf5Handle locationSpace(checkedHdf5Errno(H5Dget_space(locations), "H5Dget_space"), H5Sclose);
    const std::vector<hsize_t> locationDims = extents(locationSpace);
    const std::vector<hsize_t> intensityDims = extents(intensitySpace);
    // The ranks are tested first, so that locationDims[1] and intensityDims[0] are known to exist
    // when they are read.
    if (locationDims.size() != 2 || intensityDims.size() != 1 || locationDims[1] != 3 ||
        intensityDims[0] != locationDims[0])
      throw ZException("Wrong puncta file contents");
    const hsize_t n = locationDims[0];
    // Both checks come before the allocations, which take n from the file. They also bound n
    // enough for the casts to the signed Eigen::Index.
    checkDatasetFitsFile(n, sizeof(double), fileSize);
    checkDatasetFitsFile(n, 3 * sizeof(std::int32_t), fileSize);
    ZPunctum::Intensities values(static_cast<Eigen::Index>(n));
    ZPunctum::Locations rows(static_cast<Eigen::Index>(n), 3);
    if (n > 0) {
      checkedHdf5Errno(H5Dread(intensities, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()),
                       "H5Dread");
      // Storage order into column-major storage restores every voxel.
      checkedHdf5Errno(H5Dread(locations, H5T_NATIVE_INT, H5S_ALL, H5S_ALL, H5P_DEFAULT, rows.data()), "H5Dread");
    }
    // These setters leave the summary alone, so the punctum keeps the measurements stored in the
    // file instead of new ones from its voxels.
    p.setVoxelLocations(rows);
    p.setVoxelIntensities(values);
  }
  return p;
}

}  // namespace

void ZPunctaIO::writeVornp(const ZPuncta& puncta, const QString& fileName)
{
  writeThroughTempFile(fileName, [&](const QString& temp) {
    // Declared first and so destroyed last, after the handles below have been closed, also when an
    // exception unwinds the lambda.
    const Hdf5Session session;
    // Not const, unlike the other handles, because reset() closes it explicitly at the end.
    Hdf5Handle file(
      checkedHdf5Errno(H5Fcreate(QFile::encodeName(temp).constData(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT),
                       "H5Fcreate"),
      H5Fclose);
    Hdf5Handle group(checkedHdf5Errno(H5Gcreate2(file, "Puncta", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), "H5Gcreate2"),
                     H5Gclose);
    const Hdf5Handle scalar = hdf5ScalarSpace();
    const Hdf5Handle stringType = hdf5StringType();
    writeAttribute(group, "Version", H5T_NATIVE_INT, scalar, &kVersion);
    // Incremented before use, so the first group is "Punctum1" and k ends as the count. An empty
    // list leaves 0, which reads back as no puncta.
    std::uint64_t k = 0;
    for (const ZPunctum& p : puncta.data)
      writePunctum(group, ++k, p, stringType, scalar);
    // Guards the narrowing cast below: a larger count would be stored as a wrong "Number".
    VORN_CHECK(k <= std::uint64_t(INT32_MAX), "the file counts its puncta in 32 bits");
    const auto number = static_cast<std::int32_t>(k);
    writeAttribute(group, "Number", H5T_NATIVE_INT, scalar, &number);
    // Closing by hand turns a failed close into an exception, which a destructor could not report.
    // The group goes first, since by default HDF5 keeps a file open while objects in it are open.
    checkedHdf5Errno(group.reset(), "H5Gclose");
    checkedHdf5Errno(file.reset(), "H5Fclose");
  });
}

// Appends to puncta.data without clearing it, and puncta read before a failure stay in the list
// when a later one throws.
void ZPunctaIO::readVornp(const QString& fileName, ZPuncta& puncta)
{
  const Hdf5Session session;
  const Hdf5Handle file = openHdf5ForReading(fileName);
  // Passed down to the readers as the upper bound for sizes that the file claims.
  hsize_t fileSize = 0;
  checkedHdf5Errno(H5Fget_filesize(file, &fileSize), "H5Fget_filesize");
  const Hdf5Handle group = openHdf5Group(file, "Puncta");
  // Attributes are opened only in object headers checked first (zhdf5guard.h).
  Hdf5FileChecks checks(file);
  checks.checkAttributes(group);
  // Called for its checks alone: the attribute must exist and hold a single value, which is then
  // dropped.
  readIntAttribute(group, "Version");
  const std::int32_t number = readIntAttribute(group, "Number");
  // The 64-bit counter can step past the largest 32-bit number without overflow. A zero or
  // negative number reads nothing.
  for (std::int64_t k = 1; k <= number; ++k)
    puncta.data.push_back(readPunctum(group, k, fileSize, checks));
}

}  // namespace vorn
