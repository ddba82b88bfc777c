// Array import (sharing or copying) and export (sharing) through DLPack and the buffer protocol.
#include "python/arrays.h"
#include "python/unlocked.h"

#include <cctype>
#include <cstring>
#include <functional>
#include <stdexcept>

#include <dlpack/dlpack.h>
#include <fmt/format.h>
#include <pybind11/numpy.h>

#include "img/core/voxeltype.h"
#include "img/core/zexception.h"

namespace vorn::python {

namespace {

// Turns Python arrays into image blocks and image blocks back into Python arrays. On import,
// loadNdArray fills an NdArray whose keeper owns the export; the two kelpFrom functions derive a
// KelpInfo from it, then either wrap the memory as blocks tied to that keeper or copy it through
// the strides. On export, blockViews checks the image and makes one BlockView per time point,
// which numpy() or dlpack() hands out with a block reference of its own. kelpOwners recognises
// borrowed blocks by their deleter type. bindArrayTypes must run before an export to "jax" or
// "array_api", because those pass a BlockView to Python as an object.
constexpr int kUnsupportedType = -1;

// What keeps an imported array's memory valid: the buffer view or the DLPack tensor we took, and
// a reference to the object itself.
struct ArrayExport
{
  // A strong reference, given back in ReleaseArrayExport. The buffer path sets view and hasView,
  // the DLPack path sets tensor, never both.
  PyObject* source = nullptr;
  Py_buffer view{};
  bool hasView = false;
  DLManagedTensor* tensor = nullptr;
};

// Deleter of the keeper; its type also identifies blocks borrowed from Python (kelpOwners).
struct ReleaseArrayExport
{
  // Held typed here because the shared_ptr<void> hides it; kelpOwners reads source through this
  // pointer.
  ArrayExport* exported;

