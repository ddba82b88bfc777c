// The assignment of puncta to trees on small tifffile and SWC fixtures, with networkx's path lengths
// over the same box and NumPy's cone distances as oracles. (Through C++: the assignment reads files
// through the format registry, which the test-only Python module must not link beside _tessera.)
#include "img/puncta/zassignpuncta.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/core/kelp.h"
#include "img/core/zsysteminfo.h"
#include "img/segment/kelpautothreshold.h"
#include "tests/cpp/support/exception_test_support.h"
#include "tests/cpp/support/logcapture.h"
#include "tests/cpp/support/progresslog.h"
#include "tests/cpp/support/testpython.h"

namespace vorn {
namespace {

using test::messageOf;

// A uint16 volume (z 3, y 30, x 60) of background 100 with bright (3000) rows y = 10 and y = 20 in
// plane 1 (the branches of trees t1 and t2) and bright bridges x = 20, y 10..15 (to t1) and x = 40,
// y 14..20 (to t2). t2 has a soma node besides its root. cone1/cone2 run along y = 10.5 and 20.5 with
// radius 0, so no voxel lies in their cones; deg holds a segment whose node equals its parent.
constexpr const char* kFixtureScript = R"PY(
import os, sys
import numpy as np
import tifffile
d = sys.argv[1]
a = np.full((3, 30, 60), 100, np.uint16)
a[1, 10, 5:56] = 3000
a[1, 20, 5:56] = 3000
a[1, 10:16, 20] = 3000
a[1, 14:21, 40] = 3000
tifffile.imwrite(os.path.join(d, 'assign.tif'), a, imagej=True, metadata={'axes': 'ZYX'})
def swc(name, rows):
    with open(os.path.join(d, name), 'w') as f:
        f.write('#id type x y z radius parentID\n')
        for r in rows:
            f.write(' '.join(map(str, r)) + '\n')
swc('t1.swc', [(1, 1, 5, 10, 1, 2, -1), (2, 3, 30, 10, 1, 1, 1), (3, 3, 55, 10, 1, 1, 2)])
swc('t2.swc', [(1, 1, 5, 20, 1, 2, -1), (2, 3, 30, 20, 1, 1, 1), (3, 3, 55, 20, 1, 1, 2), (4, 1, 50, 25, 1, 1, 3)])
swc('cone1.swc', [(1, 1, 5, 10.5, 1, 0, -1), (2, 3, 55, 10.5, 1, 0, 1)])
swc('cone2.swc', [(1, 1, 5, 20.5, 1, 0, -1), (2, 3, 55, 20.5, 1, 0, 1)])
swc('deg.swc', [(1, 1, 30, 13, 1, 1, -1), (2, 3, 30, 13, 1, 1, 1)])
)PY";

// Least path cost with networkx from the punctum to the voxels of each candidate cone of a box (raw
// uint8, z y x), the cone test and the sigmoid rule written out again; prints one cost per
// candidate (a voxel counts for the last candidate whose cone holds it).
constexpr const char* kNetworkxScript = R"PY(
import sys, math, itertools
import numpy as np
import networkx as nx
raw, shape, start, origin, sizes, stats, cands, vsize = sys.argv[1:9]
d, h, w = map(int, shape.split(','))
box = np.fromfile(raw, np.uint8).reshape(d, h, w).astype(float)
x0, y0, z0 = map(int, start.split(','))
ox, oy, oz = map(int, origin.split(','))
sx, sy, sz = map(float, sizes.split(','))
thr, low, high = map(float, stats.split(','))
s = max(1.0, high - low) / 9.2
sig = lambda v: 1.0 / (1.0 + math.exp((v - thr) / s))
g = nx.Graph()
for z, y, x in itertools.product(range(d), range(h), range(w)):
    for dz, dy, dx in itertools.product((-1, 0, 1), repeat=3):
        if (dz, dy, dx) >= (0, 0, 0):
            continue
        u = (z + dz, y + dy, x + dx)
        if 0 <= u[0] < d and 0 <= u[1] < h and 0 <= u[2] < w:
            length = math.sqrt((dx * sx) ** 2 + (dy * sy) ** 2 + (dz * sz) ** 2)
            g.add_edge((z, y, x), u, weight=(sig(box[z, y, x]) + sig(box[u]) + 0.00001) * length)
cost = nx.single_source_dijkstra_path_length(g, (oz - z0, oy - y0, ox - x0))
segments = [list(map(float, c.split(','))) for c in cands.split(';')]
ux, uy, uz = map(float, vsize.split(','))
def cone(q, c):
    a = np.array(c[0:3]); b = np.array(c[4:7]); ra, rb = c[3], c[7]
    sc = np.array([ux, uy, uz])
    A = (a - q) * sc; S = (b - a) * sc
    t = -(A @ S) / (S @ S)
    if t < 0: return math.sqrt(A @ A) - ux * ra
    if t > 1: return math.sqrt(((b - q) * sc) @ ((b - q) * sc)) - ux * rb
    return math.sqrt(max(A @ A - (A @ S) ** 2 / (S @ S), 0.0)) - ux * ((1 - t) * ra + t * rb)
best = [math.inf] * len(segments)
for (z, y, x), c in cost.items():
    q = np.array([x + x0, y + y0, z + z0], float)
    for j in reversed(range(len(segments))):
        if cone(q, segments[j]) <= 0:
            best[j] = min(best[j], c)
            break
print(' '.join(repr(b) for b in best))
)PY";

class ZAssignPunctaTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    s_dir = new test::ScratchDir("assign_puncta");
    // Named after the scratch folder (and so the process): ctest runs each case in a process of its own.
    test::runPython(*s_dir, kFixtureScript, {s_dir->file("")});
  }
  static void TearDownTestSuite()
  {
    delete s_dir;
    s_dir = nullptr;
  }

  static QString file(const std::string& name) { return QString::fromStdString(s_dir->file(name)); }

  static KelpInfo umInfo()
  {
    KelpInfo info;
    info.voxelSizeUnit = VoxelSizeUnit::um;
    return info;
  }

  // The assignment of the fixture image's only channel, low 100 and high 3000.
  static std::unique_ptr<ZAssignPuncta> assignment(std::uint64_t channel = 0, const KelpInfo& info = umInfo())
  {
    return std::make_unique<ZAssignPuncta>(file("assign.tif"), info, 100.0, 3000.0, channel, 0, 0);
  }

  static std::vector<ZSwc> trees(std::initializer_list<const char*> names)
  {
    std::vector<ZSwc> out;
    for (const char* name : names)
      out.emplace_back(file(name));
    return out;
  }

  static ZPuncta puncta(std::initializer_list<std::array<double, 4>> rows)
  {
    ZPuncta list;
    for (const auto& r : rows)
      list.data.emplace_back(r[0], r[1], r[2], r[3]);
    return list;
  }

  // x, y, z of each punctum of a list.
  static std::vector<std::array<double, 3>> positions(const ZPuncta& list)
  {
    std::vector<std::array<double, 3>> out;
    for (const ZPunctum& p : list.data)
      out.push_back({p.x(), p.y(), p.z()});
    return out;
  }

  static test::ScratchDir* s_dir;
};

test::ScratchDir* ZAssignPunctaTest::s_dir = nullptr;

using Positions = std::vector<std::array<double, 3>>;

TEST_F(ZAssignPunctaTest, SomaPunctaGoToTheNearestRootOrSomaNodeBelowTwentyMicrometres)
{
  const std::vector<ZSwc> forest = trees({"t1.swc", "t2.swc"});
  auto a = assignment();
  a->setTrees(forest);
  // Nearer t1's root; as near both roots (the first tree); 20 um from t1's root and farther from
  // everything else; at t2's soma node (not a root); beside t1's dendrite node only (type 3).
  a->setSomaPuncta(puncta({{5, 12, 1, 1}, {5, 15, 1, 1}, {25, 10, 1, 1}, {50, 27, 1, 1}, {30, 11, 1, 1}}));
  a->run();
  EXPECT_EQ(positions(a->getSomaPunctaOfTree(forest[0])), (Positions{{5, 12, 1}, {5, 15, 1}}));
  EXPECT_EQ(positions(a->getSomaPunctaOfTree(forest[1])), (Positions{{50, 27, 1}}));
  EXPECT_TRUE(a->getPunctaOfTree(forest[0]).data.empty());
  EXPECT_TRUE(a->getAmbiguousPuncta().data.empty());
}

