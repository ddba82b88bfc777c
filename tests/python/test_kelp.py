import gc
import json
import sys
import types
import weakref

import numpy as np
import pytest

import _tessera as t

DTYPES = [np.uint8, np.uint16, np.uint32, np.uint64, np.int8, np.int16, np.int32, np.int64, np.float32,
          np.float64]
FORMATS = {"u": t.VoxelFormat.Unsigned, "i": t.VoxelFormat.Signed, "f": t.VoxelFormat.Float}


def info_of(img):
    i = img.info
    return (i.width, i.height, i.depth, i.numChannels, i.numTimes, i.voxelFormat, i.bytesPerVoxel)


def test_empty_and_info_constructors():
    for img in (t.Kelp(), t.Kelp(t.KelpInfo())):
        assert img.isEmpty() and img.data == [] and img.to_arrays("no such framework") == []
    img = t.Kelp(t.KelpInfo(3, 2, 2, bytePerVox=2, voxelFormat=t.VoxelFormat.Signed))
    assert not img.isEmpty()
    assert np.all(img.data[0] == -32768) and img.data[0].shape == (1, 2, 2, 3)
    assert np.all(t.Kelp(t.KelpInfo(3, 2, bytePerVox=4, voxelFormat=t.VoxelFormat.Float)).data[0] == 0)
    assert t.Kelp.__doc__.startswith("\nKelp \u2014 multidimensional image container")
    with pytest.raises(TypeError):
        t.Kelp(imgInfo=t.KelpInfo(2, 2))  # the info constructor takes its argument by position


@pytest.mark.parametrize("dtype", DTYPES)
def test_numpy_round_trip_shares_memory(dtype):
    a = (np.arange(2 * 5 * 6 * 4) % 100).astype(dtype).reshape(2, 5, 6, 4)
    img = t.Kelp(a)
    kind = np.dtype(dtype)
    assert info_of(img) == (4, 6, 5, 2, 1, FORMATS[kind.kind], kind.itemsize)
    assert img._owners == [a] and img._owners[0] is a
    (out,) = img.data
    assert out.dtype == kind and out.shape == a.shape and out.flags.writeable
    assert np.shares_memory(out, a)
    a[1, 2, 3, 1] = 42
    assert out[1, 2, 3, 1] == 42
    assert np.shares_memory(img.to_arrays("numpy")[0], a)
    assert np.shares_memory(img.to_arrays()[0], a)
    mv = img.to_arrays("memview")[0]
    assert isinstance(mv, memoryview) and mv.shape == a.shape and np.shares_memory(np.asarray(mv), a)
    view = img.to_arrays("array_api")[0]
    assert view.shape == a.shape and type(view).__name__ not in dir(t)
    assert np.shares_memory(np.from_dlpack(view), a)


def test_copy_paths_through_strides_and_layouts():
    base = np.arange(2 * 3 * 4 * 5, dtype=np.int16).reshape(2, 3, 4, 5)
    cases = [
        (np.asfortranarray(base), "CZYX", base),
        (base[:, ::-1, :, ::2], "CZYX", base[:, ::-1, :, ::2]),
        (base, "czyx", base),
        (base[0], "ZYX", base[0][None]),
        (base[0, 0], "YX", base[0, 0][None, None]),
        (base[0, 0], "XY", base[0, 0].T[None, None]),
        (base, "QZYX", base[:1]),  # an axis the image ignores is read at index 0
        (base, "CYYX", base[:, :1]),  # the last Y counts, the first is ignored
        (base.transpose(3, 2, 1, 0), "XYZC", base),
    ]
    for array, layout, expected in cases:
        img = t.Kelp(array, layout=layout)
        assert np.array_equal(img.data[0], np.broadcast_to(expected, img.data[0].shape)), layout
        assert not np.shares_memory(img.data[0], array)
        assert not hasattr(img, "_owners")
        with pytest.raises(t.ZException, match="^Input ndarray not CPU C-contiguous in CZYX; set "
                                               "copy_if_needed=True or adjust layout$"):
            t.Kelp(array, layout=layout, copy_if_needed=False)


def test_extent_one_axes_never_break_contiguity():
    a = np.zeros((1, 3, 1, 4), dtype=np.uint8)
    strided = np.lib.stride_tricks.as_strided(a, strides=(999, 4, 777, 1), writeable=True)
    img = t.Kelp(strided, copy_if_needed=False)
    assert np.shares_memory(img.data[0], a)


def test_info_argument_and_defaults():
    info = t.KelpInfo()
    info.voxelSizeUnit = t.VoxelSizeUnit.um
    info.voxelSizeX = 0.25
    info.channelNames = ["only one"]
    info.timeStamps = [5.0]
    img = t.Kelp(np.zeros((2, 1, 3, 3), np.float32), info)
    got = img.info
    assert got.voxelSizeUnit is t.VoxelSizeUnit.um and got.voxelSizeX == 0.25
    assert got.channelNames == ["only one", ""] and got.timeStamps == [5.0] and len(got.channelColors) == 2


