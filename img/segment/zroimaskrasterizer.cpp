/*
 * Turns ROI shapes into a cropped 1-byte mask and the position of its corner. The scaled bounding
 * boxes of the adding shapes are united into a frame, and the shapes are then drawn in list order
 * as spans of set or cleared bits on a grid with s x s subpixels per output pixel. A majority vote
 * per block gives the output pixels, and the result is trimmed to those that are set. Coordinates
 * pass through two frames: the scaled one, where boxes and spline outlines are computed, and the
 * subpixel one, relative to the frame's corner, where filling happens. A lone line takes a path of
 * its own through the same frame, vote and trim.
 */
#include "img/segment/zroimaskrasterizer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <glog/logging.h>

#include "img/core/zexception.h"
#include "img/core/zparallel.h"
#include "img/core/zsysteminfo.h"
#include "img/segment/NaturalSplineCurve.h"

namespace vorn {

namespace {

using index_t = std::int64_t;

bool isFinitePoint(const ZROIPoint& p)
{
  return std::isfinite(p[0]) && std::isfinite(p[1]);
}

bool isFiniteSegment(const ZROIBezier& s)
{
  return std::all_of(s.begin(), s.end(), isFinitePoint);
}

// Exact comparison without a tolerance: an outline counts as closed when its last point repeats
// the first exactly. A point with a NaN coordinate equals nothing, itself included.
bool samePoint(const ZROIPoint& a, const ZROIPoint& b)
{
  return a[0] == b[0] && a[1] == b[1];
}

ZROIPoint lerp(const ZROIPoint& a, const ZROIPoint& b, double t)
{
  return {(1.0 - t) * a[0] + t * b[0], (1.0 - t) * a[1] + t * b[1]};
}

ZROIPoint midpoint(const ZROIPoint& a, const ZROIPoint& b)
{
  return {(a[0] + b[0]) * 0.5, (a[1] + b[1]) * 0.5};
}

// B(t) by de Casteljau's construction.
ZROIPoint bezierPoint(const ZROIBezier& s, double t)
{
  const ZROIPoint a = lerp(s[0], s[1], t), b = lerp(s[1], s[2], t), c = lerp(s[2], s[3], t);
  return lerp(lerp(a, b, t), lerp(b, c, t), t);
}

// Distance of q to the segment from a to b (to a when they coincide).
double chordDistance(const ZROIPoint& q, const ZROIPoint& a, const ZROIPoint& b)
{
  const double dx = b[0] - a[0], dy = b[1] - a[1];
  const double len2 = dx * dx + dy * dy;
  double t = 0.0;
  // Clamping measures to the segment and not to its endless line. For the chord (0,0)-(1,0) a
  // control point at (5,0) is 4 away, not 0, so flattenBezier still splits a curve that overshoots
  // its own chord.
  if (len2 > 0.0)
    t = std::clamp(((q[0] - a[0]) * dx + (q[1] - a[1]) * dy) / len2, 0.0, 1.0);
  const double ex = q[0] - (a[0] + t * dx), ey = q[1] - (a[1] + t * dy);
  return std::sqrt(ex * ex + ey * ey);
}

// True when the control points (and so the curve) lie beyond one edge of the box.
bool beyondBox(const ZROIBezier& s, const ZROIBox& box)
{
  // A Bezier curve stays within the convex hull of its control points, so four points past the
  // same edge prove that the curve is past it too. The test is cautious: a curve that passes a
  // corner diagonally, with its points spread over two outer sides, is not reported.
  const auto all = [&](auto pred) { return std::all_of(s.begin(), s.end(), pred); };
  return all([&](const ZROIPoint& p) { return p[0] < box.minX; }) ||
         all([&](const ZROIPoint& p) { return p[0] > box.maxX; }) ||
         all([&](const ZROIPoint& p) { return p[1] < box.minY; }) ||
         all([&](const ZROIPoint& p) { return p[1] > box.maxY; });
}

}  // namespace

// ----------------------------------------------------------------------------------------------
// Boxes and spline outlines

void ZROIBox::add(const ZROIPoint& p)
{
  // The axes are handled separately, so a point with a NaN in one coordinate still widens the box
  // along the other. Infinite coordinates do go in; boundsToIndices later refuses a frame built
  // from them.
  if (!std::isnan(p[0])) {
    minX = std::min(minX, p[0]);
    maxX = std::max(maxX, p[0]);
  }
  if (!std::isnan(p[1])) {
    minY = std::min(minY, p[1]);
    maxY = std::max(maxY, p[1]);
  }
}

// Boxes of shapes that gave no usable point are skipped, so they cannot disturb the limits
// gathered so far.
void ZROIBox::unite(const ZROIBox& other)
{
  if (!other.isValid())
    return;
  minX = std::min(minX, other.minX);
  minY = std::min(minY, other.minY);
  maxX = std::max(maxX, other.maxX);
  maxY = std::max(maxY, other.maxY);
}

std::vector<ZROIBezier> splineToBeziers(std::span<const ZROIPoint> points)
{
  // The curve runs through all the points, with the summed chord lengths as its parameter, and
  // each interval between neighbours becomes one cubic. A closed outline needs four points because
  // the repeated last one is counted. With fewer points the result is empty, which splineOutline
  // reads as a straight line.
  const std::size_t n = points.size();
  const bool closed = n > 0 && samePoint(points.front(), points.back());
  if (n < (closed ? 4u : 3u))
    return {};
  VORN_CHECK(n <= static_cast<std::size_t>(std::numeric_limits<int>::max()), "splineToBeziers: too many points");
  std::vector<double> times(n, 0.0);
  for (std::size_t i = 1; i < n; ++i)
    times[i] = times[i - 1] + std::hypot(points[i][0] - points[i - 1][0], points[i][1] - points[i - 1][1]);
  const gte::NaturalSplineCurve<2, double> curve(!closed, static_cast<int>(n), points.data(), times.data());
  std::vector<ZROIBezier> segments(n - 1);
  gte::Vector<2, double> out[4];
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const double h = times[i + 1] - times[i];
    // Order 1 asks for the position and the first derivative; out[1] is the derivative with
    // respect to the chord-length parameter, not to the Bezier's own 0 to 1.
    curve.evaluate(times[i], 1, out);
    const ZROIPoint t0 = out[1];
    curve.evaluate(times[i + 1], 1, out);
    const ZROIPoint t1 = out[1];
    const ZROIPoint& p = points[i];
    const ZROIPoint& q = points[i + 1];
    // Hermite to Bezier: the inner control points lie a third of the interval along the end
    // tangents. With p at x = 0, h = 6 and a derivative of 1, the first inner point is at x = 2.
    // Neighbouring segments use the derivative at the same parameter, so they join smoothly.
    segments[i] = {p, ZROIPoint{p[0] + h * t0[0] / 3.0, p[1] + h * t0[1] / 3.0},
                   ZROIPoint{q[0] - h * t1[0] / 3.0, q[1] - h * t1[1] / 3.0}, q};
  }
  return segments;
}