  void operator()(void*) const noexcept
  {
    // After the interpreter has gone there is nothing left to release.
    if (Py_IsInitialized()) {
      // The last block may be dropped on a thread that does not hold the interpreter lock, and the
      // calls below touch Python objects. Ensure also works when the lock is already held.
      const PyGILState_STATE state = PyGILState_Ensure();
      if (exported->hasView)
        PyBuffer_Release(&exported->view);
      // DLPack allows a null deleter, meaning the producer has nothing to free.
      if (exported->tensor != nullptr && exported->tensor->deleter != nullptr)
        exported->tensor->deleter(exported->tensor);
      // Dropped after the view and the tensor, so the object outlives the exports taken from it.
      Py_XDECREF(exported->source);
      PyGILState_Release(state);
    }
    delete exported;
  }
};

// Takes ownership of exported: from here on only the deleter frees it. Callers hand it over before
// they do anything that can throw.
std::shared_ptr<void> makeKeeper(ArrayExport* exported)
{
  return std::shared_ptr<void>(exported, ReleaseArrayExport{exported});
}

// (type code, bits) of a buffer-protocol format of one native-order element.
void typeOfBufferFormat(const char* format, Py_ssize_t itemSize, int& code, int& bits)
{
  code = kUnsupportedType;
  bits = static_cast<int>(itemSize * 8);
  // The buffer protocol defines a missing format as unsigned bytes.
  if (format == nullptr)
    format = "B";
  if (*format == '@' || *format == '=' || *format == '<')
    ++format;
  else if ((*format == '>' || *format == '!') && itemSize > 1)
    return;  // foreign byte order
  else if (*format == '>' || *format == '!')
    ++format;
  // Exactly one letter must remain. This refuses structured and repeated formats such as "ff" or
  // "3B", and it also keeps the terminator away from strchr, which would find it in any string.
  if (format[0] == '\0' || format[1] != '\0')
    return;
  if (std::strchr("bhilqn", format[0]) != nullptr)
    code = kDLInt;
  else if (std::strchr("BHILQN", format[0]) != nullptr)
    code = kDLUInt;
  else if (std::strchr("efd", format[0]) != nullptr)
    code = kDLFloat;
}

bool loadBuffer(py::handle src, NdArray& array)
{
  auto* exported = new ArrayExport;
  // PyBUF_RECORDS asks for a writable buffer with strides and format. Writable matters because a
  // shared block lets image operations write into the caller's memory.
  if (PyObject_GetBuffer(src.ptr(), &exported->view, PyBUF_RECORDS) != 0) {
    PyErr_Clear();  // read-only or not strided: no match
    // No view was acquired, so the struct is deleted directly and not through the keeper, which
    // would have a source to release.
    delete exported;
    return false;
  }
  exported->hasView = true;
  exported->source = src.inc_ref().ptr();
  array.keeper = makeKeeper(exported);
  const Py_buffer& view = exported->view;
  typeOfBufferFormat(view.format, view.itemsize, array.typeCode, array.bits);
  // buf is the first logical element, not the lowest address, so negative strides (a reversed
  // array) work from here without adjustment.
  array.data = static_cast<std::uint8_t*>(view.buf);
  for (int i = 0; i < view.ndim; ++i) {
    array.shape.push_back(view.shape[i]);
    array.byteStrides.push_back(view.strides[i]);
  }
  return true;
}

bool loadDLPack(py::handle src, NdArray& array)
{
  py::object capsule;
  try {
    capsule = src.attr("__dlpack__")();
  } catch (py::error_already_set&) {
    return false;  // for instance a tensor that requires gradients
  }
  // The lookup succeeds only for a capsule still named "dltensor"; one that was already consumed,
  // or a result that is no capsule, sets a Python error and yields null.
  auto* tensor = static_cast<DLManagedTensor*>(PyCapsule_GetPointer(capsule.ptr(), "dltensor"));
  if (tensor == nullptr) {
    PyErr_Clear();
    return false;
  }
  // The rename marks the tensor as taken, so the capsule's destructor leaves it alone and only our
  // keeper calls its deleter. Without it the tensor would be freed twice. The capsule stores the
  // pointer to the name, which a literal keeps valid.
  PyCapsule_SetName(capsule.ptr(), "used_dltensor");
  auto* exported = new ArrayExport;
  exported->tensor = tensor;
  exported->source = src.inc_ref().ptr();
  array.keeper = makeKeeper(exported);

  const DLTensor& t = tensor->dl_tensor;
  // Covers producers without a usable __dlpack_device__, which loadNdArray could not sort out
  // beforehand.
  array.onCpu = t.device.device_type == kDLCPU;
  // Vector elements (more than one lane) have no voxel equivalent.
  array.typeCode = t.dtype.lanes == 1 ? t.dtype.code : kUnsupportedType;
  array.bits = t.dtype.bits;
  array.data = static_cast<std::uint8_t*>(t.data) + t.byte_offset;
  const std::int64_t itemSize = (t.dtype.bits + 7) / 8;
  // DLPack counts strides in elements and may omit them for a compact row-major array; NdArray
  // wants bytes. For shape (2, 3, 4) of 16-bit elements without strides, the loop runs from the
  // last axis and yields 4-axis step 2, then 8, then 24, while compact grows 2, 8, 24, 48.
  std::int64_t compact = itemSize;
  array.shape.assign(t.shape, t.shape + t.ndim);
  array.byteStrides.resize(t.ndim);
  for (int i = t.ndim - 1; i >= 0; --i) {
    array.byteStrides[i] = t.strides != nullptr ? t.strides[i] * itemSize : compact;
    compact *= std::max<std::int64_t>(t.shape[i], 1);
  }
  return true;
}

struct Axes
{
  std::array<int, 4> positions;  // C, Z, Y, X
  KelpInfo info;
};

// An axis missing from the layout (position -1) has extent 1 and stride 0, so the size and copy
// code needs no special case for it.
std::int64_t extentOf(const NdArray& a, int position)
{
  return position < 0 ? 1 : a.shape[position];
}
std::int64_t strideOf(const NdArray& a, int position)
{
  return position < 0 ? 0 : a.byteStrides[position];
}

Axes infoFromNdarray(const NdArray& a, const KelpInfo& imgInfo, const std::string& layout)
{
  // A null data pointer counts as zero elements, so it is refused together with arrays that have
  // an extent of 0. This comes before the layout is parsed, so an empty array raises ZException
  // whatever its layout.
  std::int64_t count = a.data == nullptr ? 0 : 1;
  for (std::int64_t extent : a.shape)
    count *= extent;
  if (count == 0)
    throw ZException("Empty ndarray");
  // Starts from the caller's info; size, time count and voxel type are then overwritten from the
  // array, and updateDefaults runs last, when those are known.
  Axes axes{parseLayout(layout, a.shape.size()), imgInfo};
  const auto [c, z, y, x] = axes.positions;
  KelpInfo& info = axes.info;
  info.width = static_cast<std::uint64_t>(extentOf(a, x));
  info.height = static_cast<std::uint64_t>(extentOf(a, y));
  info.depth = static_cast<std::uint64_t>(extentOf(a, z));
  info.numChannels = static_cast<std::uint64_t>(extentOf(a, c));
  info.numTimes = 1;
  info.bytesPerVoxel = static_cast<std::uint64_t>((a.bits + 7) / 8);
  switch (a.typeCode) {
    case kDLInt:
      info.voxelFormat = VoxelFormat::Signed;
      break;
    case kDLUInt:
      info.voxelFormat = VoxelFormat::Unsigned;
      break;
    case kDLFloat:
      info.voxelFormat = VoxelFormat::Float;
      break;
    default:
      throw ZException("ndarray dtype is not supported");
  }
  // Widths without a voxel type (16-bit floats, say) would only fail later, in every operation.
  if (a.bits % 8 != 0 || !isSupportedVoxelType(info.voxelFormat, info.bytesPerVoxel))
    throw ZException("ndarray dtype is not supported");
  info.updateDefaults();
  return axes;
}

// Walks from the last axis, growing the expected stride by each extent. Strides of axes with
// extent 1 are ignored, since no step is ever taken along them. For 8-bit shape (1, 5, 4, 3) the
// strides must be 1 for X, 3 for Y and 12 for Z, while C may hold anything.
bool isCContiguous(const NdArray& a, std::uint64_t itemSize)
{
  std::int64_t expected = static_cast<std::int64_t>(itemSize);
  for (std::size_t i = a.shape.size(); i-- > 0;) {
    if (a.shape[i] > 1 && a.byteStrides[i] != expected)
      return false;
    expected *= std::max<std::int64_t>(a.shape[i], 1);
  }
  return true;
}

bool shareable(const NdArray& a, const KelpInfo& info, const std::string& layout)
{
  // The layout text must match exactly: lower-case letters pass parseLayout, yet such an array is
  // copied. An array of fewer than four axes is copied too, even when it is contiguous.
  return layout == kVoxelAxisOrder && a.onCpu && isCContiguous(a, info.bytesPerVoxel);
}

// Copies the array voxel by voxel into block t through its strides; axes the layout does not
// name are read at index 0.
void copyIntoBlock(const NdArray& a, const Axes& axes, Kelp& img, std::uint64_t t)
{
  const KelpInfo& info = img.info();
  const auto [pc, pz, py_, px] = axes.positions;
  // Signed on purpose: strides may be negative, and the index casts below keep the offset
  // arithmetic from turning unsigned.
  const std::int64_t sC = strideOf(a, pc), sZ = strideOf(a, pz), sY = strideOf(a, py_), sX = strideOf(a, px);
  const std::uint64_t bpv = info.bytesPerVoxel;
  const std::uint64_t rowBytes = info.width * bpv;
  std::uint8_t* out = img.data(t);
  // The output is written densely in C, Z, Y, X order whatever the source order. Take 8-bit "YXC"
  // data of 2 rows, 3 columns and 3 channels, with strides sY 9, sX 3, sC 1: channel 1, row 1,
  // column 2 is read at offset 1 + 9 + 6 = 16.
  for (std::uint64_t c = 0; c < info.numChannels; ++c)
    for (std::uint64_t z = 0; z < info.depth; ++z)
      for (std::uint64_t y = 0; y < info.height; ++y, out += rowBytes) {
        const std::uint8_t* row = a.data + static_cast<std::int64_t>(c) * sC + static_cast<std::int64_t>(z) * sZ +
                                  static_cast<std::int64_t>(y) * sY;
        // Voxels adjacent within the row allow one copy per row; otherwise, as with interleaved
        // channels, they are gathered singly.
        if (sX == static_cast<std::int64_t>(bpv)) {
          std::memcpy(out, row, rowBytes);
          continue;
        }
        for (std::uint64_t x = 0; x < info.width; ++x)
          std::memcpy(out + x * bpv, row + static_cast<std::int64_t>(x) * sX, bpv);
      }
}

// The element type of an exported block: the info's voxel type, any format but Unsigned and
// Float being taken as signed.
std::pair<VoxelFormat, std::uint64_t> exportType(const KelpInfo& info)
{
  const VoxelFormat format = info.voxelFormat == VoxelFormat::Unsigned || info.voxelFormat == VoxelFormat::Float
                               ? info.voxelFormat
                               : VoxelFormat::Signed;
  if (!isSupportedVoxelType(format, info.bytesPerVoxel))
    throw ZException("Incorrect Img Info");
  return {format, info.bytesPerVoxel};
}

DLDataType dlpackType(VoxelFormat format, std::uint64_t bytes)
{
  const std::uint8_t code = format == VoxelFormat::Unsigned ? kDLUInt
                            : format == VoxelFormat::Float  ? kDLFloat
                                                            : kDLInt;
  return DLDataType{code, static_cast<std::uint8_t>(bytes * 8), 1};
}

// One exported block with everything its DLPack description points at.
struct ExportedBlock
{
  // This reference keeps the voxels alive for as long as the consumer holds the tensor.
  Kelp::Block block;
  // shape and strides live beside the tensor because it points into them; the struct therefore
  // stays at one heap address until the deleter runs.
  std::int64_t shape[4];
  std::int64_t strides[4];
  DLManagedTensor tensor;
};

// The view of one block that exports are made from.
struct BlockView
{
  Kelp::Block block;
  VoxelFormat format;
  std::uint64_t bytes;
  std::array<std::int64_t, 4> shape;

