#include "img/stitch/zminimumspanningtree.h"

#include <algorithm>
#include <cmath>

#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/connected_components.hpp>
#include <boost/graph/depth_first_search.hpp>
#include <boost/graph/kruskal_min_spanning_tree.hpp>
#include <boost/graph/prim_minimum_spanning_tree.hpp>

#include <fmt/format.h>

#include "img/core/zexception.h"

namespace vorn {
namespace {

using Graph = boost::adjacency_list<boost::vecS, boost::vecS, boost::undirectedS, boost::no_property,
                                    boost::property<boost::edge_weight_t, double>>;
using Vertex = boost::graph_traits<Graph>::vertex_descriptor;
using Edge = boost::graph_traits<Graph>::edge_descriptor;
using EdgeList = std::vector<std::pair<std::size_t, std::size_t>>;

// Records every tree edge of a depth-first walk as (explored vertex, discovered vertex).
class TreeEdgeRecorder : public boost::default_dfs_visitor
{
public:
  explicit TreeEdgeRecorder(EdgeList& out)
    : m_out(&out)
  {
  }
  template <class E, class G>
  void tree_edge(E e, const G& g) const
  {
    m_out->emplace_back(boost::source(e, g), boost::target(e, g));
  }

private:
  EdgeList* m_out;
};

}  // namespace

void ZMinimumSpanningTree::addEdge(std::size_t vs, std::size_t vt, double weight)
{
  VORN_CHECK(vs != vt, fmt::format("{} {} {}", vs, vt, weight));
  // A NaN would make the smallest weight, and with it every shifted weight, depend on where it sits.
  if (!std::isfinite(weight))
    throw ZException(fmt::format("MST error: the weight of edge ({}, {}) is {}, not a finite number", vs, vt, weight));
  m_edges.emplace_back(vs, vt);
  m_weights.push_back(weight);
  m_numVertices = std::max(m_numVertices, std::max(vs, vt) + 1);
}

EdgeList ZMinimumSpanningTree::build(std::size_t root)
{
  const std::size_t n = m_numVertices;
  if (n < 2)
    return {};
  if (n == 2)
    return m_edges;
  // Three vertices and more take the general path whatever the number of edges, so that a graph
  // that does not join every vertex is reported, never walked.
  VORN_CHECK(root < n, fmt::format("root {} of {} vertices", root, n));

  Graph g(n);
  for (std::size_t i = 0; i < m_edges.size(); ++i)
    boost::add_edge(m_edges[i].first, m_edges[i].second, m_weights[i], g);

  std::vector<int> component(n);
  if (boost::connected_components(g, component.data()) != 1)
    throw ZException("MST error: vertices are not fully connected");

  const double density =
    2.0 * static_cast<double>(m_edges.size()) / (static_cast<double>(n) * static_cast<double>(n - 1));
  Graph tree(n);
  if (density >= 0.4) {
    // Prim's algorithm refuses negative weights: shift them all so that the smallest is 10; the
    // order of the weights, and with it the tree, stays.
    const double shift = *std::min_element(m_weights.begin(), m_weights.end()) - 10.0;
    for (double& w : m_weights)
      w -= shift;
    auto weight = boost::get(boost::edge_weight, g);
    boost::graph_traits<Graph>::edge_iterator e, end;
    for (std::tie(e, end) = boost::edges(g); e != end; ++e)
      weight[*e] -= shift;
    std::vector<Vertex> predecessor(n);
    boost::prim_minimum_spanning_tree(g, predecessor.data(), boost::root_vertex(root));
    for (std::size_t v = 0; v < n; ++v)
      if (predecessor[v] != v)
        boost::add_edge(predecessor[v], v, tree);
  } else {
    std::vector<Edge> chosen;
    boost::kruskal_minimum_spanning_tree(g, std::back_inserter(chosen));
    for (const Edge& e : chosen)
      boost::add_edge(boost::source(e, g), boost::target(e, g), tree);
  }

  EdgeList walk;
  walk.reserve(n - 1);
  std::vector<boost::default_color_type> color(n);
  boost::depth_first_search(
    tree, boost::visitor(TreeEdgeRecorder(walk))
            .color_map(boost::make_iterator_property_map(color.begin(), boost::get(boost::vertex_index, tree)))
            .root_vertex(root));
  return walk;
}

}  // namespace vorn
