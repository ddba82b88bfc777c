/*
 * Places image tiles in one common coordinate frame, from given locations and from pairwise
 * offsets with costs, and merges them into one image. Adding tiles only records input;
 * resolveLocations turns it into positions, merge-ordered blocks, overlap boxes and the merged
 * info, and the reading and saving methods work from that result, so it (or takePlacement) has to
 * come first. Block and overlap boxes stay in the frame of the input locations, and m_minCoord is
 * subtracted wherever a position in the merged image is needed. Whole images and planes are built
 * alike: uncovered voxels are filled, tiles are read in memory-bounded waves, and pastes follow
 * block order.
 */
#include "img/stitch/kelpmerge.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <glog/logging.h>

#include "img/core/kelpregion.h"
#include "img/core/zcancellation.h"
#include "img/core/zexception.h"
#include "img/core/zfileutils.h"
#include "img/core/zformat.h"
#include "img/core/zparallel.h"
#include "img/core/zsaturate.h"
#include "img/core/zsysteminfo.h"
#include "img/stitch/kelpmergerows_p.h"
#include "img/stitch/zminimumspanningtree.h"

namespace vorn {
namespace {

std::int64_t checkedAdd(std::int64_t a, std::int64_t b)
{
  std::int64_t r = 0;
  // Signed overflow is undefined in C++, so the builtin reports it instead; a tile placed near the
  // end of the 64-bit range throws rather than wrapping to a far-off position.
  if (__builtin_add_overflow(a, b, &r))
    throw ZException(fmt::format("tile coordinate {} + {} overflows", a, b));
  return r;
}

std::int64_t checkedSub(std::int64_t a, std::int64_t b)
{
  std::int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r))
    throw ZException(fmt::format("tile coordinate {} - {} overflows", a, b));
  return r;
}

ZVoxelCoordinate plus(const ZVoxelCoordinate& a, const ZVoxelCoordinate& b)
{
  return {checkedAdd(a.x, b.x), checkedAdd(a.y, b.y), checkedAdd(a.z, b.z), checkedAdd(a.c, b.c), checkedAdd(a.t, b.t)};
}

ZVoxelCoordinate minus(const ZVoxelCoordinate& a, const ZVoxelCoordinate& b)
{
  return {checkedSub(a.x, b.x), checkedSub(a.y, b.y), checkedSub(a.z, b.z), checkedSub(a.c, b.c), checkedSub(a.t, b.t)};
}

// Subtracts from the zero coordinate, so the lowest 64-bit value, which has no positive
// counterpart, throws too.
ZVoxelCoordinate negated(const ZVoxelCoordinate& a)
{
  return minus(ZVoxelCoordinate(), a);
}