  // A fresh DLPack tensor; its deleter (any thread) drops the block reference.
  py::capsule dlpack() const
  {
    auto* e = new ExportedBlock{block, {}, {}, {}};
    // Strides in elements, as DLPack wants them: shape (2, 5, 4, 3) gives 60, 12, 3, 1. numpy()
    // computes the same steps in bytes, so 32-bit floats give 240, 48, 12, 4 there.
    std::int64_t stride = 1;
    for (int i = 3; i >= 0; --i) {
      e->shape[i] = shape[i];
      e->strides[i] = stride;
      stride *= shape[i];
    }
    DLTensor& t = e->tensor.dl_tensor;
    t.data = block.get();
    t.device = DLDevice{kDLCPU, 0};
    t.ndim = 4;
    t.dtype = dlpackType(format, bytes);
    t.shape = e->shape;
    t.strides = e->strides;
    t.byte_offset = 0;
    // Leads the deleter from the tensor back to the whole ExportedBlock.
    e->tensor.manager_ctx = e;
    e->tensor.deleter = [](DLManagedTensor* self) { delete static_cast<ExportedBlock*>(self->manager_ctx); };
    PyObject* capsule = PyCapsule_New(&e->tensor, "dltensor", [](PyObject* self) {
      // An unconsumed tensor is ours to free; a consumer renames the capsule.
      if (PyCapsule_IsValid(self, "used_dltensor"))
        return;
      // The destructor can run while an exception is in flight; the pending error is set aside so
      // that the capsule call and the deleter neither see nor replace it.
      PyObject *type, *value, *traceback;
      PyErr_Fetch(&type, &value, &traceback);
      auto* tensor = static_cast<DLManagedTensor*>(PyCapsule_GetPointer(self, "dltensor"));
      if (tensor != nullptr)
        tensor->deleter(tensor);
      PyErr_Restore(type, value, traceback);
    });
    if (capsule == nullptr) {
      // Without a capsule no destructor exists, so the block reference has to be dropped here.
      delete e;
      throw py::error_already_set();
    }
    return py::reinterpret_steal<py::capsule>(capsule);
  }

