// libFuzzer target: the .vornp reader (ZPunctaIO::readVornp). An input that starts with HDF5's
// signature is a file's raw bytes, read as they are: our checks of what HDF5 reads (links and
// storage naming other files, the object headers of the groups whose attributes are read, the heaps
// of the texts) and HDF5's own parsing of damaged files (but for the inputs of HDF5's own faults,
// fuzz/hdf5probe.h).
// Any other input describes the file's HDF5 objects: their types, extents and contents, which the
// target writes with HDF5 and reads back. Extents reach 2^40 in chunked datasets that store nothing,
// so the reader's bounds against the file size are exercised too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <hdf5.h>

#include "fuzz/fuzzsupport.h"
#include "fuzz/hdf5probe.h"
#include "img/core/zexception.h"
#include "img/io/zhdf5handle.h"
#include "img/puncta/zpunctaio.h"

namespace {

using vorn::Hdf5Handle;

// Any of the shapes a reader might meet: scalar, or up to three extents (small, or up to 2^40).
Hdf5Handle space(FuzzedDataProvider& in)
{
  const int rank = in.ConsumeIntegralInRange(0, 3);
  if (rank == 0)
    return vorn::hdf5ScalarSpace();
  hsize_t dims[3] = {1, 1, 1};
  for (int i = 0; i < rank; ++i)
    dims[i] = in.ConsumeBool() ? in.ConsumeIntegralInRange<hsize_t>(0, 20)
                               : in.ConsumeIntegralInRange<hsize_t>(0, hsize_t(1) << 40);
  return Hdf5Handle(H5Screate_simple(rank, dims, nullptr), H5Sclose);
}

// The voxel and summary types, a fixed-size string or a variable-length one.
Hdf5Handle type(FuzzedDataProvider& in)
{
  switch (in.ConsumeIntegralInRange(0, 5)) {
    case 0:
      return Hdf5Handle(H5Tcopy(H5T_NATIVE_DOUBLE), H5Tclose);
    case 1:
      return Hdf5Handle(H5Tcopy(H5T_NATIVE_INT), H5Tclose);
    case 2:
      return Hdf5Handle(H5Tcopy(H5T_STD_U8LE), H5Tclose);
    case 3:
      return Hdf5Handle(H5Tcopy(H5T_IEEE_F32BE), H5Tclose);
    case 4: {
      Hdf5Handle t(H5Tcopy(H5T_C_S1), H5Tclose);
      H5Tset_size(t, in.ConsumeIntegralInRange<std::size_t>(1, 40));
      H5Tset_strpad(t, in.ConsumeBool() ? H5T_STR_NULLPAD : H5T_STR_NULLTERM);
      return t;
    }
    default:
      return vorn::hdf5StringType(in.ConsumeBool() ? H5T_CSET_UTF8 : H5T_CSET_ASCII);
  }
}

std::uint64_t points(hid_t s)
{
  const hssize_t n = H5Sget_simple_extent_npoints(s);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

// Values for n elements of the type: input bytes, or for variable-length strings pointers to texts.
void write(FuzzedDataProvider& in, hid_t object, hid_t t, std::uint64_t n, bool attribute,
           std::vector<std::string>& keep)
{
  if (n > 64)
    return;  // left unwritten: the fill value, or nothing stored
  std::vector<char> bytes;
  std::vector<const char*> texts;
  const void* data = nullptr;
  if (H5Tis_variable_str(t) > 0) {
    for (std::uint64_t i = 0; i < n; ++i)
      keep.push_back(in.ConsumeRandomLengthString(30));
    for (std::uint64_t i = 0; i < n; ++i)
      texts.push_back(keep[keep.size() - n + i].c_str());
    data = texts.data();
  } else {
    bytes = in.ConsumeBytes<char>(n * H5Tget_size(t));
    bytes.resize(n * H5Tget_size(t));
    data = bytes.data();
  }
  if (n != 0)
    attribute ? H5Awrite(object, t, data) : H5Dwrite(object, t, H5S_ALL, H5S_ALL, H5P_DEFAULT, data);
}

void attribute(FuzzedDataProvider& in, hid_t object, const char* name, std::vector<std::string>& keep)
{
  const Hdf5Handle t = type(in);
  const Hdf5Handle s = in.ConsumeBool() ? vorn::hdf5ScalarSpace() : space(in);
  if (points(s) > 64)
    return;  // attributes store all their values
  const Hdf5Handle a(H5Acreate2(object, name, t, s, H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
  if (a >= 0)
    write(in, a, t, points(s), true, keep);
}

void dataset(FuzzedDataProvider& in, hid_t group, const char* name, std::vector<std::string>& keep)
{
  const Hdf5Handle t = type(in);
  const Hdf5Handle s = space(in);
  Hdf5Handle dcpl(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
  const int rank = H5Sget_simple_extent_ndims(s);
  if (rank > 0 && points(s) > 0 && (in.ConsumeBool() || points(s) > 64)) {
    // Chunks within the extents: HDF5 1.10 leaks the object header of a create that fails.
    hsize_t dims[3] = {1, 1, 1};
    H5Sget_simple_extent_dims(s, dims, nullptr);
    hsize_t chunk[3] = {1 + in.ConsumeIntegralInRange<hsize_t>(0, 7), 1 + in.ConsumeIntegralInRange<hsize_t>(0, 7), 3};
    for (int i = 0; i < rank; ++i)
      chunk[i] = std::min(chunk[i], dims[i]);
    H5Pset_chunk(dcpl, rank, chunk);
    if (in.ConsumeBool())
      H5Pset_deflate(dcpl, 6);
  }
  const Hdf5Handle d(H5Dcreate2(group, name, t, s, H5P_DEFAULT, dcpl, H5P_DEFAULT), H5Dclose);
  if (d >= 0)
    write(in, d, t, points(s), false, keep);
}

void writeFile(FuzzedDataProvider& in, const std::string& path)
{
  const vorn::Hdf5Session session;
  const Hdf5Handle file(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), H5Fclose);
  if (file < 0)
    std::abort();
  if (!in.ConsumeBool())
    return;
  const Hdf5Handle puncta(H5Gcreate2(file, "Puncta", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
  std::vector<std::string> keep;
  if (in.ConsumeIntegralInRange(0, 7) != 0)
    attribute(in, puncta, "Version", keep);
  if (in.ConsumeIntegralInRange(0, 7) != 0)
    attribute(in, puncta, "Number", keep);
  static const char* const kAttributes[] = {"Name", "Comment", "Property1", "Property2", "Property3", "RadiiXYZ"};
  static const char* const kDatasets[] = {"Summary", "VoxelLocations", "VoxelIntensities"};
  const int groups = in.ConsumeIntegralInRange(0, 4);
  for (int k = 1; k <= groups; ++k) {
    const std::string name = "Punctum" + std::to_string(in.ConsumeIntegralInRange(k, k + 1));
    // A name given twice is skipped: HDF5 1.10 leaks the object header of a create that fails.
    if (H5Lexists(puncta, name.c_str(), H5P_DEFAULT) > 0)
      continue;
    const Hdf5Handle g(H5Gcreate2(puncta, name.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
    if (g < 0)
      continue;
    for (const char* a : kAttributes)
      if (in.ConsumeBool())
        attribute(in, g, a, keep);
    for (const char* d : kDatasets)
      if (in.ConsumeBool())
        dataset(in, g, d, keep);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  const std::string path = fuzzScratchFolder() + "/input.vornp";
  static constexpr std::uint8_t kSignature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
  const bool raw = size >= sizeof kSignature && std::memcmp(data, kSignature, sizeof kSignature) == 0;
  if (raw) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(data, 1, size, f) != size)
      std::abort();
    std::fclose(f);
  } else {
    FuzzedDataProvider in(data, size);
    writeFile(in, path);
  }
  const auto read = [&] {
    try {
      vorn::ZPuncta puncta;
      vorn::ZPunctaIO::instance().load(QString::fromStdString(path), puncta);
    } catch (const vorn::ZException&) {
    }
  };
  if (!raw || !vorn::fuzz::diesInsideHdf5(read))
    read();
  return 0;
}