std::int64_t extentAsCoordinate(std::uint64_t extent)
{
  // A larger extent would turn negative in the cast and put a box's max corner below its min
  // corner.
  if (extent > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    throw ZException(fmt::format("tile extent {} overflows", extent));
  return static_cast<std::int64_t>(extent);
}

// Orders map keys by naturalLess; names that are equivalent under it share one key, which
// buildBlocks uses to detect duplicates.
struct NaturalOrder
{
  bool operator()(const QString& a, const QString& b) const { return naturalLess(a, b); }
};

// The tiles a merge reads at once: consecutive records up to a sixteenth of the memory, at most
// 256 MiB (and at least one record), beside the merged image.
std::uint64_t readAheadBytes()
{
  // With 2 GiB of memory the budget is 128 MiB; from 4 GiB on the 256 MiB cap applies.
  return std::min<std::uint64_t>(ZSystemInfo::instance().totalPhysicalMemory / 16, std::uint64_t(256) << 20);
}

// The end of the wave of records that starts at first: as many as fit the read-ahead together.
std::size_t readAheadEnd(const std::vector<KelpMerge::Block>& blocks, std::size_t first)
{
  // Sizes are multiplied and summed in 128 bits, so huge tiles cannot wrap around to a small
  // number that seems to fit.
  const detail::UInt128 budget = readAheadBytes();
  const auto bytesOf = [](const KelpInfo& info) {
    return static_cast<detail::UInt128>(info.numVoxels()) * info.bytesPerVoxel;
  };
  // The first record counts without a test, so a wave is never empty and the callers' loops
  // advance even when one tile exceeds the budget. With a budget of 256 MiB and tiles of 100 MiB,
  // two fit (200) and the third (300) starts the next wave.
  detail::UInt128 bytes = bytesOf(blocks[first].info);
  std::size_t last = first + 1;
  while (last < blocks.size() && bytes + bytesOf(blocks[last].info) <= budget)
    bytes += bytesOf(blocks[last++].info);
  return last;
}

// Reads records [first, last) at once: a tile's read waits on its file as much as it computes, and
// the reads of one tile after another left the cores idle. Each read is an isolated task, so no
// thread runs two reads at once on its format objects.
void loadInParallel(std::vector<KelpMerge::Block>& blocks, std::size_t first, std::size_t last)
{
  // Each task writes only its own element, and the vector is not resized meanwhile, so the tasks
  // need no lock.
  forEachIsolatedTask(last - first, [&](std::size_t k) { blocks[first + k].load(); });
}

// An image the caller owns: the read result itself when nobody else holds it, else a deep copy.
Kelp take(std::shared_ptr<Kelp>& img)
{
  // Moving out of an image that its source still shares would empty it for the source too, hence
  // the test of the use count.
  Kelp out = img.use_count() == 1 ? std::move(*img) : Kelp(*img);
  img.reset();
  return out;
}

// The kernels index a tile by its info: a read of another shape or type is refused.
std::shared_ptr<Kelp> checkedRead(std::shared_ptr<Kelp> read, const KelpInfo& info)
{
  // The null test has to stay first, since the later ones dereference read. The last one asks for
  // one buffer per time point.
  if (!read || read->isEmpty() || !read->info().isSameSize(info) || read->info().voxelFormat != info.voxelFormat ||
      read->info().bytesPerVoxel != info.bytesPerVoxel || read->numBuffers() != info.numTimes)
    throw ZException(fmt::format("Merge Imgs error: tile read gives img <{}>, its info was <{}>",
                                 read ? read->info() : KelpInfo(), info));
  return read;
}

}  // namespace

// The merged image as the writers see it in save's tile-by-tile branch.
// Writers that take a block provider's planes (TIFF) write it plane by plane, each plane from that
// plane of the covering tiles.
class KelpMerge::MergedBlocks
  : public KelpBlockProvider
  , public KelpSliceProvider
{
public:
  explicit MergedBlocks(const KelpMerge& merge)
    : m_merge(merge)
  {
  }
  KelpInfo imgInfo() const override { return m_merge.imgInfo(); }
  std::uint64_t numBlocks() const override { return m_merge.numBlocks(); }
  Kelp block(std::uint64_t i) const override { return m_merge.mergedBlock(i); }
  ZVoxelCoordinate blockCoord(std::uint64_t i) const override { return m_merge.blockCoord(i); }
  Kelp slice(std::uint64_t z, std::uint64_t t) const override
  {
    // Asks for channel 0 onwards with the full channel count, so a slice holds all channels of one
    // plane at one time point.
    return m_merge.mergedPlane(0, m_merge.imgInfo().numChannels, z, t);
  }
  Kelp wholeImg() const override { return m_merge.wholeImg(); }

private:
  // Held by reference: the provider must not outlive the merge. In save it lives on the stack for
  // the one writeImg call.
  const KelpMerge& m_merge;
};

KelpMerge::Block::Block(Tile tile, const ZVoxelCoordinate& location, const KelpInfo& tileInfo)
  : source(tile)
  , info(tileInfo)
{
  // An extent of 0 would give a max corner one below the min corner, so empty tiles are refused
  // before the box is formed.
  if (info.isEmpty())
    throw ZException("No max coord for empty img");
  box.min = location;
  // Both corners are inclusive, hence the extent minus 1: a tile of width 100 at x = 20 covers 20
  // to 119.
  box.max =
    plus(location, ZVoxelCoordinate(extentAsCoordinate(info.width) - 1, extentAsCoordinate(info.height) - 1,
                                    extentAsCoordinate(info.depth) - 1, extentAsCoordinate(info.numChannels) - 1,
                                    extentAsCoordinate(info.numTimes) - 1));
}