  py::array numpy() const
  {
    py::dtype dtype = dispatchVoxel(format, bytes, [](auto tag) {
      using T = typename decltype(tag)::type;
      return py::dtype::of<T>();
    });
    std::vector<py::ssize_t> byteStrides(4);
    py::ssize_t stride = static_cast<py::ssize_t>(bytes);
    for (int i = 3; i >= 0; --i) {
      byteStrides[i] = stride;
      stride *= shape[i];
    }
    // The capsule holds its own copy of the block pointer on the heap. Passing it as the array's
    // base makes NumPy reference the memory instead of copying it, and frees the reference when
    // the last array over it dies.
    py::capsule base(new Kelp::Block(block), [](void* p) { delete static_cast<Kelp::Block*>(p); });
    return py::array(dtype, std::vector<py::ssize_t>(shape.begin(), shape.end()), byteStrides, block.get(), base);
  }
};

std::vector<BlockView> blockViews(const Kelp& img)
{
  std::vector<BlockView> views;
  const KelpInfo& info = img.info();
  // An image without voxels exports as no arrays and raises nothing, even if its voxel type is
  // unsupported; the type is checked only after this.
  if (img.numBuffers() == 0 || info.width == 0 || info.height == 0 || info.depth == 0 || info.numChannels == 0 ||
      info.numTimes == 0)
    return views;
  const auto [format, bytes] = exportType(info);
  // Checked up front because the loop asks for one block per time point. Surplus blocks are not
  // exported.
  if (img.numBuffers() < info.numTimes)
    throw ZException(fmt::format("img <{}> has {} blocks only", info, img.numBuffers()));
  const std::array<std::int64_t, 4> shape{static_cast<std::int64_t>(info.numChannels),
                                          static_cast<std::int64_t>(info.depth), static_cast<std::int64_t>(info.height),
                                          static_cast<std::int64_t>(info.width)};
  for (std::uint64_t t = 0; t < info.numTimes; ++t)
    views.push_back(BlockView{img.sharedData(t), format, bytes, shape});
  return views;
}

// The framework an image built from arrays came from, by the module of its first owner's class.
std::string frameworkOfOwners(const Kelp& img)
{
  try {
    py::list owners = kelpOwners(img);
    if (owners.empty())
      return "numpy";
    // Matches a substring of the module name, so "torch.nn.parameter" counts as torch and "jaxlib"
    // as jax. Only the first owner decides, even if the image was built from arrays of several
    // frameworks.
    const std::string module = py::str(py::type::handle_of(owners[0]).attr("__module__"));
    for (const char* name : {"torch", "tensorflow", "jax"})
      if (module.find(name) != std::string::npos)
        return name;
  } catch (py::error_already_set&) {
  }
  return "numpy";
}

}  // namespace

bool loadNdArray(py::handle src, NdArray& array)
{
  // Clears what an earlier load may have left, since the loaders append to shape and byteStrides
  // and set only some fields.
  array = NdArray{};
  array.source = py::reinterpret_borrow<py::object>(src);
  // A device array must reach the constructor, which refuses it with a clear message.
  if (py::hasattr(src, "__dlpack_device__")) {
    // Failure to get a usable device answer is no verdict: the object is still tried through the
    // protocols below.
    try {
      py::tuple device = src.attr("__dlpack_device__")();
      if (device.size() >= 1 && device[0].cast<int>() != kDLCPU) {
        array.onCpu = false;
        return true;
      }
    } catch (py::error_already_set&) {
    } catch (py::cast_error&) {
    }
  }
  // The buffer protocol goes first and its answer is final: a read-only array that also offers
  // DLPack is refused here, not retried through DLPack.
  if (PyObject_CheckBuffer(src.ptr()))
    return loadBuffer(src, array);
  if (py::hasattr(src, "__dlpack__"))
    return loadDLPack(src, array);
  return false;
}

std::array<int, 4> parseLayout(const std::string& layout, std::size_t ndim)
{
  if (layout.size() != ndim)
    throw std::invalid_argument("layout length must match ndarray ndim (or 3 for single-channel 3D)");
  std::array<int, 4> positions{-1, -1, -1, -1};
  for (std::size_t i = 0; i < layout.size(); ++i) {
    // The cast to unsigned char is required because toupper is undefined for negative values,
    // which a plain char may hold.
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(layout[i])));
    if (const auto* axis = std::strchr("CZYX", letter); axis != nullptr && letter != '\0')
      positions[axis - "CZYX"] = static_cast<int>(i);
  }
  // Only Y and X are compulsory; C and Z stay -1 when absent and then count as extent 1.
  if (positions[2] < 0 || positions[3] < 0)
    throw std::invalid_argument("layout must contain Y and X axes");
  return positions;
}

