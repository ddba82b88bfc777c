// The base of every image transform: the sampling settings, a parameter vector that an optimiser
// drives, the twelve virtual operations, and the warps of planes and volumes through a transform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "img/core/voxeltype.h"
#include "img/transform/zimagesampling.h"

namespace vorn {

// Maps voxel coordinates of an output (fixed) grid to voxel coordinates of an input (moving) grid:
// a warp through the transform gives out(p) = in(transform(p)). Coordinates are doubles with x the
// column, y the row and z the plane; angles are radians.
//
// The reading operations (transformCoordinates above all) may run on many threads at once; the
// changing ones (setParameters, compose, changeResolutionLevel, assignments of the public fields)
// need exclusive use of the object. Programming errors (a null argument, an unsupported operation)
// fail a check: logged "Check failed: ..." and thrown as ZException.
class ZImageTransform
{
public:
  virtual ~ZImageTransform();

  // Length of the parameter vector of this class.
  virtual std::size_t numParameters() const = 0;
  // Reads numParameters() values (para may point into parameters() itself), stores them and
  // rebuilds the transform from them.
  virtual void setParameters(const double* para) = 0;
  // Checks "para.size() >= numParameters()" ("Incorrect number of parameters."), then sets the
  // first numParameters() values; the others are ignored.
  void setParameters(const std::vector<double>& para);
  virtual bool is2DTransform() const = 0;
  // Re-expresses the transform for a grid at another resolution level (0 the finest; each level
  // halves the grid): the rotation centre and the translation parameters are scaled by
  // 2^(fromLevel - toLevel) and the transform is rebuilt from its parameters.
  virtual void changeResolutionLevel(std::size_t fromLevel, std::size_t toLevel) = 0;
  // One scale per parameter for an optimiser, for an image of imageSize[0] x imageSize[1]
  // (x imageSize[2]) voxels; the base gives numParameters() values of 1.
  virtual std::vector<double> parameterScales(const double* imageSize) const;
  // Whether compose accepts tfm (not null); the base accepts nothing.
  virtual bool canCompose(const ZImageTransform* tfm) const;
  // Folds tfm into this transform so that tfm acts first on coordinates; only after canCompose
  // returned true (the base fails the check "false").
  virtual void compose(const ZImageTransform* tfm);
  // Maps the point held in the first two (2-D) or three (3-D) entries in place; allocates nothing.
  virtual void transformCoordinates(double* inoutCoords) const = 0;
  virtual std::string toString() const = 0;
  // A new transform of the same class, equal in every field.
  virtual std::unique_ptr<ZImageTransform> clone() const = 0;
  // A new transform mapping the other way (see each class for what else it keeps).
  virtual std::unique_ptr<ZImageTransform> inverse() const = 0;

  // The parameter vector last set (the class's identity parameters when none was).
  const std::vector<double>& parameters() const noexcept { return m_parameters; }

  // Warps the plane `in` (width x height voxels, dense, x fastest) into `out`, which holds the
  // output window [0, outXEnd) x [0, outYEnd) densely; a negative end stands for the input's
  // extent. Output voxel (x, y) is the input sampled with `sampling` at transformCoordinates of
  // (x, y), stored saturated into T (float clamped to its largest finite value). The start
  // arguments are ignored: the window always begins at the output origin. Rows run on oneTBB when
  // useMultithreading is set, with results identical to the serial run. The transform must be 2-D
  // (check "is2DTransform()").
  template <VoxelValue T>
  void transformImage2D(const T* in, std::size_t width, std::size_t height, T* out, std::int64_t outXStart,
                        std::int64_t outXEnd, std::int64_t outYStart, std::int64_t outYEnd) const;
  // The volume twin, over output planes; the transform is not checked.
  template <VoxelValue T>
  void transformImage3D(const T* in, std::size_t width, std::size_t height, std::size_t depth, T* out,
                        std::int64_t outXStart, std::int64_t outXEnd, std::int64_t outYStart, std::int64_t outYEnd,
                        std::int64_t outZStart, std::int64_t outZEnd) const;

  // How warps through this transform sample their input; a new transform has Cubic, false,
  // Constant, 0.0.
  SamplingParameters sampling;
  // Warps through this transform run their rows or planes in parallel.
  bool useMultithreading = true;

protected:
  ZImageTransform() = default;
  ZImageTransform(const ZImageTransform&) = default;
  ZImageTransform& operator=(const ZImageTransform&) = default;

  std::vector<double> m_parameters;
};

// Transforms by image or section index, owned by the table (transform resolution gives one, the
// cached image reads through one).
using ZImageTransformMap = std::map<std::uint64_t, std::unique_ptr<ZImageTransform>>;

#define VORN_WARP_EXTERN_(T, Format, Bytes)                                                                            \
  extern template void ZImageTransform::transformImage2D<T>(const T*, std::size_t, std::size_t, T*, std::int64_t,      \
                                                            std::int64_t, std::int64_t, std::int64_t) const;           \
  extern template void ZImageTransform::transformImage3D<T>(const T*, std::size_t, std::size_t, std::size_t, T*,       \
                                                            std::int64_t, std::int64_t, std::int64_t, std::int64_t,    \
                                                            std::int64_t, std::int64_t) const;
VORN_FOR_EACH_VOXEL_TYPE(VORN_WARP_EXTERN_)
#undef VORN_WARP_EXTERN_

}  // namespace vorn
