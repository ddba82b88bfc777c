// The matcher's settings, texts, image preparation and background removal, and its two NCC
// operations on whole images.
#include "img/match/kelpnccmatch.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "img/arith/zsaturateoperation.h"
#include "img/core/zexception.h"
#include "img/core/zformat.h"
#include "img/core/zlog.h"
#include "img/match/zcrosscorrelation.h"
#include "img/segment/kelpautothreshold.h"

namespace vorn {

namespace {

// The two flags of each axis, the one that puts the moving image at smaller coordinates first.
constexpr PositionHint kAxisFlags[3][2] = {{PositionHint::Left, PositionHint::Right},
                                           {PositionHint::Up, PositionHint::Down},
                                           {PositionHint::Front, PositionHint::Back}};

// Requires all bits of the flag. A flag of value 0 is held by every hint, so callers that walk the
// enum's values have to skip None.
bool holds(PositionHint hint, PositionHint flag)
{
  return (hint & flag) == flag;
}

template <class T>
constexpr bool hasSaturatingSubKernel = std::is_integral_v<T> && sizeof(T) <= 2;

// The scalar type of the image operator that subtracts a level of voxel type T.
template <class T>
using LevelScalar = std::conditional_t<std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t> ||
                                         std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>,
                                       T, double>;

// A time point or channel as the signed index of view and crop: anything beyond int64 becomes an
// index no image has, so the failure is theirs, never a wrap to "all".
std::int64_t signedIndex(std::size_t i)
{
  // The cap is one below the int64 maximum because prepare forms index + 1 as a region end, which
  // must not overflow.
  return static_cast<std::int64_t>(std::min<std::size_t>(i, std::numeric_limits<std::int64_t>::max() - 1));
}

// The region counts as whole against the image seen with one channel and one time point.
bool isWholeRegion(const KelpRegion& region, const KelpInfo& info)
{
  const ZVoxelCoordinate zero;
  if (!(region.start == zero))
    return false;
  const auto endIs = [](std::int64_t end, std::uint64_t extent) {
    // An explicit end at the extent counts like the open end: for width 512, both -1 and 512 are
    // whole, 511 is not.
    return end == -1 || (end >= 0 && static_cast<std::uint64_t>(end) == extent);
  };
  return endIs(region.end.x, info.width) && endIs(region.end.y, info.height) && endIs(region.end.z, info.depth) &&
         endIs(region.end.c, 1) && endIs(region.end.t, 1);
}

// Builds one part per selected channel, in ascending channel order since the set is sorted, and
// joins them into out. The channel and time of the region are replaced by each channel and t. With
// no channels selected, out is left as it was.
void prepare(const Kelp& img, std::size_t t, const std::set<std::size_t>& channels,
             const std::set<std::size_t>& removeBackgroundChannels, const KelpRegion& region, Kelp& out)
{
  if (channels.empty())
    return;
  const bool whole = isWholeRegion(region, img.info());
  const std::int64_t ti = signedIndex(t);
  std::vector<Kelp> parts;
  parts.reserve(channels.size());
  for (const std::size_t ch : channels) {
    const std::int64_t c = signedIndex(ch);
    const bool remove = removeBackgroundChannels.count(ch) != 0;
    // A view avoids copying the voxels. Background removal writes in place, so a channel that
    // needs it takes the crop below instead; on a view it would alter the caller's image.
    if (whole && !remove) {
      parts.push_back(img.view(c, ti));
      continue;
    }
    KelpRegion part = whole ? KelpRegion() : region;
    part.start.c = c;
    part.end.c = c + 1;
    part.start.t = ti;
    part.end.t = ti + 1;
    parts.push_back(img.crop(part));
    if (remove)
      removeBackground(parts.back());
  }
  // A single part is moved, not copied, so out may be a view that shares the source's blocks.
  // Writing to it would then change the source image.
  if (parts.size() == 1)
    out = std::move(parts.front());
  else
    out = Kelp::combine(parts);
}

}  // namespace

// Uses the enum's own name when there is one. An empty name, or one containing "0x", is taken as a
// combination without a name and spelled out as its flags joined by " | ".
std::string positionHintToString(PositionHint hint)
{
  const std::string_view name = enumName(hint);
  if (!name.empty() && name.find("0x") == std::string_view::npos)
    return std::string(name);
  // The named values of the reflection table in ascending order: the six flags after None.
  std::string text;
  for (const detail::EnumEntry& entry : vornEnumDeclaration(static_cast<PositionHint*>(nullptr)).entries) {
    const auto flag = static_cast<PositionHint>(entry.value);
    if (entry.value == 0 || !holds(hint, flag))
      continue;
    if (!text.empty())
      text += " | ";
    text += entry.name;
  }
  return text;
}

// Estimates one background level over the image and subtracts it from every voxel in place, so the
// image must own its blocks or its source changes too. Integer results stop at the type's minimum:
// with 8-bit unsigned voxels and level 10, 30 becomes 20 and 7 becomes 0.
void removeBackground(Kelp& img)
{
  dispatchVoxel(img.info(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T level = KelpAutoThreshold<false>().backgroundThreshold<T>(img);
    if (level == T(0))
      return;
    if constexpr (isSignedIntVoxel<T>) {
      // The threshold's "no background": no real level of a signed image is its type's minimum,
      // and subtracting it would push every voxel to the maximum.
      if (level == std::numeric_limits<T>::min())
        return;
    }
    const std::uint64_t n = img.info().timeVoxelNumber();
    if constexpr (hasSaturatingSubKernel<T>) {
      for (std::uint64_t t = 0; t < img.numBuffers(); ++t) {
        T* v = img.typedData<T>(t);
        saturateSubScalar(v, level, n, v);
      }
    } else if constexpr (std::is_same_v<T, float>) {
      // The level is a float as well, so the subtraction stays in single precision. Nothing is
      // clamped here: voxels below the level become negative.
      for (std::uint64_t t = 0; t < img.numBuffers(); ++t) {
        float* v = img.typedData<float>(t);
        for (std::uint64_t i = 0; i < n; ++i)
          v[i] = v[i] - level;
      }
    } else {
      // Takes the types the two branches above leave over. LevelScalar passes 32-bit and 64-bit
      // integer levels in their own type, because a double can not hold every 64-bit integer, 2^53
      // + 1 for example.
      img -= static_cast<LevelScalar<T>>(level);
    }
  });
}

// Keeps pointers to both images, so they must outlive the matcher. The pointers are set before the
// body runs, which the channel defaults need to read the channel counts.
KelpNCCMatch::KelpNCCMatch(const Kelp& fixedImg, const Kelp& movingImg, std::size_t fixedT, std::size_t movingT)
  : m_fixedImg(&fixedImg)
  , m_movingImg(&movingImg)
  , m_fixedT(fixedT)
  , m_movingT(movingT)
{
  useAllFixedImgChannels();
  useAllMovingImgChannels();
}

// Copies every setting and then exchanges only the images. The channel sets, time points and part
// settings are not checked again, so they must fit the new images.
KelpNCCMatch::KelpNCCMatch(const KelpNCCMatch& settings, const Kelp& fixedImg, const Kelp& movingImg)
  : KelpNCCMatch(settings)
{
  m_fixedImg = &fixedImg;
  m_movingImg = &movingImg;
}

// Opposite flags on one axis cancel each other: Left | Right | Up is stored as Up. The stored hint
// therefore has at most one flag per axis, which offsetFromOverlapRate relies on when it tests the
// first flag and then the second.
void KelpNCCMatch::setPositionHint(PositionHint hint)
{
  for (const auto& axis : kAxisFlags)
    if (holds(hint, axis[0]) && holds(hint, axis[1]))
      hint = static_cast<PositionHint>(static_cast<std::int32_t>(hint) & ~static_cast<std::int32_t>(axis[0] | axis[1]));
  m_positionHint = hint;
}

// Both bounds are allowed, and 1.0 means no limit. NaN fails the check, since its comparisons are
// false.
void KelpNCCMatch::checkMaxOverlapRate(double maxOverlapRate)
{
  VORN_CHECK(maxOverlapRate >= 0.01 && maxOverlapRate <= 1.0);
}

void KelpNCCMatch::setMaxOverlapRate(double maxOverlapRate)
{
  checkMaxOverlapRate(maxOverlapRate);
  m_maxOverlapRate = maxOverlapRate;
}

void KelpNCCMatch::setOverlapFloorFraction(double fraction)
{
  VORN_CHECK(fraction >= 0 && fraction <= 1);
  m_overlapFloorFraction = fraction;
}

void KelpNCCMatch::checkFixedImgChannel(std::size_t ch) const
{
  if (ch >= m_fixedImg->info().numChannels)
    throw ZException(fmt::format("Wrong channel {} for fixed img <{}>", ch, m_fixedImg->info()));
}

void KelpNCCMatch::checkMovingImgChannel(std::size_t ch) const
{
  if (ch >= m_movingImg->info().numChannels)
    throw ZException(fmt::format("Wrong channel {} for moving img <{}>", ch, m_movingImg->info()));
}

// Every channel is checked before the set is replaced, so a wrong one leaves the earlier selection
// in place. Order and duplicates are lost: {2, 0, 2} selects 0 and 2.
void KelpNCCMatch::useFixedImgChannels(const std::vector<std::size_t>& chs)
{
  for (const std::size_t ch : chs)
    checkFixedImgChannel(ch);
  m_fixedImgChannels = std::set<std::size_t>(chs.begin(), chs.end());
}

void KelpNCCMatch::useMovingImgChannels(const std::vector<std::size_t>& chs)
{
  for (const std::size_t ch : chs)
    checkMovingImgChannel(ch);
  m_movingImgChannels = std::set<std::size_t>(chs.begin(), chs.end());
}

void KelpNCCMatch::useAllFixedImgChannels()
{
  m_fixedImgChannels.clear();
  // The indices come in ascending order, so the hint at the end spares the tree search for each
  // insertion.
  for (std::size_t ch = 0; ch < m_fixedImg->info().numChannels; ++ch)
    m_fixedImgChannels.insert(m_fixedImgChannels.end(), ch);
}

void KelpNCCMatch::useAllMovingImgChannels()
{
  m_movingImgChannels.clear();
  for (std::size_t ch = 0; ch < m_movingImg->info().numChannels; ++ch)
    m_movingImgChannels.insert(m_movingImgChannels.end(), ch);
}

// Replaces the earlier list instead of adding to it. A channel listed here but not selected for
// matching has no effect, because prepare looks up only the selected ones.
void KelpNCCMatch::removeBackgroundForFixedImgChannels(const std::vector<std::size_t>& chs)
{
  for (const std::size_t ch : chs)
    checkFixedImgChannel(ch);
  m_fixedImgRemoveBackgroundChannels = std::set<std::size_t>(chs.begin(), chs.end());
}

void KelpNCCMatch::removeBackgroundForMovingImgChannels(const std::vector<std::size_t>& chs)
{
  for (const std::size_t ch : chs)
    checkMovingImgChannel(ch);
  m_movingImgRemoveBackgroundChannels = std::set<std::size_t>(chs.begin(), chs.end());
}

void KelpNCCMatch::disableRemoveBackgroundForAllFixedImgChannels()
{
  m_fixedImgRemoveBackgroundChannels.clear();
}

void KelpNCCMatch::disableRemoveBackgroundForAllMovingImgChannels()
{
  m_movingImgRemoveBackgroundChannels.clear();
}

std::string KelpNCCMatch::optionsToString() const
{
  std::string text = positionHintToString(m_positionHint);
  // A rate of 1.0 sets no limit and is left out of the text.
  if (m_maxOverlapRate < 1.0)
    text += fmt::format(", Max Overlap Rate {}", m_maxOverlapRate);
  return text;
}

// Gives the position of the moving image relative to the fixed one, with the rates taken as shares
// of the fixed extents. For fixed width 100, moving width 80 and rateX 0.1 the overlap is 10
// voxels: Left gives 10 - 80 = -70, Right gives 100 - 10 = 90. An axis without a flag stays at 0,
// whatever its rate.
ZVoxelCoordinate KelpNCCMatch::offsetFromOverlapRate(double rateX, double rateY, double rateZ) const
{
  if (m_positionHint == PositionHint::None)
    throw ZException("Can not get offset without position hint");
  const double rates[3] = {rateX, rateY, rateZ};
  for (const double rate : rates)
    if (!(rate >= 0.0 && rate < 1.0))  // NaN is refused too: it has no overlap length
      throw ZException("overlap rate should be between 0 and 1");
  const KelpInfo& f = fixedInfo();
  const KelpInfo& m = movingInfo();
  const std::uint64_t fixedExtent[3] = {f.width, f.height, f.depth};
  const std::uint64_t movingExtent[3] = {m.width, m.height, m.depth};
  ZVoxelCoordinate offset;
  std::int64_t* component[3] = {&offset.x, &offset.y, &offset.z};
  for (int a = 0; a < 3; ++a) {
    const auto F = static_cast<std::int64_t>(fixedExtent[a]);
    // Halves round up here: an extent of 5 at rate 0.5 overlaps by 3 voxels.
    const auto overlap = static_cast<std::int64_t>(std::round(static_cast<double>(fixedExtent[a]) * rates[a]));
    if (holds(m_positionHint, kAxisFlags[a][0]))
      *component[a] = overlap - static_cast<std::int64_t>(movingExtent[a]);
    else if (holds(m_positionHint, kAxisFlags[a][1]))
      *component[a] = F - overlap;
  }
  return offset;
}

// Declares that the images held are only parts, each origin being the part's first voxel in its
// whole image. Regions passed to the prepare methods are from then on in whole-image coordinates.
// This switches both sides at once; a side held completely takes its own info and a zero origin.
void KelpNCCMatch::setImageParts(const KelpInfo& fixedWhole, const ZVoxelCoordinate& fixedOrigin,
                                 const KelpInfo& movingWhole, const ZVoxelCoordinate& movingOrigin)
{
  m_fixedPart = m_movingPart = true;
  m_fixedWhole = fixedWhole;
  m_movingWhole = movingWhole;
  m_fixedOrigin = fixedOrigin;
  m_movingOrigin = movingOrigin;
}

KelpNCCMatch::SearchRange KelpNCCMatch::searchParts(PositionHint hint, double maxOverlapRate,
                                                    const KelpInfo& fixedWhole, const KelpInfo& movingWhole)
{
  // Checked before the early return, so a bad rate throws with any hint.
  checkMaxOverlapRate(maxOverlapRate);
  // With no hint and an overlap limit the search tries four sides: their strips cover the images.
  if (hint == PositionHint::None && maxOverlapRate < 1.0)
    return {};
  return overlapSearchRange(hint, fixedWhole, movingWhole, maxOverlapRate);
}

namespace {

// The region of the whole image in the frame of the part held (x, y, z; channel and time stay).
KelpRegion regionInPart(const char* side, const Kelp& part, const KelpInfo& whole, const ZVoxelCoordinate& origin,
                        const KelpRegion& region)
{
  // Channel and time are copied unchanged; only the three spatial axes are shifted.
  KelpRegion inPart = region;
  const std::uint64_t wholeExtent[3] = {whole.width, whole.height, whole.depth};
  const std::uint64_t partExtent[3] = {part.info().width, part.info().height, part.info().depth};
  std::int64_t* start[3] = {&inPart.start.x, &inPart.start.y, &inPart.start.z};
  std::int64_t* end[3] = {&inPart.end.x, &inPart.end.y, &inPart.end.z};
  const std::int64_t o[3] = {origin.x, origin.y, origin.z};
  for (int a = 0; a < 3; ++a) {
    // An open end means the end of the whole image, so it is resolved before the shift. With whole
    // width 1000 and a part of width 200 at x = 800, the region 850 to -1 becomes 50 to 200.
    const std::int64_t e = *end[a] < 0 ? static_cast<std::int64_t>(wholeExtent[a]) : *end[a];
    *start[a] -= o[a];
    *end[a] = e - o[a];
    // A region that reaches outside the part throws instead of being clipped: in that example a
    // start of 700 would become -100.
    if (*start[a] < 0 || *end[a] > static_cast<std::int64_t>(partExtent[a]))
      throw ZException(
        fmt::format("{} img part <{}> at {} does not hold the region <{}>", side, part.info(), origin, region));
  }
  return inPart;
}

}  // namespace

// The region is translated only after setImageParts; otherwise it already is in the frame of the
// image held. The result may borrow the fixed image's voxels, so treat it as read-only.
void KelpNCCMatch::prepareFixedImg(const KelpRegion& region, Kelp& out) const
{
  prepare(*m_fixedImg, m_fixedT, m_fixedImgChannels, m_fixedImgRemoveBackgroundChannels,
          m_fixedPart ? regionInPart("fixed", *m_fixedImg, m_fixedWhole, m_fixedOrigin, region) : region, out);
}

void KelpNCCMatch::prepareMovingImg(const KelpRegion& region, Kelp& out) const
{
  prepare(*m_movingImg, m_movingT, m_movingImgChannels, m_movingImgRemoveBackgroundChannels,
          m_movingPart ? regionInPart("moving", *m_movingImg, m_movingWhole, m_movingOrigin, region) : region, out);
}

// Applies the same channel selection and background removal as the prepare methods, over the full
// extent of both images. The default region stands for the whole image, so after setImageParts
// each part has to cover its whole image, or regionInPart throws.
double KelpNCCMatch::computeNCCOfOffset(const ZVoxelCoordinate& offset) const
{
  if (m_fixedImg->isEmpty() || m_movingImg->isEmpty())
    throw ZException("computeNCCOfOffset: Can not match empty imgs");
  Kelp fixed, moving;
  prepareFixedImg(KelpRegion(), fixed);
  prepareMovingImg(KelpRegion(), moving);
  return getNCCOfOffset(fixed, moving, offset);
}

}  // namespace vorn
