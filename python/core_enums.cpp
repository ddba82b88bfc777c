// The library's enumerations as Python enum classes, built from the library's own name tables.
#include "python/bindings.h"

#include <string>

namespace vorn::python {

namespace {

// Builds real Python enum classes for library enumerations and converts between their members and
// numbers. bindEnums gathers name and value pairs, from a declaration or a literal list, and
// makeEnum creates the class with Python's enum module. The class pointer is then kept in
// g_enumClass for its C++ type. enumMember and enumValue work on such a pointer, one finding the
// member for a number, the other reading the number from a Python object.
std::vector<std::pair<std::string_view, long long>> declaredMembers(const auto& declaration)
{
  std::vector<std::pair<std::string_view, long long>> members;
  for (const auto& entry : declaration.entries)
    members.emplace_back(entry.name, entry.value);
  return members;
}

template <class E>
void registerEnum(py::module_& m, const char* name, const std::vector<std::pair<std::string_view, long long>>& members,
                  bool integer = true)
{
  // release() hands over the reference without dropping it, so the class and this raw pointer stay
  // valid even if Python code deletes the name from the module.
  g_enumClass<E> = makeEnum(m, name, integer, members).release().ptr();
}

template <class E>
void registerDeclaredEnum(py::module_& m, bool integer = true)
{
  constexpr auto declaration = vornEnumDeclaration(static_cast<E*>(nullptr));
  const std::string name(declaration.typeName);
  registerEnum<E>(m, name.c_str(), declaredMembers(declaration), integer);
}

}  // namespace

py::object makeEnum(py::module_& m, const char* name, bool integer,
                    const std::vector<std::pair<std::string_view, long long>>& members)
{
  py::module_ enumModule = py::module_::import("enum");
  py::list items;
  for (const auto& [memberName, value] : members)
    items.append(py::make_tuple(py::str(memberName.data(), memberName.size()), value));
  py::object base = enumModule.attr(integer ? "IntEnum" : "Enum");
  // Python's enum would otherwise guess the module from the calling frame; module and qualname let
  // pickle find the class by name.
  py::object cls = base(name, items, py::arg("module") = m.attr("__name__"), py::arg("qualname") = name);
  // IntEnum prints members as their number in Python 3.11; the module prints "Name.member" for both.
  py::cpp_function text(
    [](py::handle self) {
      return py::str("{}.{}").format(py::type::handle_of(self).attr("__name__"), self.attr("name"));
    },
    py::is_method(cls));
  py::setattr(cls, "__str__", text);
  py::setattr(cls, "__repr__", text);
  py::setattr(cls, "__doc__", py::none());
  if (py::hasattr(m, name))
    throw py::value_error(std::string("an object named ") + name + " already exists in the module");
  m.attr(name) = cls;
  return cls;
}

py::handle enumMember(PyObject* cls, long long value)
{
  py::object map = py::reinterpret_borrow<py::object>(cls).attr("_value2member_map_");
  // Null means either a missing key or a failed lookup, and PyErr_Occurred tells them apart. The
  // member is a borrowed reference, kept alive by its class.
  PyObject* member = PyDict_GetItemWithError(map.ptr(), py::int_(value).ptr());
  if (member == nullptr && PyErr_Occurred())
    throw py::error_already_set();
  return member;
}

// False means that src does not fit; value is then unchanged and no Python error is left set.
bool enumValue(PyObject* cls, py::handle src, bool convert, long long& value)
{
  if (cls == nullptr || !src)
    return false;
  py::handle member;
  const int isMember = PyObject_IsInstance(src.ptr(), cls);
  if (isMember < 0) {
    PyErr_Clear();
    return false;
  }
  if (isMember) {
    member = src;
  } else {
    // bool is a subclass of int in Python, so without the PyBool_Check True would pass as the
    // member with value 1.
    if (!convert || !PyLong_Check(src.ptr()) || PyBool_Check(src.ptr()))
      return false;
    const long long v = PyLong_AsLongLong(src.ptr());
    // -1 is also a valid number, so it counts as a failure just when an error is set, as for an
    // int too large for long long.
    if (v == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    member = enumMember(cls, v);
    if (!member)
      return false;
  }
  py::object number = member.attr("value");
  value = PyLong_AsLongLong(number.ptr());
  if (value == -1 && PyErr_Occurred())
    throw py::error_already_set();
  return true;
}

void bindEnums(py::module_& m)
{
  registerDeclaredEnum<VoxelFormat>(m);
  registerDeclaredEnum<VoxelSizeUnit>(m);
  // Interpolant has no run-time name table in the library.
  registerEnum<Interpolant>(m, "Interpolant",
                            {{"Nearest", static_cast<long long>(Interpolant::Nearest)},
                             {"Linear", static_cast<long long>(Interpolant::Linear)},
                             {"Cubic", static_cast<long long>(Interpolant::Cubic)},
                             {"Lanczos2", static_cast<long long>(Interpolant::Lanczos2)},
                             {"Lanczos3", static_cast<long long>(Interpolant::Lanczos3)}});
  registerDeclaredEnum<Dimension>(m);
  // With false this becomes a plain Enum, whose members do not compare equal to ints.
  registerDeclaredEnum<ImgMergeMode>(m, false);
  registerDeclaredEnum<FileFormat>(m);
  registerDeclaredEnum<Compression>(m);
}

}  // namespace vorn::python
