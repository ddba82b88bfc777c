import math
import os

import numpy as np
import pytest
import tifffile

import _tessera as t
from tiffsupport import tiff_registry, uncompressed, write_imagej  # noqa: F401 (fixture)

pytestmark = pytest.mark.usefixtures("tiff_registry")


def volume(dtype, shape=(2, 3, 5, 7)):
    values = np.arange(math.prod(shape)) * 37 % 251
    return values.astype(dtype).reshape(shape)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32])
def test_read_whole_region_and_ratio(tmp_path, dtype):
    a = volume(dtype)
    path = write_imagej(tmp_path / "v.tif", a)

    (info,) = t.Kelp.readImgInfos(path)
    assert (info.width, info.height, info.depth, info.numChannels, info.numTimes) == (7, 5, 3, 2, 1)
    (whole,) = t.Kelp(path).data
    assert whole.dtype == a.dtype and np.array_equal(whole, a)

    region = t.KelpRegion((1, 2, 1, 1, 0), (6, 4, 3, 2, 1))
    (part,) = t.Kelp(path, region).data
    assert np.array_equal(part, a[1:2, 1:3, 2:4, 1:6])
    source = t.KelpSource(path, region)
    assert np.array_equal(t.Kelp(source).data[0], part)
    sourced = t.Kelp.readImgInfo(source)
    assert (sourced.width, sourced.height, sourced.depth, sourced.numChannels) == (5, 2, 2, 1)

    half = t.Kelp(path, xRatio=2, yRatio=2)
    assert half.data[0].shape == (2, 3, 3, 4)  # ceil(extent / ratio)
    assert half.info.voxelSizeX == pytest.approx(7 / 4) and half.info.voxelSizeZ == 1
    by_source = t.Kelp(t.KelpSource(path), 2, 2, 1)
    assert np.array_equal(by_source.data[0], half.data[0])


def test_sub_blocks_and_internal_regions(tmp_path):
    a = volume(np.uint16)
    path = write_imagej(tmp_path / "v.tif", a)
    (rows,) = t.Kelp.readSubBlockLists(path)
    assert rows.dtype == np.int64 and rows.shape[1] == 10 and rows.flags.f_contiguous and rows.flags.owndata
    n = rows.shape[0]
    assert n > 0
    for j in (0, n - 1):
        tt, x, y, z, w, h, d, xr, yr, zr = rows[j]
        block = t.Kelp.readSubBlock(path, 0, j).data[0]
        assert np.array_equal(block, a[:, z:z + d, y:y + h, x:x + w]) and (xr, yr, zr) == (1, 1, 1)
    with pytest.raises(t.ZException, match=r"^scene 5 overflow, max 1$"):
        t.Kelp.readSubBlock(path, 5, 0)
    with pytest.raises(t.ZException, match=rf"^blockIndex {n} overflow, max {n}$"):
        t.Kelp.readSubBlock(path, 0, n)
    ((covered,),) = t.Kelp.getInternalSubRegions(path)
    assert (covered.start.x, covered.end.x, covered.end.y, covered.end.z) == (0, 7, 5, 3)


@pytest.mark.parametrize("compression, tag", [(t.Compression.NONE, 1), (t.Compression.ADOBE_DEFLATE, 8),
                                              (t.Compression.PACKBITS, 32773)])
def test_save_with_write_parameters(tmp_path, compression, tag):
    a = volume(np.uint16)
    paras = t.KelpWriteParameters()
    paras.compression = compression
    path = str(tmp_path / "out.tif")
    t.Kelp(a).save(path, t.FileFormat.Tiff, paras)
    with tifffile.TiffFile(path) as tif:
        assert tif.pages[0].compression == tag
        assert np.array_equal(tif.asarray().reshape(a.shape[1], a.shape[0], *a.shape[2:]).swapaxes(0, 1), a)
    assert np.array_equal(t.Kelp(path).data[0], a)


@pytest.mark.parametrize("compression", [t.Compression.NONE, t.Compression.ADOBE_DEFLATE], ids=["none", "deflate"])
def test_a_write_of_many_mib_reads_back_whole_in_tifffile(tmp_path, compression):
    # 24 MiB of pages: the writer hands finished pages to the disk while it writes the next ones.
    rng = np.random.default_rng(5)
    a = rng.integers(0, 65536, size=(6, 1024, 2048), dtype=np.uint16)  # (Z, Y, X)
    paras = t.KelpWriteParameters()
    paras.compression = compression
    path = str(tmp_path / "big.tif")
    t.Kelp(a[None]).save(path, t.FileFormat.Tiff, paras)
    assert np.array_equal(tifffile.imread(path), a)


@pytest.mark.parametrize("dtype, channels, level", [(np.uint8, 1, 6), (np.int16, 2, 1), (np.uint32, 1, 9),
                                                   (np.int64, 1, 0), (np.uint16, 3, 6)])
