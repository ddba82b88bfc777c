// Conversions between Python objects and the library's own types that pybind11 does not know:
// texts and text lists, and the enumerations as real Python enum classes. Every binding source
// includes this header first, so that each type converts the same way in every translation unit.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <QString>
#include <QStringList>

#include "img/core/kelpenums.h"
#include "img/mesh/zmeshtype.h"

namespace vorn::python {

namespace py = pybind11;

// The Python class of each library enumeration, set once by the module body (enums.cpp). The
// reference is never dropped: the class lives as long as the process, like pybind11's types.
template <class E>
inline PyObject* g_enumClass = nullptr;

// Creates the Python enum class `name` in m: an IntEnum when `integer` is set (members are ints),
// else a plain Enum, with str and repr both "Name.member" and no documentation.
py::object makeEnum(py::module_& m, const char* name, bool integer,
                    const std::vector<std::pair<std::string_view, long long>>& members);

// Member of the enum class `cls` standing for `value`, or a null handle (without a Python error)
// when no member has that value.
py::handle enumMember(PyObject* cls, long long value);
// The value of `src` when it is a member of `cls`, or (when `convert` is set) an int other than a
// bool that equals the value of a member. Everything else is refused.
bool enumValue(PyObject* cls, py::handle src, bool convert, long long& value);

// A result that pybind11 would name only "object" or "list" in signatures, named by its tag's text
// instead (a type text of the stub: arrays as numpy.ndarray[numpy.<dtype>]).
template <class Tag>
struct TypedObject
{
  py::object object;
};

namespace types {
#define VORN_PYTHON_TYPE_TEXT(Name, Text)                                                                              \
  struct Name                                                                                                          \
  {                                                                                                                    \
    static constexpr auto text = py::detail::const_name(Text);                                                         \
  };
VORN_PYTHON_TYPE_TEXT(ArrayList, "List[numpy.ndarray]")
VORN_PYTHON_TYPE_TEXT(Int64ArrayList, "List[numpy.ndarray[numpy.int64]]")
VORN_PYTHON_TYPE_TEXT(Int32Array, "numpy.ndarray[numpy.int32]")
VORN_PYTHON_TYPE_TEXT(Float64Array, "numpy.ndarray[numpy.float64]")
VORN_PYTHON_TYPE_TEXT(OptionalFloat32Array, "Optional[numpy.ndarray[numpy.float32]]")
VORN_PYTHON_TYPE_TEXT(OptionalUInt32Array, "Optional[numpy.ndarray[numpy.uint32]]")
#undef VORN_PYTHON_TYPE_TEXT
}  // namespace types

// Registers a bool property whose setter takes True or False only (pybind11's own bool conversion
// would take 0, 1 and even None).
template <class Class, class Record>
void defStrictBool(Class& cls, const char* name, bool Record::*member, const char* doc)
{
  cls.def_property(
    name, [member](const Record& r) { return r.*member; },
    py::cpp_function([member](Record& r, bool v) { r.*member = v; }, py::is_method(cls), py::arg("value").noconvert()),
    doc);
}

}  // namespace vorn::python

namespace pybind11::detail {

// A text: a str, or any os.PathLike (pathlib.Path), since every text the module takes names a
// file. A NUL character raises ValueError, as Python's own file functions do: the C file
// functions would end the name there and open another file. Signatures show it as `str`.
template <>
struct type_caster<QString>
{
  PYBIND11_TYPE_CASTER(QString, const_name("str"));

  bool load(handle src, bool)
  {
    if (!src)
      return false;
    object text = reinterpret_borrow<object>(src);
    if (!PyUnicode_Check(src.ptr())) {
      if (PyBytes_Check(src.ptr()) || !hasattr(src, "__fspath__"))
        return false;
      text = reinterpret_steal<object>(PyOS_FSPath(src.ptr()));
      if (!text)
        throw error_already_set();
      if (PyBytes_Check(text.ptr()))  // a path of bytes, in the file system's encoding
        text = reinterpret_steal<object>(
          PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(text.ptr()), PyBytes_GET_SIZE(text.ptr())));
      if (!text)
        throw error_already_set();
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (utf8 == nullptr) {  // lone surrogates have no UTF-8 form
      PyErr_Clear();
      return false;
    }
    if (std::memchr(utf8, '\0', static_cast<std::size_t>(size)) != nullptr)
      throw value_error("embedded null character");
    value = QString::fromUtf8(utf8, size);
    return true;
  }

  static handle cast(const QString& text, return_value_policy, handle)
  {
    const QByteArray utf8 = text.toUtf8();
    PyObject* result = PyUnicode_DecodeUTF8(utf8.constData(), utf8.size(), nullptr);
    if (result == nullptr)
      throw error_already_set();
    return result;
  }
};

template <>
struct type_caster<QStringList> : list_caster<QStringList, QString>
{
};

// A library enumeration as a member of its Python enum class.
template <class E, class Name>
struct vorn_enum_caster
{
  PYBIND11_TYPE_CASTER(E, Name::text);

  bool load(handle src, bool convert)
  {
    long long v = 0;
    if (!vorn::python::enumValue(vorn::python::g_enumClass<E>, src, convert, v))
      return false;
    value = static_cast<E>(v);
    return true;
  }

  static handle cast(E v, return_value_policy, handle)
  {
    // A value without a member raises the enum's own ValueError.
    object member = reinterpret_borrow<object>(vorn::python::g_enumClass<E>)(static_cast<long long>(v));
    return member.release();
  }
};

#define VORN_PYTHON_ENUM_CASTER(Type, Text)                                                                            \
  struct vorn_enum_name_##Type                                                                                         \
  {                                                                                                                    \
    static constexpr auto text = const_name(Text);                                                                     \
  };                                                                                                                   \
  template <>                                                                                                          \
  struct type_caster<vorn::Type> : vorn_enum_caster<vorn::Type, vorn_enum_name_##Type>                                 \
  {                                                                                                                    \
  };

VORN_PYTHON_ENUM_CASTER(VoxelFormat, "VoxelFormat")
VORN_PYTHON_ENUM_CASTER(VoxelSizeUnit, "VoxelSizeUnit")
VORN_PYTHON_ENUM_CASTER(Interpolant, "Interpolant")
VORN_PYTHON_ENUM_CASTER(Dimension, "Dimension")
VORN_PYTHON_ENUM_CASTER(ImgMergeMode, "ImgMergeMode")
VORN_PYTHON_ENUM_CASTER(FileFormat, "FileFormat")
VORN_PYTHON_ENUM_CASTER(Compression, "Compression")
VORN_PYTHON_ENUM_CASTER(ZMeshType, "ZMeshType")

#undef VORN_PYTHON_ENUM_CASTER

// Results only: a typed object converts back to its Python object.
template <class Tag>
struct type_caster<vorn::python::TypedObject<Tag>>
{
  PYBIND11_TYPE_CASTER(vorn::python::TypedObject<Tag>, Tag::text);

  bool load(handle, bool) { return false; }

  static handle cast(const vorn::python::TypedObject<Tag>& v, return_value_policy, handle)
  {
    return v.object.inc_ref();
  }
};

}  // namespace pybind11::detail
