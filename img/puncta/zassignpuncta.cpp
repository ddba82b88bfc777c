/*
 * Sorts detected spots onto the traced trees that own them. A run empties the result lists, gives
 * soma puncta to the tree with the nearest root or soma node, then gathers for each other punctum
 * the segments within reach. If those belong to one tree, it takes the punctum outright; if to
 * several, path costs through the dendrite signal pick a segment or mark the punctum ambiguous. A
 * punctum that no tree reaches lands in no list. Trees are keyed by address, so the setters come
 * before the run and the getters after it, with the same tree objects.
 */
#include "img/puncta/zassignpuncta.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <glog/logging.h>

#include "img/core/kelp.h"
#include "img/core/kelpregion.h"
#include "img/core/zexception.h"
#include "img/core/zsaturate.h"
#include "img/core/zsysteminfo.h"
#include "img/puncta/kelpgraph.h"
#include "img/segment/kelpautothreshold.h"

namespace vorn {

namespace {

// Means "nothing found yet": searches start here and replace it by a strict less-than, and a
// result still equal to it tells the caller that no node or voxel qualified.
constexpr double kFar = std::numeric_limits<double>::max();
// Roots and soma nodes nearer than this take soma puncta.
constexpr double kSomaReachUm = 20.0;
// Nodes farther than this from a punctum dismiss their segment before any cone arithmetic.
constexpr double kNodeReachUm = 100.0;

// The path cost rule: a step costs (sigma(a) + sigma(b) + 0.00001) x its length, sigma a falling
// sigmoid centred on the box's isodata threshold whose width is the two class means' distance
// (at least 1) over 9.2; so a step through bright signal costs 0.00001 of its length.
constexpr double kSigmoidWidthDivisor = 9.2;
// Above zero so that a step through bright signal is not free: of two equally bright routes the
// shorter one then costs less.
constexpr double kBrightStepCost = 0.00001;

std::array<double, 3> positionOf(const ZPunctum& p)
{
  return {p.x(), p.y(), p.z()};
}

// Rounded half away from zero.
std::array<std::int64_t, 3> roundedPosition(double x, double y, double z)
{
  return {saturateCast<std::int64_t>(x), saturateCast<std::int64_t>(y), saturateCast<std::int64_t>(z)};
}

}  // namespace

// One segment within reach of a punctum. The nodes are held by value, while the tree stays an
// address because that is the key of the result lists.
struct ZAssignPuncta::Candidate
{
  const ZSwc* tree;
  SwcNode node;
  SwcNode parent;
};

ZAssignPuncta::ZAssignPuncta(const QString& imgFile, const KelpInfo& info, double dendriteLow, double dendriteHigh,
                             std::uint64_t dendriteChannel, std::uint64_t t, std::uint64_t scene)
  : m_imgFile(imgFile)
  , m_dendriteLow(dendriteLow)
  , m_dendriteHigh(dendriteHigh)
  , m_dendriteChannel(dendriteChannel)
  , m_t(t)
  , m_scene(scene)
{
  const std::vector<KelpInfo> infos = Kelp::readImgInfos(imgFile);
  if (scene >= infos.size())
    throw ZException("invalid scene");
  // The file decides extents, channel count and bytes per voxel; the lines below replace only its
  // voxel size by the caller's, so distances follow the caller's calibration.
  m_imgInfo = infos[scene];
  m_imgInfo.voxelSizeUnit = info.voxelSizeUnit;
  m_imgInfo.voxelSizeX = info.voxelSizeX;
  m_imgInfo.voxelSizeY = info.voxelSizeY;
  m_imgInfo.voxelSizeZ = info.voxelSizeZ;
}

ZAssignPuncta::~ZAssignPuncta() = default;

// The keys are the addresses of the vector's elements, so the vector must not reallocate while
// this object is used. A second call adds to the trees already registered and gives a repeated
// tree fresh, empty lists.
void ZAssignPuncta::setTrees(const std::vector<ZSwc>& trees)
{
  for (const ZSwc& tree : trees) {
    m_treePuncta[&tree] = ZPuncta();
    m_treeSomaPuncta[&tree] = ZPuncta();
  }
}

void ZAssignPuncta::setPuncta(const ZPuncta& puncta)
{
  m_puncta = puncta;
}

void ZAssignPuncta::setSomaPuncta(const ZPuncta& somaPuncta)
{
  m_somaPuncta = somaPuncta;
}

void ZAssignPuncta::setMaxDistToBranchInUm(double v)
{
  m_maxDistToBranch = v;
}

void ZAssignPuncta::setAmbiguousFactor(double v)
{
  m_ambiguousFactor = v;
}

// Looks the tree up by address, so an equal copy of a registered tree is not found. The returned
// list is emptied when the next run starts.
const ZPuncta& ZAssignPuncta::getPunctaOfTree(const ZSwc& tree) const
{
  const auto it = m_treePuncta.find(&tree);
  if (it == m_treePuncta.end())
    throw ZException("getPunctaOfTree: Input tree not found.");
  return it->second;
}

const ZPuncta& ZAssignPuncta::getSomaPunctaOfTree(const ZSwc& tree) const
{
  const auto it = m_treeSomaPuncta.find(&tree);
  if (it == m_treeSomaPuncta.end())
    throw ZException("getSomaPunctaOfTree: Input tree not found.");
  return it->second;
}

// Scales each axis before squaring, since voxels may be longer in z than in x and y. With voxels
// of 0.5 x 0.5 x 2 um, an offset of (4, 0, 1) voxels becomes (2, 0, 2) um, a distance of about
// 2.83. Needs m_umPerVoxel, which is all zeros until doWork sets it.
double ZAssignPuncta::distanceInUm(double x0, double y0, double z0, double x1, double y1, double z1) const
{
  const double dx = (x1 - x0) * m_umPerVoxel[0], dy = (y1 - y0) * m_umPerVoxel[1], dz = (z1 - z0) * m_umPerVoxel[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

void ZAssignPuncta::doWork()
{
  // Both checks stand before the lists are cleared, so a refused run leaves the results of an
  // earlier one in place.
  if (m_imgInfo.voxelSizeUnit == VoxelSizeUnit::none)
    throw ZException("Voxel Size not set, Abort Assign Puncta.");
  if (m_dendriteChannel >= m_imgInfo.numChannels)
    throw ZException(fmt::format("Wrong dendrite channel: {}. Abort.", m_dendriteChannel));
  // Must precede both assignment steps, whose distances and reaches are computed with it.
  m_umPerVoxel = {m_imgInfo.voxelSizeXInUm(), m_imgInfo.voxelSizeYInUm(), m_imgInfo.voxelSizeZInUm()};
  LOG(INFO) << "Start Assign Puncta.";
  LOG(INFO) << "Dendrite Channel: " << m_dendriteChannel + 1 << " (start from 1)";
  LOG(INFO) << "Voxel Size X: " << m_umPerVoxel[0] << " um";
  LOG(INFO) << "Voxel Size Y: " << m_umPerVoxel[1] << " um";
  LOG(INFO) << "Voxel Size Z: " << m_umPerVoxel[2] << " um";
  LOG(INFO) << "Max Distance To Branch: " << m_maxDistToBranch << " um";
  LOG(INFO) << "Ambiguous Factor: " << m_ambiguousFactor;
  LOG(INFO) << "Number of Puncta: " << m_puncta.data.size();
  LOG(INFO) << "Number of Soma Puncta: " << m_somaPuncta.data.size();
  LOG(INFO) << "Number of Swc Trees: " << m_treePuncta.size();
  // Without this a second run on the same object would append to the first run's results.
  for (auto& entry : m_treePuncta)
    entry.second.data.clear();
  for (auto& entry : m_treeSomaPuncta)
    entry.second.data.clear();
  m_ambiguousPuncta.data.clear();
  if (!m_treePuncta.empty()) {
    assignSomaPuncta();
    assignPuncta();
  }
  LOG(INFO) << "End Assign Puncta.";
}

// Returns kFar when no root or soma node lies closer than the reach; a node at exactly 20 um does
// not count.
double ZAssignPuncta::somaDistance(const ZPunctum& p, const ZSwc& tree) const
{
  double best = kFar;
  for (auto it = tree.begin(); it != tree.end(); ++it) {
    if (!ZSwc::isRoot(it) && it->type != m_somaType)
      continue;
    const double d = distanceInUm(p.x(), p.y(), p.z(), it->x, it->y, it->z);
    if (d < kSomaReachUm && d < best)
      best = d;
  }
  return best;
}

void ZAssignPuncta::assignSomaPuncta()
{
  // With no soma puncta the loop below does not run, so its share of the progress is booked here.
  if (m_somaPuncta.data.empty())
    setProgress(0.25);
  const auto n = static_cast<double>(m_somaPuncta.data.size());
  std::uint64_t k = 0;
  for (const ZPunctum& p : m_somaPuncta.data) {
    ++k;
    LOG(INFO) << "Start Soma Puncta " << k;
    double best = kFar;
    ZPuncta* winner = nullptr;
    for (auto& [tree, list] : m_treeSomaPuncta) {
      const double d = somaDistance(p, *tree);
      // On equal distances the tree met first, which is the one earlier in the map's address
      // order, keeps the punctum.
      if (d < best) {
        best = d;
        winner = &list;
      }
    }
    // Stays null when no tree has a root or soma node near enough; the punctum is then left out of
    // the results.
    if (winner)
      winner->data.push_back(p);
    setProgress(0.25 * static_cast<double>(k) / n);
  }
}

void ZAssignPuncta::collectCandidates(const ZPunctum& p, const ZSwc* tree, std::vector<Candidate>& out) const
{
  const std::array<double, 3> q = positionOf(p);
  // branchDistance measures from the punctum's centre to the branch's surface, so adding the
  // punctum's radius turns the limit into one between the two surfaces. With a limit of 2.5 um,
  // 0.2 um per voxel in x and a radius of 5 voxels, the reach is 3.5 um.
  const double reach = m_maxDistToBranch + m_umPerVoxel[0] * p.radius();
  for (auto it = tree->begin(); it != tree->end(); ++it) {
    // A root has no parent and so no segment; it must be skipped before the parent is dereferenced
    // below. Segments that start at a soma node are left out as well.
    if (ZSwc::isRoot(it) || it->type == m_somaType)
      continue;
    if (distanceInUm(q[0], q[1], q[2], it->x, it->y, it->z) > kNodeReachUm)
      continue;
    const SwcNode& parent = *ZSwc::parent(it);
    // A segment whose ends coincide gives NaN, which fails this comparison, so it does not become
    // a candidate.
    if (branchDistance(q, *it, parent, m_umPerVoxel) < reach)
      out.push_back({tree, *it, parent});
  }
}

void ZAssignPuncta::assignPuncta()
{
  if (m_puncta.data.empty())
    setProgress(1.0);
  const auto n = static_cast<double>(m_puncta.data.size());
  std::uint64_t k = 0;
  std::vector<Candidate> candidates;
  for (const ZPunctum& p : m_puncta.data) {
    ++k;
    LOG(INFO) << "Start Puncta " << k;
    candidates.clear();
    std::size_t numTrees = 0;
    for (const auto& entry : m_treePuncta) {
      const std::size_t before = candidates.size();
      collectCandidates(p, entry.first, candidates);
      // Counts trees, not segments: a punctum near three segments of one tree counts 1 and needs
      // no image read.
      numTrees += candidates.size() > before ? 1 : 0;
    }
    if (numTrees == 1) {
      m_treePuncta[candidates.front().tree].data.push_back(p);
    } else if (numTrees > 1) {
      const auto [chosen, ambiguous] = chooseByPathCost(p, candidates, k);
      const std::array<double, 3> q = positionOf(p);
      // The geometrically nearest segment serves only the warning below and does not change the
      // choice. Indices are compared, so a different segment of the same tree also triggers the
      // warning.
      std::size_t nearest = 0;
      double nearestDistance = kFar;
      for (std::size_t j = 0; j < candidates.size(); ++j) {
        const double e = branchDistance(q, candidates[j].node, candidates[j].parent, m_umPerVoxel);
        if (e < nearestDistance) {
          nearestDistance = e;
          nearest = j;
        }
      }
      if (nearest != chosen)
        LOG(WARNING) << "Check Punctum: " << p.x() << " " << p.y() << " " << p.z() << " " << p.radius() << " "
                     << p.maxIntensity() << " " << p.meanIntensity();
      if (ambiguous)
        m_ambiguousPuncta.data.push_back(p);
      else
        m_treePuncta[candidates[chosen].tree].data.push_back(p);
    }
    // The soma step ended at 0.25, so the first of three puncta brings the progress to 0.5. Puncta
    // without candidates count too.
    setProgress(0.25 + 0.75 * static_cast<double>(k) / n);
  }
}

KelpRegion ZAssignPuncta::pathCostBox(const ZPunctum& p, const std::vector<Candidate>& candidates,
                                      std::uint64_t k) const
{
  // The box of the rounded punctum, nodes and parents, cut to the image.
  std::array<std::int64_t, 3> low = roundedPosition(p.x(), p.y(), p.z());
  std::array<std::int64_t, 3> high = low;
  const auto include = [&](const SwcNode& n) {
    const std::array<std::int64_t, 3> r = roundedPosition(n.x, n.y, n.z);
    for (std::size_t a = 0; a < 3; ++a) {
      // Only centres widen the box, not radii, so the outer part of a thick cone can lie beyond it
      // and paths cannot leave it.
      low[a] = std::min(low[a], r[a]);
      high[a] = std::max(high[a], r[a]);
    }
  };
  for (const Candidate& c : candidates) {
    include(c.node);
    include(c.parent);
  }
  const std::array<std::int64_t, 3> extent{static_cast<std::int64_t>(m_imgInfo.width),
                                           static_cast<std::int64_t>(m_imgInfo.height),
                                           static_cast<std::int64_t>(m_imgInfo.depth)};
  // Start is inclusive and end exclusive. In an image 512 wide, nodes from x = -3 to x = 600 give
  // start 0 and end 512. Channel and time each span one entry.
  const ZVoxelCoordinate start(std::max<std::int64_t>(low[0], 0), std::max<std::int64_t>(low[1], 0),
                               std::max<std::int64_t>(low[2], 0), static_cast<std::int64_t>(m_dendriteChannel),
                               static_cast<std::int64_t>(m_t));
  const ZVoxelCoordinate end(std::min(high[0], extent[0] - 1) + 1, std::min(high[1], extent[1] - 1) + 1,
                             std::min(high[2], extent[2] - 1) + 1, static_cast<std::int64_t>(m_dendriteChannel) + 1,
                             static_cast<std::int64_t>(m_t) + 1);
  const KelpRegion box(start, end);

  // The box's voxels as read, their 8-bit copy and the graph with one search must fit in memory.
  if (end.x > start.x && end.y > start.y && end.z > start.z) {
    // Computed in floating point because the product of three large extents could wrap around in
    // 64-bit integers.
    const auto voxels = static_cast<long double>(end.x - start.x) * static_cast<long double>(end.y - start.y) *
                        static_cast<long double>(end.z - start.z);
    const std::uint64_t perVoxel = m_imgInfo.bytesPerVoxel + 1 + KelpGraph::bytesPerVertex(13);
    const std::uint64_t memory = ZSystemInfo::instance().totalPhysicalMemory;
    // Tested before anything is read, so an oversized box fails with a message naming the punctum
    // instead of during allocation.
    if (voxels * static_cast<long double>(perVoxel) > static_cast<long double>(memory))
      throw ZException(fmt::format(
        "Can not assign punctum {} at ({}, {}, {}): its box <{}> of {} voxels needs {} bytes per voxel, more "
        "than the {} bytes of memory",
        k, p.x(), p.y(), p.z(), box, static_cast<double>(voxels), perVoxel, memory));
  }
  return box;
}

// Runs a single search from the punctum that yields a cost for the voxels of the box, in the box's
// voxel order, which bestCostInCones relies on. The box must be 8-bit with one channel and one
// time.
std::vector<double> ZAssignPuncta::pathCostsInBox(const Kelp& box, const ZVoxelCoordinate& from) const
{
  KelpGraph graph(box, KelpRegion());
  graph.setConnectivity(26);
  double lowMean = 0.0, highMean = 0.0;
  const double thr =
    static_cast<double>(KelpAutoThreshold<false>().isodataThreshold<std::uint8_t>(lowMean, highMean, box, 0, 0));
  // The floor of 1 keeps s above zero when both class means coincide. Means of 40 and 132 give s =
  // 10; a voxel at the threshold then has sigma 0.5, one 20 above it about 0.12.
  const double s = std::max(1.0, highMean - lowMean) / kSigmoidWidthDivisor;
  // sigma(v) for the 256 values an 8-bit voxel can hold, as the rule would compute it.
  std::array<double, 256> sigma{};
  for (std::size_t v = 0; v < sigma.size(); ++v)
    sigma[v] = 1.0 / (1.0 + std::exp((static_cast<double>(v) - thr) / s));
  // The voxel values arrive as doubles and serve as table indices, which holds because they come
  // from 8-bit data. Two voxels at the threshold, one unit apart, cost 1.00001.
  graph.build([&](double a, double b, double len) {
    return (sigma[static_cast<std::size_t>(a)] + sigma[static_cast<std::size_t>(b)] + kBrightStepCost) * len;
  });
  return graph.shortestPath(from);
}

std::vector<double> ZAssignPuncta::bestCostInCones(const std::vector<double>& costs, const KelpInfo& boxInfo,
                                                   const ZVoxelCoordinate& boxStart,
                                                   const std::vector<Candidate>& candidates) const
{
  // Each voxel counts for the last candidate whose cone holds it.
  std::vector<double> best(candidates.size(), kFar);
  // Follows the layout of costs, x fastest, then y, then z, and so must advance for every voxel,
  // including those outside all cones.
  std::size_t i = 0;
  for (std::uint64_t z = 0; z < boxInfo.depth; ++z)
    for (std::uint64_t y = 0; y < boxInfo.height; ++y)
      for (std::uint64_t x = 0; x < boxInfo.width; ++x, ++i) {
        // Back to image coordinates, the frame of the candidates' nodes.
        const std::array<double, 3> q{static_cast<double>(static_cast<std::int64_t>(x) + boxStart.x),
                                      static_cast<double>(static_cast<std::int64_t>(y) + boxStart.y),
                                      static_cast<double>(static_cast<std::int64_t>(z) + boxStart.z)};
        for (std::size_t j = candidates.size(); j-- > 0;) {
          // Here the voxel must lie in the cone itself or on its surface, without the reach that
          // made the segment a candidate. A cone so thin that it passes between voxel centres
          // keeps kFar.
          if (branchDistance(q, candidates[j].node, candidates[j].parent, m_umPerVoxel) <= 0.0) {
            best[j] = std::min(best[j], costs[i]);
            break;
          }
        }
      }
  return best;
}

std::pair<std::size_t, bool> ZAssignPuncta::chooseByPathCost(const ZPunctum& p,
                                                             const std::vector<Candidate>& candidates,
                                                             std::uint64_t k) const
{
  const KelpRegion box = pathCostBox(p, candidates, k);
  Kelp img(m_imgFile, box, m_scene, 1, 1, 1, FileFormat::Unknown);
  // The dendrite range applies only to images of other types; 8-bit data is used with its values
  // as read.
  if (!img.isType<std::uint8_t>())
    img = img.convertToUInt8(m_dendriteLow, m_dendriteHigh);
  // Rounded as in pathCostBox, so a punctum inside the image starts on a voxel of the box once the
  // box start is subtracted.
  const std::array<std::int64_t, 3> origin = roundedPosition(p.x(), p.y(), p.z());
  const std::vector<double> costs = pathCostsInBox(
    img, ZVoxelCoordinate(origin[0] - box.start.x, origin[1] - box.start.y, origin[2] - box.start.z, 0, 0));
  const std::vector<double> best = bestCostInCones(costs, img.info(), box.start, candidates);

  std::size_t chosen = 0;
  // Equal costs keep the earlier candidate.
  for (std::size_t j = 1; j < best.size(); ++j)
    if (best[j] < best[chosen])
      chosen = j;
  // The rival is the best branch of another tree: the chosen tree's own neighbouring segments
  // reach a punctum on it almost as cheaply, and two trees claiming it is what makes it ambiguous.
  double rival = kFar;
  for (std::size_t j = 0; j < best.size(); ++j)
    if (candidates[j].tree != candidates[chosen].tree)
      rival = std::min(rival, best[j]);
  // With a best cost of 3, a factor of 1.5 and a rival at 4, 4.5 exceeds 4 and the punctum is
  // ambiguous; at factor 1 the rival is at least as dear, so the test fails. If no cone held a
  // voxel, candidate 0 stands, and a factor above 1 overflows to infinity, which makes the punctum
  // ambiguous.
  return {chosen, best[chosen] * m_ambiguousFactor > rival};
}

}  // namespace vorn