// Appends the parameters strictly inside (0, 1) at which one coordinate of a cubic turns; the list
// is not cleared, so a caller can gather both axes in it. For the values 0, 1, 1, 0 the cubic term
// vanishes, B = -3 and C = 3, and the single turn is at -3 / (2 * -3) = 0.5.
void bezierExtrema(double a, double b, double c, double d, std::vector<double>& params)
{
  // The coordinate's derivative is proportional to C + 2 B t + 3 A t^2.
  const double A = -a + 3.0 * b - 3.0 * c + d;
  const double B = 3.0 * (a - 2.0 * b + c);
  const double C = 3.0 * (b - a);
  // The limit grows with the largest coefficient but never falls below 1e-12. Below it the cubic
  // term counts as zero and the linear equation is solved instead, which avoids dividing by a tiny
  // A.
  const double eps = 1e-12 * std::max({1.0, std::abs(A), std::abs(B), std::abs(C)});
  const auto append = [&](double t) {
    if (std::isfinite(t) && t > 0.0 && t < 1.0)
      params.push_back(t);
  };
  if (std::abs(A) <= eps) {
    if (std::abs(B) > eps)
      append(-C / (2.0 * B));
    return;
  }
  // A quarter of the usual discriminant, hence the division by 3A and not 6A below. When it is
  // negative the derivative has no root, so the coordinate is monotone and its extremes are at the
  // ends, which the caller adds itself.
  const double D = B * B - 3.0 * A * C;
  if (D < 0.0 || !std::isfinite(D))
    return;
  const double r = std::sqrt(D);
  append((-B - r) / (3.0 * A));
  append((r - B) / (3.0 * A));
}

// The tight box of the curve, not of its control points: the curve is evaluated at both ends and
// wherever x or y turns. Heights of 0, 1, 1, 0 reach 0.75 at t = 0.5, whereas the control points
// would give 1. A segment with a non-finite coordinate returns the box as constructed.
ZROIBox bezierBounds(const ZROIBezier& segment)
{
  ZROIBox box;
  if (!isFiniteSegment(segment))
    return box;
  std::vector<double> params{0.0, 1.0};
  bezierExtrema(segment[0][0], segment[1][0], segment[2][0], segment[3][0], params);
  bezierExtrema(segment[0][1], segment[1][1], segment[2][1], segment[3][1], params);
  for (const double t : params) {
    if (!(t >= 0.0 && t <= 1.0))
      continue;
    const ZROIPoint p = bezierPoint(segment, t);
    if (isFinitePoint(p))
      box.add(p);
  }
  return box;
}

// Appends the end point of each flat piece but never the start of the segment, so the caller has
// to put the first point in the outline beforehand, as splineOutline does. Consecutive segments
// then share their joints without duplicates.
void flattenBezier(const ZROIBezier& segment, double tolerance, std::vector<ZROIPoint>& outline, const ZROIBox* clip)
{
  if (!isFiniteSegment(segment))
    return;
  // Below 2^-64 of the parameter range a piece is taken as flat, so that no tolerance, however
  // small, makes the walk endless.
  constexpr int kMaxDepth = 64;
  struct Piece
  {
    ZROIBezier s;
    int depth;
  };
  // An explicit stack replaces recursion. It stays small, since each split removes one piece and
  // adds two that are one level deeper, and the depth is limited.
  std::vector<Piece> stack{{segment, 0}};
  while (!stack.empty()) {
    const Piece piece = stack.back();
    stack.pop_back();
    const ZROIBezier& s = piece.s;
    if (!isFiniteSegment(s))  // halving coordinates near the double range may overflow
      continue;
    // Both inner control points near the chord mean that the whole curve is near it. A piece
    // beyond the clip box is replaced by its chord, not dropped: the outline stays connected, and
    // a row that passes to the side of the piece still meets the same parity of crossings.
    if ((chordDistance(s[1], s[0], s[3]) <= tolerance && chordDistance(s[2], s[0], s[3]) <= tolerance) ||
        (clip != nullptr && beyondBox(s, *clip)) || piece.depth >= kMaxDepth) {
      outline.push_back(s[3]);
      continue;
    }
    // De Casteljau's construction at t = 0.5: the averages are the control points of the two
    // halves, which meet at m.
    const ZROIPoint p01 = midpoint(s[0], s[1]), p12 = midpoint(s[1], s[2]), p23 = midpoint(s[2], s[3]);
    const ZROIPoint p012 = midpoint(p01, p12), p123 = midpoint(p12, p23);
    const ZROIPoint m = midpoint(p012, p123);
    // The second half goes on the stack first so that the first half is popped first; this is what
    // makes the end points come out in the order of the curve.
    stack.push_back({{m, p123, p23, s[3]}, piece.depth + 1});
    stack.push_back({{s[0], p01, p012, m}, piece.depth + 1});
  }
}

std::vector<ZROIPoint> splineOutline(std::span<const ZROIPoint> points, double tolerance, const ZROIBox* clip)
{
  const std::size_t n = points.size();
  if (n < 2)
    return {};
  const std::vector<ZROIBezier> segments = splineToBeziers(points);
  // Reached with two points, or with three whose last repeats the first. The straight line
  // returned has too few points for the polygon fill, which then draws nothing.
  if (segments.empty())
    return {points[0], points[1]};
  std::vector<ZROIPoint> outline{segments.front()[0]};
  for (const ZROIBezier& s : segments)
    flattenBezier(s, tolerance, outline, clip);
  return outline;
}

// ----------------------------------------------------------------------------------------------
// The working mask

void ZROIBitMask::FreeWords::operator()(std::uint64_t* p) const noexcept
{
  // The words come from calloc, so they have to be released with free and not with delete.
  std::free(p);
}

