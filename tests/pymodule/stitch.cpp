// The memory figure of the system information, shrunk inside a `with` block. It reaches the copy
// of the library linked into this module only (the tile merge's branches are forced where the
// merge and the writers run in the same binary: tests/cpp/stitch, or a stitching task run here).
// The minimum spanning tree of the tile placement over an edge list.
#include <cstdint>
#include <optional>
#include <string>

#include <tuple>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <QString>

#include "img/core/zsysteminfo.h"
#include "img/stitch/zminimumspanningtree.h"
#include "img/stitch/zstitchimage.h"
#include "tests/pymodule/bindings.h"

namespace vorn::testing_module {

namespace {

class MemoryOverride
{
public:
  explicit MemoryOverride(std::uint64_t bytes)
    : m_bytes(bytes)
  {
  }
  void enter() { m_active.emplace(m_bytes); }
  void exit() { m_active.reset(); }

private:
  std::uint64_t m_bytes;
  std::optional<detail::SystemMemoryOverrideForTesting> m_active;
};

}  // namespace

void bindStitch(py::module_& m)
{
  py::class_<MemoryOverride>(m, "SystemMemoryOverride",
                             "Context manager: inside the block the library of this module sees `bytes` as "
                             "totalPhysicalMemory and memoryLimit.")
    .def(py::init<std::uint64_t>(), py::arg("bytes"))
    .def("__enter__",
         [](MemoryOverride& self) -> MemoryOverride& {
           self.enter();
           return self;
         })
    .def("__exit__", [](MemoryOverride& self, py::args) { self.exit(); });
  m.def(
    "memory",
    [] { return py::make_tuple(ZSystemInfo::instance().totalPhysicalMemory, ZSystemInfo::instance().memoryLimit); },
    "(totalPhysicalMemory, memoryLimit) as this module's library sees them.");
  m.def(
    "run_stitch_task",
    [](const std::string& path) {
      py::gil_scoped_release release;
      ZStitchImage task;
      task.loadTask(QString::fromStdString(path));
      task.run();
    },
    py::arg("path"),
    "Runs the stitching task saved at path in this module's library, so that a SystemMemoryOverride reaches "
    "its merge.");
  m.def(
    "minimum_spanning_tree",
    [](const std::vector<std::tuple<std::size_t, std::size_t, double>>& edges, std::size_t root) {
      ZMinimumSpanningTree tree;
      for (const auto& [vs, vt, weight] : edges)
        tree.addEdge(vs, vt, weight);
      return tree.build(root);
    },
    py::arg("edges"), py::arg("root"),
    "The tree edges (reached earlier, newly reached) of the (vs, vt, weight) edges, in depth-first order from root.");
}

}  // namespace vorn::testing_module