void KelpMerge::Block::load()
{
  // A record that already holds its image is not read again, so load can be called on a list that
  // is partly loaded.
  if (!img)
    img = checkedRead(source->read(), info);
}

KelpMerge::~KelpMerge() = default;

void KelpMerge::rememberInfo(Tile tile)
{
  // Tested before the emplace because its arguments are evaluated even when the key exists; this
  // way a tile's info is read once, however many pairs name it.
  if (!m_imgInfos.contains(tile))
    m_imgInfos.emplace(tile, tile->readInfo());
}

// Tiles are keyed by address and read only later, so the caller has to keep img alive and in place
// until merging is done. Adding the same tile again replaces its location and name.
void KelpMerge::addImg(const KelpSubBlock& img, const ZVoxelCoordinate& loc, const QString& imgName)
{
  m_imgLocations[&img] = loc;
  m_imgNames[&img] = imgName;
  rememberInfo(&img);
}

void KelpMerge::addImgPair(const KelpSubBlock& img1, const KelpSubBlock& img2, const ZVoxelCoordinate& img2Offset,
                           double connectionCost, const QString& img1Name, const QString& img2Name)
{
  // Refused before anything changes: one NaN cost would decide the whole spanning tree.
  if (!std::isfinite(connectionCost))
    throw ZException(fmt::format("Merge Imgs error: the cost of the pair '{}' -- '{}' is {}, not a finite number",
                                 img1Name, img2Name, connectionCost));
  // A pair is stored in one direction only, and the latest call wins. After (A, B) with x offset
  // 10, adding (B, A) with -12 finds the first entry and changes it to (A, B) with 12 and the new
  // cost, so the tree never gets two competing edges for two tiles.
  const auto reverse = m_imgPairs.find({&img2, &img1});
  if (reverse != m_imgPairs.end())
    reverse->second = PairRecord{negated(img2Offset), connectionCost};
  else
    m_imgPairs[{&img1, &img2}] = PairRecord{img2Offset, connectionCost};
  m_imgNames[&img1] = img1Name;
  m_imgNames[&img2] = img2Name;
  rememberInfo(&img1);
  rememberInfo(&img2);
}

std::vector<std::string> KelpMerge::resolveLocations()
{
  // Only derived state is cleared; the recorded tiles and pairs stay. The call can thus be
  // repeated after more tiles are added, and nothing of an earlier placement survives if it
  // throws.
  m_resolvedLocations.clear();
  m_blocks.clear();
  m_overlapBoxes.clear();
  m_minCoord = ZVoxelCoordinate();
  m_info.reset();
  std::vector<std::string> report;
  if (m_imgLocations.empty() && m_imgPairs.empty())
    throw ZException("Merge Imgs error: no Input Img");

  // The reference sets the voxel type the others must match and is the root of the spanning tree.
  // It is a tile of known location if there is one, else the first tile of the first pair.
  const Tile reference = !m_imgLocations.empty() ? m_imgLocations.begin()->first : m_imgPairs.begin()->first.first;
  const KelpInfo& referenceInfo = m_imgInfos.at(reference);
  const auto checkType = [&](Tile tile) {
    const KelpInfo& info = m_imgInfos.at(tile);
    // Only the format and the voxel width have to agree; tiles may differ in size, since each
    // block carries its own info.
    if (info.voxelFormat != referenceInfo.voxelFormat || info.bytesPerVoxel != referenceInfo.bytesPerVoxel)
      throw ZException("Merge Imgs error: imgs are not same type");
  };
  // Without pairs this stays at the largest double, but placeTiles then returns before using it.
  double minCost = std::numeric_limits<double>::max();
  for (const auto& entry : m_imgLocations)
    checkType(entry.first);
  for (const auto& [key, record] : m_imgPairs) {
    checkType(key.first);
    checkType(key.second);
    minCost = std::min(minCost, record.cost);
  }

  // buildBlocks needs the locations that placeTiles resolves; the order also puts the connection
  // lines before the final offsets in the report.
  placeTiles(reference, minCost, report);
  buildBlocks(report);

  LOG(INFO) << "merge summary:";
  for (const std::string& text : report)
    LOG(INFO) << text;
  return report;
}