ZROIBitMask::ZROIBitMask(std::int32_t width, std::int32_t height)
  : m_width(width)
  , m_height(height)
{
  VORN_CHECK(width >= 0);
  VORN_CHECK(height >= 0);
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  VORN_CHECK(w == 0 || (std::numeric_limits<size_t>::max() / w) >= h);
  // Rows follow one another without padding, so a row may begin in the middle of a word and share
  // it with the row before. A mask of 10 x 10 has 100 bits and takes (100 + 63) / 64 = 2 words,
  // plus the spare one allocated below.
  m_numWords = (static_cast<std::uint64_t>(w) * h + 63) / 64;
  // calloc leaves fresh pages to the kernel's zero pages: only the parts written take memory.
  void* words = std::calloc(m_numWords + 1, sizeof(std::uint64_t));
  if (words == nullptr)
    throw std::bad_alloc();
  m_words.reset(static_cast<std::uint64_t*>(words));
}

namespace {

// Words first..last of a bit range and the masks of its first and last word.
struct WordRange
{
  std::uint64_t first, last, firstMask, lastMask;
};

// Needs endBit > startBit, as endBit - 1 would otherwise name the wrong word or wrap; writeBits
// returns on an empty range before calling it. Bits 60 to 70 (end excluded) give the words 0 and
// 1, a first mask of bits 60 to 63 and a last mask of bits 0 to 5.
WordRange wordRange(std::uint64_t startBit, std::uint64_t endBit)
{
  return {startBit / 64, (endBit - 1) / 64, ~std::uint64_t(0) << (startBit % 64),
          ~std::uint64_t(0) >> (63 - (endBit - 1) % 64)};
}

}  // namespace

void ZROIBitMask::writeBits(bool value, std::uint64_t startBit, std::uint64_t endBitExclusive)
{
  VORN_CHECK(startBit <= endBitExclusive);
  VORN_CHECK(endBitExclusive <= m_numWords * 64, "bits beyond the mask");
  if (startBit == endBitExclusive)
    return;
  const WordRange r = wordRange(startBit, endBitExclusive);
  std::uint64_t* w = m_words.get();
  const auto write = [value](std::uint64_t& word, std::uint64_t bits) { word = value ? word | bits : word & ~bits; };
  // Within a single word both masks apply at once. Otherwise the first and last words are changed
  // under their masks, which keeps the bits of neighbouring spans and rows, and the words between
  // them are overwritten whole.
  if (r.first == r.last) {
    write(w[r.first], r.firstMask & r.lastMask);
    return;
  }
  write(w[r.first], r.firstMask);
  std::fill(w + r.first + 1, w + r.last, value ? ~std::uint64_t(0) : std::uint64_t(0));
  write(w[r.last], r.lastMask);
}

void ZROIBitMask::setBits(std::uint64_t startBit, std::uint64_t endBitExclusive)
{
  writeBits(true, startBit, endBitExclusive);
}

void ZROIBitMask::clearBits(std::uint64_t startBit, std::uint64_t endBitExclusive)
{
  writeBits(false, startBit, endBitExclusive);
}

// Writes one run of a row. The columns are cut to the mask, and a row outside it or an empty run
// is ignored; without the cut a long run would spill into the next row, since the rows are
// contiguous.
void ZROIBitMask::setSpan(bool value, std::int32_t y, std::int32_t xStart, std::int32_t xEndExclusive)
{
  xStart = std::clamp(xStart, 0, m_width);
  xEndExclusive = std::clamp(xEndExclusive, 0, m_width);
  if (xStart >= xEndExclusive || y < 0 || y >= m_height)
    return;
  VORN_CHECK(xStart >= 0 && xEndExclusive <= m_width);
  // Both factors are widened before multiplying, because the bit offset of a row can exceed 32
  // bits even though width and height cannot.
  const std::uint64_t row = static_cast<std::uint64_t>(y) * static_cast<std::uint64_t>(m_width);
  writeBits(value, row + static_cast<std::uint64_t>(xStart), row + static_cast<std::uint64_t>(xEndExclusive));
}

bool ZROIBitMask::bit(std::int64_t x, std::int64_t y) const
{
  if (x < 0 || y < 0 || x >= m_width || y >= m_height)
    return false;
  const std::uint64_t i =
    static_cast<std::uint64_t>(y) * static_cast<std::uint64_t>(m_width) + static_cast<std::uint64_t>(x);
  return (m_words[i / 64] >> (i % 64)) & 1u;
}

// Reads 64 bits from any bit position, with the bit at pos lowest. The read does not stop at the
// end of a row, so callers mask off what they did not ask for; beyond the last word it gives 0.
std::uint64_t ZROIBitMask::bitsAt(std::uint64_t pos) const
{
  const std::uint64_t word = pos / 64;
  if (word >= m_numWords)
    return 0;
  // At pos 70 the shift is 6: 58 bits come from word 1 and the upper 6 from word 2. A shift of 0
  // is handled apart, as shifting a 64-bit value by 64 is undefined.
  const unsigned shift = pos % 64;
  const std::uint64_t low = m_words[word] >> shift;
  // The padding word after the last makes word + 1 always readable.
  return shift == 0 ? low : low | (m_words[word + 1] << (64 - shift));
}

// ----------------------------------------------------------------------------------------------
// The rasteriser

