// Handles to pieces of an image source (a tile or block of a large file) that read the piece, or
// only its info, on demand at downsampling ratios stored in the handle.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "img/core/kelpenums.h"
#include "img/core/kelpinfo.h"
#include "img/core/kelpsource.h"

namespace vorn {

class Kelp;

// A piece of a source image. Implementations keep no mutable state: read and readInfo may be called
// from several threads at once.
class KelpSubBlock
{
public:
  KelpSubBlock(std::int64_t t, std::int64_t x, std::int64_t y, std::int64_t z, std::uint64_t width,
               std::uint64_t height, std::uint64_t depth, std::uint64_t xRatio, std::uint64_t yRatio,
               std::uint64_t zRatio);
  virtual ~KelpSubBlock();

  // The piece at the handle's ratios.
  virtual std::shared_ptr<Kelp> read() const = 0;
  // The info of what read returns, without reading voxels.
  virtual KelpInfo readInfo() const = 0;
  // Plane z of channels c .. c + numChannels - 1 at time point t (each below the extent of readInfo)
  // of what read returns: one time point. The default reads the whole piece and crops it; a
  // sub-block that can read part of its source reads only what the plane needs.
  virtual std::shared_ptr<Kelp> readPlane(std::uint64_t z, std::uint64_t c, std::uint64_t t,
                                          std::uint64_t numChannels) const;
  // An extension point without arguments or result; it does nothing in every sub-block.
  virtual void reserved() {}

  // The time point and the start voxel of the piece in the source image.
  std::int64_t t;
  std::int64_t x;
  std::int64_t y;
  std::int64_t z;
  // The extent of the piece in voxels of the source image.
  std::uint64_t width;
  std::uint64_t height;
  std::uint64_t depth;
  // The downsampling ratios at which the piece is delivered.
  std::uint64_t xRatio;
  std::uint64_t yRatio;
  std::uint64_t zRatio;
};

// The sub-blocks of one scene.
using KelpSubBlocks = std::vector<std::shared_ptr<KelpSubBlock>>;
// Per scene, the pieces a file stores separately.
using KelpSubBlockLists = std::vector<KelpSubBlocks>;

// Reads the region of its source and reduces it by whole blocks at its ratios with its combine mode.
// It reads through the format registry, so it is defined with the registry's sub-block lists
// (img/io/kelpsubblocklist.cpp).
class KelpTileSubBlock : public KelpSubBlock
{
public:
  // The base fields come from the source's region (t and the x, y, z start; the x, y, z extents) and
  // the given ratios. Throws ZException when the region is invalid or not bounded in x, y and z, and
  // fails a check (ZException) when a ratio is 0.
  KelpTileSubBlock(KelpSource source, std::uint64_t xRatio, std::uint64_t yRatio, std::uint64_t zRatio,
                   ImgMergeMode downsampleCombineMode);
  ~KelpTileSubBlock() override;

  std::shared_ptr<Kelp> read() const override;
  KelpInfo readInfo() const override;
  // Reads only the source planes of the channels at time point t that make plane z at the z ratio.
  std::shared_ptr<Kelp> readPlane(std::uint64_t z, std::uint64_t c, std::uint64_t t,
                                  std::uint64_t numChannels) const override;
  // The info that reading a region of this info at the ratios gives (readInfo without the read):
  // extents divided rounding up, voxel sizes multiplied.
  static KelpInfo infoAtRatios(KelpInfo info, std::uint64_t xRatio, std::uint64_t yRatio, std::uint64_t zRatio);

  KelpSource source;
  std::uint64_t m_xRatio;
  std::uint64_t m_yRatio;
  std::uint64_t m_zRatio;
  ImgMergeMode m_downsampleCombineMode;
};

}  // namespace vorn
