// A minimum spanning tree over weighted edges between numbered vertices, returned in the order a
// depth-first walk from a root discovers its edges (the order in which tiles are placed).
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace vorn {

class ZMinimumSpanningTree
{
public:
  // Appends the edge (vs, vt) with its weight; parallel edges are kept. vs == vt fails the check
  // "vs != vt" (ZException); a weight that is not a finite number throws "MST error: the weight of
  // edge (vs, vt) is {}, not a finite number". The vertex count becomes at least max(vs, vt) + 1.
  void addEdge(std::size_t vs, std::size_t vt, double weight);

  // The tree's edges as (vertex reached earlier, vertex newly reached), in depth-first discovery
  // order from root. Fewer than 2 vertices give no edges and 2 vertices every edge in the order
  // added. From 3 vertices on, the edges must join every vertex ("MST error: vertices are not fully
  // connected" otherwise) and root must be a vertex; a graph of density 2E / (n (n - 1)) at least
  // 0.4 is solved by Prim's algorithm after its weights are shifted so that the smallest is 10,
  // a sparser one by Kruskal's algorithm. Equally cheap trees are chosen between arbitrarily.
  std::vector<std::pair<std::size_t, std::size_t>> build(std::size_t root);

  std::size_t numVertices() const { return m_numVertices; }
  const std::vector<std::pair<std::size_t, std::size_t>>& edges() const { return m_edges; }
  const std::vector<double>& weights() const { return m_weights; }

private:
  std::vector<std::pair<std::size_t, std::size_t>> m_edges;
  std::vector<double> m_weights;
  std::size_t m_numVertices = 0;
};

}  // namespace vorn