namespace {

// The working mask's box: its origin in the scaled frame, its size in output pixels and subpixels.
struct MaskFrame
{
  index_t x0 = 0, y0 = 0;
  std::int32_t s = 1;
  std::int32_t outSW = 0, outSH = 0;
  // Exactly outSW * s and outSH * s, which the divisibility checks in downsampleMajority rely on.
  std::int32_t hrSW = 0, hrSH = 0;
  // The box in the scaled frame, one pixel wider on every side: what lies beyond it cannot change
  // a subpixel of the mask.
  ZROIBox reach;
};

std::string boundsText(const ZROIBox& b)
{
  std::ostringstream text;
  text << "min=(" << b.minX << "," << b.minY << ") max=(" << b.maxX << "," << b.maxY << ")";
  return text.str();
}

bool boundsToIndices(const ZROIBox& b, index_t& x0, index_t& y0, index_t& x1, index_t& y1)
{
  // Has to come before the casts below: converting a NaN, an infinity or a value out of range to
  // an integer is undefined.
  if (!std::isfinite(b.minX) || !std::isfinite(b.minY) || !std::isfinite(b.maxX) || !std::isfinite(b.maxY)) {
    LOG(WARNING) << "ZROIMaskRasterizer: non-finite bounds, skipping rasterization " << boundsText(b);
    return false;
  }
  constexpr double kIndexLimit = 9223372036854775808.0;  // 2^63
  if (b.minX < -kIndexLimit || b.minY < -kIndexLimit || b.maxX > kIndexLimit || b.maxY > kIndexLimit) {
    LOG(WARNING) << "ZROIMaskRasterizer: bounds outside index_t range, skipping rasterization " << boundsText(b);
    return false;
  }
  const double right = std::ceil(b.maxX), bottom = std::ceil(b.maxY);
  if (right >= kIndexLimit || bottom >= kIndexLimit)  // 2^63 itself passes the test above but does not fit
    return false;
  // The frame starts at 0 at the lowest, so whatever lies at negative coordinates is cut off. A
  // box from -3.2 to 5.5 gives the indices 0 to 6. One from -8 to -2.5 gives 0 to -2, and
  // makeFrame takes the reversed order as an empty result.
  x0 = static_cast<index_t>(std::max(std::floor(b.minX), 0.0));
  y0 = static_cast<index_t>(std::max(std::floor(b.minY), 0.0));
  x1 = static_cast<index_t>(right);
  y1 = static_cast<index_t>(bottom);
  return true;
}

// The frame of a box (the union of the adding shapes, or a lone line's): false for the empty
// result. Throws when the mask would not fit into physical memory.
bool makeFrame(const ZROIBox& box, const ZROIMaskSettings& settings, MaskFrame& frame)
{
  index_t x0, y0, x1, y1;
  if (!boundsToIndices(box, x0, y0, x1, y1))
    return false;
  if (x1 < x0 || y1 < y0)
    return false;
  // One more than the span: the pixel at x1 and the row at y1 belong to the box.
  const index_t outSW = x1 - x0 + 1;
  // These sums cannot wrap: x1 and y1 come from doubles below 2^63, the largest of which is 2^63 -
  // 1024, and x0 and y0 are at least 0.
  const index_t outSH = y1 - y0 + 1;
  VORN_CHECK(outSW > 0);
  VORN_CHECK(outSH > 0);
  const index_t s = settings.supersample;
  const auto withinLimit = [&](bool ok, const char* condition) {
    if (!ok)
      LOG(WARNING) << "ZROIMaskRasterizer: mask box of " << outSW << " x " << outSH << " pixels at supersample " << s
                   << " is too large (" << condition << " fails), skipping rasterization " << boundsText(box);
    return ok;
  };
  constexpr index_t kIntMax = std::numeric_limits<int>::max();
  constexpr index_t kIndexMax = std::numeric_limits<index_t>::max();
  if (!withinLimit(outSW <= kIntMax, "outSW <= static_cast<index_t>(std::numeric_limits<int>::max())") ||
      !withinLimit(outSH <= kIntMax, "outSH <= static_cast<index_t>(std::numeric_limits<int>::max())") ||
      !withinLimit(outSW <= kIndexMax / s,
                   "outSW <= std::numeric_limits<index_t>::max() / static_cast<index_t>(settings.supersample)") ||
      !withinLimit(outSH <= kIndexMax / s,
                   "outSH <= std::numeric_limits<index_t>::max() / static_cast<index_t>(settings.supersample)"))
    return false;
  // The divisions above have shown that these products fit index_t. They must also fit a 32-bit
  // int, as the bit mask takes its width and height in that type.
  const index_t hrSW = outSW * s;
  const index_t hrSH = outSH * s;
  if (!withinLimit(hrSW <= kIntMax, "hrSW <= static_cast<index_t>(std::numeric_limits<int>::max())") ||
      !withinLimit(hrSH <= kIntMax, "hrSH <= static_cast<index_t>(std::numeric_limits<int>::max())"))
    return false;
  // The bits, the image of the box, and at most as much again for the cropped result.
  const auto pixels = static_cast<std::uint64_t>(outSW) * static_cast<std::uint64_t>(outSH);
  const auto subpixels = static_cast<std::uint64_t>(hrSW) * static_cast<std::uint64_t>(hrSH);
  // A box of 100 x 100 pixels at supersample 4 has 160000 subpixels, so 2501 words or 20008 bytes;
  // with the 10000 pixels that makes 30008. At supersample 1 the bits take just 1264 bytes, and
  // the two images, 20000 bytes, decide.
  const std::uint64_t maskBytes = ((subpixels + 63) / 64 + 1) * 8;
  const std::uint64_t needed = std::max(maskBytes + pixels, 2 * pixels);
  const std::uint64_t physical = ZSystemInfo::instance().totalPhysicalMemory;
  // A reported memory size of 0 turns the check off.
  if (physical != 0 && needed > physical)
    throw ZException(fmt::format("ZROIMaskRasterizer: a mask of {} x {} pixels at supersample {} needs {} bytes, more "
                                 "than the {} bytes of physical memory",
                                 outSW, outSH, s, needed, physical));
  frame.x0 = x0;
  frame.y0 = y0;
  frame.s = static_cast<std::int32_t>(s);
  frame.outSW = static_cast<std::int32_t>(outSW);
  frame.outSH = static_cast<std::int32_t>(outSH);
  frame.hrSW = static_cast<std::int32_t>(hrSW);
  frame.hrSH = static_cast<std::int32_t>(hrSH);
  frame.reach = {static_cast<double>(x0) - 1.0, static_cast<double>(y0) - 1.0, static_cast<double>(x0 + outSW) + 1.0,
                 static_cast<double>(y0 + outSH) + 1.0};
  return true;
}

// Boxes that merely touch count as overlapping, so a shape on the rim is still drawn.
bool overlaps(const ZROIBox& a, const ZROIBox& b)
{
  return a.minX <= b.maxX && b.minX <= a.maxX && a.minY <= b.maxY && b.minY <= a.maxY;
}

ZROIPoint scaled(const ZROIPoint& p, const ZROIMaskSettings& settings)
{
  return {settings.scaleX * p[0], settings.scaleY * p[1]};
}

std::vector<ZROIPoint> scaledPoints(std::span<const ZROIPoint> points, const ZROIMaskSettings& settings)
{
  std::vector<ZROIPoint> out(points.size());
  std::transform(points.begin(), points.end(), out.begin(), [&](const ZROIPoint& p) { return scaled(p, settings); });
  return out;
}

// The box of a shape in the scaled frame. It decides the size of the frame and, later, whether the
// shape is drawn at all, so it must not be smaller than what the drawing code can set. Rectangles
// and ellipses use their first two points as opposite corners, in either order.
ZROIBox shapeBounds(const ZROIMaskShape& shape, const ZROIMaskSettings& settings)
{
  ZROIBox box;
  const std::vector<ZROIPoint>& points = shape.points;
  switch (shape.type) {
    case ZROIMaskShapeType::Rect:
    case ZROIMaskShapeType::Ellipse:
      if (points.size() >= 2) {
        box.add(scaled(points[0], settings));
        box.add(scaled(points[1], settings));
      }
      break;
    case ZROIMaskShapeType::Polygon:
    case ZROIMaskShapeType::Line:
      for (const ZROIPoint& p : points)
        box.add(scaled(p, settings));
      if (shape.type == ZROIMaskShapeType::Line && box.isValid()) {
        // The width is added after scaling, so it is in scaled units and the scale factors do not
        // change it. rasterizeLine treats it the same way.
        const double grow = settings.lineWidth / 2.0;
        box = {box.minX - grow, box.minY - grow, box.maxX + grow, box.maxY + grow};
      }
      break;
    case ZROIMaskShapeType::Spline: {
      // The points are scaled before the spline is built, as in drawPolygonOrSpline. With unequal
      // scale factors the chord lengths, and so the curve, would differ if the order were swapped,
      // and the box would no longer match what is drawn.
      const std::vector<ZROIPoint> p = scaledPoints(points, settings);
      // The interpolation ties all the points together, so one non-finite point spoils the whole
      // curve. The box then stays without a point, and rasterizeROIShapes passes over the shape.
      if (!std::all_of(p.begin(), p.end(), isFinitePoint))
        return box;
      const bool closed = !p.empty() && samePoint(p.front(), p.back());
      // The same limits as in splineToBeziers. A spline can bulge beyond its points, so its box is
      // taken from the curve; with too few points for a curve, the points themselves are used.
      if (p.size() >= (closed ? 4u : 3u)) {
        for (const ZROIBezier& s : splineToBeziers(p))
          box.unite(bezierBounds(s));
      } else {
        for (const ZROIPoint& q : p)
          box.add(q);
      }
      break;
    }
  }
  return box;
}

// Points in the subpixel frame: u = (X - x0) s, v = (Y - y0) s of the scaled (X, Y).
std::vector<ZROIPoint> toSupersampledGrid(std::span<const ZROIPoint> points, double x0, double y0, std::int32_t s,
                                          double scaleX = 1.0, double scaleY = 1.0)
{
  // With x0 = 10 and s = 4 a scaled X of 12.5 lands at u = 10. Spline outlines are already scaled
  // when they arrive, which is why the factors default to 1.
  std::vector<ZROIPoint> out(points.size());
  for (std::size_t i = 0; i < points.size(); ++i)
    out[i] = {(scaleX * points[i][0] - x0) * s, (scaleY * points[i][1] - y0) * s};
  return out;
}

// Indices i of the subpixel centres i + 0.5 in [a, b) (clamped to [0, size], in double before
// narrowing); false when nothing is left (a NaN bound included).
bool centreRange(double a, double b, std::int32_t size, std::int32_t& first, std::int32_t& end)
{
  // Index i qualifies when i + 0.5 >= a and i + 0.5 < b. For a = 1.2 and b = 3.5 this gives
  // ceil(0.7) = 1 and ceil(3.0) = 3, hence the indices 1 and 2; the centre 3.5 is left out.
  // Because the end is open, two shapes sharing an edge neither overlap nor leave a gap.
  const double lo = std::ceil(a - 0.5), hi = std::ceil(b - 0.5);
  if (!(lo < hi))
    return false;
  first = static_cast<std::int32_t>(std::clamp(lo, 0.0, static_cast<double>(size)));
  end = static_cast<std::int32_t>(std::clamp(hi, 0.0, static_cast<double>(size)));
  return first < end;
}

void setCentreSpan(ZROIBitMask& mask, bool value, std::int32_t row, double a, double b)
{
  std::int32_t first, end;
  if (centreRange(a, b, mask.width(), first, end))
    mask.setSpan(value, row, first, end);
}

void drawRectOrEllipse(const ZROIMaskShape& shape, const MaskFrame& frame, const ZROIMaskSettings& settings,
                       ZROIBitMask& mask)
{
  if (shape.points.size() < 2)
    return;
  const std::vector<ZROIPoint> p =
    toSupersampledGrid(std::span(shape.points).first(2), static_cast<double>(frame.x0), static_cast<double>(frame.y0),
                       frame.s, settings.scaleX, settings.scaleY);
  if (!isFinitePoint(p[0]) || !isFinitePoint(p[1]))
    return;
  // The two corners may come in any order.
  const double minU = std::min(p[0][0], p[1][0]), maxU = std::max(p[0][0], p[1][0]);
  const double minV = std::min(p[0][1], p[1][1]), maxV = std::max(p[0][1], p[1][1]);
  std::int32_t rowBegin, rowEnd;
  if (shape.type == ZROIMaskShapeType::Rect) {
    if (centreRange(minV, maxV, mask.height(), rowBegin, rowEnd))
      for (std::int32_t r = rowBegin; r < rowEnd; ++r)
        setCentreSpan(mask, shape.isAdd, r, minU, maxU);
    return;
  }
  const double rx = (maxU - minU) * 0.5, ry = (maxV - minV) * 0.5;
  // A zero radius would lead to a division by zero in the row loop.
  if (rx <= 0.0 || ry <= 0.0)
    return;
  const double cu = (minU + maxU) * 0.5, cv = (minV + maxV) * 0.5;
  if (!centreRange(minV, maxV, mask.height(), rowBegin, rowEnd))
    return;
  for (std::int32_t r = rowBegin; r < rowEnd; ++r) {
    // The offset of the row's centre from the middle, in units of the vertical radius. With ry = 5
    // and a row 3 below the middle, k is 0.6 and the half-width is 0.8 rx.
    const double k = (r + 0.5 - cv) / ry;
    if (std::abs(k) > 1.0)
      continue;
    const double w = rx * std::sqrt(std::max(1.0 - k * k, 0.0));
    setCentreSpan(mask, shape.isAdd, r, cu - w, cu + w);
  }
}

// Even-odd scanline fill of the closed polygon (last edge back to the first point). Edges are
// sorted by their first row and kept in an active list, so a row costs its crossing edges only.
void fillPolygonEvenOdd(std::span<const ZROIPoint> points, ZROIBitMask& mask, bool value)
{
  const std::size_t n = points.size();
  if (n < 3)
    return;
  double minY = std::numeric_limits<double>::infinity(), maxY = -minY;
  for (const ZROIPoint& p : points)
    if (!std::isnan(p[1])) {
      minY = std::min(minY, p[1]);
      maxY = std::max(maxY, p[1]);
    }
  // Fails when no point had a usable y, because the limits are then still reversed.
  if (!(minY <= maxY))
    return;
  const double height = mask.height();
  const double rowBeginD = std::max(std::floor(minY - 0.5), 0.0);
  const double rowEndD = std::min(std::ceil(maxY - 0.5), height);
  if (!(rowBeginD < rowEndD))
    return;
  const auto rowBegin = static_cast<std::int32_t>(rowBeginD);
  const auto rowEnd = static_cast<std::int32_t>(rowEndD);

  struct Edge
  {
    std::int32_t first, end;  // candidate rows, a superset of those it crosses
    ZROIPoint a, b;
  };
  std::vector<Edge> edges;
  edges.reserve(n);
  for (std::size_t j = 0; j < n; ++j) {
    const ZROIPoint& a = points[j];
    const ZROIPoint& b = points[(j + 1) % n];
    // A horizontal edge is left out also because the crossing formula below divides by yb - ya.
    if (std::isnan(a[1]) || std::isnan(b[1]) || a[1] == b[1])
      continue;  // never crosses a row
    const double lo = std::min(a[1], b[1]), hi = std::max(a[1], b[1]);
    const double first = std::max(std::floor(lo - 0.5), rowBeginD);
    const double end = std::min(std::ceil(hi - 0.5) + 1.0, rowEndD);
    if (first < end)
      edges.push_back({static_cast<std::int32_t>(first), static_cast<std::int32_t>(end), a, b});
  }
  // With the edges in order of first row, one index is enough to feed the active list. The vector
  // must not change from here on, since the active list points into it.
  std::sort(edges.begin(), edges.end(), [](const Edge& x, const Edge& y) { return x.first < y.first; });

  std::vector<const Edge*> active;
  std::vector<double> crossings;
  std::size_t next = 0;
  for (std::int32_t r = rowBegin; r < rowEnd; ++r) {
    while (next < edges.size() && edges[next].first <= r)
      active.push_back(&edges[next++]);
    std::erase_if(active, [r](const Edge* e) { return e->end <= r; });
    const double yc = r + 0.5;
    crossings.clear();
    for (const Edge* e : active) {
      const double xa = e->a[0], ya = e->a[1], xb = e->b[0], yb = e->b[1];
      // Each edge owns its lower y but not its upper one. Where an edge from 0 to 2.5 meets one
      // from 2.5 to 5, the row at 2.5 counts just the second, so it crosses the outline once. At a
      // peak it counts neither edge, and at a valley both, which keeps the number even.
      if ((ya <= yc && yc < yb) || (yb <= yc && yc < ya)) {
        const double x = (yc - ya) / (yb - ya) * (xb - xa) + xa;
        if (!std::isnan(x))
          crossings.push_back(x);
      }
    }
    // Sorted crossings are taken in pairs: inside runs from the first to the second, from the
    // third to the fourth, and so on. Overlapping parts of one outline therefore cancel out.
    // Clearing shapes run through the same loop with value false.
    std::sort(crossings.begin(), crossings.end());
    for (std::size_t k = 0; k + 1 < crossings.size(); k += 2)
      setCentreSpan(mask, value, r, crossings[k], crossings[k + 1]);
  }
}

void drawPolygonOrSpline(const ZROIMaskShape& shape, const MaskFrame& frame, const ZROIMaskSettings& settings,
                         ZROIBitMask& mask)
{
  const double x0 = static_cast<double>(frame.x0), y0 = static_cast<double>(frame.y0);
  std::vector<ZROIPoint> grid;
  if (shape.type == ZROIMaskShapeType::Polygon) {
    if (shape.points.size() < 3)
      return;
    grid = toSupersampledGrid(shape.points, x0, y0, frame.s, settings.scaleX, settings.scaleY);
  } else {
    if (shape.points.size() < 2)
      return;
    // The tolerance is a quarter of a subpixel expressed in scaled units, for example 0.0625 at
    // supersample 4. The clip is in the scaled frame too, so flattening has to precede the change
    // to subpixels.
    const std::vector<ZROIPoint> outline =
      splineOutline(scaledPoints(shape.points, settings), 0.25 / frame.s, &frame.reach);
    grid = toSupersampledGrid(outline, x0, y0, frame.s);
  }
  // The fill closes the outline itself, so a repeated end point would add nothing but an edge of
  // zero length.
  if (grid.size() >= 2 && samePoint(grid.front(), grid.back()))
    grid.pop_back();
  fillPolygonEvenOdd(grid, mask, shape.isAdd);
}

// Sets the subpixels whose centre lies within half the width of a segment of the polyline (round
// caps and joins). Each segment visits its own capsule only, row by row between bounds widened by
// a subpixel beyond the capsule, and tests each centre there exactly; the union is the same
// whichever segment reaches a centre first.
void drawPolyline(std::span<const ZROIPoint> points, double width, ZROIBitMask& mask)
{
  if (points.size() < 2 || !(width > 0.0))
    return;
  const double half = width * 0.5;
  // Distances are compared as squares, which spares a root for each centre.
  const double half2 = half * half;
  ZROIBox box;
  for (const ZROIPoint& p : points)
    box.add(p);
  if (!box.isValid())
    return;
  // The centres any segment may set (the widened box of all points).
  const double colLo = std::max(std::floor(box.minX - half - 0.5), 0.0);
  const double colHi = std::min(std::ceil(box.maxX + half - 0.5), static_cast<double>(mask.width()));
  const double rowLo = std::max(std::floor(box.minY - half - 0.5), 0.0);
  const double rowHi = std::min(std::ceil(box.maxY + half - 0.5), static_cast<double>(mask.height()));
  if (!(colLo < colHi) || !(rowLo < rowHi))
    return;
  const double reach = half + 1.0;
  for (std::size_t k = 1; k < points.size(); ++k) {
    const ZROIPoint& p = points[k - 1];
    const ZROIPoint& q = points[k];
    if (!isFinitePoint(p) || !isFinitePoint(q))
      continue;  // the distance to such a segment is never a number
    const double dx = q[0] - p[0], dy = q[1] - p[1];
    const double len2 = dx * dx + dy * dy;
    const double r0 = std::max(std::floor(std::min(p[1], q[1]) - reach - 0.5), rowLo);
    const double r1 = std::min(std::ceil(std::max(p[1], q[1]) + reach - 0.5), rowHi);
    // Rows and columns are counted in double, and their bounds are cut to the mask first, so
    // far-off coordinates never have to fit an integer; the casts below see values within the
    // mask.
    for (double rd = r0; rd < r1; ++rd) {
      const double cy = rd + 0.5;
      // The segment's points within reach of the row, as a parameter range, give the columns.
      double ta = 0.0, tb = 1.0;
      if (dy != 0.0) {
        // The parameters at which the segment is reach above and below the row. For (0,0) to
        // (10,10) with half = 1, reach is 2, and the row centre 5.5 gives 0.35 and 0.75, so x runs
        // from 3.5 to 7.5 and the columns 1 to 8 are tested.
        const double t1 = (cy - reach - p[1]) / dy, t2 = (cy + reach - p[1]) / dy;
        ta = std::max(std::min(t1, t2), 0.0);
        tb = std::min(std::max(t1, t2), 1.0);
        if (ta > tb)
          continue;
      } else if (std::abs(cy - p[1]) > reach) {
        continue;
      }
      const double xa = p[0] + ta * dx, xb = p[0] + tb * dx;
      const double c0 = std::max(std::floor(std::min(xa, xb) - reach - 0.5), colLo);
      const double c1 = std::min(std::ceil(std::max(xa, xb) + reach - 0.5), colHi);
      const auto row = static_cast<std::uint64_t>(rd) * static_cast<std::uint64_t>(mask.width());
      double runStart = -1.0;
      // Goes one step past the last column on purpose: there inside stays false, which writes out
      // a run still open at the edge.
      for (double cd = c0; cd <= c1; ++cd) {
        bool inside = false;
        if (cd < c1) {
          const double cx = cd + 0.5;
          double t = 0.0;
          // A segment of zero length keeps t = 0, so it is drawn as a disc around its point.
          if (!(len2 <= 0.0))
            t = std::clamp(((cx - p[0]) * dx + (cy - p[1]) * dy) / len2, 0.0, 1.0);
          const double ex = cx - (p[0] + t * dx), ey = cy - (p[1] + t * dy);
          inside = half2 >= ex * ex + ey * ey;
        }
        if (inside && runStart < 0.0) {
          runStart = cd;
        } else if (!inside && runStart >= 0.0) {
          // The run ends before cd. setBits does no clamping to the row, so this relies on c0 and
          // c1 having been cut to the mask's columns.
          mask.setBits(row + static_cast<std::uint64_t>(runStart), row + static_cast<std::uint64_t>(cd));
          runStart = -1.0;
        }
      }
    }
  }
}

// The majority of each s x s block of subpixels (at least (s^2 + 1) / 2 set) as an image of the
// output pixels, rows in parallel; box receives the columns and rows holding a set pixel (empty:
// first > last).
Kelp downsampleMajority(const ZROIBitMask& hi, std::int32_t supersample, index_t box[4])
{
  VORN_CHECK(supersample > 0);
  VORN_CHECK(hi.width() % supersample == 0);
  VORN_CHECK(hi.height() % supersample == 0);
  const std::uint64_t s = static_cast<std::uint64_t>(supersample);
  const std::uint64_t w = static_cast<std::uint64_t>(hi.width()) / s;
  const std::uint64_t h = static_cast<std::uint64_t>(hi.height()) / s;
  Kelp out(KelpInfo(w, h, 1, 1, 1, 1, VoxelFormat::Unsigned));
  // The box starts reversed, so the first marked pixel sets all four sides and an image without
  // one leaves box[2] at -1, which trimToContent tests.
  box[0] = box[1] = std::numeric_limits<index_t>::max();
  box[2] = box[3] = -1;
  if (out.isEmpty())
    return out;
  // Half of an even block is enough: 2 of 4 at supersample 2, but 5 of 9 at supersample 3. At 1
  // the subpixel is the pixel.
  const std::uint64_t threshold = (s * s + 1) / 2;
  const std::uint64_t rowBits = static_cast<std::uint64_t>(hi.width());
  // Pixels whose bits fit one 64-bit read per subrow; a read of s > 64 bits is split.
  const std::uint64_t group = s <= 64 ? 64 / s : 1;
  // At supersample 3 one read covers 21 pixels in 63 bits; at 4 it covers 16 pixels in all 64
  // bits. The full masks below are chosen apart, because a shift by 64 is undefined.
  const std::uint64_t groupBits = s <= 64 ? group * s : 0;
  const std::uint64_t groupMask = groupBits >= 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << groupBits) - 1;
  const std::uint64_t pixelMask = s >= 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << s) - 1;
  std::uint8_t* const data = out.typedData<std::uint8_t>(0);
  std::vector<index_t> rowFirst(h), rowLast(h);
  // Serves blocks wider than 64 bits: a run of 100 is counted as one read of 64 bits and a masked
  // one of 36.
  const auto countBits = [&](std::uint64_t pos, std::uint64_t len) {
    std::uint64_t count = 0;
    for (; len >= 64; len -= 64, pos += 64)
      count += static_cast<std::uint64_t>(std::popcount(hi.bitsAt(pos)));
    if (len > 0)
      count += static_cast<std::uint64_t>(std::popcount(hi.bitsAt(pos) & ((std::uint64_t(1) << len) - 1)));
    return count;
  };
  // The chunks need no lock: each writes the pixels of its own rows and their entries in rowFirst
  // and rowLast, and has its own buffer v. The shared box is filled in after the loop.
  forEachChunk(h, 16, [&](std::uint64_t first, std::uint64_t last) {
    std::vector<std::uint64_t> v(s);
    for (std::uint64_t j = first; j < last; ++j) {
      std::uint8_t* row = data + j * w;
      const std::uint64_t base = j * s * rowBits;
      index_t lo = std::numeric_limits<index_t>::max(), hiCol = -1;
      const auto mark = [&](std::uint64_t i) {
        row[i] = 1;
        lo = std::min(lo, static_cast<index_t>(i));
        hiCol = std::max(hiCol, static_cast<index_t>(i));
      };
      for (std::uint64_t i0 = 0; i0 < w; i0 += group) {
        const std::uint64_t count = std::min(group, w - i0);
        if (s > 64) {
          std::uint64_t c = 0;
          for (std::uint64_t q = 0; q < s; ++q)
            c += countBits(base + q * rowBits + i0 * s, s);
          if (c >= threshold)
            mark(i0);
          continue;
        }
        // any and all collect the subrows of the group, so an empty group is skipped and a full
        // one marked without counting bits. Just the groups that an outline passes through pay for
        // the count per pixel.
        std::uint64_t any = 0, all = ~std::uint64_t(0);
        // The last group of a row may hold fewer pixels. Its mask has to be shorter, as the bits
        // that follow belong to the next subrow; count * s is below 64 there, so the shift is
        // valid.
        const std::uint64_t bitsMask = count == group ? groupMask : (std::uint64_t(1) << (count * s)) - 1;
        for (std::uint64_t q = 0; q < s; ++q) {
          v[q] = hi.bitsAt(base + q * rowBits + i0 * s) & bitsMask;
          any |= v[q];
          all &= v[q];
        }
        if (any == 0)
          continue;
        if (all == bitsMask) {
          for (std::uint64_t p = 0; p < count; ++p)
            mark(i0 + p);
          continue;
        }
        for (std::uint64_t p = 0; p < count; ++p) {
          std::uint64_t c = 0;
          for (std::uint64_t q = 0; q < s; ++q)
            c += static_cast<std::uint64_t>(std::popcount((v[q] >> (p * s)) & pixelMask));
          // The bits of pixel p start at p * s in every subrow: at supersample 4 pixel 2 is read
          // as (v[q] >> 8) & 15.
          if (c >= threshold)
            mark(i0 + p);
        }
      }
      rowFirst[j] = lo;
      rowLast[j] = hiCol;
    }
  });
  for (std::uint64_t j = 0; j < h; ++j)
    if (rowLast[j] >= 0) {
      box[0] = std::min(box[0], rowFirst[j]);
      box[2] = std::max(box[2], rowLast[j]);
      box[1] = std::min(box[1], static_cast<index_t>(j));
      // The rows come in ascending order, so the last one with a set pixel stays as the lower
      // side.
      box[3] = static_cast<index_t>(j);
    }
  return out;
}