// Moves over the derived results only: the recorded tiles, pairs and names of other are not taken,
// nor is its merge mode. The blocks still point to other's tiles, which must stay alive. other has
// to be resolved again before further use.
void KelpMerge::takePlacement(KelpMerge&& other)
{
  m_resolvedLocations = std::move(other.m_resolvedLocations);
  m_blocks = std::move(other.m_blocks);
  m_overlapBoxes = std::move(other.m_overlapBoxes);
  m_minCoord = other.m_minCoord;
  m_info = std::move(other.m_info);
}

// Tiles known only from pairs get their location by walking a minimum spanning tree from the
// reference: each edge places the tile at its open end relative to the one already placed. Cheap
// pairs therefore decide the layout, and a costlier pair that would close a loop has no influence.
void KelpMerge::placeTiles(Tile reference, double minCost, std::vector<std::string>& report)
{
  m_resolvedLocations = m_imgLocations;
  if (m_imgPairs.empty())
    return;

  // A tile's vertex number is its position here: the known tiles first, in tile order, then the
  // tiles of the pairs as they are met.
  std::vector<Tile> tiles;
  std::map<Tile, std::size_t> numbers;
  const auto numberOf = [&](Tile tile) {
    const auto [it, added] = numbers.emplace(tile, tiles.size());
    if (added)
      tiles.push_back(tile);
    return it->second;
  };
  ZMinimumSpanningTree tree;
  for (const auto& entry : m_imgLocations)
    numberOf(entry.first);
  // Cheaper than every pair, so the tree holds them all and the known tiles hang together.
  for (std::size_t j = 1; j < tiles.size(); ++j)
    tree.addEdge(j - 1, j, minCost - 10000);
  for (const auto& [key, record] : m_imgPairs) {
    const std::size_t first = numberOf(key.first);
    const std::size_t second = numberOf(key.second);
    tree.addEdge(first, second, record.cost);
  }

  // resolveLocations takes the reference from one of the two maps just numbered, so it is found;
  // the check guards against a caller passing another tile.
  const auto found = numbers.find(reference);
  const std::size_t refImgIndex = found == numbers.end() ? std::numeric_limits<std::size_t>::max() : found->second;
  VORN_CHECK(refImgIndex != std::numeric_limits<std::size_t>::max());
  // With pairs alone, any starting point will do: buildBlocks subtracts the smallest corner later,
  // so the merged image does not depend on this choice.
  if (m_resolvedLocations.empty())
    m_resolvedLocations[reference] = ZVoxelCoordinate();

  const auto name = [&](Tile tile) { return m_imgNames[tile].toStdString(); };
  // Relies on build returning the edges in an order in which each one touches a tile placed before
  // it; the check below enforces this.
  for (const auto& [u, v] : tree.build(refImgIndex)) {
    const Tile x = tiles[u];
    const Tile y = tiles[v];
    const bool img1HasLocation = m_resolvedLocations.contains(x);
    const bool img2HasLocation = m_resolvedLocations.contains(y);
    if (img1HasLocation && img2HasLocation)
      continue;  // a chain edge, or a pair of known tiles: known locations never move
    VORN_CHECK(img1HasLocation || img2HasLocation, "img1HasLocation && img2HasLocation");
    auto record = m_imgPairs.find({x, y});
    const bool stored = record != m_imgPairs.end();
    if (!stored)
      record = m_imgPairs.find({y, x});
    // Chain edges join two known tiles and were skipped above, so an edge that gets here comes
    // from a pair, stored in one of the two directions.
    VORN_CHECK(record != m_imgPairs.end());
    const ZVoxelCoordinate& offset = record->second.offset;
    // An offset is the position of the pair's second tile relative to its first. With x at 100 and
    // an offset of 90, y lands at 190 if the pair is stored as (x, y), and at 10 if it is stored
    // as (y, x). The other branch inverts this to place x from y.
    if (img1HasLocation)
      m_resolvedLocations[y] = stored ? plus(m_resolvedLocations[x], offset) : minus(m_resolvedLocations[x], offset);
    else
      m_resolvedLocations[x] = stored ? minus(m_resolvedLocations[y], offset) : plus(m_resolvedLocations[y], offset);
    // Names the tiles in the stored direction, not the walking direction, so that the printed
    // offset has the right sign.
    report.push_back(fmt::format("tile {} connects to tile {} with cost {}, offset {}", name(record->first.first),
                                 name(record->first.second), record->second.cost, offset));
  }
}