@pytest.mark.parametrize("array, layout, error, text", [
    (np.zeros((2, 3, 4), np.uint8), "CZYX", ValueError,
     "layout length must match ndarray ndim (or 3 for single-channel 3D)"),
    (np.zeros((2, 3, 4), np.uint8), "CZX", ValueError, "layout must contain Y and X axes"),
    (np.zeros((0, 3, 4, 4), np.uint8), "abc", t.ZException, "Empty ndarray"),  # emptiness before layout
    (np.zeros((1, 1, 4, 4), bool), "CZYX", t.ZException, "ndarray dtype is not supported"),
    (np.zeros((1, 1, 4, 4), np.complex64), "CZYX", t.ZException, "ndarray dtype is not supported"),
    (np.zeros((1, 1, 4, 4), np.float16), "CZYX", t.ZException, "ndarray dtype is not supported"),
])
def test_import_refusals(array, layout, error, text):
    with pytest.raises(error) as e:
        t.Kelp(array, layout=layout)
    assert str(e.value) == text


def test_read_only_and_non_arrays_match_no_constructor():
    a = np.zeros((1, 1, 2, 2), np.uint8)
    a.flags.writeable = False
    for bad in (a, b"abcd", 3.0, None):
        with pytest.raises(TypeError):
            t.Kelp(bad)
    with pytest.raises(TypeError):
        t.Kelp(np.zeros((1, 1, 2, 2), np.uint8), copy_if_needed=1)


class FakeDeviceArray:
    def __dlpack_device__(self):
        return (2, 0)  # CUDA

    def __dlpack__(self, stream=None):
        raise AssertionError("a device array must not be exported")


def test_device_arrays_are_refused():
    with pytest.raises(t.ZException, match="^GPU-backed nb::ndarray is not supported; please move data to CPU "
                                           "or pass a CPU array$"):
        t.Kelp(FakeDeviceArray())
    with pytest.raises(t.ZException, match="or pass CPU arrays$"):
        t.Kelp([np.zeros((1, 1, 2, 2), np.uint8), FakeDeviceArray()])


def test_list_of_arrays():
    arrays = [np.full((1, 2, 3, 4), i, np.uint16) for i in range(3)]
    img = t.Kelp(arrays)
    assert info_of(img)[:5] == (4, 3, 2, 1, 3) and img.info.timeStamps == [0.0, 1.0, 2.0]
    assert img._owners == arrays and all(o is a for o, a in zip(img._owners, arrays))
    assert all(np.shares_memory(d, a) for d, a in zip(img.data, arrays))

    copied = t.Kelp([np.asfortranarray(a) for a in arrays])
    assert [int(d[0, 0, 0, 0]) for d in copied.data] == [0, 1, 2] and not hasattr(copied, "_owners")
    with pytest.raises(t.ZException, match="^Input arrays not CPU C-contiguous in CZYX"):
        t.Kelp([arrays[0], np.asfortranarray(arrays[1])], copy_if_needed=False)
    with pytest.raises(t.ZException, match="^ndarrays in the list are not compatible$"):
        t.Kelp([np.zeros((1, 1, 4, 4), np.uint8), np.zeros((1, 1, 4, 5), np.uint8)])
    with pytest.raises(t.ZException, match="^ndarrays in the list are not compatible$"):
        t.Kelp([np.zeros((1, 1, 4, 4), np.uint8), np.zeros((1, 1, 4, 4), np.int8)])
    assert t.Kelp([]).isEmpty()


def test_owners_are_read_only_and_hold_the_memory():
    img = t.Kelp(np.arange(16, dtype=np.uint8).reshape(1, 1, 4, 4))
    for action in (lambda: delattr(img, "_owners"), lambda: setattr(img, "_owners", [])):
        with pytest.raises(AttributeError):
            action()
    img._owners.clear()  # a fresh list each time: nothing the image holds
    gc.collect()
    np.zeros(10**6)  # reuse freed memory, if any
    assert img.data[0].ravel().tolist() == list(range(16))


def test_arrays_outlive_their_image():
    img = t.Kelp(t.KelpInfo(4, 3, 2, 2, 2, bytePerVox=8, voxelFormat=t.VoxelFormat.Float))
    watch = weakref.ref(img)
    arrays = img.data
    assert [a.shape for a in arrays] == [(2, 2, 3, 4)] * 2
    arrays[1][:] = 2.5
    del img
    gc.collect()
    assert watch() is None  # arrays keep the voxel blocks alive, not the image object
    assert np.all(arrays[1] == 2.5) and np.all(arrays[0] == 0)
    arrays[0][...] = 1.0


def test_wrapped_source_outlives_its_image_through_exports():
    img = t.Kelp([np.arange(8, dtype=np.int32).reshape(1, 1, 2, 4)])
    out = img.data[0]
    del img
    gc.collect()
    assert out.ravel().tolist() == list(range(8))