// Crops the image to its set voxels (box from downsampleMajority) and moves the origin; no set
// voxel leaves the empty result.
ZROIMaskResult trimToContent(Kelp image, index_t x, index_t y, const index_t box[4])
{
  ZROIMaskResult result;
  if (image.isEmpty() || box[2] < 0)
    return result;
  // The box holds the last set column and row, while the region ends one past them, hence the + 1.
  const KelpRegion region({box[0], box[1], 0, 0, 0}, {box[2] + 1, box[3] + 1, -1, -1, -1});
  // When the content already fills the image, it is moved into the result and no second image is
  // needed.
  if (region.start.x == 0 && region.start.y == 0 && region.end.x == static_cast<index_t>(image.info().width) &&
      region.end.y == static_cast<index_t>(image.info().height))
    result.mask = std::move(image);
  else
    result.mask = image.crop(region);
  // The offset is in output pixels of the scaled frame: a frame starting at 10 whose first set
  // column is 3 gives x = 13.
  result.x = x + box[0];
  result.y = y + box[1];
  return result;
}

ZROIMaskResult finish(const ZROIBitMask& mask, const MaskFrame& frame)
{
  index_t box[4];
  Kelp image = downsampleMajority(mask, frame.s, box);
  return trimToContent(std::move(image), frame.x0, frame.y0, box);
}