def test_deflate_planes_of_several_mib_read_back_in_tifffile(tmp_path, dtype, channels, level):
    # Each plane is over 1 MiB, so its zlib stream is compressed in several pieces in parallel; the
    # pages of several batches are compressed while earlier ones are stored.
    rng = np.random.default_rng(7)
    info = np.iinfo(dtype)
    a = rng.integers(info.min, info.max, size=(channels, 5, 1100, 1000), dtype=dtype, endpoint=True)
    rows = np.arange(1100)
    a = a[:, :, rows - rows % 3]  # each row thrice: matches a row back, across the pieces' seams too
    paras = t.KelpWriteParameters()
    paras.compression = t.Compression.ADOBE_DEFLATE
    paras.zlibCompressionLevel = level
    path = str(tmp_path / "deflate.tif")
    t.Kelp(a).save(path, t.FileFormat.Tiff, paras)
    with tifffile.TiffFile(path) as tif:
        assert len(tif.pages) == 5
        assert all(p.compression == 8 and len(p.dataoffsets) == channels for p in tif.pages)
        got = tif.asarray()
    assert np.array_equal(got.reshape(5, channels, 1100, 1000).swapaxes(0, 1), a)


def test_save_defaults_and_refusals(tmp_path):
    path = str(tmp_path / "out.tif")
    t.Kelp(volume(np.uint8)).save(path)
    with tifffile.TiffFile(path) as tif:
        assert tif.pages[0].compression == 5  # LZW: the writer's choice for AUTO
    with pytest.raises(t.ZException, match=r"^Can not write empty image\.$"):
        t.Kelp().save(path)
    assert np.array_equal(t.Kelp(path).data[0], volume(np.uint8))  # the old file is untouched
    with pytest.raises(t.ZException, match=r"^Write file .*\.xyz is not supported$"):
        t.Kelp(volume(np.uint8)).save(str(tmp_path / "out.xyz"))


def test_read_errors(tmp_path):
    path = write_imagej(tmp_path / "v.tif", volume(np.uint8))
    missing = str(tmp_path / "missing.tif")
    with pytest.raises(t.ZException, match=rf"Try read file {missing} as 'Tiff' format, failed: "):
        t.Kelp(missing)
    with pytest.raises(t.ZException, match=r"^File .*v\.xyz is not supported$"):
        t.Kelp(str(tmp_path / "v.xyz"))
    with pytest.raises(t.ZException, match="Check failed: xRatio >= 1"):
        t.Kelp(path, xRatio=0)
    with pytest.raises(t.ZException, match="Invalid image region|not inside"):
        t.Kelp(path, t.KelpRegion((0, 0, 0, 0, 0), (99, 1, 1, 1, 1)))
    with pytest.raises(TypeError):
        t.Kelp(path, scene=-1)
    with pytest.raises(TypeError):
        t.Kelp.readImgInfo(imgSource=t.KelpSource(path))  # by position only
    with pytest.raises(TypeError):
        t.Kelp([path, path])  # catDim and catScenes have no default


def test_file_list_forms_exist(tmp_path):
    path = write_imagej(tmp_path / "v.tif", volume(np.uint8))
    calls = [lambda: t.Kelp([path, path], t.Dimension.Z, False),
             lambda: t.Kelp.readImgInfos([path, path], t.Dimension.Z, False),
             lambda: t.Kelp.readSubBlockLists([path, path], t.Dimension.Z, False),
             lambda: t.Kelp.readSubBlock([path, path], t.Dimension.Z, False, 0, 0)]
    for call in calls:
        try:
            call()
        except t.ZException:
            pass  # a build without the sequence reader says so with a ZException
    with pytest.raises(TypeError):
        t.Kelp([path, path], t.Dimension.Z, 0)  # flags take True or False only


def test_write_parameters_defaults_and_strict_fields():
    p = t.KelpWriteParameters()
    assert (p.compression, p.zlibCompressionLevel, p.jpegQuality, p.jpegProgressive, p.jpegAccurateDCT,
            p.jpegChrominanceSubsampling, p.jpegXRQuality) == (t.Compression.AUTO, 6, 95, True, True, 444, 0.8)
    assert repr(p).startswith("<_tessera.KelpWriteParameters object at 0x")
    assert t.KelpWriteParameters.__doc__ == "This class holds different parameters for configuring image compression."
    p.jpegQuality, p.jpegChrominanceSubsampling, p.jpegProgressive = 0, 500, False
    assert (p.jpegQuality, p.jpegChrominanceSubsampling, p.jpegProgressive) == (0, 500, False)
    for name, bad in [("zlibCompressionLevel", -1), ("jpegProgressive", 1), ("jpegAccurateDCT", None),
                      ("jpegQuality", 1.5), ("compression", "NONE")]:
        before = getattr(p, name)
        with pytest.raises(TypeError):
            setattr(p, name, bad)
        assert getattr(p, name) == before
    with pytest.raises(t.ZException, match="out of range"):
        p.zlibCompressionLevel = 2**31  # the library keeps a signed 32-bit field
    with pytest.raises(AttributeError):
        p.other = 1