TEST_F(ZAssignPunctaTest, PunctaGoByGeometryOrByThePathThroughTheBrightBranch)
{
  const std::vector<ZSwc> forest = trees({"t1.swc", "t2.swc"});
  auto a = assignment();
  a->setTrees(forest);
  a->setMaxDistToBranchInUm(5.0);
  // Near t1 only; between both with a bridge to t1 (one plane above it); between both, nearer t1,
  // with a bridge to t2; between both, no bridge near; near nothing.
  a->setPuncta(puncta({{30, 11, 1, 1}, {20, 15, 2, 1}, {40, 14, 1, 1}, {50, 15, 1, 1}, {30, 28, 0, 1}}));
  a->setAmbiguousFactor(2.0);
  test::LogCapture log;
  a->run();
  EXPECT_EQ(positions(a->getPunctaOfTree(forest[0])), (Positions{{30, 11, 1}, {20, 15, 2}}));
  EXPECT_EQ(positions(a->getPunctaOfTree(forest[1])), (Positions{{40, 14, 1}}));
  EXPECT_EQ(positions(a->getAmbiguousPuncta()), (Positions{{50, 15, 1}}));
  std::vector<std::string> warnings;
  for (const auto& r : log.records())
    if (r.severity == google::GLOG_WARNING)
      warnings.push_back(r.text);
  EXPECT_EQ(warnings, std::vector<std::string>{"Check Punctum: 40 14 1 1 255 255"});
  EXPECT_TRUE(log.contains(google::GLOG_INFO, "Start Puncta 5"));
  EXPECT_TRUE(log.contains(google::GLOG_INFO, "Number of Swc Trees: 2"));

  // With the factor 1.0 nothing is ambiguous; a second run starts from empty lists.
  a->setAmbiguousFactor(1.0);
  a->run();
  EXPECT_TRUE(a->getAmbiguousPuncta().data.empty());
  EXPECT_EQ(a->getPunctaOfTree(forest[0]).data.size() + a->getPunctaOfTree(forest[1]).data.size(), 4u);
  EXPECT_EQ(positions(a->getPunctaOfTree(forest[1])).front(), (std::array<double, 3>{40, 14, 1}));
}

// Two parallel trees, each of two segments meeting at x = 30, along their bright branches: a punctum
// just outside one tree's tube at that joint reaches both of its segments cheaply, the other tree
// only through dark voxels, so it goes to its tree at every factor; a punctum midway between the
// trees is ambiguous from factor 2 on, and at factor 1 nothing is.
TEST_F(ZAssignPunctaTest, APunctumIsAmbiguousOnlyBetweenTrees)
{
  const std::vector<ZSwc> forest = trees({"t1.swc", "t2.swc"});
  for (const double factor : {1.0, 2.0, 4.0}) {
    SCOPED_TRACE(factor);
    auto a = assignment();
    a->setTrees(forest);
    a->setMaxDistToBranchInUm(7.0);
    a->setPuncta(puncta({{30, 12, 1, 1}, {30, 18, 1, 1}, {50, 15, 1, 1}}));
    a->setAmbiguousFactor(factor);
    a->run();
    const Positions midway{{50, 15, 1}};
    Positions first{{30, 12, 1}};
    Positions second{{30, 18, 1}};
    if (factor == 1.0)
      (a->getPunctaOfTree(forest[0]).data.size() == 2 ? first : second).push_back(midway.front());
    EXPECT_EQ(positions(a->getPunctaOfTree(forest[0])), first);
    EXPECT_EQ(positions(a->getPunctaOfTree(forest[1])), second);
    EXPECT_EQ(positions(a->getAmbiguousPuncta()), factor == 1.0 ? Positions{} : midway);
  }
}

