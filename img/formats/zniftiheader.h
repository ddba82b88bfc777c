// The NIfTI-1 (and Analyze 7.5) header read and bounded by this library before ITK's reader sees
// the file: ITK's reader trusts the header's sizes, offsets and geometry, so they are checked here
// against the files that hold the data. No ITK type appears here.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include <QString>

namespace vorn {

inline constexpr std::size_t kNiftiHeaderBytes = 348;

// A checked NIfTI-1 or Analyze header.
struct NiftiHeader
{
  bool swapped = false;     // written on a machine of the other byte order
  bool analyze = false;     // no NIfTI magic: an Analyze 7.5 header
  bool singleFile = false;  // magic "n+1": the data follow the header in one file
  int dimensions = 0;
  std::array<std::uint64_t, 7> dim{};  // dim[1..7]; 1 beyond `dimensions`
  int datatype = 0;
  std::uint64_t bytesPerVoxel = 0;
  std::uint64_t voxOffset = 0;  // where the data start in their file
  std::uint64_t dataBytes = 0;  // dims x bytesPerVoxel
  float sclSlope = 0;           // scl_slope and scl_inter (0 for Analyze headers)
  float sclInter = 0;
};

// A checked NIfTI file: its header, where the header and the data lie.
struct NiftiFile
{
  NiftiHeader header;
  QString headerFile;
  QString dataFile;  // the header's own file for single files
};

// Parses and checks the header in `bytes` (at least kNiftiHeaderBytes): its size field (either
// byte order), the magic, the dimensions (1 to 7, none negative, their bytes without overflow),
// a known datatype, a finite vox_offset of at least the header's size in single files, finite
// spacings and qform and sform, and none of the combinations ITK's reader mishandles (vector
// intent or several components of a multi-component type, scaled colour voxels). Throws a
// ZException naming `file` and the fault.
NiftiHeader parseNiftiHeader(std::span<const std::uint8_t> bytes, const std::string& file);

// True for the names ITK's NIfTI reader takes: .nii, .nii.gz, .hdr, .hdr.gz, .img, .img.gz (any case).
bool isNiftiName(const QString& file);

// Checks a NIfTI file (or Analyze pair) before any other reader opens it: the header and the data
// are regular files, the header parses, and the data file holds vox_offset + the declared bytes
// (counted while inflating for .gz, without keeping them). Throws a ZException naming the file and
// the fault.
NiftiFile checkNiftiFile(const QString& file);

}  // namespace vorn