Kelp kelpFromNdarray(const NdArray& array, const KelpInfo& imgInfo, bool copyIfNeeded, const std::string& layout)
{
  // Must precede infoFromNdarray: an array refused by its device has no data pointer or shape yet
  // and would be reported as empty.
  if (!array.onCpu)
    throw ZException("GPU-backed nb::ndarray is not supported; please move data to CPU or pass a CPU array");
  const Axes axes = infoFromNdarray(array, imgInfo, layout);
  Kelp img;
  if (shareable(array, axes.info, layout)) {
    // The block points at the voxels but shares ownership with the keeper, so the export lives as
    // long as any block does. Image and source array then see each other's writes.
    img.wrapBlocks({Kelp::Block(array.keeper, array.data)}, axes.info);
    return img;
  }
  if (!copyIfNeeded)
    throw ZException("Input ndarray not CPU C-contiguous in CZYX; set copy_if_needed=True or adjust layout");
  // The keeper holds the source memory.
  return withoutLockFor(2 * axes.info.timeByteNumber(), [&] {
    Kelp copy(axes.info);
    copyIntoBlock(array, axes, copy, 0);
    return copy;
  });
}

Kelp kelpFromNdarrayList(const std::vector<NdArray>& arrays, const KelpInfo& imgInfo, bool copyIfNeeded,
                         const std::string& layout)
{
  if (arrays.empty())
    return Kelp();
  for (const NdArray& array : arrays)
    if (!array.onCpu)
      throw ZException("GPU-backed nb::ndarray is not supported; please move data to CPU or pass CPU arrays");
  std::vector<Axes> axes;
  for (const NdArray& array : arrays) {
    axes.push_back(infoFromNdarray(array, imgInfo, layout));
    // Taken anew in each round, after the push, because growing the vector invalidates earlier
    // references. Comparing with the first array is enough to make all of them agree.
    const KelpInfo& a = axes.front().info;
    const KelpInfo& b = axes.back().info;
    if (a.voxelFormat != b.voxelFormat || a.bytesPerVoxel != b.bytesPerVoxel || !a.isSameSize(b))
      throw ZException("ndarrays in the list are not compatible");
  }
  KelpInfo info = axes.front().info;
  // The arrays become the time points, in list order. The defaults are updated again because the
  // info so far described a single time point.
  info.numTimes = arrays.size();
  info.updateDefaults();

  // All or nothing: one array that cannot be shared makes the whole list be copied, so an image
  // never mixes borrowed and owned blocks.
  bool share = true;
  for (const NdArray& array : arrays)
    share = share && shareable(array, info, layout);
  Kelp img;
  if (share) {
    std::vector<Kelp::Block> blocks;
    for (const NdArray& array : arrays)
      blocks.emplace_back(array.keeper, array.data);
    img.wrapBlocks(std::move(blocks), info);
    return img;
  }
  if (!copyIfNeeded)
    throw ZException("Input arrays not CPU C-contiguous in CZYX; set copy_if_needed=True or adjust layout");
  return withoutLockFor(2 * info.timeByteNumber() * info.numTimes, [&] {
    Kelp copy(info);
    for (std::uint64_t t = 0; t < arrays.size(); ++t)
      copyIntoBlock(arrays[t], axes[t], copy, t);
    return copy;
  });
}