void KelpMerge::buildBlocks(std::vector<std::string>& report)
{
  // Merge order: descending natural order of distinct names, else tile order.
  std::map<QString, Tile, NaturalOrder> byName;
  // Tiles of equal name collapse into one entry, which makes the count differ: names a1, a2, a2
  // give 2 entries for 3 locations, and the tile order is used. The order matters because later
  // pastes overwrite earlier ones and because the first block covering a channel names it.
  for (const auto& [tile, name] : m_imgNames)
    byName[name] = tile;
  if (byName.size() == m_resolvedLocations.size()) {
    for (auto it = byName.rbegin(); it != byName.rend(); ++it) {
      const auto location = m_resolvedLocations.find(it->second);
      m_blocks.emplace_back(it->second, location == m_resolvedLocations.end() ? ZVoxelCoordinate() : location->second,
                            m_imgInfos.at(it->second));
    }
  } else {
    for (const auto& [tile, location] : m_resolvedLocations)
      m_blocks.emplace_back(tile, location, m_imgInfos.at(tile));
  }

  // Each pair of tiles is intersected once, 45 times for 10 tiles. The overlap boxes are not
  // shifted by m_minCoord, so mergeOverlaps is given that origin as well.
  const std::vector<ZVoxelBox> boxes = detail::boxesOf(m_blocks);
  for (std::size_t i = 0; i < boxes.size(); ++i)
    for (std::size_t j = i + 1; j < boxes.size(); ++j)
      addBox(m_overlapBoxes, detail::intersection(boxes[i], boxes[j]));

  ZVoxelCoordinate max;
  boundingBox(boxes, m_minCoord, max);
  const ZVoxelCoordinate last = minus(max, m_minCoord);
  // Corners are inclusive, so the extent is the span plus 1: tiles over x = -20 to 79 and 70 to
  // 169 give a span of 189 and a width of 190. The cast comes before the addition so that the
  // largest span cannot overflow.
  const auto extent = [](std::int64_t span) { return static_cast<std::uint64_t>(span) + 1; };
  // What is not overwritten below, such as the voxel format, comes from the first tile in merge
  // order.
  m_info = m_blocks.front().info;
  m_info.width = extent(last.x);
  m_info.height = extent(last.y);
  m_info.depth = extent(last.z);
  m_info.numChannels = extent(last.c);
  m_info.numTimes = extent(last.t);
  // Has to follow the new extents and precede the loop below, which writes names, colors and time
  // stamps by index and needs an entry for each channel and time point.
  m_info.updateDefaults();

  // The first record in merge order that covers a channel or time point names it.
  std::vector<bool> channelOpen(m_info.numChannels, true);
  std::vector<bool> timeOpen(m_info.numTimes, true);
  for (const Block& block : m_blocks) {
    const ZVoxelCoordinate offset = minus(block.box.min, m_minCoord);
    report.push_back(fmt::format("tile {} final offset {}", m_imgNames[block.source].toStdString(), offset));
    for (std::uint64_t k = 0; k < block.info.numChannels; ++k) {
      const std::uint64_t c = static_cast<std::uint64_t>(offset.c) + k;
      if (!channelOpen[c])
        continue;
      // Closed even if the tile has no name or color for it; a later tile does not fill the gap,
      // and the default stays. With tiles over channels 0 to 1 and 1 to 2, the first describes 0
      // and 1, the second only 2.
      channelOpen[c] = false;
      if (k < block.info.channelNames.size())
        m_info.channelNames[c] = block.info.channelNames[k];
      if (k < block.info.channelColors.size())
        m_info.channelColors[c] = block.info.channelColors[k];
    }
    for (std::uint64_t k = 0; k < block.info.numTimes; ++k) {
      const std::uint64_t t = static_cast<std::uint64_t>(offset.t) + k;
      if (!timeOpen[t])
        continue;
      timeOpen[t] = false;
      if (k < block.info.timeStamps.size())
        m_info.timeStamps[t] = block.info.timeStamps[k];
    }
  }
  // Index of the first flag still set, or the size when none is.
  const auto open = [](const std::vector<bool>& flags) {
    return static_cast<std::size_t>(std::find(flags.begin(), flags.end(), true) - flags.begin());
  };
  // Gaps in x, y and z are allowed and get filled, but a channel or time point without a tile is
  // an error: one-channel tiles at c = 0 and c = 2 leave channel 1 open and throw.
  if (const std::size_t c = open(channelOpen); c < channelOpen.size())
    throw ZException(fmt::format("Merge Imgs error: channel {} of the merged image is covered by no tile", c));
  if (const std::size_t t = open(timeOpen); t < timeOpen.size())
    throw ZException(fmt::format("Merge Imgs error: time point {} of the merged image is covered by no tile", t));
}

