// Neuron tree bindings: SwcNode and ZSwc. Python reaches a tree only through its files and its
// whole-tree operations.
#include <fmt/format.h>

#include "python/bindings.h"
#include "python/unlocked.h"
#include "img/core/zformat.h"
#include "img/tree/zswc.h"

namespace vorn::python {

// Registers a plain node record and a tree class with Python. File work runs through withoutLock
// on objects that no other Python thread can reach, and results enter the shared tree only with
// the lock held. The label and resort operations work on the tree in place and keep the lock
// throughout.
void bindTrees(py::module_& m)
{
  // The braces fill SwcNode by field order, and label starts at -1 because the constructor takes
  // no argument for it. SwcNode(id=5, x=1.5) thus has type -1, y and z 0.0, radius -1.0 and
  // parentID -2.
  py::class_<SwcNode>(m, "SwcNode")
    .def(py::init([](std::int64_t id, std::int64_t type, double x, double y, double z, double radius,
                     std::int64_t parentID) { return SwcNode{id, type, x, y, z, radius, parentID, -1}; }),
         py::arg("id") = -1, py::arg("type") = -1, py::arg("x") = 0.0, py::arg("y") = 0.0, py::arg("z") = 0.0,
         py::arg("radius") = -1.0, py::arg("parentID") = -2)
    .def_readwrite("id", &SwcNode::id)
    .def_readwrite("type", &SwcNode::type)
    .def_readwrite("x", &SwcNode::x)
    .def_readwrite("y", &SwcNode::y)
    .def_readwrite("z", &SwcNode::z)
    .def_readwrite("radius", &SwcNode::radius)
    .def_readwrite("parentID", &SwcNode::parentID)
    .def_readwrite("label", &SwcNode::label)
    .def("__repr__", [](const SwcNode& n) {
      return fmt::format("<_tessera.SwcNode id:{}, type:{}, xyz:({}, {}, {}), radius:{}, parentID:{}, label:{}>", n.id,
                         n.type, n.x, n.y, n.z, n.radius, n.parentID, n.label);
    });

  py::class_<ZSwc>(m, "ZSwc")
    .def(py::init<>())
    .def(
      py::init([](const QString& filename) { return withoutLock([&] { return std::make_unique<ZSwc>(filename); }); }),
      py::arg("filename"))
    .def(
      "load",
      [](ZSwc& swc, const QString& filename) {
        // Read without the lock into a tree of its own; a failed load empties this one, as the load does.
        ZSwc loaded;
        // An interrupt also arrives here as an exception, with the lock already taken back, so
        // clearing the tree is allowed.
        try {
          withoutLock([&] { loaded.load(filename); });
        } catch (...) {
          swc.clear();
          throw;
        }
        // Swapping under the lock shows other threads the old tree or the complete new one; the
        // old nodes are freed with loaded.
        swc.swap(loaded);
      },
      py::arg("filename"))
    .def(
      "save",
      [](const ZSwc& swc, const QString& filename) {
        const ZSwc copy(swc);
        // The lambda may refer to locals because withoutLock returns only after the work has
        // ended, even on Ctrl-C.
        withoutLock([&] { copy.save(filename); });
      },
      py::arg("filename"))
    .def("labelSomaAndOthers", &ZSwc::labelSomaAndOthers, py::arg("radiusThre") = 0.0, py::arg("somaType") = 1,
         py::arg("otherType") = 2)
    .def("resortPyramidal", &ZSwc::resortPyramidal, py::arg("basalType") = 3, py::arg("apicalType") = 4,
         py::arg("somaType") = 1)
    .def("resortID", &ZSwc::resortID)
    .def("__repr__", [](const ZSwc& swc) { return fmt::format("<_tessera.ZSwc {} nodes>", swc.size()); });
}

}  // namespace vorn::python
