#include "img/stitch/zminimumspanningtree.h"

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/cpp/support/exception_test_support.h"

namespace vorn {
namespace {

using test::messageOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::StartsWith;
using Edges = std::vector<std::pair<std::size_t, std::size_t>>;

struct WeightedEdge
{
  std::size_t vs, vt;
  double weight;
};

ZMinimumSpanningTree treeOf(const std::vector<WeightedEdge>& edges)
{
  ZMinimumSpanningTree tree;
  for (const WeightedEdge& e : edges)
    tree.addEdge(e.vs, e.vt, e.weight);
  return tree;
}

// Every edge leaves a vertex reached before it and reaches a new one, starting from root.
void expectDiscoveryOrder(const Edges& edges, std::size_t root, std::size_t n)
{
  std::set<std::size_t> reached{root};
  for (const auto& [u, v] : edges) {
    EXPECT_TRUE(reached.contains(u)) << u;
    EXPECT_TRUE(reached.insert(v).second) << v;
  }
  EXPECT_EQ(reached.size(), n);
}

std::set<std::pair<std::size_t, std::size_t>> undirected(const Edges& edges)
{
  std::set<std::pair<std::size_t, std::size_t>> out;
  for (auto [u, v] : edges)
    out.emplace(std::min(u, v), std::max(u, v));
  return out;
}

TEST(ZMinimumSpanningTree, SmallGraphsReturnTheirEdges)
{
  EXPECT_TRUE(ZMinimumSpanningTree().build(0).empty());
  ZMinimumSpanningTree two = treeOf({{1, 0, 5}, {0, 1, 2}});
  EXPECT_EQ(two.numVertices(), 2u);
  EXPECT_THAT(two.build(0), ElementsAre(Pair(1, 0), Pair(0, 1)));
}

TEST(ZMinimumSpanningTree, SelfEdgeFailsTheCheck)
{
  ZMinimumSpanningTree tree;
  EXPECT_THAT(messageOf([&] { tree.addEdge(2, 2, 1.5); }), StartsWith("Check failed: vs != vt 2 2 1.5"));
  EXPECT_TRUE(tree.edges().empty());
}

struct TreeCase
{
  std::string name;
  std::vector<WeightedEdge> edges;
  std::size_t root;
  std::set<std::pair<std::size_t, std::size_t>> tree;
  bool shifted;  // Prim: the weights are shifted so that the smallest is 10
};

class ZMinimumSpanningTreeCases : public ::testing::TestWithParam<TreeCase>
{};

TEST_P(ZMinimumSpanningTreeCases, ChoosesTheCheapestTreeInDiscoveryOrder)
{
  const TreeCase& c = GetParam();
  ZMinimumSpanningTree tree = treeOf(c.edges);
  const Edges edges = tree.build(c.root);
  expectDiscoveryOrder(edges, c.root, tree.numVertices());
  EXPECT_EQ(undirected(edges), c.tree);
  const double smallest =
    std::min_element(c.edges.begin(), c.edges.end(), [](auto& a, auto& b) { return a.weight < b.weight; })->weight;
  EXPECT_EQ(*std::min_element(tree.weights().begin(), tree.weights().end()), c.shifted ? 10.0 : smallest);
}

INSTANTIATE_TEST_SUITE_P(
  Cases, ZMinimumSpanningTreeCases,
  ::testing::Values(
    // Three vertices and three edges: density 1, Prim; A-C is left out.
    TreeCase{"triangle", {{0, 1, 1}, {1, 2, 1}, {0, 2, 5}}, 0, {{0, 1}, {1, 2}}, true},
    // A 2 x 2 grid (0 1 / 2 3): four pairs, density 0.67; three pairs, density 0.5; both Prim.
    TreeCase{"grid4", {{0, 1, -0.9}, {0, 2, -0.8}, {1, 3, -0.7}, {2, 3, -0.95}}, 3, {{0, 1}, {0, 2}, {2, 3}}, true},
    TreeCase{"grid3", {{0, 1, -0.9}, {0, 2, -0.8}, {2, 3, -0.95}}, 1, {{0, 1}, {0, 2}, {2, 3}}, true},
    // Six in a row, five pairs: density 0.33, Kruskal on the weights as they are.
    TreeCase{"row6",
             {{0, 1, -0.5}, {1, 2, -0.6}, {2, 3, -0.7}, {3, 4, -0.8}, {4, 5, -0.9}},
             2,
             {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}},
             false},
    // Parallel edges count towards the density; the cheaper one is taken.
    TreeCase{"parallel", {{0, 1, 3}, {0, 1, 2}, {1, 2, 1}}, 2, {{0, 1}, {1, 2}}, true},
    // Two edges over three vertices (density 0.67): the general path, with a chain edge's weight.
    TreeCase{"chainOfTwo", {{1, 2, -0.5}, {0, 1, -10000.5}}, 0, {{0, 1}, {1, 2}}, true}),
  [](const auto& info) { return info.param.name; });

TEST(ZMinimumSpanningTree, DisconnectedGraphsAreRefused)
{
  // Three vertices with one edge (the small case once skipped this test), and two groups of two.
  for (const auto& edges : {std::vector<WeightedEdge>{{1, 2, 1}}, std::vector<WeightedEdge>{{0, 1, 1}, {2, 3, 1}}}) {
    ZMinimumSpanningTree tree = treeOf(edges);
    EXPECT_EQ(messageOf([&] { tree.build(1); }), "MST error: vertices are not fully connected");
  }
}

}  // namespace
}  // namespace vorn
