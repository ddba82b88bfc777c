// The assignment of detected puncta to the neuron trees traced on the same image: soma puncta to the
// nearest soma, puncta to the branch they sit on, and puncta that two trees claim to the branch the
// dendrite signal joins them to, or to the ambiguous list.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

#include <boost/json/object.hpp>
#include <QString>

#include "img/core/kelpinfo.h"
#include "img/core/kelpregion.h"
#include "img/puncta/zpunctum.h"
#include "img/tree/zswc.h"
#include "img/runtime/kelpprocess.h"

namespace vorn {

class Kelp;

// The signed distance in micrometres of point q from the surface of the truncated cone of the segment
// from node a to its parent b (radii linear from a's to b's): negative inside, 0 on the surface. All
// positions are in voxels, scaled per axis by size (micrometres per voxel); radii are scaled by
// size[0] alone. A segment whose ends coincide gives NaN (it holds no point). q's projection before a
// takes a's end, beyond b b's end. The squared distance from the axis is kept at 0 or above, so points
// on the axis never become NaN through rounding.
inline double branchDistance(const std::array<double, 3>& q, const SwcNode& a, const SwcNode& b,
                             const std::array<double, 3>& size)
{
  const double ax = (a.x - q[0]) * size[0], ay = (a.y - q[1]) * size[1], az = (a.z - q[2]) * size[2];
  const double sx = (b.x - a.x) * size[0], sy = (b.y - a.y) * size[1], sz = (b.z - a.z) * size[2];
  const double as = ax * sx + ay * sy + az * sz;
  const double ss = sx * sx + sy * sy + sz * sz;
  const double aa = ax * ax + ay * ay + az * az;
  const double t = -as / ss;
  double distance, radius;
  if (t < 0.0) {
    distance = std::sqrt(aa);
    radius = a.radius;
  } else if (t > 1.0) {
    const double bx = (b.x - q[0]) * size[0], by = (b.y - q[1]) * size[1], bz = (b.z - q[2]) * size[2];
    distance = std::sqrt(bx * bx + by * by + bz * bz);
    radius = b.radius;
  } else {
    const double squared = aa - as * as / ss;
    distance = std::sqrt(std::max(squared, 0.0));  // NaN stays NaN
    radius = (1.0 - t) * a.radius + t * b.radius;
  }
  return distance - size[0] * radius;
}

// Run only as the child of a puncta detection (runAndReport); no task-file form. Trees are known by
// their address: they stay the caller's and must outlive the assignment in place; the lists are kept
// in address order, which is container order for trees stored one after another.
class ZAssignPuncta : public KelpProcess
{
public:
  // Reads the infos of every scene of the file (through the calling thread's registry) and keeps the
  // scene's, with the voxel size unit and sizes of info. Throws ZException "invalid scene" for a
  // scene at or beyond the file's scene count, and the read's failure.
  ZAssignPuncta(const QString& imgFile, const KelpInfo& info, double dendriteLow, double dendriteHigh,
                std::uint64_t dendriteChannel, std::uint64_t t, std::uint64_t scene);
  ~ZAssignPuncta() override;
  ZAssignPuncta(const ZAssignPuncta&) = delete;
  ZAssignPuncta& operator=(const ZAssignPuncta&) = delete;

  // One empty puncta list and one empty soma puncta list per tree.
  void setTrees(const std::vector<ZSwc>& trees);
  void setPuncta(const ZPuncta& puncta);
  void setSomaPuncta(const ZPuncta& somaPuncta);
  // How far outside a branch's surface a punctum may lie and still belong to it (2.5 um).
  void setMaxDistToBranchInUm(double v);
  // A punctum whose best branch costs C is ambiguous when C x factor exceeds the cost D of the best
  // branch of another tree (1.0: never).
  void setAmbiguousFactor(double v);

  // Throw ZException "getPunctaOfTree: Input tree not found." (resp. "getSomaPunctaOfTree: ...")
  // for a tree not given to setTrees.
  const ZPuncta& getPunctaOfTree(const ZSwc& tree) const;
  const ZPuncta& getSomaPunctaOfTree(const ZSwc& tree) const;
  const ZPuncta& getAmbiguousPuncta() const { return m_ambiguousPuncta; }

  void read(const boost::json::object&) override {}
  void write(boost::json::object&) const override {}

protected:
  // Empties the lists, then gives each soma punctum to the tree with a root or soma node nearest below
  // 20 um (progress to 0.25), and each punctum to the tree of a branch it lies within reach of; when
  // several trees reach it, the box around it and the competing segments is read from the dendrite
  // channel and the branch reached at the least path cost through bright signal wins (progress to
  // 1.0). Throws ZException "Voxel Size not set, Abort Assign Puncta." for the unit none, "Wrong
  // dendrite channel: {}. Abort." for a channel beyond the image, one naming the punctum and its box
  // when the box's graph would need more than the physical memory, and the failures of reading and
  // searching the box; ZCancellationException after the punctum in work once cancelled.
  void doWork() override;

private:
  struct Candidate;
  void assignSomaPuncta();
  void assignPuncta();
  double somaDistance(const ZPunctum& p, const ZSwc& tree) const;
  void collectCandidates(const ZPunctum& p, const ZSwc* tree, std::vector<Candidate>& out) const;
  // (chosen candidate, ambiguous) by path cost; k counts the punctum from 1 for messages. Its steps:
  // the box of the punctum and the candidates (refused when its graph would not fit in memory), the
  // path costs from the punctum over the box's 8-bit dendrite image, and each candidate's least
  // cost over the voxels of its cone.
  std::pair<std::size_t, bool> chooseByPathCost(const ZPunctum& p, const std::vector<Candidate>& candidates,
                                                std::uint64_t k) const;
  KelpRegion pathCostBox(const ZPunctum& p, const std::vector<Candidate>& candidates, std::uint64_t k) const;
  std::vector<double> pathCostsInBox(const Kelp& box, const ZVoxelCoordinate& from) const;
  std::vector<double> bestCostInCones(const std::vector<double>& costs, const KelpInfo& boxInfo,
                                      const ZVoxelCoordinate& boxStart, const std::vector<Candidate>& candidates) const;
  double distanceInUm(double x0, double y0, double z0, double x1, double y1, double z1) const;

  QString m_imgFile;
  KelpInfo m_imgInfo;
  double m_dendriteLow;
  double m_dendriteHigh;
  std::uint64_t m_dendriteChannel;
  std::uint64_t m_t;
  std::uint64_t m_scene;
  ZPuncta m_puncta;
  ZPuncta m_somaPuncta;
  double m_maxDistToBranch = 2.5;
  double m_ambiguousFactor = 1.0;
  ZPuncta m_ambiguousPuncta;
  std::map<const ZSwc*, ZPuncta> m_treePuncta;
  std::map<const ZSwc*, ZPuncta> m_treeSomaPuncta;
  std::int64_t m_somaType = 1;
  // Micrometres per voxel along x, y and z, fixed at the start of a run.
  std::array<double, 3> m_umPerVoxel{};
};

}  // namespace vorn
