// Puncta bindings: ZPunctum and the collection ZPuncta. Arrays read from a punctum share its
// voxel storage and own a reference to it, and items of ZPuncta.data refer to the stored puncta;
// neither ever reaches freed memory.
#include <list>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>

#include "python/bindings.h"
#include "python/unlocked.h"
#include "img/core/zformat.h"
#include "img/puncta/zpunctum.h"

namespace vorn::python {

namespace {

// A writable array over storage shared with the punctum: the array keeps the storage alive, so a
// later setter (which gives the punctum new storage) leaves its data as they were.
template <class Storage>
py::array sharedArray(const std::shared_ptr<Storage>& storage)
{
  using Scalar = typename Storage::Scalar;
  // A capsule holds a plain pointer, so the shared reference itself goes on the heap: one more
  // owner of the storage for each array made.
  auto* owner = new std::shared_ptr<Storage>(storage);
  // Runs when the last array or view based on the capsule is gone, and gives up only this
  // reference; the storage lives on while the punctum or another array still holds it.
  py::capsule base(owner, [](void* p) { delete static_cast<std::shared_ptr<Storage>*>(p); });
  Storage& m = **owner;
  constexpr auto item = static_cast<py::ssize_t>(sizeof(Scalar));
  // Passing base makes NumPy use the memory in place; without it pybind11 would copy the data. A
  // single column becomes shape (n). Otherwise the strides, in bytes, describe column-by-column
  // storage: for 5 rows of 4-byte items they are {4, 20}, so item (2, 1) lies at byte 2*4 + 1*20 =
  // 28, the eighth item.
  if constexpr (Storage::ColsAtCompileTime == 1)
    return py::array(py::dtype::of<Scalar>(), {static_cast<py::ssize_t>(m.size())}, {item}, m.data(), base);
  else
    return py::array(py::dtype::of<Scalar>(), {static_cast<py::ssize_t>(m.rows()), static_cast<py::ssize_t>(m.cols())},
                     {item, item * static_cast<py::ssize_t>(m.rows())}, m.data(), base);
}

// Prints three radii in brackets only when they are set and differ, as (2, 2, 3) do; with (2, 2,
// 2), or none set, the single radius stands in their place.
std::string punctumRepr(const ZPunctum& p)
{
  const auto& r = p.radiiXYZ();
  // A NaN radius counts as unequal.
  if (p.hasRadiiXYZ() && !(r[0] == r[1] && r[1] == r[2]))
    return fmt::format("<_tessera.ZPunctum Puncta ({}): ({}, {}, {}, [{}, {}, {}])>", p.name, p.x(), p.y(), p.z(), r[0],
                       r[1], r[2]);
  return fmt::format("<_tessera.ZPunctum Puncta ({}): ({}, {}, {}, {})>", p.name, p.x(), p.y(), p.z(), p.radius());
}

// Replaces the stored puncta by `items`. Stored puncta that Python objects still refer to (items of
// an earlier `data` read) move into storage the collection's Python object keeps alive; the others
// are freed.
void assignData(py::handle self, ZPuncta& puncta, std::vector<ZPunctum> items)
{
  // Several objects of different types can share one address (a struct and its first member), so
  // the search for a Python object below needs the type as well as the address.
  const py::detail::type_info* type = py::detail::get_type_info(typeid(ZPunctum));
  // A list, because splice relinks a node without moving its punctum: the address that a Python
  // item holds stays valid.
  auto retired = std::make_unique<std::list<ZPunctum>>();
  // With A, B, C stored and only B held by Python, B moves to retired, while A and C stay behind
  // for clear().
  for (auto it = puncta.data.begin(); it != puncta.data.end();) {
    // Taken before the splice, after which `it` belongs to retired and stepping it would walk the
    // wrong list.
    const auto next = std::next(it);
    // A colour read from a punctum keeps that punctum's Python object alive, so this test also
    // covers a punctum of which only the colour is still held.
    if (py::detail::get_object_handle(&*it, type))
      retired->splice(retired->end(), puncta.data, it);
    it = next;
  }
  // The new items are copies made before this call, so assigning a collection's own data back to
  // it does not read freed puncta.
  puncta.data.clear();
  for (ZPunctum& p : items)
    puncta.data.push_back(std::move(p));
  if (!retired->empty()) {
    // The capsule takes over the list and frees it when the capsule itself goes.
    py::capsule keep(retired.release(), [](void* p) { delete static_cast<std::list<ZPunctum>*>(p); });
    // Ties the capsule to self. An item keeps self alive and self keeps the capsule, so a retired
    // punctum outlives its items. The list stays until the collection's object dies, even if its
    // items go sooner, and each later assignment with held items adds another.
    py::detail::keep_alive_impl(self, keep);
  }
}

// Registers ZPunctum. The voxel getters hand out writable arrays, and a write into one passes no
// setter; updateFromVoxelsList then brings the statistics in line with the voxels.
void bindPunctum(py::module_& m)
{
  using P = ZPunctum;
  py::class_<P> cls(m, "ZPunctum",
                    "A punctum: a small bright spot with its position (voxels), size, intensity statistics, free "
                    "texts, colour and optional voxel list.");
  cls.def(py::init<>(), "Default punctum: position (-1, -1, -1), radius 2, volSize 33, mass 8415.")
    .def(py::init<double, double, double, double>(), py::arg("x"), py::arg("y"), py::arg("z"), py::arg("r"),
         "Punctum at (x, y, z) of radius r without voxels.")
    .def(py::init<const P::Locations&, const P::Intensities&>(), py::arg("voxelLocations"), py::arg("voxelIntensities"),
         "Punctum from a voxel list: voxelLocations an int32 array of shape (n, 3) (columns x, y, z), "
         "voxelIntensities a float64 array of shape (n); both are copied and the statistics computed.");
  // The two voxel lists are written one at a time, so their lengths can differ between the two
  // assignments; containsSignal tells whether they match.
  cls.def_readwrite("name", &P::name, "Name (text).")
    .def_readwrite("comment", &P::comment, "Comment (text).")
    .def_property("x", &P::x, &P::setX, "x of the position (voxels).")
    .def_property("y", &P::y, &P::setY, "y of the position (voxels).")
    .def_property("z", &P::z, &P::setZ, "z of the position (voxels).")
    .def_property("maxIntensity", &P::maxIntensity, &P::setMaxIntensity, "Largest voxel intensity.")
    .def_property("meanIntensity", &P::meanIntensity, &P::setMeanIntensity, "Mean voxel intensity.")
    .def_property("sDevOfIntensity", &P::sDevOfIntensity, &P::setSDevOfIntensity,
                  "Spread of the voxel intensities (their sample variance).")
    .def_property("volSize", &P::volSize, &P::setVolSize, "Volume in voxels.")
    .def_property("mass", &P::mass, &P::setMass, "Sum of the voxel intensities.")
    .def_property("radius", &P::radius, &P::setRadius,
                  "Radius (voxels); writing it sets the three radii along x, y, z to the value too.")
    .def_readwrite("property1", &P::property1, "Free text.")
    .def_readwrite("property2", &P::property2, "Free text.")
    .def_readwrite("property3", &P::property3, "Free text.")
    .def_property(
      "color", [](P& p) -> col4& { return p.color(); }, &P::setColor, py::return_value_policy::reference_internal,
      "Display colour; reading gives a col4 that refers to the punctum's own colour.")
    .def_property("score", &P::score, &P::setScore, "Shape score in [-1, 1].")
    .def_property(
      "voxelLocations",
      [](const P& p) { return TypedObject<types::Int32Array>{sharedArray(p.voxelLocationsStorage())}; },
      &P::setVoxelLocations,
      "Voxel coordinates, an int32 array of shape (n, 3) (columns x, y, z, stored column by column) that shares "
      "the punctum's memory; writing copies the given array in.")
    .def_property(
      "voxelIntensities",
      [](const P& p) { return TypedObject<types::Float64Array>{sharedArray(p.voxelIntensitiesStorage())}; },
      &P::setVoxelIntensities,
      "Voxel intensities, a float64 array of shape (n) in the row order of voxelLocations that shares the "
      "punctum's memory; writing copies the given array in.")
    .def("updateFromVoxelsList", &P::updateFromVoxelsList, py::arg("conf") = 0.95,
         "Recomputes volSize, mass, the intensity statistics, the position and the radius (at confidence conf) "
         "from the voxel list.")
    .def("containsSignal", &P::containsSignal,
         "True when the voxel list is not empty and both lists have the same length.")
    .def("mergeWith", &P::mergeWith, py::arg("otherPunctum"), py::arg("conf") = 0.95,
         "Merges the other punctum into this one; the other is read only.")
    .def(
      "split",
      [](const P& p, std::uint64_t num, double conf) {
        // Taken while the lock is still held: once it is released, another thread may call setters
        // on p.
        const P snapshot = p.snapshot();
        // The work handles C++ values only; the resulting puncta become Python objects after the
        // lock is held again.
        return withoutLock([&] { return snapshot.split(num, conf); });
      },
      py::arg("num"), py::arg("conf") = 0.95,
      "Splits the punctum into num puncta by a Gaussian mixture over its voxels; the punctum is unchanged.")
    .def_static("merge", &P::merge, py::arg("punctumList"), py::arg("conf") = 0.95,
                "One punctum merged from a non-empty sequence of puncta.")
    .def("__repr__", &punctumRepr);
}

void bindPunctaList(py::module_& m)
{
  py::class_<ZPuncta> cls(m, "ZPuncta", "An ordered collection of puncta, read from and written to puncta files.");
  // Overloads are tried in this order. The puncta argument is positional only, so the keyword
  // filename can select nothing but the file constructor.
  cls.def(py::init<>(), "Empty collection.")
    .def(py::init([](const std::vector<ZPunctum>& puncta) {
           // Copies into list nodes, whose fixed addresses the data property and assignData rely
           // on.
           return ZPuncta(std::list<ZPunctum>(puncta.begin(), puncta.end()));
         }),
         py::arg("puncta"), py::pos_only(), "Collection of copies of the given puncta, in order.")
    .def(py::init(
           [](const QString& filename) { return withoutLock([&] { return std::make_unique<ZPuncta>(filename); }); }),
         py::arg("filename"),
         "The puncta of a file (.vornp, .apo, .marker, .txt, .xyz), the format chosen by the ending.")
    .def_property(
      "data",
      [](py::object self) {
        // The getter takes the Python object, not a ZPuncta&, because each item needs it as the
        // parent to keep alive.
        ZPuncta& puncta = self.cast<ZPuncta&>();
        py::list items;
        // By reference, so that &p is the stored punctum and not a loop copy. A punctum that
        // already has a Python object gives that same object again. The list itself is new:
        // appending to it leaves the collection unchanged until it is assigned back.
        for (ZPunctum& p : puncta.data)
          items.append(py::cast(&p, py::return_value_policy::reference_internal, self));
        return items;
      },
      [](py::object self, std::vector<ZPunctum> items) { assignData(self, self.cast<ZPuncta&>(), std::move(items)); },
      "The puncta: reading gives a new list whose items refer to the stored puncta; writing replaces them by "
      "copies of the given ones.")
    .def(
      "save",
      [](const ZPuncta& puncta, const QString& filename, const QString& format) {
        // Without the snapshot, an assignment to data from another thread could free puncta while
        // the file is being written.
        const ZPuncta snapshot = puncta.snapshot();
        withoutLock([&] { snapshot.save(filename, format); });
      },
      py::arg("filename"), py::arg("format") = QString(),
      "Writes all puncta; an empty format ('vornp', 'apo' or 'txt') is taken from the file name's ending.")
    .def("__repr__", [](const ZPuncta& p) { return fmt::format("<_tessera.ZPuncta {} puncta>", p.data.size()); });
}

}  // namespace

// Adds both puncta classes to the module; the colour property relies on col4, which the module
// body registers earlier.
void bindPuncta(py::module_& m)
{
  // ZPunctum goes first, so that the signatures pybind11 builds for ZPuncta show its Python name
  // instead of the C++ one.
  bindPunctum(m);
  bindPunctaList(m);
}

}  // namespace vorn::python