void KelpMerge::checkBlockIndex(std::uint64_t i) const
{
  // The list is empty until tiles are placed, so each index is refused before then.
  if (i >= m_blocks.size())
    throw ZException(fmt::format("block index {} out of range [0, {})", i, m_blocks.size()));
}

Kelp KelpMerge::block(std::uint64_t i) const
{
  checkBlockIndex(i);
  // Loads into a copy, so this const method leaves m_blocks without images and take can usually
  // move the image out instead of copying it.
  Block record = m_blocks[i];
  record.load();
  return take(record.img);
}

ZVoxelCoordinate KelpMerge::blockCoord(std::uint64_t i) const
{
  checkBlockIndex(i);
  // Shifts from the input frame to the merged image, where the smallest corner is 0 on each axis.
  return minus(m_blocks[i].box.min, m_minCoord);
}

// In Max mode each overlapping neighbour is folded into the tile. Since a maximum does not depend
// on order, blocks that share a region hold the same values there, and it does not matter which
// one is written last.
Kelp KelpMerge::mergedBlock(std::uint64_t i) const
{
  Kelp out = block(i);
  if (m_mergeMode != ImgMergeMode::Max)
    return out;  // this branch runs in the other modes only when no tiles overlap
  const ZVoxelBox& box = m_blocks[i].box;
  for (std::size_t j = 0; j < m_blocks.size(); ++j) {
    if (j == i || detail::intersection(box, m_blocks[j].box).isEmpty())
      continue;
    // The copy goes out of scope after its paste, so the neighbours are not all held at once.
    Block neighbour = m_blocks[j];
    neighbour.load();
    // The position is relative to this tile and can be negative: a neighbour at x = 60 beside a
    // tile at 100 is pasted at -40.
    out.pasteMax(*neighbour.img, minus(neighbour.box.min, box.min));
  }
  return out;
}

Kelp KelpMerge::wholeImg() const
{
  if (m_blocks.empty())
    return Kelp();
  // Every voxel a tile covers is written below: only the others are filled first.
  Kelp result = Kelp::forOverwrite(m_info);
  // The records of this call: loading a tile changes only these copies.
  std::vector<Block> blocks = m_blocks;
  dispatchVoxel(m_info, [&](auto tag) {
    using T = typename decltype(tag)::type;
    detail::fillUncovered<T>(result, m_minCoord, blocks);
    for (std::size_t first = 0; first < blocks.size();) {
      const std::size_t last = readAheadEnd(blocks, first);
      loadInParallel(blocks, first, last);
      // Reading is parallel but pasting is sequential in block order, since that order decides
      // which tile stays on top in an overlap.
      for (std::size_t k = first; k < last; ++k) {
        throwIfCancelled();
        const Block& block = blocks[k];
        // Covered voxels are still unset before their first paste, so a plain maximum would read
        // undefined values; the kernel gets the records and k to tell what earlier records have
        // written.
        if (m_mergeMode == ImgMergeMode::Max)
          detail::pasteMaxOverEarlier<T>(result, m_minCoord, blocks, k);
        else
          result.paste(*block.img, minus(block.box.min, m_minCoord));
        blocks[k].release();
      }
      first = last;
    }
    // These modes need the values of all tiles at a voxel together, so the pastes above are final
    // only outside the overlaps. This has to come last, or a later paste would overwrite the
    // combined values.
    if ((m_mergeMode == ImgMergeMode::Min || m_mergeMode == ImgMergeMode::Mean ||
         m_mergeMode == ImgMergeMode::Median) &&
        !m_overlapBoxes.empty())
      mergeOverlaps<T>(m_mergeMode, m_overlapBoxes, m_minCoord, result, blocks);
  });
  return result;
}

