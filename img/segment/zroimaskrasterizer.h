// Rasterisation of two-dimensional ROI shapes (rectangles, ellipses, polygons, splines through
// points, polylines of a width) into 0/1 masks with their position, by supersampling and a
// majority vote per output pixel; and the spline geometry (Bezier chains, exact boxes, outlines)
// that the spline shapes are measured and filled with.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "img/core/kelp.h"

namespace vorn {

enum class ZROIMaskShapeType : std::int32_t
{
  Rect = 0,
  Ellipse = 1,
  Polygon = 2,
  Spline = 3,
  Line = 4
};

// A point (x, y); x grows to the right (columns), y downwards (rows).
using ZROIPoint = std::array<double, 2>;

struct ZROIMaskShape
{
  // True: the shape sets pixels; false: it clears them.
  bool isAdd = true;
  ZROIMaskShapeType type = ZROIMaskShapeType::Rect;
  // Rect and Ellipse: the first two points are opposite corners (of the ellipse's bounding box).
  // Polygon: the vertices in order, with or without the first repeated at the end. Spline: the
  // points the curve passes through, closed when the last equals the first. Line: an open polyline.
  std::vector<ZROIPoint> points;
};

struct ZROIMaskSettings
{
  // Subpixels per output pixel along each axis; must be positive.
  std::int32_t supersample = 5;
  // Width of a Line in output pixels.
  double lineWidth = 2.0;
  // Applied to every point's x and y first.
  double scaleX = 1.0;
  double scaleY = 1.0;
};

struct ZROIMaskResult
{
  // W x H, depth 1, one channel and time point, Unsigned 1-byte voxels of 0 and 1; empty when no
  // pixel is set.
  Kelp mask;
  // Position of mask voxel (0, 0) in the scaled frame: voxel (i, j) is pixel (x + i, y + j).
  std::int64_t x = 0;
  std::int64_t y = 0;
};

// Rasterises the shapes in list order (adding shapes set their pixels, clearing ones clear them)
// and crops the result to its set pixels. Output pixel (i, j) covers i <= X < i + 1 and j <= Y <
// j + 1 of the scaled frame (X, Y) = (scaleX x, scaleY y); it is set when at least (s^2 + 1) / 2 of
// its s x s subpixels are, a subpixel being covered when its centre lies in the shape (a <= centre
// < b along each span; polygons and splines by the even-odd rule; lines as round-capped capsules
// around their segments, which only set). Only adding shapes (Lines excepted) widen the mask's box,
// whose origin is never negative: whatever lies left of X = 0 or above Y = 0 is cut away. A Line is
// drawn only when it is the only shape, then always setting; among other shapes it is ignored with
// one warning. Non-finite or out-of-range boxes, and boxes beyond 2^31 - 1 subpixels along an axis,
// log a warning and give the empty result. Throws ZException for a supersample <= 0 and when the
// working mask and the image would need more than the physical memory; std::bad_alloc when an
// allocation fails. Memory: one bit per subpixel of the box and one byte per pixel of it; time:
// the spans of the fills, the capsules of the lines and a pass over the box.
ZROIMaskResult rasterizeROIShapes(const std::vector<ZROIMaskShape>& shapes, const ZROIMaskSettings& settings);

// Axis-aligned box; the default is the empty box. Valid when max >= min on both axes (false when
// any value is NaN).
struct ZROIBox
{
  double minX = std::numeric_limits<double>::infinity();
  double minY = std::numeric_limits<double>::infinity();
  double maxX = -std::numeric_limits<double>::infinity();
  double maxY = -std::numeric_limits<double>::infinity();

  bool isValid() const { return maxX >= minX && maxY >= minY; }
  // Widens the box to hold p; a NaN coordinate takes no part.
  void add(const ZROIPoint& p);
  // Widens the box to hold a valid other box.
  void unite(const ZROIBox& other);
};

// A cubic Bezier segment from p[0] to p[3] with control points p[1] and p[2].
using ZROIBezier = std::array<ZROIPoint, 4>;

// The cubic Bezier chain through n points: n - 1 segments from the natural spline at chord-length
// knot times (closed when the last point equals the first exactly, free ends otherwise), segment i
// from P[i] to P[i + 1] with the tangents scaled by a third of its knot interval. Empty for fewer
// than 4 points of a closed list or 3 of an open one. Two equal consecutive points make the whole
// chain non-finite.
std::vector<ZROIBezier> splineToBeziers(std::span<const ZROIPoint> points);

// The exact box of the segment: its end points and the interior extrema of each coordinate. The
// empty box when a control point is not finite.
ZROIBox bezierBounds(const ZROIBezier& segment);

// Appends to params the parameters 0 < t < 1 where the derivative of the cubic with control
// values a, b, c, d vanishes (both roots of its quadratic, the smaller first, or the root of a
// degenerate linear one).
void bezierExtrema(double a, double b, double c, double d, std::vector<double>& params);

// Appends the flattened segment to outline, from just after p[0] to p[3]: halves are split off at
// t = 1/2 until both control points lie within tolerance of the chord. A segment with a non-finite
// control point appends nothing. With clip given, a piece whose control points all lie on the far
// side of one of clip's edges is appended as its end point alone (its chord), which leaves every
// even-odd fill inside clip unchanged and bounds the work by the part inside.
void flattenBezier(const ZROIBezier& segment, double tolerance, std::vector<ZROIPoint>& outline,
                   const ZROIBox* clip = nullptr);

// The polygon outline of the spline through the points: the first point, then the flattened
// segments of splineToBeziers in order (ending at the last point). Fewer than 2 points give an
// empty outline; too few for a spline (see splineToBeziers), the first two points.
std::vector<ZROIPoint> splineOutline(std::span<const ZROIPoint> points, double tolerance,
                                     const ZROIBox* clip = nullptr);

// The working mask: width x height bits, subpixel (x, y) at bit y x width + x (bit i in word i / 64
// at position i mod 64 from the least significant), all clear at first. Pages never written cost
// no memory.
class ZROIBitMask
{
public:
  // Throws ZException for a negative size; std::bad_alloc when the bits cannot be allocated.
  ZROIBitMask(std::int32_t width, std::int32_t height);

  std::int32_t width() const noexcept { return m_width; }
  std::int32_t height() const noexcept { return m_height; }

  // Sets or clears bits startBit <= i < endBitExclusive (within the mask).
  void setBits(std::uint64_t startBit, std::uint64_t endBitExclusive);
  void clearBits(std::uint64_t startBit, std::uint64_t endBitExclusive);
  // Sets (value true) or clears columns xStart <= x < xEndExclusive of row y, clamped to the mask;
  // nothing for a row outside it.
  void setSpan(bool value, std::int32_t y, std::int32_t xStart, std::int32_t xEndExclusive);
  bool bit(std::int64_t x, std::int64_t y) const;
  // The 64 bits from bit position pos on (bits past the end read as 0).
  std::uint64_t bitsAt(std::uint64_t pos) const;

private:
  void writeBits(bool value, std::uint64_t startBit, std::uint64_t endBitExclusive);

  struct FreeWords
  {
    void operator()(std::uint64_t* p) const noexcept;
  };

  std::int32_t m_width = 0;
  std::int32_t m_height = 0;
  std::uint64_t m_numWords = 0;
  // One padding word after the bits, so that bitsAt may read a word beyond the last.
  std::unique_ptr<std::uint64_t[], FreeWords> m_words;
};

}  // namespace vorn
