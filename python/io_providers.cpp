// Sub-blocks and image providers that Python classes implement: the library calls them through
// the trampolines below, from any thread.
//
// Lock rules: every call into Python takes the interpreter lock on the calling thread first. Every
// call into library code that may call back (a default implementation, a provider's assembly)
// runs without it, since the library may call back from worker threads while the thread that
// started it waits. The Python methods release the lock before they call the virtual operation
// for the same reason.
#include "python/bindings.h"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "python/arrays.h"
#include "python/unlocked.h"
#include "img/core/kelp.h"
#include "img/io/kelpprovider.h"
#include "img/core/kelpsubblock.h"

namespace vorn::python {

namespace {

// Whether the calling thread holds the interpreter lock. PyGILState_Check cannot tell: it answers
// true on every thread once a sub-interpreter has been created.
bool holdsLock()
{
  PyThreadState* current = py::detail::get_thread_state_unchecked();
  if (current == nullptr)
    return false;
  auto* bindingState = static_cast<PyThreadState*>(PYBIND11_TLS_GET_VALUE(py::detail::get_internals().tstate));
  return current == bindingState || current == PyGILState_GetThisThreadState();
}

// Runs call without the interpreter lock, also when the calling thread holds it.
template <class Call>
auto unlocked(Call&& call)
{
  if (holdsLock()) {
    return withoutLock([&] { return call(); });
  }
  return call();
}

// Runs without the interpreter lock (the fallback of callPython), so it must not touch Python:
// pybind11_fail would ask for the pending Python error in builds with assertions.
[[noreturn]] void pureVirtual(const char* qualifiedName)
{
  throw std::runtime_error(std::string("Tried to call pure virtual function \"") + qualifiedName + "\"");
}

// An image result of Python code taken into the library. Kelp objects are shared-held, so the
// contents move out only when neither Python nor the library refers to that image any more;
// otherwise they are copied.
Kelp takeKelp(py::object&& result)
{
  auto held = py::cast<std::shared_ptr<Kelp>>(result);
  if (result.ref_count() == 1 && held.use_count() == 2)
    return std::move(*held);
  return Kelp(*held);
}

// A snapshot of the Python image (shared blocks, no voxel copied), taken under the lock: the
// library reads it without the lock while Python code may go on changing the image itself.
std::shared_ptr<Kelp> sharedKelp(const py::object& result)
{
  return std::make_shared<Kelp>(py::cast<const Kelp&>(result).snapshot());
}

// While it lives, the trampoline of operation `name` of `object` on this thread takes the
// library's definition, as pybind11 does for a call that comes from the Python definition itself.
class LibraryDefinition
{
public:
  LibraryDefinition(const void* object, const char* name)
    : m_previous(t_current)
  {
    if (object != nullptr)
      t_current = {object, name};
  }
  ~LibraryDefinition() { t_current = m_previous; }
  LibraryDefinition(const LibraryDefinition&) = delete;
  LibraryDefinition& operator=(const LibraryDefinition&) = delete;

  static bool applies(const void* object, const char* name)
  {
    return t_current.object == object && t_current.name != nullptr && std::strcmp(t_current.name, name) == 0;
  }

private:
  struct Call
  {
    const void* object = nullptr;
    const char* name = nullptr;
  };
  static thread_local Call t_current;
  const Call m_previous;
};

thread_local LibraryDefinition::Call LibraryDefinition::t_current;

// Calls the Python definition of `name` when the object's class has one (the lock is held from
// the look-up to the conversion of the result), otherwise `fallback` without the lock.
template <class Result, class Self, class Convert, class Fallback, class... Args>
Result callPython(const Self* self, const char* name, Convert&& convert, Fallback&& fallback, Args... args)
{
  if (!LibraryDefinition::applies(static_cast<const void*>(self), name)) {
    py::gil_scoped_acquire lock;
    // Conversions of the result that make temporaries (a tuple taken as ZVoxelCoordinate) keep
    // them here: the calling thread may be a worker that runs no bound function of its own.
    const py::detail::loader_life_support temporaries;
    if (py::function override = py::get_override(self, name))
      return convert(override(args...));
  }
  return unlocked(std::forward<Fallback>(fallback));
}

template <class T>
T castResult(py::object&& result)
{
  return py::cast<T>(std::move(result));
}

class PyKelpSubBlock : public KelpSubBlock
{
public:
  using KelpSubBlock::KelpSubBlock;