// The costs the choice compares equal networkx's path lengths on the same box: a factor just below
// their ratio keeps the punctum, one just above makes it ambiguous.
TEST_F(ZAssignPunctaTest, PathCostsAgreeWithNetworkx)
{
  // The box of punctum (20, 15, 2) and its candidate segments, node 2 to the root of t1 and of t2.
  const KelpRegion region({5, 10, 1, 0, 0}, {31, 21, 3, 1, 1});
  const Kelp box = Kelp(file("assign.tif"), region).convertToUInt8(100.0, 3000.0);
  double lowMean = 0.0, highMean = 0.0;
  const double thr = KelpAutoThreshold<false>().isodataThreshold<std::uint8_t>(lowMean, highMean, box, 0, 0);
  const std::string raw = s_dir->file("box.raw");
  test::writeBytes(raw, box.data(0), box.info().numVoxels());
  const std::string output = test::runPython(
    *s_dir, kNetworkxScript,
    {raw, "2,11,26", "5,10,1", "20,15,2",
     fmt::format("{},{},{}", box.info().voxelSizeX, box.info().voxelSizeY, box.info().voxelSizeZ),
     fmt::format("{},{},{}", thr, lowMean, highMean), "30,10,1,1,5,10,1,2;30,20,1,1,5,20,1,2", "1,1,1"});
  std::istringstream in(output);
  std::vector<double> best(2);
  for (double& b : best)
    in >> b;
  ASSERT_TRUE(in) << output;
  const double c = best[0];
  const double d = best[1];
  ASSERT_LT(c * 2.0, d);

  const std::vector<ZSwc> forest = trees({"t1.swc", "t2.swc"});
  auto a = assignment();
  a->setTrees(forest);
  a->setMaxDistToBranchInUm(5.0);
  a->setPuncta(puncta({{20, 15, 2, 1}}));
  a->setAmbiguousFactor(d / c * (1.0 - 1e-9));
  a->run();
  EXPECT_EQ(a->getPunctaOfTree(forest[0]).data.size(), 1u);
  a->setAmbiguousFactor(d / c * (1.0 + 1e-9));
  a->run();
  EXPECT_EQ(a->getAmbiguousPuncta().data.size(), 1u);
}

TEST_F(ZAssignPunctaTest, DegenerateSegmentsAndConesWithoutVoxels)
{
  // deg's only segment has its node on its parent: never a candidate, so t1 alone claims the punctum.
  {
    const std::vector<ZSwc> forest = trees({"t1.swc", "deg.swc"});
    auto a = assignment();
    a->setTrees(forest);
    a->setPuncta(puncta({{30, 12, 1, 1}}));
    a->setAmbiguousFactor(10.0);
    a->run();
    EXPECT_EQ(a->getPunctaOfTree(forest[0]).data.size(), 1u);
  }
  // No voxel lies in a cone of radius 0 off the grid: every cost is the largest double, so a factor
  // above 1 makes the punctum ambiguous and 1 gives it to the first candidate's tree.
  const std::vector<ZSwc> forest = trees({"cone1.swc", "cone2.swc"});
  for (const double factor : {1.0, 1.5}) {
    SCOPED_TRACE(factor);
    auto a = assignment();
    a->setTrees(forest);
    a->setMaxDistToBranchInUm(6.0);
    a->setPuncta(puncta({{30, 15, 1, 1}}));
    a->setAmbiguousFactor(factor);
    a->run();
    EXPECT_EQ(a->getAmbiguousPuncta().data.size(), factor > 1.0 ? 1u : 0u);
    EXPECT_EQ(a->getPunctaOfTree(forest[0]).data.size(), factor > 1.0 ? 0u : 1u);
  }
}

TEST_F(ZAssignPunctaTest, ProgressOfEmptyListsAndOfNoTrees)
{
  const std::vector<ZSwc> forest = trees({"t1.swc"});
  auto a = assignment();
  a->setTrees(forest);
  {
    test::ProgressLog progress(*a);
    a->run();
    EXPECT_EQ(progress.fractions, (std::vector<double>{0.25, 1.0}));
  }
  // Without trees only the header and the end are logged, and nothing is reported.
  auto b = assignment();
  b->setPuncta(puncta({{30, 11, 1, 1}}));
  test::ProgressLog progress(*b);
  test::LogCapture log;
  b->run();
  EXPECT_TRUE(progress.fractions.empty());
  EXPECT_TRUE(log.contains(google::GLOG_INFO, "End Assign Puncta."));
  EXPECT_FALSE(log.contains(google::GLOG_INFO, "Start Puncta"));
  EXPECT_EQ(messageOf([&] { b->getPunctaOfTree(forest[0]); }), "getPunctaOfTree: Input tree not found.");
  EXPECT_EQ(messageOf([&] { b->getSomaPunctaOfTree(forest[0]); }), "getSomaPunctaOfTree: Input tree not found.");
}

TEST_F(ZAssignPunctaTest, BadInput)
{
  EXPECT_EQ(messageOf([] { ZAssignPuncta(file("assign.tif"), umInfo(), 0, 1, 0, 0, 1); }), "invalid scene");
  EXPECT_THAT(messageOf([] { ZAssignPuncta(file("missing.tif"), umInfo(), 0, 1, 0, 0, 0); }),
              ::testing::HasSubstr("missing.tif"));
  EXPECT_EQ(messageOf([] { assignment(0, KelpInfo())->run(); }), "Voxel Size not set, Abort Assign Puncta.");
  EXPECT_EQ(messageOf([] { assignment(1)->run(); }), "Wrong dendrite channel: 1. Abort.");
  EXPECT_EQ(messageOf([] { assignment(static_cast<std::uint64_t>(-1))->run(); }),
            "Wrong dendrite channel: 18446744073709551615. Abort.");
}

