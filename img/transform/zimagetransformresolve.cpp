// Transform resolution on the Boost Graph Library: a graph of the images with the pairs and a chain
// of the known images as edges, its connected components, Kruskal's minimum spanning tree and a
// depth-first walk of the tree from the reference image.
#include "img/transform/zimagetransformresolve.h"

#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <vector>

#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/connected_components.hpp>
#include <boost/graph/depth_first_search.hpp>
#include <boost/graph/filtered_graph.hpp>
#include <boost/graph/kruskal_min_spanning_tree.hpp>
#include <fmt/format.h>
#include <glog/logging.h>

#include "img/core/zexception.h"
#include "img/transform/zimagecompositetransform.h"

namespace vorn {

namespace {

struct VertexProperties
{
  std::uint64_t imageIndex = 0;
  std::size_t number = 0;  // creation order from 0: the vertex index that listS storage lacks
};

struct EdgeProperties
{
  double weight = 0.0;
  std::size_t number = 0;  // insertion order from 0
};

// List storage for vertices and for each vertex's edges: both keep insertion order, which fixes
// the order in which Kruskal's queue receives edges and the depth-first walk examines them.
using Graph = boost::adjacency_list<boost::listS, boost::listS, boost::undirectedS, VertexProperties, EdgeProperties>;
using Vertex = boost::graph_traits<Graph>::vertex_descriptor;
using Edge = boost::graph_traits<Graph>::edge_descriptor;

// Keeps the edges of the spanning tree.
struct TreeEdgeFilter
{
  const Graph* graph = nullptr;
  const std::vector<bool>* inTree = nullptr;
  bool operator()(const Edge& e) const { return (*inTree)[(*graph)[e].number]; }
};

// Records the tree edges of a depth-first walk as (parent, child), in the order children are
// discovered.
struct TreeEdgeRecorder : boost::default_dfs_visitor
{
  std::vector<std::pair<Vertex, Vertex>>* edges = nullptr;
  template <class G>
  void tree_edge(const Edge& e, const G& g) const
  {
    edges->emplace_back(boost::source(e, g), boost::target(e, g));
  }
};

std::unique_ptr<ZImageCompositeTransform> cloneComposite(const ZImageCompositeTransform& c)
{
  std::unique_ptr<ZImageTransform> copy = c.clone();  // a composite's clone is a composite
  return std::unique_ptr<ZImageCompositeTransform>(static_cast<ZImageCompositeTransform*>(copy.release()));
}

}  // namespace

void ZImageTransformResolve::setImageTransform(std::uint64_t index, const ZImageTransform* transform)
{
  VORN_CHECK(transform);
  m_idxTransforms[index] = transform;
}

void ZImageTransformResolve::setPairTransform(std::uint64_t index1, std::uint64_t index2,
                                              const ZImageTransform* transform, double cost)
{
  VORN_CHECK(transform);
  m_pairTransforms.erase({index1, index2});
  m_pairTransforms.erase({index2, index1});
  m_pairTransforms[{index1, index2}] = {transform, cost};
}

ZImageTransformMap ZImageTransformResolve::resolve() const
{
  VORN_CHECK(!m_idxTransforms.empty());
  std::map<std::uint64_t, std::unique_ptr<ZImageCompositeTransform>> placed;
  for (const auto& [index, transform] : m_idxTransforms) {
    auto composite = std::make_unique<ZImageCompositeTransform>();
    composite->addTransform(*transform);
    placed.emplace(index, std::move(composite));
  }
  const auto result = [&placed] {
    ZImageTransformMap map;
    for (auto& [index, composite] : placed)
      map.emplace(index, std::move(composite));
    return map;
  };
  if (m_pairTransforms.empty())
    return result();

  // A NaN or infinite cost has no place in Kruskal's order (and would let the chain edges below
  // tie with pairs), so it is refused before anything is built.
  double minCost = std::numeric_limits<double>::max();
  for (const auto& [key, entry] : m_pairTransforms) {
    if (!std::isfinite(entry.second))
      throw ZException(fmt::format("Transform resolve error: pair ({}, {}) has the cost {}, which is not finite",
                                   key.first, key.second, entry.second));
    if (entry.second < minCost)
      minCost = entry.second;
  }
  const std::uint64_t reference = m_idxTransforms.begin()->first;

  Graph graph;
  std::map<std::uint64_t, Vertex> vertices;
  const auto vertexOf = [&](std::uint64_t index) {
    if (const auto it = vertices.find(index); it != vertices.end())
      return it->second;
    const Vertex v = boost::add_vertex(VertexProperties{index, vertices.size()}, graph);
    vertices.emplace(index, v);
    return v;
  };
  std::size_t numEdges = 0;
  const auto addEdge = [&](Vertex a, Vertex b, double weight) {
    boost::add_edge(a, b, EdgeProperties{weight, numEdges++}, graph);
  };
  for (const auto& entry : m_idxTransforms)
    vertexOf(entry.first);
  // Chain edges lighter than every pair join the known images into one group of the tree.
  const double chainWeight = minCost - 1000.0;
  for (auto it = m_idxTransforms.begin(), next = std::next(it); next != m_idxTransforms.end(); ++it, ++next)
    addEdge(vertexOf(it->first), vertexOf(next->first), chainWeight);
  for (const auto& [key, entry] : m_pairTransforms) {
    const Vertex a = vertexOf(key.first);
    const Vertex b = vertexOf(key.second);
    addEdge(a, b, entry.second);
  }

  const auto vertexIndex = boost::get(&VertexProperties::number, graph);
  std::vector<std::size_t> components(vertices.size());
  const auto numComponents = boost::connected_components(
    graph, boost::make_iterator_property_map(components.begin(), vertexIndex), boost::vertex_index_map(vertexIndex));
  if (numComponents != 1)
    throw ZException("Transform resolve error: images are not fully connected");

  std::vector<Edge> treeEdges;
  boost::kruskal_minimum_spanning_tree(
    graph, std::back_inserter(treeEdges),
    boost::weight_map(boost::get(&EdgeProperties::weight, graph)).vertex_index_map(vertexIndex));
  std::vector<bool> inTree(numEdges, false);
  for (const Edge& e : treeEdges)
    inTree[graph[e].number] = true;

  const boost::filtered_graph<Graph, TreeEdgeFilter> tree(graph, TreeEdgeFilter{&graph, &inTree});
  std::vector<std::pair<Vertex, Vertex>> walk;
  TreeEdgeRecorder recorder;
  recorder.edges = &walk;
  boost::depth_first_search(tree,
                            boost::visitor(recorder).root_vertex(vertices.at(reference)).vertex_index_map(vertexIndex));

  // The transform of an image reached from one placed as `from` over a pair transform `step`.
  const auto extend = [this](const ZImageCompositeTransform& from, const ZImageTransform& step) {
    if (!m_pairActsLast) {
      auto composite = cloneComposite(from);
      composite->addTransform(step);
      return composite;
    }
    auto composite = std::make_unique<ZImageCompositeTransform>();
    composite->addTransform(step);
    for (const auto& member : from.transforms())
      composite->addTransform(*member);
    return composite;
  };
  LOG(INFO) << "transform resolve summary:";
  for (const auto& [parent, child] : walk) {
    const std::uint64_t p = graph[parent].imageIndex;
    const std::uint64_t c = graph[child].imageIndex;
    const bool img1HasLocation = placed.contains(p);
    const bool img2HasLocation = placed.contains(c);
    // The entry of the edge: (p, c), else (c, p). Chain edges have none; both of their ends are
    // known images, placed from the start.
    const auto forward = m_pairTransforms.find({p, c});
    const bool isForward = forward != m_pairTransforms.end();
    const auto entry = isForward ? forward : m_pairTransforms.find({c, p});
    if (img1HasLocation != img2HasLocation)
      VORN_CHECK(entry != m_pairTransforms.end());
    if (img1HasLocation && !img2HasLocation) {
      auto composite = isForward ? extend(*placed.at(p), *entry->second.first)
                                 : extend(*placed.at(p), *entry->second.first->inverse());
      LOG(INFO) << fmt::format("{} connects to {} with cost {}, transform: {}", c, p, entry->second.second,
                               composite->toString());
      placed.emplace(c, std::move(composite));
    } else if (img2HasLocation && !img1HasLocation) {
      auto composite = isForward ? extend(*placed.at(c), *entry->second.first->inverse())
                                 : extend(*placed.at(c), *entry->second.first);
      LOG(INFO) << fmt::format("{} connects to {} with cost {}, transform: {}", p, c, entry->second.second,
                               composite->toString());
      placed.emplace(p, std::move(composite));
    } else {
      VORN_CHECK(img1HasLocation && img2HasLocation);
    }
  }
  return result();
}

}  // namespace vorn