py::list kelpDataArrays(const Kelp& img)
{
  py::list arrays;
  for (const BlockView& view : blockViews(img))
    arrays.append(view.numpy());
  return arrays;
}

py::list kelpToArrays(const Kelp& img, const std::string& framework)
{
  py::list arrays;
  // An image without voxels returns before the framework name is looked at, so an unknown name
  // raises only for an image that has something to export.
  const std::vector<BlockView> views = blockViews(img);
  if (views.empty())
    return arrays;
  const std::string name = framework == "auto" ? frameworkOfOwners(img) : framework;
  std::function<py::object(const BlockView&)> make;
  if (name == "numpy") {
    make = [](const BlockView& v) -> py::object { return v.numpy(); };
  } else if (name == "torch" || name == "pytorch") {
    // PyTorch 1.x has no unsigned integer tensors wider than 8 bits.
    if (views.front().format == VoxelFormat::Unsigned && views.front().bytes > 1)
      throw ZException(fmt::format("PyTorch has no tensor type for {} voxels; use another framework or convert the "
                                   "image to a type PyTorch holds",
                                   img.info().dataTypeStdString()));
    // Imported only when asked for, so a framework need not be installed for the others to work; a
    // failed import surfaces as the Python error.
    py::object fromDLPack = py::module_::import("torch.utils.dlpack").attr("from_dlpack");
    make = [fromDLPack](const BlockView& v) { return fromDLPack(v.dlpack()); };
  } else if (name == "tensorflow" || name == "tf") {
    py::object fromDLPack = py::module_::import("tensorflow").attr("experimental").attr("dlpack").attr("from_dlpack");
    make = [fromDLPack](const BlockView& v) { return fromDLPack(v.dlpack()); };
  } else if (name == "jax") {
    py::object fromDLPack = py::module_::import("jax.dlpack").attr("from_dlpack");
    // JAX is given an object offering __dlpack__ and __dlpack_device__ rather than a bare capsule.
    // The cast copies the view, so the Python object holds its own block reference.
    make = [fromDLPack](const BlockView& v) { return fromDLPack(py::cast(v)); };
  } else if (name == "array_api") {
    make = [](const BlockView& v) { return py::cast(v); };
  } else if (name == "memview") {
    make = [](const BlockView& v) -> py::object { return py::memoryview(v.numpy()); };
  } else {
    throw ZException("Unknown framework: " + framework +
                     ". Use one of: numpy, torch, tensorflow, jax, array_api, memview.");
  }
  for (const BlockView& view : views)
    arrays.append(make(view));
  return arrays;
}