bool KelpMerge::savesWhole() const
{
  const KelpInfo info = imgInfo();
  const detail::UInt128 bytes = static_cast<detail::UInt128>(info.numVoxels()) * info.bytesPerVoxel;
  // Whole saving asks for three times the image's size in physical memory: with 32 GiB, a 10 GiB
  // image (30) is built whole and an 11 GiB one (33) is not.
  const bool fits = 3 * bytes <= ZSystemInfo::instance().totalPhysicalMemory;
  // mergedBlock combines overlaps in Max mode only, so the other modes are built whole when tiles
  // overlap, even if memory is short.
  return fits || (m_mergeMode != ImgMergeMode::Max && !m_overlapBoxes.empty());
}

void KelpMerge::save(const QString& filename, FileFormat format, const KelpWriteParameters& paras) const
{
  if (savesWhole()) {
    wholeImg().save(filename, format, paras);
    return;
  }
  MergedBlocks provider(*this);
  // MergedBlocks has two provider bases; the cast settles which one writeImg receives.
  Kelp::writeImg(filename, static_cast<KelpBlockProvider&>(provider), format, paras);
}

Kelp KelpMerge::channelPlane(std::uint64_t c, std::uint64_t z, std::uint64_t t) const
{
  VORN_CHECK(c < m_info.numChannels && z < m_info.depth && t < m_info.numTimes,
             fmt::format("channel {}, plane {}, time point {} of <{}>", c, z, t, m_info));
  return mergedPlane(c, 1, z, t);
}

