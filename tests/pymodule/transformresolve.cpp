// Transform resolution of img/transform for the oracle tests: known transforms and pairs in, the
// resolved composites and the resolver's log lines out. Transforms are the module's Transform
// objects (bound in transform.cpp).
#include <map>
#include <tuple>
#include <vector>

#include <pybind11/stl.h>

#include "img/transform/zimagetransformresolve.h"
#include "tests/cpp/support/logcapture.h"
#include "tests/pymodule/bindings.h"

namespace vorn::testing_module {

namespace {

using Pair = std::tuple<std::uint64_t, std::uint64_t, const ZImageTransform*, double>;

// (dict of image index to resolved composite, log lines); a ZException leaves the lines unread.
py::tuple resolveTransforms(const std::map<std::uint64_t, const ZImageTransform*>& known,
                            const std::vector<Pair>& pairs, bool pairActsLast)
{
  ZImageTransformResolve resolver;
  resolver.setPairActsLast(pairActsLast);
  for (const auto& [index, transform] : known)
    resolver.setImageTransform(index, transform);
  for (const auto& [first, second, transform, cost] : pairs)
    resolver.setPairTransform(first, second, transform, cost);
  test::LogCapture log;
  ZImageTransformMap result = resolver.resolve();
  py::dict out;
  for (auto& [index, transform] : result)
    out[py::int_(index)] = py::cast(std::move(transform));
  py::list lines;
  for (const auto& r : log.records())
    if (r.severity == google::GLOG_INFO && r.file == "zimagetransformresolve.cpp")
      lines.append(r.text);
  return py::make_tuple(out, lines);
}

}  // namespace

void bindTransformResolve(py::module_& m)
{
  m.def("resolveTransforms", &resolveTransforms, py::arg("known"), py::arg("pairs"), py::arg("pairActsLast") = false,
        "ZImageTransformResolve over {index: Transform} and [(index1, index2, Transform, cost)]: "
        "({index: composite Transform}, INFO lines); pairActsLast as setPairActsLast.");
}

}  // namespace vorn::testing_module
