import faulthandler
import gc
import threading
import weakref

import numpy as np
import pytest
import tifffile

import _tessera as t
from tiffsupport import tiff_registry, uncompressed, write_imagej  # noqa: F401 (fixture)

# A deadlock between the interpreter lock and the library's worker threads must fail the run, not
# hang it: the watchdog thread needs no interpreter lock to print every stack and exit.
DEADLOCK_SECONDS = 120


@pytest.fixture(autouse=True)
def deadlock_watchdog():
    faulthandler.dump_traceback_later(DEADLOCK_SECONDS, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def plane_value(z, c, tt):
    return 100 * tt + 10 * z + c


class Planes(t.KelpSliceProvider):
    """Plane z of time point t holds 100 t + 10 z + c in channel c; records the threads it ran on."""

    def __init__(self, depth, times=1, channels=2):
        super().__init__()
        self.shape = (channels, depth, times)
        self.threads = set()

    def imgInfo(self):
        c, d, n = self.shape
        return t.KelpInfo(4, 3, d, c, n, bytePerVox=2)

    def slice(self, z, tt):
        self.threads.add(threading.get_ident())
        c = self.shape[0]
        plane = np.empty((c, 1, 3, 4), np.uint16)
        for ch in range(c):
            plane[ch] = plane_value(z, ch, tt)
        return t.Kelp(plane)

    def expected(self, tt=0):
        c, d, _ = self.shape
        return np.array([[np.full((3, 4), plane_value(z, ch, tt)) for z in range(d)] for ch in range(c)],
                        np.uint16)


def test_slice_provider_written_to_tiff(tmp_path, tiff_registry):
    provider = Planes(depth=6)
    path = str(tmp_path / "planes.tif")
    t.Kelp.writeImg(path, provider, t.FileFormat.Tiff, uncompressed())
    stored = tifffile.imread(path)  # (Z, C, Y, X)
    assert np.array_equal(stored.swapaxes(0, 1), provider.expected())
    assert np.array_equal(t.Kelp(path).data[0], provider.expected())


def test_slice_provider_defaults_call_python_from_workers():
    provider = Planes(depth=8, times=3)
    whole = provider.wholeImg()  # parallel over time points and planes
    for tt in range(3):
        assert np.array_equal(whole.data[tt], provider.expected(tt))
    assert np.array_equal(provider.allSlices(2).data[0], provider.expected(2))
    flat = Planes(depth=1)
    assert np.array_equal(flat.allSlices(0).data[0], flat.slice(0, 0).data[0])


class SuperAllSlices(Planes):
    def allSlices(self, tt):
        self.calls = getattr(self, "calls", 0) + 1
        return super().allSlices(tt)  # the library default, which calls slice from workers


def test_python_override_calling_the_default_does_not_deadlock(tmp_path):
    provider = SuperAllSlices(depth=5, times=2)
    whole = provider.wholeImg()
    assert provider.calls == 2
    assert np.array_equal(whole.data[1], provider.expected(1))


class Blocks(t.KelpBlockProvider):
    """2 x 2 blocks of the value i + 1 at (3 i, 0, 0), the last one partly outside a width of 7."""

    def __init__(self, count, info=None):
        super().__init__()
        self.count = count
        self.info = info or t.KelpInfo(7, 2, 1, 1, bytePerVox=1)
        self.log = []

    def imgInfo(self):
        return self.info

    def numBlocks(self):
        self.log.append("n")
        return self.count

    def block(self, i):
        self.log.append(f"b{i}")
        return t.Kelp(np.full((1, 1, 2, 2), i + 1, np.uint8))

    def blockCoord(self, i):
        self.log.append(f"c{i}")
        return (3 * i, 0, 0, 0, 0)


def test_block_provider_assembly_and_write(tmp_path, tiff_registry):
    provider = Blocks(3)
    expected = np.array([[1, 1, 0, 2, 2, 0, 3]] * 2, np.uint8)
    assert np.array_equal(provider.wholeImg().data[0][0, 0], expected)
    assert provider.log == ["n", "c0", "b0", "n", "c1", "b1", "n", "c2", "b2", "n"]
    path = str(tmp_path / "blocks.tif")
    t.Kelp.writeImg(path, Blocks(3), t.FileFormat.Tiff, uncompressed())
    assert np.array_equal(tifffile.imread(path), expected)


def test_block_provider_edges():
    signed = Blocks(0, t.KelpInfo(3, 2, 1, 1, bytePerVox=2, voxelFormat=t.VoxelFormat.Signed))
    assert np.all(signed.wholeImg().data[0] == -32768)

    class Growing(Blocks):
        def numBlocks(self):
            self.log.append("n")
            return min(len(self.log), 2)  # the count grows while the assembly runs

    assert np.array_equal(Growing(0).wholeImg().data[0][0, 0, 0], [1, 1, 0, 2, 2, 0, 0])

    class Outside(Blocks):
        def blockCoord(self, i):
            return (100, 0, 0, 0, 0)

    assert np.all(Outside(1).wholeImg().data[0] == 0)


def test_provider_failures():
    with pytest.raises(RuntimeError, match="pure virtual"):
        t.KelpSliceProvider().imgInfo()
    with pytest.raises(RuntimeError, match="pure virtual"):
        t.KelpBlockProvider().numBlocks()
    with pytest.raises(TypeError):
        t.KelpSliceProvider.slice(Planes(2), -1, 0)  # the binding's method converts its arguments
    with pytest.raises(TypeError):
        t.KelpBlockProvider.block(Blocks(1), -1)
    assert t.KelpSliceProvider.slice(Planes(2), 1, 0).data[0][1, 0, 0, 0] == 11  # ... and reaches Python

    class NotAnImage(Planes):
        def slice(self, z, tt):
            return "plane"

    with pytest.raises(RuntimeError, match="Unable to cast"):
        NotAnImage(depth=4).wholeImg()

    class Failing(Planes):
        def slice(self, z, tt):
            if z == 2:
                raise ValueError(f"no plane {z}")
            return super().slice(z, tt)

    with pytest.raises(ValueError, match="^no plane 2$"):  # raised on a worker, unchanged
        Failing(depth=6).wholeImg()
    assert repr(Planes(1)) == "<_tessera.KelpSliceProvider>" and repr(Blocks(1)) == "<_tessera.KelpBlockProvider>"


def test_provider_image_results_are_independent():
    kept = t.Kelp(np.full((1, 1, 3, 4), 9, np.uint16))

    class Same(Planes):
        def slice(self, z, tt):
            return kept

    whole = Same(depth=3, channels=1).wholeImg()
    assert np.all(whole.data[0] == 9)
    assert np.all(kept.data[0] == 9) and not kept.isEmpty()  # shared by Python: copied, not taken


class PySubBlock(t.KelpSubBlock):
    def __init__(self):
        super().__init__(0, 1, 2, 3, 4, 5, 6, 1, 1, 1)

    def read(self):
        return t.Kelp(np.full((1, 1, 5, 4), 7, np.uint8))

    def readInfo(self):
        return t.KelpInfo(4, 5, 1, 1)


def test_python_sub_block_through_the_virtual_slot():
    sb = PySubBlock()
    img = sb.read()
    ref = weakref.ref(img)
    assert np.all(img.data[0] == 7) and sb.readInfo().width == 4
    del img
    gc.collect()
    assert ref() is None  # nothing else keeps the result

    class Keeping(PySubBlock):
        def read(self):
            self.last = t.Kelp(np.zeros((1, 1, 1, 1), np.uint8))
            return self.last

    keeping = Keeping()
    assert keeping.read() is keeping.last  # the same Python image, not a copy
    with pytest.raises(RuntimeError, match="pure virtual"):
        t.KelpSubBlock(0, 0, 0, 0, 1, 1, 1, 1, 1, 1).read()
    with pytest.raises(RuntimeError, match="pure virtual"):
        t.KelpSubBlock(0, 0, 0, 0, 1, 1, 1, 1, 1, 1).readInfo()
    with pytest.raises(TypeError):
        t.KelpSubBlock(0, 0, 0, 0, -1, 1, 1, 1, 1, 1)
    assert repr(sb) == "<_tessera.KelpSubBlock>"


def test_tile_sub_block_library_and_python_forms(tmp_path, tiff_registry):
    a = (np.arange(2 * 3 * 6 * 8) % 200).astype(np.uint8).reshape(2, 3, 6, 8)
    path = write_imagej(tmp_path / "v.tif", a)
    source = t.KelpSource(path, t.KelpRegion((2, 1, 0, 0, 0), (6, 5, 2, 2, 1)))
    tile = t.KelpTileSubBlock(source)
    assert type(tile) is t.KelpTileSubBlock and isinstance(tile, t.KelpSubBlock)
    assert np.array_equal(tile.read().data[0], a[:, 0:2, 1:5, 2:6])
    info = t.KelpTileSubBlock(source, 2, 2, 1, t.ImgMergeMode.Max).readInfo()
    assert (info.width, info.height, info.depth, info.voxelSizeX) == (2, 2, 2, 2.0)
    reduced = t.KelpTileSubBlock(source, 2, 2, 1, t.ImgMergeMode.Max).read().data[0]
    block = a[:, 0:2, 1:5, 2:6].reshape(2, 2, 2, 2, 2, 2)
    assert np.array_equal(reduced, block.max(axis=(3, 5)))

    class Counted(t.KelpTileSubBlock):
        reads = 0

        def read(self):
            Counted.reads += 1
            return super().read()  # the library read, run without the interpreter lock

    counted = Counted(source)
    assert np.array_equal(counted.read().data[0], a[:, 0:2, 1:5, 2:6]) and Counted.reads == 1
    assert counted.readInfo().width == 4  # no override: the library's
    assert repr(counted) == "<_tessera.KelpTileSubBlock>"
    with pytest.raises(t.ZException, match="Check failed"):
        t.KelpTileSubBlock(source, 0)


def test_sub_block_read_on_another_thread():
    sb = PySubBlock()
    results = []
    worker = threading.Thread(target=lambda: results.append(sb.read()))
    worker.start()
    worker.join(DEADLOCK_SECONDS)
    assert not worker.is_alive() and np.all(results[0].data[0] == 7)
