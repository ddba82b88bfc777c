// The HDF5 side of the vorn format: the file access settings, the resolution levels and their
// attributes, and the 2-D plane datasets: their creation, their whole writes (chunks encoded in
// parallel, stored with HDF5's direct chunk write), window reads and the merge of written blocks.
// Every function holds hdf5Mutex (and keeps HDF5 from printing errors) while it calls HDF5, and
// only then; HDF5 failures are ZException "hdf5:..." (img/io/zhdf5handle.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <hdf5.h>

#include "img/containers/zhdf5chunkcodec.h"
#include "img/core/kelpinfo.h"
#include "img/core/zparallel.h"
#include "img/core/zvoxelcoordinate.h"
#include "img/io/zhdf5handle.h"

namespace vorn {

class Kelp;

// The file access settings of every open of a vorn file: a metadata cache of 1000000 elements and
// a raw-data chunk cache of 1600000 slots and 4194304000 bytes with preemption 0.75.
Hdf5Handle vornFileAccess();

// The level factors of a width x height image: 1, then doubled while the level (each halving
// rounded up) is wider or higher than 512.
std::vector<std::uint64_t> pyramidFactors(std::uint64_t width, std::uint64_t height);
// ceil(extent / f).
std::uint64_t levelExtent(std::uint64_t extent, std::uint64_t f);

// "NumberOfResolutionLevels" (scalar) and "DownsamplingFactors" (one-dimensional), unsigned
// 64-bit little-endian, on the group.
void writePyramidAttributes(hid_t group, const std::vector<std::uint64_t>& factors);
// The factors. Throws "wrong levels dimension number" when "DownsamplingFactors" is not
// one-dimensional, and "invalid levels" when its length differs from "NumberOfResolutionLevels",
// it is empty, its first factor is not 1 or a factor is not greater than the one before.
std::vector<std::uint64_t> readPyramidAttributes(hid_t group);

// "Data" for factor 1, else "DownsampledBy{f}Data".
std::string levelDatasetName(std::uint64_t f);
// "/Img/TimePoint{t}/Channel{c}/Z{z}/" and the level's dataset name.
std::string planeDatasetPath(std::uint64_t t, std::uint64_t c, std::uint64_t z, std::uint64_t f);

// The HDF5 memory type of the info's voxel type (native order).
hid_t memoryVoxelType(const KelpInfo& info);

// Creates the empty plane dataset `name` in `group` of planeInfo's width x height and voxel type:
// chunks [min(height, 512), min(width, 512)], the coding's filter (JPEG XR: filter 488, optional,
// client values {quality bits, bytes per voxel, chunk height, chunk width}; else deflate at the
// level), and the fill value 0, or the type's minimum for Signed voxels.
Hdf5Handle createPlaneDataset(hid_t group, const std::string& name, const KelpInfo& planeInfo,
                              const ChunkCoding& coding);

// Creates the plane dataset `name` of the 2-D image plane (HDF5's default fill value) and stores
// plane in it whole: its chunks are encoded on oneTBB (edge chunks padded with 0, the bytes HDF5's
// own filters would store), then written in order. JPEG XR chunks that could not be encoded are
// stored raw with filter mask 1 and counted in a warning naming the dataset. Memory: the encoded
// chunks of the plane.
void writePlaneDataset(hid_t group, const std::string& name, const Kelp& plane, const ChunkCoding& coding);

// Writes plane as "Data" (unless dataWritten) and its levels: while the current level is wider
// or higher than 512, its zoom by 0.5 x 0.5 (Cubic, antialiasing) as "DownsampledBy{f}Data", f
// doubling from 2.
void writePlanePyramid(hid_t group, const Kelp& plane, const ChunkCoding& coding, bool dataWritten = false);

// Calls item(i) for i = 0 .. n - 1 on oneTBB, in a context of its own (a caller's cancellation does
// not cut an encoding short): the loop of the chunk and plane encoders.
template <class Item>
void forEachEncoded(std::uint64_t n, Item item)
{
  forEachRowRange(
    n, true,
    [&](std::uint64_t first, std::uint64_t last) {
      for (std::uint64_t i = first; i < last; ++i)
        item(i);
    },
    LoopContext::isolated);
}

// A plane dataset with its chunks encoded as writePlaneDataset stores them, not yet stored.
struct EncodedDataset
{
  std::string name;
  KelpInfo info;
  std::vector<EncodedChunk> chunks;  // row-major over the chunk grid
};

// The "Data" dataset of a plane and those of its levels, finest first.
struct EncodedPyramid
{
  std::vector<EncodedDataset> datasets;
};

// Whether the pyramid of a plane of planeInfo is small enough to be encoded whole in memory, and
// how many such planes may be encoded at once: together their raw bytes stay within the bound of
// a plane write's encoded batch.
bool encodesWhole(const KelpInfo& planeInfo);
std::uint64_t planesEncodedTogether(const KelpInfo& planeInfo);

// Makes the levels of the 2-D image plane and encodes every chunk of "Data" and of each level, as
// writePlanePyramid would store them, on oneTBB. No HDF5: may run on any thread, for several
// planes at once.
EncodedPyramid encodePlanePyramid(const Kelp& plane, const ChunkCoding& coding);

// Creates the datasets of an encoded pyramid in the group and stores their chunks (direct chunk
// writes), releasing each dataset's chunks once stored; warns as writePlaneDataset.
void storePlanePyramid(hid_t group, EncodedPyramid& pyramid, const ChunkCoding& coding);

// Reads into the 2-D image plane its width x height window of the 2-D dataset whose top-left
// corner is (x, y), converted to the plane's voxel type. Throws "wrong slice data dimension number"
// for a dataset of another rank and "wrong slice data dimension" when the window does not fit.
// With planeZeroed (the plane holds 0 voxels, from zeroPageImage) chunks the file does not store are
// left untouched when their fill value is 0, so that the plane's memory follows the stored chunks.
void readPlaneRegion(Kelp& plane, hid_t dataset, std::uint64_t x, std::uint64_t y, bool planeZeroed = false);

// A box [x0, x1) x [y0, y1) of a plane that a block wrote.
struct PlaneBox
{
  std::uint64_t x0 = 0;
  std::uint64_t y0 = 0;
  std::uint64_t x1 = 0;
  std::uint64_t y1 = 0;
};

// Merges the block, whose voxel (0, 0, 0, 0, 0) lies at imgCoord in the image, into the plane
// dataset of plane (z, c, t) = imgDataCoord (x and y 0) of an image of planeInfo's voxel type: the
// block's plane for that dataset is converted to that type (saturated), then copied where none of
// the boxes `written` (the earlier blocks of this plane) lies, and merged by the larger value
// (NaN yielding to a number) where one does; its box is appended to `written`. Throws for
// negative coordinates (a failed check) and as readPlaneRegion for a block beyond the dataset.
void pasteMaxBlock(hid_t dataset, const ZVoxelCoordinate& imgDataCoord, const Kelp& block,
                   const ZVoxelCoordinate& imgCoord, const KelpInfo& planeInfo, std::vector<PlaneBox>& written);

}  // namespace vorn