  std::shared_ptr<Kelp> read() const override
  {
    return callPython<std::shared_ptr<Kelp>>(this, "read", sharedKelp,
                                             []() -> std::shared_ptr<Kelp> { pureVirtual("KelpSubBlock::read"); });
  }
  KelpInfo readInfo() const override
  {
    return callPython<KelpInfo>(this, "readInfo", castResult<KelpInfo>,
                                []() -> KelpInfo { pureVirtual("KelpSubBlock::readInfo"); });
  }
};

class PyKelpTileSubBlock : public KelpTileSubBlock
{
public:
  using KelpTileSubBlock::KelpTileSubBlock;

  std::shared_ptr<Kelp> read() const override
  {
    return callPython<std::shared_ptr<Kelp>>(this, "read", sharedKelp, [this] { return KelpTileSubBlock::read(); });
  }
  KelpInfo readInfo() const override
  {
    return callPython<KelpInfo>(this, "readInfo", castResult<KelpInfo>,
                                [this] { return KelpTileSubBlock::readInfo(); });
  }
  // A Python definition of read defines the planes too: they are cut from what it returns, not read
  // from the source.
  std::shared_ptr<Kelp> readPlane(std::uint64_t z, std::uint64_t c, std::uint64_t t,
                                  std::uint64_t numChannels) const override
  {
    bool pythonRead = false;
    {
      py::gil_scoped_acquire lock;
      pythonRead = static_cast<bool>(py::get_override(static_cast<const KelpTileSubBlock*>(this), "read"));
    }
    return unlocked([&] {
      return pythonRead ? KelpSubBlock::readPlane(z, c, t, numChannels)
                        : KelpTileSubBlock::readPlane(z, c, t, numChannels);
    });
  }
};

class PyKelpSliceProvider : public KelpSliceProvider
{
public:
  KelpInfo imgInfo() const override
  {
    return callPython<KelpInfo>(this, "imgInfo", castResult<KelpInfo>,
                                []() -> KelpInfo { pureVirtual("KelpSliceProvider::imgInfo"); });
  }
  Kelp slice(std::uint64_t z, std::uint64_t t) const override
  {
    return callPython<Kelp>(
      this, "slice", takeKelp, []() -> Kelp { pureVirtual("KelpSliceProvider::slice"); }, z, t);
  }
  Kelp allSlices(std::uint64_t t) const override
  {
    return callPython<Kelp>(
      this, "allSlices", takeKelp, [this, t] { return KelpSliceProvider::allSlices(t); }, t);
  }
  Kelp wholeImg() const override
  {
    return callPython<Kelp>(this, "wholeImg", takeKelp, [this] { return KelpSliceProvider::wholeImg(); });
  }
};

class PyKelpBlockProvider : public KelpBlockProvider
{
public:
  KelpInfo imgInfo() const override
  {
    return callPython<KelpInfo>(this, "imgInfo", castResult<KelpInfo>,
                                []() -> KelpInfo { pureVirtual("KelpBlockProvider::imgInfo"); });
  }
  std::uint64_t numBlocks() const override
  {
    return callPython<std::uint64_t>(this, "numBlocks", castResult<std::uint64_t>,
                                     []() -> std::uint64_t { pureVirtual("KelpBlockProvider::numBlocks"); });
  }
  Kelp block(std::uint64_t blockIdx) const override
  {
    return callPython<Kelp>(
      this, "block", takeKelp, []() -> Kelp { pureVirtual("KelpBlockProvider::block"); }, blockIdx);
  }
  ZVoxelCoordinate blockCoord(std::uint64_t blockIdx) const override
  {
    return callPython<ZVoxelCoordinate>(
      this, "blockCoord", castResult<ZVoxelCoordinate>,
      []() -> ZVoxelCoordinate { pureVirtual("KelpBlockProvider::blockCoord"); }, blockIdx);
  }
  Kelp wholeImg() const override
  {
    return callPython<Kelp>(this, "wholeImg", takeKelp, [this] { return KelpBlockProvider::wholeImg(); });
  }
};

// A Python method that calls the virtual operation `name` (so a Python definition, or the
// library's, serves it) without the interpreter lock. The work may run on another thread, where
// pybind11 cannot see that this call comes from the Python definition itself (super().read()):
// that is looked up here, on the calling thread, and a call that must take the library's
// definition tells the trampoline so (LibraryDefinition).
template <class Base, class Result, class... Args>
auto virtualCall(const char* name, Result (Base::*operation)(Args...) const)
{
  return [name, operation](const Base& self, Args... args) {
    const bool pythonDefinition = static_cast<bool>(py::get_override(&self, name));
    return withoutLock([&] {
      const LibraryDefinition library(pythonDefinition ? nullptr : &self, name);
      return (self.*operation)(args...);
    });
  };
}

template <class Class>
void defRepr(Class& cls, const char* text)
{
  cls.def("__repr__", [text](py::handle) { return text; });
}

void bindSubBlocks(py::module_& m)
{
  py::class_<KelpSubBlock, PyKelpSubBlock, std::shared_ptr<KelpSubBlock>> subBlock(m, "KelpSubBlock");
  subBlock
    .def(py::init_alias<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::uint64_t, std::uint64_t,
                        std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>(),
         py::arg("t"), py::arg("x"), py::arg("y"), py::arg("z"), py::arg("width"), py::arg("height"), py::arg("depth"),
         py::arg("xRatio"), py::arg("yRatio"), py::arg("zRatio"))
    .def("read", virtualCall("read", &KelpSubBlock::read))
    .def("readInfo", virtualCall("readInfo", &KelpSubBlock::readInfo));
  defRepr(subBlock, "<_tessera.KelpSubBlock>");

  // A plain library object for the class itself, the trampoline only for Python subclasses.
  py::class_<KelpTileSubBlock, KelpSubBlock, PyKelpTileSubBlock, std::shared_ptr<KelpTileSubBlock>> tile(
    m, "KelpTileSubBlock");
  tile.def(py::init<KelpSource, std::uint64_t, std::uint64_t, std::uint64_t, ImgMergeMode>(), py::arg("source"),
           py::arg("xRatio") = 1, py::arg("yRatio") = 1, py::arg("zRatio") = 1,
           py::arg("downsampleCombineMode") = ImgMergeMode::Interpolation);
  defRepr(tile, "<_tessera.KelpTileSubBlock>");
}

void bindSliceProvider(py::module_& m)
{
  py::class_<KelpSliceProvider, PyKelpSliceProvider> cls(m, "KelpSliceProvider");
  cls.def(py::init_alias<>())
    .def("imgInfo", virtualCall("imgInfo", &KelpSliceProvider::imgInfo))
    .def("slice", virtualCall("slice", &KelpSliceProvider::slice), py::arg("z"), py::arg("t"))
    .def("allSlices", virtualCall("allSlices", &KelpSliceProvider::allSlices), py::arg("t"))
    .def("wholeImg", virtualCall("wholeImg", &KelpSliceProvider::wholeImg));
  defRepr(cls, "<_tessera.KelpSliceProvider>");
}

void bindBlockProvider(py::module_& m)
{
  py::class_<KelpBlockProvider, PyKelpBlockProvider> cls(m, "KelpBlockProvider");
  cls.def(py::init_alias<>())
    .def("imgInfo", virtualCall("imgInfo", &KelpBlockProvider::imgInfo))
    .def("numBlocks", virtualCall("numBlocks", &KelpBlockProvider::numBlocks))
    .def("block", virtualCall("block", &KelpBlockProvider::block), py::arg("blockIdx"))
    .def("blockCoord", virtualCall("blockCoord", &KelpBlockProvider::blockCoord), py::arg("blockIdx"))
    .def("wholeImg", virtualCall("wholeImg", &KelpBlockProvider::wholeImg));
  defRepr(cls, "<_tessera.KelpBlockProvider>");
}

// A provider's calls come back on worker threads, which take the interpreter lock per call: the
// calling thread must not hold it while it waits for them.
template <class Provider>
void writeFromProvider(const QString& filename, Provider& provider, FileFormat format, KelpWriteParameters paras)
{
  withoutLock([&] { Kelp::writeImg(filename, provider, format, paras); });
}

// Kelp.writeImg, bound after the provider classes so that its signatures name them.
void bindProviderWrites(py::module_& m)
{
  auto cls = py::reinterpret_borrow<py::class_<Kelp, std::shared_ptr<Kelp>>>(m.attr("Kelp"));
  cls
    .def_static("writeImg", &writeFromProvider<KelpSliceProvider>, py::arg("filename"), py::arg("sliceProvider"),
                py::arg("format") = FileFormat::Unknown, py::arg("paras") = KelpWriteParameters(),
                "Write an image to 'filename' using a KelpSliceProvider (slice-by-slice).")
    .def_static("writeImg", &writeFromProvider<KelpBlockProvider>, py::arg("filename"), py::arg("blockProvider"),
                py::arg("format") = FileFormat::Unknown, py::arg("paras") = KelpWriteParameters(),
                "Write an image to 'filename' using a KelpBlockProvider (block-by-block).");
}

}  // namespace

void bindProviders(py::module_& m)
{
  bindSubBlocks(m);
  bindSliceProvider(m);
  bindBlockProvider(m);
  bindProviderWrites(m);
}

}  // namespace vorn::python
