// The region graph of the puncta assignment, for checks against SciPy's and networkx's shortest
// paths and for its benchmark: a few fixed edge rules stand in for the callers' lambdas.
#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "img/core/kelp.h"
#include "img/puncta/kelpgraph.h"
#include "tests/pymodule/bindings.h"
#include "tests/pymodule/convert.h"
#include "tests/pymodule/timing.h"

namespace vorn::testing_module {

namespace {

using Coord = std::array<std::int64_t, 5>;

ZVoxelCoordinate coordOf(const Coord& c)
{
  return ZVoxelCoordinate(c[0], c[1], c[2], c[3], c[4]);
}

// An image and the graph over it (the graph borrows the image, so both live and move together).
struct Graph
{
  Graph(Kelp image, const Coord& start, const Coord& end)
    : img(std::move(image))
    , graph(img, KelpRegion(coordOf(start), coordOf(end)))
  {
  }
  Kelp img;
  KelpGraph graph;
};

// Time points of one image from (C, Z, Y, X), (Z, Y, X) or (Y, X) arrays of equal shape and dtype,
// with voxel sizes (x, y, z).
Kelp imageOf(const py::object& arrays, const std::array<double, 3>& voxelSizes)
{
  Kelp img;
  if (py::isinstance<py::list>(arrays)) {
    std::vector<Kelp> times;
    for (py::handle a : arrays)
      times.push_back(toKelp(py::reinterpret_borrow<py::array>(a)));
    img = Kelp::concat(times, Dimension::T);
  } else {
    img = toKelp(arrays.cast<py::array>());
  }
  img.info().voxelSizeX = voxelSizes[0];
  img.info().voxelSizeY = voxelSizes[1];
  img.info().voxelSizeZ = voxelSizes[2];
  return img;
}

// Builds with one of the rules by name: "length" (the step length), "sigmoid" (p0 the threshold, p1
// the scale: (s(a) + s(b) + 0.00001) len with s(v) = 1 / (1 + exp((v - p0) / p1))) or "linear"
// ((p0 a + p1 b + p2) len, a the voxel and b its neighbour).
void buildByName(KelpGraph& graph, const std::string& rule, const std::vector<double>& p)
{
  const auto param = [&](std::size_t i) { return i < p.size() ? p[i] : 0.0; };
  if (rule == "length") {
    graph.build([](double, double, double len) { return len; });
  } else if (rule == "sigmoid") {
    const double thr = param(0), s = param(1);
    const auto sigma = [=](double v) { return 1.0 / (1.0 + std::exp((v - thr) / s)); };
    graph.build([&](double a, double b, double len) { return (sigma(a) + sigma(b) + 0.00001) * len; });
  } else if (rule == "linear") {
    const double u = param(0), v = param(1), w = param(2);
    graph.build([=](double a, double b, double len) { return (u * a + v * b + w) * len; });
  } else {
    throw ZException("unknown rule " + rule);
  }
}

}  // namespace

void bindGraph(py::module_& m)
{
  py::class_<Graph>(m, "KelpGraph",
                    "The region graph over a copy of the arrays (one per time point; (C, Z, Y, X), (Z, Y, X) "
                    "or (Y, X)); start and end are (x, y, z, c, t), end -1 meaning the extent.")
    .def(py::init(
           [](const py::object& arrays, const Coord& start, const Coord& end, const std::array<double, 3>& voxelSizes) {
             return std::make_unique<Graph>(imageOf(arrays, voxelSizes), start, end);
           }),
         py::arg("arrays"), py::arg("start") = Coord{0, 0, 0, 0, 0}, py::arg("end") = Coord{-1, -1, -1, -1, -1},
         py::arg("voxel_sizes") = std::array<double, 3>{1.0, 1.0, 1.0})
    .def(
      "set_connectivity", [](Graph& g, std::uint64_t option) { g.graph.setConnectivity(option); }, py::arg("option"))
    .def(
      "build",
      [](Graph& g, const std::string& rule, const std::vector<double>& params) {
        py::gil_scoped_release unlocked;
        buildByName(g.graph, rule, params);
      },
      py::arg("rule"), py::arg("params") = std::vector<double>{},
      "Builds with the rule 'length', 'sigmoid' (threshold, scale) or 'linear' (p, q, r): (p a + q b + r) len.")
    .def(
      "shortest_path",
      [](const Graph& g, const Coord& start) {
        std::vector<double> dist;
        {
          py::gil_scoped_release unlocked;
          dist = g.graph.shortestPath(coordOf(start));
        }
        return py::array_t<double>(static_cast<py::ssize_t>(dist.size()), dist.data());
      },
      py::arg("start"), "Least path costs from the image coordinate (x, y, z, c, t), by vertex index.")
    .def(
      "timed",
      [](Graph& g, const std::string& rule, const std::vector<double>& params, const Coord& start, int repeats) {
        const auto build = timedRuns(repeats, [&] {
          buildByName(g.graph, rule, params);
          return 0;
        });
        const auto search = timedRuns(repeats, [&] { return g.graph.shortestPath(coordOf(start)); });
        return py::make_tuple(build.second, search.second);
      },
      py::arg("rule"), py::arg("params"), py::arg("start"), py::arg("repeats"),
      "(build ms, shortest path ms): medians of `repeats` runs after a warm-up.")
    .def_property_readonly("built", [](const Graph& g) { return g.graph.isBuilt(); })
    .def_property_readonly("num_vertices", [](const Graph& g) { return g.graph.numVertices(); })
    .def_property_readonly("offsets",
                           [](const Graph& g) {
                             std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> out;
                             for (const ZVoxelCoordinate& o : g.graph.neighborhood().offsets)
                               out.emplace_back(o.x, o.y, o.z);
                             return out;
                           })
    .def_property_readonly("step_lengths", [](const Graph& g) { return g.graph.stepLengths(); })
    .def_property_readonly("region",
                           [](const Graph& g) {
                             const KelpRegion& r = g.graph.region();
                             return py::make_tuple(Coord{r.start.x, r.start.y, r.start.z, r.start.c, r.start.t},
                                                   Coord{r.end.x, r.end.y, r.end.z, r.end.c, r.end.t});
                           })
    .def_property_readonly(
      "weights",
      [](const Graph& g) {
        const auto w = g.graph.weights();
        const auto k = static_cast<py::ssize_t>(g.graph.neighborhood().size());
        const auto n = k == 0 ? py::ssize_t(0) : static_cast<py::ssize_t>(w.size()) / k;
        return py::array_t<double>({n, k}, w.data());
      },
      "(vertices, offsets) weights, inf where the neighbour lies outside the region.");
  m.def(
    "graph_bytes_per_vertex", [](std::uint64_t k) { return KelpGraph::bytesPerVertex(k); }, py::arg("num_offsets"));
}

}  // namespace vorn::testing_module