Kelp KelpMerge::mergedPlane(std::uint64_t c, std::uint64_t channels, std::uint64_t z, std::uint64_t t) const
{
  const auto at = [](std::uint64_t k) { return static_cast<std::int64_t>(k); };
  // Region ends are exclusive while box corners are inclusive: plane z = 5 is 5 to 6 in the region
  // but 5 to 5 in the cut below.
  const ZVoxelCoordinate start(0, 0, at(z), at(c), at(t));
  const KelpRegion region(
    start, ZVoxelCoordinate(at(m_info.width), at(m_info.height), at(z) + 1, at(c + channels), at(t) + 1));
  Kelp result = Kelp::forOverwrite(region.regionInfo(m_info));
  // The plane in the common frame: whole in x and y, so every covering record keeps its x-y extent.
  const ZVoxelBox cut{plus(m_minCoord, start),
                      plus(m_minCoord, ZVoxelCoordinate(at(m_info.width) - 1, at(m_info.height) - 1, at(z),
                                                        at(c + channels) - 1, at(t)))};
  // covering[k] is the index in m_blocks of blocks[k]. Both are needed, as the copy's box is
  // reduced to the shared part while reading needs the tile's full box. The scan keeps merge
  // order, so pastes overlap as in wholeImg.
  std::vector<std::size_t> covering;
  std::vector<Block> blocks;
  for (std::size_t i = 0; i < m_blocks.size(); ++i) {
    const ZVoxelBox shared = detail::intersection(m_blocks[i].box, cut);
    if (shared.isEmpty())
      continue;
    covering.push_back(i);
    blocks.push_back(m_blocks[i]);
    blocks.back().box = shared;
    // What the read of its plane holds, for the read-ahead below.
    blocks.back().info.depth = 1;
  }
  // Runs in parallel tasks, so it writes to blocks[k] alone.
  const auto readPlane = [&](std::size_t k) {
    const Block& tile = m_blocks[covering[k]];
    const ZVoxelBox& shared = blocks[k].box;
    // Converts from the common frame to the tile's own voxels: for a tile starting at z = 40,
    // common plane 45 is its plane 5.
    const ZVoxelCoordinate within = minus(shared.min, tile.box.min);
    // Counts the channels this tile shares with the request, which can be fewer than the method's
    // parameter of the same name: a tile over channels 1 to 2 gives 2 when 0 to 3 are asked for.
    const auto channels = static_cast<std::uint64_t>(shared.max.c - shared.min.c + 1);
    // Only the shared channels' plane at the one time point is read.
    const auto index = [](std::int64_t v) { return static_cast<std::uint64_t>(v); };
    const KelpInfo planeInfo = KelpRegion(ZVoxelCoordinate(0, 0, within.z, within.c, within.t),
                                          ZVoxelCoordinate(-1, -1, within.z + 1, within.c + at(channels), within.t + 1))
                                 .regionInfo(tile.info);
    blocks[k].img =
      checkedRead(tile.source->readPlane(index(within.z), index(within.c), index(within.t), channels), planeInfo);
    // Replaces the size estimate, which still counted the tile's full channels and time points,
    // with the shape actually read, so that the pastes index the image correctly.
    blocks[k].info = blocks[k].img->info();
  };
  dispatchVoxel(m_info, [&](auto tag) {
    using T = typename decltype(tag)::type;
    // As in wholeImg: the pastes write every covered voxel, the planes read a wave at a time.
    detail::fillUncovered<T>(result, cut.min, blocks);
    for (std::size_t first = 0; first < blocks.size();) {
      const std::size_t last = readAheadEnd(blocks, first);
      forEachIsolatedTask(last - first, [&](std::size_t k) { readPlane(first + k); });
      for (std::size_t k = first; k < last; ++k) {
        throwIfCancelled();
        if (m_mergeMode == ImgMergeMode::Max)
          detail::pasteMaxOverEarlier<T>(result, cut.min, blocks, k);
        else
          result.paste(*blocks[k].img, minus(blocks[k].box.min, cut.min));
        blocks[k].release();
      }
      first = last;
    }
  });
  return result;
}

KelpMergeChannel::KelpMergeChannel(const KelpMerge& merge, std::uint64_t c)
  : m_merge(merge)
  , m_channel(c)
{
  // The info is taken once, here, so the merge has to be resolved before a channel view is made,
  // and a later placement does not reach it.
  const KelpInfo info = merge.imgInfo();
  VORN_CHECK(c < info.numChannels, fmt::format("channel {} of {}", c, info.numChannels));
  const auto at = [](std::uint64_t k) { return static_cast<std::int64_t>(k); };
  m_info = KelpRegion(ZVoxelCoordinate(0, 0, 0, at(c), 0),
                      ZVoxelCoordinate(at(info.width), at(info.height), at(info.depth), at(c) + 1, at(info.numTimes)))
             .regionInfo(info);
}

// Recomputes the overlap boxes in result from the tiles. Unlike the waves in wholeImg, this loads
// all tiles before the kernel runs, so the memory needed grows with their total size.
template <VoxelValue T>
void KelpMerge::mergeOverlaps(ImgMergeMode mode, const std::vector<ZVoxelBox>& overlapBoxes,
                              const ZVoxelCoordinate& origin, Kelp& result, std::vector<Block>& blocks)
{
  for (Block& block : blocks)
    block.load();
  detail::mergeOverlapRows<T>(mode, overlapBoxes, origin, result, blocks);
  for (Block& block : blocks)
    block.release();
}

// The template's body is visible only here, so it is instantiated for each listed voxel type to
// let other translation units link to it.
#define VORN_KELP_MERGE_INSTANCE_(T, Format, Bytes)                                                                    \
  template void KelpMerge::mergeOverlaps<T>(ImgMergeMode, const std::vector<ZVoxelBox>&, const ZVoxelCoordinate&,      \
                                            Kelp&, std::vector<KelpMerge::Block>&);
VORN_FOR_EACH_VOXEL_TYPE(VORN_KELP_MERGE_INSTANCE_)
#undef VORN_KELP_MERGE_INSTANCE_

}  // namespace vorn
