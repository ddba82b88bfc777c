// The NIfTI-1 (and Analyze 7.5) and NIfTI-2 headers read and bounded by this library before any
// reader sees the file: ITK's reader trusts the header's sizes, offsets and geometry, so they are
// checked here against the files that hold the data. ITK's reader here (5.2) reads no NIfTI-2 file:
// those are read by this library alone, from the image info and tags made here. No ITK type appears
// here.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <QString>

#include "img/core/kelpinfo.h"

namespace vorn {

inline constexpr std::size_t kNiftiHeaderBytes = 348;
inline constexpr std::size_t kNifti2HeaderBytes = 540;

// A checked NIfTI-1, Analyze or NIfTI-2 header.
struct NiftiHeader
{
  bool swapped = false;     // written on a machine of the other byte order
  bool analyze = false;     // no NIfTI magic: an Analyze 7.5 header
  bool nifti2 = false;      // a NIfTI-2 header of kNifti2HeaderBytes (64-bit extents and offset)
  bool singleFile = false;  // magic "n+1" or "n+2": the data follow the header in one file
  int dimensions = 0;
  std::array<std::uint64_t, 7> dim{};  // dim[1..7]; 1 beyond `dimensions`
  int datatype = 0;
  int intentCode = 0;
  int xyztUnits = 0;
  std::array<double, 8> pixdim{};  // pixdim[0..7]
  std::uint64_t bytesPerVoxel = 0;
  std::uint64_t voxOffset = 0;  // where the data start in their file
  std::uint64_t dataBytes = 0;  // dims x bytesPerVoxel
  double sclSlope = 0;          // scl_slope and scl_inter (0 for Analyze headers)
  double sclInter = 0;
  // NIfTI-2 only: the header's fields under the names ITK's NIfTI-1 reader gives its dictionary
  // ("dim[1]", "pixdim[1]", "descrip", "srow_x", ...), numbers as it writes them.
  std::vector<std::pair<std::string, std::string>> fields;

  // The voxels are read as stored: scl_slope 0 (or not a number, which NIfTI readers take as 0),
  // or 1 with an intercept of 0.
  bool unscaled() const;
};

// A checked NIfTI file: its header, where the header and the data lie.
struct NiftiFile
{
  NiftiHeader header;
  QString headerFile;
  QString dataFile;  // the header's own file for single files
};

// Parses and checks the header in `bytes` (at least kNiftiHeaderBytes, kNifti2HeaderBytes for
// NIfTI-2): its size field (348 or 540, either byte order), the magic ("n+2" or "ni2" for NIfTI-2,
// which has no Analyze form), the dimensions (1 to 7, none negative, their bytes without overflow),
// a known datatype, a finite vox_offset of at least the header's size in single files, finite
// spacings and qform and sform, and none of the combinations ITK's reader mishandles (vector
// intent or several components of a multi-component type, scaled colour voxels). Throws a
// ZException naming `file` and the fault.
NiftiHeader parseNiftiHeader(std::span<const std::uint8_t> bytes, const std::string& file);

// The image info of a NIfTI-2 header checked against its files (checkNiftiFile: its time points are
// bounded by the data), as ITK's reader gives that of the same NIfTI-1 header:
// dimensions from dim[0] with trailing extents of 1 beyond z dropped, x, y, z, t (one component,
// or the 3 and 4 of RGB24 and RGBA32 voxels), voxel sizes from pixdim[1..3] in mm (0 read as 1;
// micrometres and metres converted by xyzt_units), time stamps from pixdim[4]. Only what this
// library reads as stored is accepted: scaled voxels, vectors (intent 1007), complex voxels and
// more than 4 dimensions are refused with a ZException naming `file` (as are empty extents).
KelpInfo nifti2Info(const NiftiHeader& header, const std::string& file);

// True for the names ITK's NIfTI reader takes: .nii, .nii.gz, .hdr, .hdr.gz, .img, .img.gz (any case).
bool isNiftiName(const QString& file);

// Checks a NIfTI file (or Analyze pair) before any other reader opens it: the header and the data
// are regular files, the header parses, and the data file holds vox_offset + the declared bytes
// (counted while inflating for .gz, without keeping them). Throws a ZException naming the file and
// the fault.
NiftiFile checkNiftiFile(const QString& file);

}  // namespace vorn