py::list kelpOwners(const Kelp& img)
{
  py::list owners;
  // get_deleter finds the deleter through the control block that a wrapped block shares with its
  // keeper, and yields null for other blocks, which are skipped. The list can thus be shorter than
  // the block count, and an object passed twice appears twice.
  for (std::uint64_t t = 0; t < img.numBuffers(); ++t)
    if (const auto* release = std::get_deleter<ReleaseArrayExport>(img.sharedData(t)))
      owners.append(py::handle(release->exported->source));
  return owners;
}

void bindArrayTypes()
{
  // A private scope: the type is reachable through the arrays it makes, not as a module attribute.
  static PyObject* scope = PyModule_New("_tessera._dlpack");
  if (scope == nullptr)
    throw py::error_already_set();
  py::module_ hidden = py::reinterpret_borrow<py::module_>(scope);
  py::class_<BlockView>(hidden, "DLPackArray", "A CPU array view of an image block that offers the DLPack exchange.")
    .def(
      "__dlpack__", [](const BlockView& v, const py::object&) { return v.dlpack(); }, py::arg("stream") = py::none())
    .def("__dlpack_device__", [](const BlockView&) { return py::make_tuple(static_cast<int>(kDLCPU), 0); })
    .def_property_readonly(
      "shape", [](const BlockView& v) { return py::make_tuple(v.shape[0], v.shape[1], v.shape[2], v.shape[3]); });
}

}  // namespace vorn::python