ZROIMaskResult rasterizeLine(const ZROIMaskShape& line, const ZROIMaskSettings& settings)
{
  if (line.points.size() < 2)
    return {};
  const ZROIBox box = shapeBounds(line, settings);
  MaskFrame frame;
  if (!box.isValid() || !makeFrame(box, settings, frame))
    return {};
  ZROIBitMask mask(frame.hrSW, frame.hrSH);
  // The width is multiplied by the supersampling alone, as the drawing works in subpixels. isAdd
  // is not consulted: a lone line always sets its pixels.
  drawPolyline(toSupersampledGrid(line.points, static_cast<double>(frame.x0), static_cast<double>(frame.y0), frame.s,
                                  settings.scaleX, settings.scaleY),
               frame.s * settings.lineWidth, mask);
  return finish(mask, frame);
}

}  // namespace

ZROIMaskResult rasterizeROIShapes(const std::vector<ZROIMaskShape>& shapes, const ZROIMaskSettings& settings)
{
  // Checked before anything else, since the limits in makeFrame divide by the supersampling.
  VORN_CHECK(settings.supersample > 0);
  if (shapes.empty())
    return {};
  if (shapes.size() == 1 && shapes[0].type == ZROIMaskShapeType::Line)
    return rasterizeLine(shapes[0], settings);

  std::string ignored;
  std::vector<ZROIBox> boxes(shapes.size());
  ZROIBox unionBox;
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    if (shapes[i].type == ZROIMaskShapeType::Line) {
      ignored += fmt::format("{}{}", ignored.empty() ? "" : ", ", i);
      continue;
    }
    boxes[i] = shapeBounds(shapes[i], settings);
    // Subtracting shapes can clear only what others have set, so they do not enlarge the frame.
    // Their boxes are kept all the same, to skip those that lie out of reach.
    if (shapes[i].isAdd)
      unionBox.unite(boxes[i]);
  }
  if (!ignored.empty())
    LOG(WARNING) << "ZROIMaskRasterizer: a Line is drawn only as the only shape; ignoring the Line shapes at index "
                 << ignored << " of " << shapes.size() << " shapes";
  if (!unionBox.isValid())
    return {};
  MaskFrame frame;
  if (!makeFrame(unionBox, settings, frame))
    return {};
  ZROIBitMask mask(frame.hrSW, frame.hrSH);
  // The order of the list matters, because later shapes overwrite earlier ones: a rectangle added
  // after a subtracting ellipse fills the hole again, while one added before it is left with the
  // hole.
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    const ZROIMaskShape& shape = shapes[i];
    // A shape without a box draws nothing, and one beyond the mask's reach changes no subpixel.
    if (shape.type == ZROIMaskShapeType::Line || !boxes[i].isValid() || !overlaps(boxes[i], frame.reach))
      continue;
    switch (shape.type) {
      case ZROIMaskShapeType::Rect:
      case ZROIMaskShapeType::Ellipse:
        drawRectOrEllipse(shape, frame, settings, mask);
        break;
      case ZROIMaskShapeType::Polygon:
      case ZROIMaskShapeType::Spline:
        drawPolygonOrSpline(shape, frame, settings, mask);
        break;
      case ZROIMaskShapeType::Line:
        break;
    }
  }
  return finish(mask, frame);
}

}  // namespace vorn