def test_info_setter_keeps_or_refuses():
    img = t.Kelp(t.KelpInfo(4, 4, 1, 2))
    old = img.data[0]
    old[:] = 9
    info = img.info
    info.voxelSizeX = 3.0
    info.channelNames = ["a", "b"]
    img.info = info
    assert img.info.voxelSizeX == 3.0 and np.shares_memory(img.data[0], old)
    copy = img.info
    copy.voxelSizeY = 7.0
    assert img.info.voxelSizeY == 1.0  # the getter returns a copy
    for change in ({"width": 5}, {"numChannels": 1}, {"numTimes": 2}, {"bytesPerVoxel": 2},
                   {"voxelFormat": t.VoxelFormat.Signed}):
        bad = img.info
        for key, value in change.items():
            setattr(bad, key, value)
        with pytest.raises(t.ZException, match="extents or voxel type differ from its buffers"):
            img.info = bad
    assert info_of(img) == (4, 4, 1, 2, 1, t.VoxelFormat.Unsigned, 1)
    assert np.all(old == 9) and np.all(img.data[0] == 9)
    empty = t.Kelp()
    empty.info = t.KelpInfo(3, 3)  # no buffers to disagree with
    assert empty.isEmpty() and empty.data == []


def test_repr_is_the_info_json():
    for img in (t.Kelp(), t.Kelp(np.zeros((1, 2, 3, 4), np.int64))):
        text = repr(img)
        assert text.startswith("<_tessera.Kelp ") and text.endswith(">")
        body = text[len("<_tessera.Kelp "):-1]
        assert body == repr(img.info)[len("<_tessera.KelpInfo "):-1]
        assert json.loads(body)["bytesPerVoxel"] == (1 if img.isEmpty() else 8)


def test_unknown_framework():
    img = t.Kelp(t.KelpInfo(2, 2))
    for name in ("NumPy", "cupy", ""):
        with pytest.raises(t.ZException) as e:
            img.to_arrays(name)
        assert str(e.value) == (f"Unknown framework: {name}. Use one of: numpy, torch, tensorflow, jax, "
                                "array_api, memview.")
    with pytest.raises(TypeError):
        img.to_arrays(3)


def test_framework_dispatch_through_importable_modules(monkeypatch):
    seen = []

    def from_dlpack(obj):
        seen.append(obj)
        return np.from_dlpack(obj) if hasattr(obj, "__dlpack__") else "capsule"

    tf = types.ModuleType("tensorflow")
    tf.experimental = types.SimpleNamespace(dlpack=types.SimpleNamespace(from_dlpack=from_dlpack))
    jax = types.ModuleType("jax")
    jax_dlpack = types.ModuleType("jax.dlpack")
    jax_dlpack.from_dlpack = from_dlpack
    jax.dlpack = jax_dlpack
    for name, module in (("tensorflow", tf), ("jax", jax), ("jax.dlpack", jax_dlpack)):
        monkeypatch.setitem(sys.modules, name, module)
    img = t.Kelp(t.KelpInfo(2, 2, numTimes=2))
    assert img.to_arrays("tf") == ["capsule", "capsule"] and img.to_arrays("tensorflow") == ["capsule"] * 2
    jax_arrays = img.to_arrays("jax")
    assert len(jax_arrays) == 2 and np.shares_memory(jax_arrays[0], img.data[0])


torch = pytest.importorskip("torch")

TORCH_TYPES = [torch.uint8, torch.int8, torch.int16, torch.int32, torch.int64, torch.float32, torch.float64]


@pytest.mark.parametrize("dtype", TORCH_TYPES)
def test_torch_round_trip_shares_memory(dtype):
    x = torch.arange(2 * 3 * 4 * 5).to(dtype).reshape(2, 3, 4, 5)
    img = t.Kelp(x)
    assert img._owners[0] is x
    out = img.to_arrays()  # auto follows the owner's framework
    assert isinstance(out[0], torch.Tensor) and out[0].dtype == dtype
    assert out[0].data_ptr() == x.data_ptr()
    assert img.to_arrays("pytorch")[0].data_ptr() == x.data_ptr()
    assert np.shares_memory(img.data[0], x.numpy())
    x[1, 2, 3, 4] = 7
    assert img.data[0][1, 2, 3, 4] == 7
    # An image of its own goes to torch without a copy as well.
    own = t.Kelp(np.ones((1, 1, 2, 2), dtype=x.numpy().dtype))
    y = own.to_arrays("torch")[0]
    y += 1
    assert np.all(own.data[0] == 2)
    del own
    gc.collect()
    assert torch.all(y == 2)


@pytest.mark.parametrize("dtype", [np.uint16, np.uint32, np.uint64])
def test_torch_cannot_take_wide_unsigned_types(dtype):
    img = t.Kelp(np.zeros((1, 1, 2, 2), dtype))
    with pytest.raises(t.ZException, match=f"PyTorch has no tensor type for {np.dtype(dtype).name} voxels"):
        img.to_arrays("torch")


def test_torch_tensors_copied_and_refused():
    x = torch.arange(24, dtype=torch.float32).reshape(2, 3, 4)
    img = t.Kelp(x.transpose(1, 2), layout="CXY")  # copied through the DLPack strides
    assert np.array_equal(img.data[0][:, 0], x.numpy())
    with pytest.raises(TypeError):
        t.Kelp(torch.zeros((1, 1, 2, 2), requires_grad=True))
