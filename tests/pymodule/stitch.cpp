// The memory figure of the system information, shrunk inside a `with` block. It reaches the copy
// of the library linked into this module only (the tile merge's branches are forced where the
// merge and the writers run in the same binary: tests/cpp/stitch).
#include <cstdint>
#include <optional>

#include <pybind11/pybind11.h>

#include "img/core/zsysteminfo.h"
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
}

}  // namespace vorn::testing_module