// A box whose graph would need more than the physical memory is refused before it is read; the puncta
// assigned before it stay.
TEST_F(ZAssignPunctaTest, BoxLargerThanMemory)
{
  const std::vector<ZSwc> forest = trees({"t1.swc", "t2.swc"});
  auto a = assignment();
  a->setTrees(forest);
  a->setMaxDistToBranchInUm(5.0);
  a->setPuncta(puncta({{30, 11, 1, 1}, {20, 15, 2, 1}}));
  const std::uint64_t perVoxel = 2 + 1 + 8 * 13 + 24;
  detail::SystemMemoryOverrideForTesting memory(26 * 11 * 2 * perVoxel - 1);
  EXPECT_EQ(messageOf([&] { a->run(); }),
            fmt::format("Can not assign punctum 2 at (20, 15, 2): its box <{{\"start\":[5,10,1,0,0],\"end\":[31,21,3,1,"
                        "1]}}> of 572 voxels needs {} bytes per voxel, more than the {} bytes of memory",
                        perVoxel, 26 * 11 * 2 * perVoxel - 1));
  EXPECT_EQ(positions(a->getPunctaOfTree(forest[0])), (Positions{{30, 11, 1}}));
}

// Cone distances of analytic points against the formula in NumPy, on and off the axis, before, beyond
// and along the segment, and of a segment without length.
TEST(ZAssignPunctaGeometry, BranchDistanceEqualsNumpy)
{
  const SwcNode a{1, 3, 2.0, 3.0, 1.0, 1.5, -1};
  const SwcNode b{2, 3, 12.0, 7.0, 4.0, 0.5, -1};
  const std::array<double, 3> size{0.1, 0.1, 0.3};
  std::vector<std::array<double, 3>> points{{2, 3, 1}, {12, 7, 4},     {0, 0, 0},  {20, 10, 9},  {7, 5, 2.5},
                                            {7, 9, 2}, {4.5, 4, 1.75}, {-3, 1, 1}, {3, 3.4, 1.3}};
  // Points on the axis, where |A|^2 - (A.S)^2 / |S|^2 rounds below 0.
  for (int i = 1; i < 10; ++i)
    points.push_back({2.0 + i, 3.0 + 0.4 * i, 1.0 + 0.3 * i});
  std::string text;
  for (const auto& q : points)
    text += fmt::format("{},{},{};", q[0], q[1], q[2]);
  text.pop_back();
  const test::PythonResult result = test::runTestPython("branch_distance_" + std::to_string(::getpid()), R"PY(
import sys, math
import numpy as np
a = np.array([2.0, 3.0, 1.0]); b = np.array([12.0, 7.0, 4.0]); ra, rb = 1.5, 0.5
s = np.array([0.1, 0.1, 0.3])
for p in sys.argv[1].split(';'):
    q = np.array(list(map(float, p.split(','))))
    A = (a - q) * s; S = (b - a) * s
    t = -(A @ S) / (S @ S)
    if t < 0: d = np.linalg.norm(A) - s[0] * ra
    elif t > 1: d = np.linalg.norm((b - q) * s) - s[0] * rb
    else: d = math.sqrt(max(A @ A - (A @ S) ** 2 / (S @ S), 0.0)) - s[0] * ((1 - t) * ra + t * rb)
    print(repr(float(d)))
)PY",
                                                        {text});
  ASSERT_EQ(result.status, 0) << result.output;
  std::istringstream in(result.output);
  for (const auto& q : points) {
    SCOPED_TRACE(fmt::format("{} {} {}", q[0], q[1], q[2]));
    double expected = 0.0;
    ASSERT_TRUE(in >> expected);
    const double d = branchDistance(q, a, b, size);
    EXPECT_NEAR(d, expected, 1e-12 * std::max(1.0, std::abs(expected)));
  }
  // On the axis a point lies inside the cone, never NaN.
  EXPECT_LT(branchDistance({7.0, 5.0, 2.5}, a, b, size), 0.0);
  EXPECT_TRUE(std::isnan(branchDistance({1, 1, 1}, a, a, size)));
}

}  // namespace
}  // namespace vorn