class FsPath:
    """An os.PathLike of another library: only the protocol."""

    def __init__(self, path, as_bytes=False):
        self.path, self.as_bytes = str(path), as_bytes

    def __fspath__(self):
        return os.fsencode(self.path) if self.as_bytes else self.path


def test_file_names_take_any_path_like(tmp_path):
    a = volume(np.uint8)
    path = tmp_path / "d\u00e9j\u00e0 vu.tif"
    t.Kelp(a).save(path, t.FileFormat.Tiff, uncompressed())
    assert np.array_equal(tifffile.imread(str(path)).reshape(3, 2, 5, 7).swapaxes(0, 1), a)
    for name in (path, FsPath(path), FsPath(path, as_bytes=True)):
        assert np.array_equal(t.Kelp(name).data[0], a)
        (info,) = t.Kelp.readImgInfos(name, t.FileFormat.Tiff)
        assert info.width == 7
        assert t.KelpSource(name).filenames == [str(path)]
    source = t.KelpSource()
    source.filenames = [path, FsPath(path)]
    assert source.filenames == [str(path), str(path)]
    with pytest.raises(TypeError):
        t.Kelp.readImgInfos(str(path).encode())  # plain bytes are no path here, as before


@pytest.mark.parametrize("call", [
    lambda name: t.Kelp(volume(np.uint8)).save(name),
    lambda name: t.Kelp(name),
    lambda name: t.Kelp.readImgInfos(name),
    lambda name: t.Kelp.readImgInfos([name], t.Dimension.Z, False),
    lambda name: t.KelpSource(name),
    lambda name: t.Kelp.readSubBlock(name, 0, 0),
], ids=["save", "read", "readImgInfos", "readImgInfos of a list", "KelpSource", "readSubBlock"])
def test_file_names_with_nul_are_refused(tmp_path, call):
    # The C file functions would stop at the NUL and use another file ("x" here), as Python's own
    # open refuses to.
    folder = tmp_path / "names"
    folder.mkdir()
    for name in (str(folder / "x\0y.tif"), FsPath(folder / "x\0y.tif")):
        with pytest.raises(ValueError, match="^embedded null character$"):
            call(name)
    assert os.listdir(folder) == []


def test_signatures_name_texts_str():
    assert "save(self: _tessera.Kelp, filename: str," in t.Kelp.save.__doc__
    with pytest.raises(TypeError) as error:
        t.Kelp.readImgInfos(5)
    assert "filename: str" in str(error.value) and "filenames: List[str]" in str(error.value)
    texts = [t.__doc__ or ""]
    for cls in vars(t).values():
        if isinstance(cls, type):
            texts += [getattr(member, "__doc__", None) or "" for member in vars(cls).values()]
    assert not [text for text in texts if "QString" in text]


@pytest.mark.parametrize("codec", ["zstd", "lzma", "zip"])
def test_highly_packed_tiff_reads_whole(tmp_path, codec):
    # Zeros with a mark pack 32 MB into a few KB (zstd about 25000:1): each codec's own largest
    # expansion lets such honest files through.
    import subprocess

    a = np.zeros((4096, 8192), np.uint8)
    a[100:110, 5] = 7
    plain, packed = tmp_path / "plain.tif", tmp_path / "packed.tif"
    tifffile.imwrite(plain, a)
    subprocess.run(["tiffcp", "-c", codec, "-r", "4096", str(plain), str(packed)], check=True)
    assert packed.stat().st_size * 1000 < a.nbytes
    (data,) = t.Kelp(str(packed)).data
    assert np.array_equal(data, a[None, None])


@pytest.mark.parametrize("name", ["x.tif", "x.vorn", "x.png"])
def test_a_zlib_level_outside_0_to_9_warns_and_is_written_at_6(tmp_path, capfd, name):
    src = np.tile(np.arange(200, dtype=np.uint8), (50, 1)).reshape(1, 1, 50, 200)
    written = {}
    for level in (6, 12, 1000):
        p = t.KelpWriteParameters()
        p.compression = t.Compression.DEFLATE
        p.zlibCompressionLevel = level
        path = str(tmp_path / f"{level}{name}")
        t.Kelp(src).save(path, t.FileFormat.Unknown, p)
        np.testing.assert_array_equal(t.Kelp(path).data[0], src)
        # HDF5 stores the times its objects were made: a vorn file is judged by its chunks' sizes.
        written[level] = os.path.getsize(path) if name.endswith(".vorn") else open(path, "rb").read()
    assert written[12] == written[6] and written[1000] == written[6]
    err = capfd.readouterr().err
    assert "zlib compression level 12 is outside 0 to 9, using 6" in err
    assert "zlib compression level 1000 is outside 0 to 9, using 6" in err
