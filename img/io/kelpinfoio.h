// The image info of the library's HDF5 files: sixteen attributes on the image's HDF5 object.
#pragma once

#include "img/core/kelpinfo.h"

namespace H5 {
class H5Object;
}

namespace vorn {

class Hdf5FileChecks;

// Attributes, in the order written and read:
//   NumberOfTimePoints, NumberOfChannels, Width, Height, Depth   H5T_STD_U64LE scalars
//   DataType ("uint16", ...)                                     variable-length string scalar
//   ValidBitCount                                                H5T_STD_U64LE scalar
//   VoxelSizeUnit ("none", "inch", "cm", "mm", "um", ...)         variable-length string scalar
//   VoxelSizeX, VoxelSizeY, VoxelSizeZ                           H5T_IEEE_F64LE scalars
//   TimeStamps                                                   H5T_IEEE_F64LE [numTimes]
//   ChannelNames                                                 variable-length strings [numChannels]
//   ChannelColors (r, g, b, a rows)                              H5T_STD_U8LE [numChannels][4]
//   Position                                                     H5T_IEEE_F64LE [position length]
//   LastChannelIsAlphaChannel (0 or 1)                           H5T_STD_I32LE scalar
// Both functions hold hdf5Mutex (img/zhdf5.h) throughout and may be called with it held. A failure of
// the HDF5 library becomes ZException "hdf5:" followed by the failed call and HDF5's description of
// the fault; HDF5's own printing of the error is turned off meanwhile on the calling thread.

// Creates the attributes on `object`. An attribute that exists already fails (the ones written
// before stay). The vectors must match the counts (check failure after the scalars are written).
void writeInfoAttributes(const H5::H5Object& object, const KelpInfo& info);

// Reads the attributes of `object`; every one is required. Throws "invalid voxel size unit {}",
// "invalid data type string {}", "wrong {name} dimension number" for an array of the wrong rank or a
// scalar that holds other than one value, and "wrong ChannelColors dimension" for rows that are not
// four long. TimeStamps, ChannelNames or ChannelColors of another length than the counts only log a
// warning; updateDefaults then fits them to the counts.
KelpInfo readInfoAttributes(const H5::H5Object& object);
// The same, with the structural checks of the object's file (an object header `checks` has walked
// already is not walked again).
KelpInfo readInfoAttributes(const H5::H5Object& object, Hdf5FileChecks& checks);

}  // namespace vorn
