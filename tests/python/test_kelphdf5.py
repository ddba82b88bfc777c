# vorn files (the library's HDF5 format): layout, attributes, chunks, filters and levels as h5py and
# h5ls see them, voxels against h5py, levels against Pillow, reads at ratios, sub-blocks (through
# HDF5 here, and decoded from the file in a child interpreter that has the chunk lister), and writes
# from Python providers.
import faulthandler
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import textwrap

import h5py
import numpy as np
import pytest
from PIL import Image

import _tessera as t
import hostilesupport
from vornfixtures import write_vorn

MODULE_DIR = os.path.dirname(t.__file__)


@pytest.fixture(autouse=True)
def deadlock_watchdog():
    # A provider call that waits for a lock held by its writer would hang the run: fail it instead.
    faulthandler.dump_traceback_later(120, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def smooth(shape, seed=0, dtype=np.uint16):
    """Micrograph-like voxels (waves and noise) of shape (..., y, x)."""
    rng = np.random.default_rng(seed)
    yy, xx = np.mgrid[0:shape[-2], 0:shape[-1]]
    wave = 2000 + 1500 * np.sin(xx / 23.0) * np.cos(yy / 31.0)
    return (wave + rng.normal(0, 50, shape)).clip(0, 60000).astype(dtype)


def level_name(f):
    return "Data" if f == 1 else f"DownsampledBy{f}Data"


def expected_factors(w, h):
    factors = [1]
    while w > 512 or h > 512:
        factors.append(factors[-1] * 2)
        w, h = -(-w // 2), -(-h // 2)
    return factors


def params(compression=t.Compression.AUTO, level=6, quality=0.8):
    p = t.KelpWriteParameters()
    p.compression = compression
    p.zlibCompressionLevel = level
    p.jpegXRQuality = quality
    return p


# (width, height), factors, level extents (rows, columns) after the first
LEVELS = [
    ((512, 512), [1], []),
    ((513, 100), [1, 2], [(50, 257)]),
    ((3000, 2000), [1, 2, 4, 8], [(1000, 1500), (500, 750), (250, 375)]),
]


@pytest.mark.parametrize("size,factors,extents", LEVELS, ids=["512x512", "513x100", "3000x2000"])
def test_layout_attributes_chunks_and_levels(tmp_path, size, factors, extents):
    w, h = size
    path = str(tmp_path / "a.vorn")
    info = t.KelpInfo(w, h, 1, 1, 1, bytePerVox=2)
    info.voxelSizeUnit = t.VoxelSizeUnit.um
    info.voxelSizeX = 0.25
    info.channelNames = ["DAPI"]
    img = t.Kelp(smooth((1, 1, h, w)), info)
    img.save(path)
    with h5py.File(path, "r") as f:
        assert list(f.keys()) == ["Img"]
        g = f["Img"]
        attrs = g.attrs
        assert attrs.get_id("Version").dtype == np.dtype("<i4") and attrs["Version"] == 100
        assert attrs.get_id("NumberOfResolutionLevels").dtype == np.dtype("<u8")
        assert attrs.get_id("NumberOfResolutionLevels").shape == ()
        assert attrs["NumberOfResolutionLevels"] == len(factors)
        assert attrs.get_id("DownsamplingFactors").dtype == np.dtype("<u8")
        assert list(attrs["DownsamplingFactors"]) == factors
        assert set(attrs) == {"Version", "NumberOfTimePoints", "NumberOfChannels", "Width", "Height", "Depth",
                              "DataType", "ValidBitCount", "VoxelSizeUnit", "VoxelSizeX", "VoxelSizeY", "VoxelSizeZ",
                              "TimeStamps", "ChannelNames", "ChannelColors", "Position", "LastChannelIsAlphaChannel",
                              "NumberOfResolutionLevels", "DownsamplingFactors"}
        assert (attrs["Width"], attrs["Height"], attrs["DataType"], attrs["VoxelSizeX"]) == (w, h, "uint16", 0.25)
        assert list(g.keys()) == ["TimePoint0"] and list(g["TimePoint0"].keys()) == ["Channel0"]
        z0 = g["TimePoint0/Channel0/Z0"]
        assert sorted(z0.keys()) == sorted(level_name(f) for f in factors)
        for f, shape in zip(factors, [(h, w)] + extents):
            d = z0[level_name(f)]
            assert d.shape == shape and d.dtype == np.dtype("<u2")
            assert d.chunks == (min(shape[0], 512), min(shape[1], 512))
            assert (d.compression, d.compression_opts) == ("gzip", 6)
        assert np.array_equal(z0["Data"][...], img.data[0][0, 0])
    listing = subprocess.run(["h5ls", "-v", "-a", "-r", path], capture_output=True, text=True, check=True).stdout
    assert f"/Img/TimePoint0/Channel0/Z0/Data Dataset {{{h}/{h}, {w}/{w}}}" in listing
    assert listing.count("Filter-0:  deflate-1 OPT {6}") == len(factors)
    if len(factors) == 4:
        assert "Chunks:    {250, 375} 187500 bytes" in listing


@pytest.mark.parametrize("compression,level,expected", [
    (t.Compression.NONE, 6, ("gzip", 6)),
    (t.Compression.AUTO, 1, ("gzip", 1)),
    (t.Compression.LZW, 9, ("gzip", 9)),
    (t.Compression.JPEGXR, 6, (None, None)),
], ids=["none-deflates", "auto", "tiff-codec-deflates", "jpegxr"])
def test_filters(tmp_path, compression, level, expected):
    path = str(tmp_path / "a.vorn")
    t.Kelp(smooth((1, 1, 300, 700))).save(path, t.FileFormat.HDF5Img, params(compression, level, 0.9))
    with h5py.File(path, "r") as f:
        d = f["Img/TimePoint0/Channel0/Z0/Data"]
        assert (d.compression, d.compression_opts) == expected
        pipeline = d.id.get_create_plist()
        assert pipeline.get_nfilters() == 1
        if compression == t.Compression.JPEGXR:
            bits = struct.unpack("<I", struct.pack("<f", 0.9))[0]
            assert pipeline.get_filter(0) == (488, 1, (bits, 2, 300, 512), b"HDF5 jpegxr filter")


VOXEL_TYPES = [np.uint8, np.uint16, np.uint32, np.uint64, np.float32, np.float64, np.int8, np.int16, np.int32,
               np.int64]


@pytest.mark.parametrize("dtype", VOXEL_TYPES, ids=[np.dtype(d).name for d in VOXEL_TYPES])
def test_every_voxel_type_reads_back_exactly(tmp_path, dtype):
    rng = np.random.default_rng(3)
    shape = (2, 3, 37, 530)  # c, z, y, x: two chunk columns
    if np.dtype(dtype).kind == "f":
        times = [rng.normal(0, 1e6, shape).astype(dtype) for _ in range(2)]
        special = np.array([np.nan, np.inf, -np.inf, -0.0, np.finfo(dtype).max, np.finfo(dtype).tiny], dtype)
    else:
        ii = np.iinfo(dtype)
        times = [rng.integers(ii.min, ii.max, shape, dtype=dtype, endpoint=True) for _ in range(2)]
        special = np.array([ii.min, ii.max, 0, 1], dtype)
    times[1][0, 0, 0, :special.size] = special
    path = str(tmp_path / "a.vorn")
    t.Kelp(times).save(path)
    back = t.Kelp(path)
    for tt in range(2):
        assert back.data[tt].dtype == np.dtype(dtype)
        assert back.data[tt].tobytes() == times[tt].tobytes()
    with h5py.File(path, "r") as f:
        d = f["Img/TimePoint1/Channel0/Z0/Data"]
        assert d.dtype == np.dtype(dtype).newbyteorder("<")
        assert d[...].tobytes() == times[1][0, 0].tobytes()


@pytest.mark.parametrize("dtype,fill,chunk,size", [
    (np.uint16, None, 512, (1100, 1300)), (np.int16, None, 512, (1100, 1300)), (np.int16, -7, 512, (1100, 1300)),
    (np.float32, np.nan, 512, (1100, 1300)), (np.uint8, 9, 512, (1100, 1300)), (np.uint8, None, 1, (300, 230))],
    ids=["uint16", "int16", "int16_fill", "float32_nan", "uint8_fill", "uint8_1x1_chunks"])
def test_sparse_files_of_other_writers_read_as_h5py_reads_them(tmp_path, dtype, fill, chunk, size):
    # Two channels in square chunks: two windows stored, the second channel nothing; chunks not stored
    # read as the dataset's fill value. 1 x 1 chunks take two passes of chunk positions.
    w, h = size
    rng = np.random.default_rng(11)
    def window(rows, cols):
        return (rng.standard_normal((rows, cols)) * 100 if np.dtype(dtype).kind == "f"
                else rng.integers(0, 100, (rows, cols))).astype(dtype)
    path = str(tmp_path / "sparse.vorn")
    write_vorn(path, w, h, dtype=dtype, channels=2, fill=fill, chunk=chunk,
               stored=[(0, 0, 0, 0, 0, window(40, 30)), (0, 0, 0, h * 3 // 4, w // 2, window(h // 5, w // 3))])
    back = t.Kelp(path).data[0]
    x, y = w * 5 // 11, h * 3 // 4 - 10
    part = t.Kelp(path, t.KelpRegion((x, y, 0, 0, 0), (w, h, 1, 2, 1)))
    with h5py.File(path, "r") as f:
        for c in range(2):
            expected = f["Img/TimePoint0/Channel%d/Z0/Data" % c][...]
            assert back[c, 0].tobytes() == expected.tobytes()
            assert part.data[0][c, 0].tobytes() == expected[y:, x:].tobytes()


def test_levels_are_our_zoom_bit_for_bit_and_pillows_bicubic_inside(tmp_path):
    a = smooth((1, 1, 1100, 1200))  # even sizes: Pillow and the zoom put level voxels at the same places
    path = str(tmp_path / "a.vorn")
    t.Kelp(a).save(path)
    with h5py.File(path, "r") as f:
        level2 = f["Img/TimePoint0/Channel0/Z0/DownsampledBy2Data"][...]
        level4 = f["Img/TimePoint0/Channel0/Z0/DownsampledBy4Data"][...]
    ours = t.Kelp(a).zoom(0.5, 0.5, 1.0).data[0][0, 0]
    assert np.array_equal(level2, ours)
    assert np.array_equal(level4, t.Kelp(level2[None, None]).zoom(0.5, 0.5, 1.0).data[0][0, 0])
    pillow = np.asarray(Image.fromarray(a[0, 0].astype(np.float32), "F").resize((600, 550), Image.BICUBIC))
    assert np.abs(level2.astype(np.float64) - pillow)[2:-2, 2:-2].max() <= 0.5 + 1e-3


# region (start, end as x, y, z, c, t), ratios, the level read and the zoom of the rest
RATIO_READS = [
    (None, (1, 1, 1), 1, None),
    (None, (2, 2, 1), 2, None),
    (None, (4, 4, 1), 4, None),
    (None, (3, 3, 1), 2, (2 / 3, 2 / 3, 1)),
    (None, (4, 2, 1), 2, (0.5, 1, 1)),
    (None, (1, 1, 2), 1, (1, 1, 0.5)),
    (((3, 6, 1, 1, 0), (1003, 406, 2, 2, 1)), (2, 2, 1), 2, None),
    (((1, 1, 0, 0, 0), (2000, 600, 2, 2, 1)), (2, 2, 1), 2, None),
]


@pytest.mark.parametrize("region,ratios,level,zoom", RATIO_READS,
                         ids=["full", "level2", "level4", "ratio3", "ratios4-2", "zratio2", "region", "edge"])
def test_reads_at_ratios_use_the_levels(tmp_path, region, ratios, level, zoom):
    a = smooth((2, 2, 600, 2000))  # factors 1, 2, 4
    path = str(tmp_path / "a.vorn")
    t.Kelp(a).save(path)
    start, end = region or ((0, 0, 0, 0, 0), (2000, 600, 2, 2, 1))
    got = t.Kelp(path, t.KelpRegion(start, end) if region else t.KelpRegion(), xRatio=ratios[0],
                 yRatio=ratios[1], zRatio=ratios[2])
    w, h = -(-(end[0] - start[0]) // level), -(-(end[1] - start[1]) // level)
    lw, lh = -(-2000 // level), -(-600 // level)
    # The window starts at start / level, halves away from zero, and never passes the level's edge.
    x0 = min((start[0] * 2 + level) // (2 * level), lw - w)
    y0 = min((start[1] * 2 + level) // (2 * level), lh - h)
    with h5py.File(path, "r") as f:
        want = np.array([[f[f"Img/TimePoint0/Channel{c}/Z{z}/{level_name(level)}"][y0:y0 + h, x0:x0 + w]
                          for z in range(start[2], end[2])] for c in range(start[3], end[3])])
    if zoom:
        want = t.Kelp(want[:, :, :, :]).zoom(*zoom).data[0]
    assert np.array_equal(got.data[0], want)


def test_infos(tmp_path):
    info = t.KelpInfo(700, 20, 3, 2, 2, bytePerVox=4, voxelFormat=t.VoxelFormat.Float)
    info.voxelSizeUnit = t.VoxelSizeUnit.nm
    info.voxelSizeX, info.voxelSizeY, info.voxelSizeZ = 40.0, 41.0, 200.0
    info.channelNames = ["a", "b"]
    info.channelColors = [(1, 2, 3, 255), (4, 5, 6, 7)]
    info.timeStamps = [0.5, 1.5]
    path = str(tmp_path / "a.vorn")
    t.Kelp(info).save(path)
    (got,) = t.Kelp.readImgInfos(path)
    assert json.loads(repr(got)[len("<_tessera.KelpInfo "):-1]) == json.loads(repr(info)[len("<_tessera.KelpInfo "):-1])


def expected_rows(w, h, depth, times):
    rows = []
    for f in expected_factors(w, h):
        lw, lh = -(-w // f), -(-h // f)
        for x0 in range(0, lw, 512):
            for y0 in range(0, lh, 512):
                for tt in range(times):
                    for z in range(depth):
                        rows.append((tt, f * x0, f * y0, z, f * min(512, lw - x0), f * min(512, lh - y0), 1, f, f, 1))
    return rows


def check_sub_blocks(path, w, h, depth, times, channels):
    """Every sub-block equals the h5py window of its level dataset."""
    (rows,) = t.Kelp.readSubBlockLists(path)
    assert [tuple(r) for r in rows] == expected_rows(w, h, depth, times)
    with h5py.File(path, "r") as f:
        for i, (tt, x, y, z, bw, bh, _, fx, _, _) in enumerate(rows):
            block = t.Kelp.readSubBlock(path, 0, i).data[0]
            want = np.array([f[f"Img/TimePoint{tt}/Channel{c}/Z{z}/{level_name(fx)}"][y // fx:(y + bh) // fx,
                                                                                      x // fx:(x + bw) // fx]
                             for c in range(channels)])
            assert np.array_equal(block[:, 0], want), i


SUB_BLOCK_FILE = (1100, 1030, 2, 2, 3)  # width, height, depth, time points, channels


def write_sub_block_file(path, compression):
    w, h, depth, times, channels = SUB_BLOCK_FILE
    data = [smooth((channels, depth, h, w), seed=tt) for tt in range(times)]
    t.Kelp(data).save(path, t.FileFormat.Unknown, params(compression, quality=0.9))


@pytest.mark.parametrize("compression", [t.Compression.AUTO, t.Compression.JPEGXR], ids=["deflate", "jpegxr"])
def test_sub_blocks_through_hdf5(tmp_path, compression):
    path = str(tmp_path / "a.vorn")
    write_sub_block_file(path, compression)
    check_sub_blocks(path, *SUB_BLOCK_FILE)


def test_sub_blocks_decoded_from_the_file(tmp_path):
    """The chunk lister comes from the resources folder given at import: a child interpreter has one."""
    resources = tmp_path / "resources"
    resources.mkdir()
    os.symlink(shutil.which("h5ls"), resources / "h5ls")
    for name, compression in (("d.vorn", t.Compression.AUTO), ("j.vorn", t.Compression.JPEGXR)):
        write_sub_block_file(str(tmp_path / name), compression)
    script = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        import test_kelphdf5 as tk
        for name in ("d.vorn", "j.vorn"):
            tk.check_sub_blocks({str(tmp_path)!r} + "/" + name, *tk.SUB_BLOCK_FILE)
        print("checked")
    """)
    env = dict(os.environ, Resources_DIR=str(resources),
               PYTHONPATH=MODULE_DIR + os.pathsep + os.environ.get("PYTHONPATH", ""))
    r = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout.strip() == "checked"
    assert "fall back to single thread hdf5 image reading!" not in r.stderr
    assert r.stderr.count("h5ls -v -a -r") >= 2


def test_direct_chunk_writes_store_what_hdf5s_filters_store(tmp_path):
    """Chunks are coded on many threads and written directly; HDF5 writing the same plane through its
    deflate filter and the JPEG XR filter stores the same bytes and filter masks."""
    rng = np.random.default_rng(5)
    a = smooth((1, 1, 700, 1100))
    noise = rng.integers(0, 256, (1, 1, 1024, 1024), dtype=np.uint8)  # does not fit JPEG XR: stored raw
    cases = [(a, params(t.Compression.AUTO, 6), dict(compression="gzip", compression_opts=6)),
             (a, params(t.Compression.JPEGXR, quality=0.85), None),
             (noise, params(t.Compression.JPEGXR, quality=1.0), None)]
    for i, (data, p, h5opts) in enumerate(cases):
        path = str(tmp_path / f"{i}.vorn")
        t.Kelp(data).save(path, t.FileFormat.Unknown, p)
        with h5py.File(path, "r") as f:
            ours = f["Img/TimePoint0/Channel0/Z0/Data"]
            if h5opts is None:
                h5opts = dict(compression=488, compression_opts=ours.id.get_create_plist().get_filter(0)[2])
            with h5py.File(str(tmp_path / f"{i}.h5"), "w") as g:
                theirs = g.create_dataset("d", data=data[0, 0], chunks=ours.chunks, **h5opts)
                assert ours.id.get_num_chunks() == theirs.id.get_num_chunks()
                masks = set()
                for k in range(ours.id.get_num_chunks()):
                    offset = ours.id.get_chunk_info(k).chunk_offset
                    mine, their = ours.id.read_direct_chunk(offset), theirs.id.read_direct_chunk(offset)
                    assert mine == their, (i, offset)
                    masks.add(mine[0])
            # Whole reads decode the chunks as HDF5's filters do.
            assert np.array_equal(t.Kelp(path).data[0][0, 0], ours[...])
        assert masks == ({1} if data is noise else {0})


def test_invalid_jpegxr_quality_stores_raw_chunks_exactly(tmp_path):
    a = smooth((1, 2, 600, 700))
    path = str(tmp_path / "a.vorn")
    t.Kelp(a).save(path, t.FileFormat.Unknown, params(t.Compression.JPEGXR, quality=0.0))
    with h5py.File(path, "r") as f:
        d = f["Img/TimePoint0/Channel0/Z1/Data"]
        assert {d.id.get_chunk_info(k).filter_mask for k in range(d.id.get_num_chunks())} == {1}
    assert np.array_equal(t.Kelp(path).data[0], a)


def test_failed_writes_keep_the_old_file(tmp_path):
    path = str(tmp_path / "a.vorn")
    t.Kelp(smooth((1, 1, 10, 10))).save(path)
    before = open(path, "rb").read()
    with pytest.raises(t.ZException, match="image can not be compressed with jpegxr"):
        t.Kelp(np.zeros((1, 1, 10, 10), np.int16)).save(path, t.FileFormat.Unknown, params(t.Compression.JPEGXR))
    with pytest.raises(t.ZException, match="Check failed: imgCoord.x >= 0"):
        t.Kelp.writeImg(path, Blocks([(np.ones((1, 1, 2, 2), np.int16), (-1, 0, 0, 0, 0))]))
    assert open(path, "rb").read() == before
    assert sorted(os.listdir(tmp_path)) == ["a.vorn"]


class Planes(t.KelpSliceProvider):
    """Plane z of time point tt: smooth voxels seeded by (z, tt), channels offset by 1000 c."""

    def __init__(self, w, h, depth, channels, times, dtype=np.uint16, source=None):
        super().__init__()
        self.shape = (w, h, depth, channels, times)
        self.dtype = dtype
        self.source = source

    def imgInfo(self):
        w, h, d, c, n = self.shape
        return t.KelpInfo(w, h, d, c, n, bytePerVox=np.dtype(self.dtype).itemsize)

    def plane(self, z, tt):
        w, h, _, c, _ = self.shape
        return np.array([smooth((h, w), seed=10 * tt + z) + 1000 * ch for ch in range(c)], self.dtype)

    def slice(self, z, tt):
        if self.source:
            # The library is used again from inside its own write.
            t.Kelp(self.source)
        return t.Kelp(self.plane(z, tt)[:, None])

    def expected(self, tt):
        return np.stack([self.plane(z, tt) for z in range(self.shape[2])], axis=1)


class Blocks(t.KelpBlockProvider):
    def __init__(self, blocks, info=None):
        super().__init__()
        self.blocks = blocks
        self.info = info or t.KelpInfo(20, 10, 1, 1, 1, bytePerVox=2, voxelFormat=t.VoxelFormat.Signed)

    def imgInfo(self):
        return self.info

    def numBlocks(self):
        return len(self.blocks)

    def block(self, i):
        return t.Kelp(self.blocks[i][0])

    def blockCoord(self, i):
        return self.blocks[i][1]


def test_slice_provider(tmp_path):
    source = str(tmp_path / "source.vorn")
    t.Kelp(smooth((1, 1, 8, 8))).save(source)
    provider = Planes(700, 530, 3, 2, 2, source=source)
    path = str(tmp_path / "a.vorn")
    t.Kelp.writeImg(path, provider)
    back = t.Kelp(path)
    for tt in range(2):
        assert np.array_equal(back.data[tt], provider.expected(tt))
    with h5py.File(path, "r") as f:
        level = f["Img/TimePoint1/Channel1/Z2/DownsampledBy2Data"][...]
    assert np.array_equal(level, t.Kelp(provider.plane(2, 1)[1][None, None]).zoom(0.5, 0.5, 1.0).data[0][0, 0])


def test_block_provider_keeps_negative_values_and_the_larger_value_in_overlaps(tmp_path):
    rng = np.random.default_rng(8)
    a = rng.integers(-30000, 30000, (1, 1, 6, 8), dtype=np.int16)
    b = rng.integers(-30000, 30000, (1, 1, 5, 9), dtype=np.int16)
    path = str(tmp_path / "a.vorn")
    t.Kelp.writeImg(path, Blocks([(a, (0, 0, 0, 0, 0)), (b, (5, 3, 0, 0, 0))]))
    want = np.full((10, 20), np.iinfo(np.int16).min, np.int16)
    want[0:6, 0:8] = a[0, 0]
    region = want[3:8, 5:14]
    overlap = np.zeros_like(region, bool)
    overlap[0:3, 0:3] = True
    want[3:8, 5:14] = np.where(overlap, np.maximum(region, b[0, 0]), b[0, 0])
    got = t.Kelp(path).data[0][0, 0]
    assert np.array_equal(got, want)
    assert got.min() < 0


def test_float_blocks_keep_negative_values_nan_and_infinity(tmp_path):
    info = t.KelpInfo(6, 2, 1, 1, 1, bytePerVox=4, voxelFormat=t.VoxelFormat.Float)
    a = np.array([[[[-1.5, np.nan, -np.inf, -0.25, 2, 3]]]], np.float32)
    b = np.array([[[[np.nan, -7, 1]]]], np.float32)
    path = str(tmp_path / "a.vorn")
    t.Kelp.writeImg(path, Blocks([(a, (0, 0, 0, 0, 0)), (b, (0, 0, 0, 0, 0)), (b, (3, 1, 0, 0, 0))], info))
    got = t.Kelp(path).data[0][0, 0]
    # Row 0: the overlap keeps the larger number, NaN yielding; row 1: copied, fill 0 elsewhere.
    want = np.array([[-1.5, -7, 1, -0.25, 2, 3], [0, 0, 0, np.nan, -7, 1]], np.float32)
    assert np.array_equal(got, want, equal_nan=True)


LISTER_CHILD = """
    import os, sys
    sys.path.insert(0, {here!r})
    import test_kelphdf5 as tk
    # A descriptor without close-on-exec, as HDF5 keeps its files: the lister must not get it.
    fd = os.open({marker!r}, os.O_RDONLY)
    os.set_inheritable(fd, True)
    tk.check_sub_blocks({path!r}, 300, 200, 1, 1, 2)
    print("checked")
"""


@pytest.mark.parametrize("lister", ["records", "hangs"])
def test_the_chunk_lister_gets_no_descriptors_and_a_time_limit(tmp_path, lister):
    resources = tmp_path / "resources"
    resources.mkdir()
    fds = tmp_path / "fds.txt"
    marker = tmp_path / "marker.txt"
    marker.write_text("x")
    script = resources / "h5ls"
    if lister == "records":
        script.write_text(f'#!/bin/sh\nls -l /proc/$$/fd > {fds}\nexec {shutil.which("h5ls")} "$@"\n')
    else:
        script.write_text("#!/bin/sh\nexec sleep 600\n")
    script.chmod(0o755)
    path = str(tmp_path / "d.vorn")
    t.Kelp(smooth((2, 1, 200, 300))).save(path)  # one sub-block: one listing
    code = textwrap.dedent(LISTER_CHILD).format(here=os.path.dirname(__file__), marker=str(marker), path=path)
    env = dict(os.environ, Resources_DIR=str(resources),
               PYTHONPATH=MODULE_DIR + os.pathsep + os.environ.get("PYTHONPATH", ""))
    if lister == "hangs":
        env["KELP_JAVA_BRIDGE_TIMEOUT_SECONDS"] = "1"
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout.strip() == "checked"
    if lister == "records":
        listed = fds.read_text()
        assert str(marker) not in listed and path not in listed, listed
        assert "chunks are read through hdf5" not in r.stderr
    else:
        # A listing that runs out of time is discarded: the chunks come through HDF5.
        assert f"h5ls ran out of time on {path}: chunks are read through hdf5" in r.stderr


# ---- Files from strangers: a vorn file reads only itself ----

def plane_as_external_storage(f, tmp_path):
    del f["Img/TimePoint0/Channel0/Z0/Data"]
    f["Img/TimePoint0/Channel0/Z0"].create_dataset("Data", shape=(4, 4), dtype="<u2",
                                                    external=[("/etc/passwd", 0, 32)])


def plane_as_external_link(f, tmp_path):
    write_vorn(str(tmp_path / "other.vorn"), 4, 4, stored=[(0, 0, 0, 0, 0, np.full((4, 4), 9, np.uint16))])
    del f["Img/TimePoint0/Channel0/Z0/Data"]
    f["Img/TimePoint0/Channel0/Z0/Data"] = h5py.ExternalLink(str(tmp_path / "other.vorn"),
                                                             "/Img/TimePoint0/Channel0/Z0/Data")


def image_as_link_to_fifo(f, tmp_path):
    os.mkfifo(tmp_path / "fifo")
    del f["Img/TimePoint0"]
    f["Img/TimePoint0"] = h5py.ExternalLink(str(tmp_path / "fifo"), "/Img/TimePoint0")


def plane_as_virtual_dataset(f, tmp_path):
    write_vorn(str(tmp_path / "other.vorn"), 4, 4, stored=[(0, 0, 0, 0, 0, np.full((4, 4), 9, np.uint16))])
    del f["Img/TimePoint0/Channel0/Z0/Data"]
    layout = h5py.VirtualLayout(shape=(4, 4), dtype="<u2")
    layout[:] = h5py.VirtualSource(str(tmp_path / "other.vorn"), "Img/TimePoint0/Channel0/Z0/Data", shape=(4, 4))
    f["Img/TimePoint0/Channel0/Z0"].create_virtual_dataset("Data", layout)


@pytest.mark.parametrize("change,pattern", [
    (plane_as_external_storage, r"hdf5:dataset /Img/TimePoint0/Channel0/Z0/Data keeps its data in 1 external file "
                                r"\(/etc/passwd\): refused"),
    (plane_as_external_link, r"hdf5:H5Dopen2 failed: external link to .*other\.vorn:/Img/TimePoint0/Channel0/Z0/Data "
                             r"refused"),
    (image_as_link_to_fifo, r"hdf5:H5[GD]open2 failed: external link to .*fifo:/Img/TimePoint0 refused"),
    (plane_as_virtual_dataset, r"hdf5:dataset /Img/TimePoint0/Channel0/Z0/Data is a virtual dataset"),
], ids=["external storage", "external link", "link to a FIFO", "virtual dataset"])
def test_a_vorn_file_reads_only_itself(tmp_path, change, pattern):
    path = str(tmp_path / "a.vorn")
    write_vorn(path, 4, 4, stored=[(0, 0, 0, 0, 0, np.ones((4, 4), np.uint16))])
    with h5py.File(path, "r+") as f:
        change(f, tmp_path)
    hostilesupport.expect_refused(path, pattern)
    sub_blocks = "[t.Kelp.readSubBlock(args[0], 0, i).info.width for i in range(len(t.Kelp.readSubBlockLists(args[0])[0]))]"
    out = hostilesupport.run_guarded(sub_blocks, path)
    assert out.kind == "refused" and re.search(pattern, out.text), out


def test_a_vorn_name_of_a_fifo_is_refused(tmp_path):
    os.mkfifo(tmp_path / "a.vorn")
    hostilesupport.expect_refused(tmp_path / "a.vorn", r"a\.vorn is not a regular file")


# ---- Files from strangers: chunks through filter pipelines ----

def vorn_with_plane(path, data, chunks, **h5opts):
    """A vorn file whose one plane is `data` (or left unstored when data is a shape), stored by h5py
    with chunks and h5opts (filters, a dtype of the file's own)."""
    shape = data if isinstance(data, tuple) else data.shape
    dtype = np.dtype(h5opts.pop("dtype", np.uint16 if isinstance(data, tuple) else data.dtype))
    write_vorn(str(path), shape[1], shape[0], dtype=dtype.newbyteorder("="))
    with h5py.File(str(path), "r+") as f:
        g = f["Img/TimePoint0/Channel0/Z0"]
        del g["Data"]
        if isinstance(data, tuple):
            g.create_dataset("Data", shape=shape, dtype=dtype, chunks=chunks, **h5opts)
        else:
            g.create_dataset("Data", data=data, dtype=dtype, chunks=chunks, **h5opts)
    return str(path)


def jpegxr_opts(quality, itemsize, chunk):
    return dict(compression=488, compression_opts=(struct.unpack("<I", struct.pack("<f", quality))[0], itemsize,
                                                   chunk[0], chunk[1]))


# file dtype, chunks, h5py's filters: every pipeline of h5py's and ours, odd chunk sizes (a Fletcher-32
# sum over an odd number of bytes), other byte orders and types than the info's (converted as HDF5 does).
PIPELINES = [
    ("<u2", (64, 64), dict(compression="gzip", compression_opts=6, shuffle=True)),
    ("<u2", (37, 23), dict(compression="gzip", shuffle=True, fletcher32=True)),
    ("<u1", (37, 23), dict(compression="gzip", fletcher32=True)),
    ("<f4", (50, 30), dict(shuffle=True)),
    ("<i2", (64, 64), dict(fletcher32=True)),
    (">u2", (64, 64), dict(compression="gzip")),
    (">f8", (40, 70), dict(compression="gzip", shuffle=True)),
    ("<u1", (48, 64), jpegxr_opts(1.0, 1, (48, 64))),
]


@pytest.mark.parametrize("dtype,chunks,h5opts", PIPELINES,
                         ids=["shuffle_deflate", "shuffle_deflate_fletcher", "deflate_fletcher_u8", "shuffle_f4",
                              "fletcher_i2", "deflate_big_endian", "shuffle_deflate_big_f8", "jpegxr"])
def test_chunks_of_h5pys_filter_pipelines_read_as_h5py_reads_them(tmp_path, dtype, chunks, h5opts):
    rng = np.random.default_rng(21)
    dt = np.dtype(dtype)
    shape = (130, 150)
    if dt.kind == "f":
        a = (rng.standard_normal(shape) * 1000).astype(dt)
    else:
        yy, xx = np.mgrid[0:shape[0], 0:shape[1]]
        a = ((xx * 3 + yy * 7 + rng.integers(0, 5, shape)) % np.iinfo(dt).max).astype(dt)
    path = vorn_with_plane(tmp_path / "a.vorn", a, chunks, **h5opts)
    x, y = 17, 29
    part = t.Kelp(path, t.KelpRegion((x, y, 0, 0, 0), (120, 110, 1, 1, 1))).data[0][0, 0]
    back = t.Kelp(path).data[0][0, 0]
    with h5py.File(path, "r") as f:
        expected = f["Img/TimePoint0/Channel0/Z0/Data"][...].astype(dt.newbyteorder("="))
    assert back.dtype == expected.dtype and back.tobytes() == expected.tobytes()
    assert part.tobytes() == expected[y:110, x:120].tobytes()


def short_stream(n):
    return __import__("zlib").compress(bytes(n))


def replace_chunk(data, mask=0, at=(0, 0)):
    def change(d):
        d.id.write_direct_chunk(at, data, mask)
    return change


def with_checksum_of_another(d):
    # A valid stream and a checksum that is not its own.
    stored = d.id.read_direct_chunk((0, 0))[1]
    d.id.write_direct_chunk((0, 0), stored[:-4] + bytes(b ^ 0x5a for b in stored[-4:]), 0)


def jpegxr_stream_of_client_values(d):
    # Client values saying chunks of 48 x 32 (HDF5's filter would decode to 3072 of the chunk's 8192
    # bytes) and a stream of that shape.
    with h5py.File(d.file.filename.replace("a.vorn", "other.h5"), "w") as g:
        small = g.create_dataset("d", data=np.full((32, 48), 7, np.uint16), chunks=(32, 48),
                                 **jpegxr_opts(1.0, 2, (32, 48)))
        d.id.write_direct_chunk((0, 0), small.id.read_direct_chunk((0, 0))[1], 0)


# plane stored by h5py (file dtype, chunks, filters), its change, the fault named
DAMAGED_PIPELINES = [
    (("<u2", (64, 64), dict(compression="gzip", shuffle=True)), replace_chunk(short_stream(48)),
     r"chunk at \(0, 0\): deflate chunk inflates to 48 bytes, not 8192"),
    ((">u2", (64, 64), dict(compression="gzip")), replace_chunk(short_stream(48)),
     r"chunk at \(0, 0\): deflate chunk inflates to 48 bytes, not 8192"),
    (("<u2", (64, 64), dict(compression="gzip")), replace_chunk(short_stream(9000), at=(0, 64)),
     r"chunk at \(64, 0\): deflate chunk inflates to more than 8192 bytes"),
    (("<u2", (64, 64), dict(compression="gzip", shuffle=True)), replace_chunk(bytes(48), mask=3),
     r"chunk of 48 stored bytes does not hold the 8192 bytes of the chunk"),
    (("<u2", (64, 64), dict(compression="gzip")), replace_chunk(bytes(48), mask=1),
     r"chunk of 48 stored bytes does not hold the 8192 bytes of the chunk"),
    (("<u2", (64, 64), dict(compression="gzip", fletcher32=True)), with_checksum_of_another,
     r"data error detected by the fletcher32 checksum"),
    (("<u2", (64, 64), dict(compression="gzip", fletcher32=True)), replace_chunk(bytes(2)),
     r"fletcher32 chunk of 2 bytes holds no checksum"),
    (("<u2", (4096, 4096), dict(compression="gzip")), replace_chunk(short_stream(48)),
     r"deflate chunk of \d+ bytes cannot inflate to 33554432 bytes"),
    (("<u2", (64, 64), dict(scaleoffset=0)), None,
     r"dataset /Img/TimePoint0/Channel0/Z0/Data: filter 6 is not one of deflate, shuffle, fletcher32 and jpeg xr"),
    (("<u2", (64, 64), jpegxr_opts(1.0, 2, (64, 64))), jpegxr_stream_of_client_values,
     r"jpeg xr chunk of 48 x 32 x 1 channels, 2 bytes per voxel, does not match the stored chunk of 64 x 64"),
]


@pytest.mark.parametrize("stored,change,pattern", DAMAGED_PIPELINES,
                         ids=["short_shuffle_deflate", "short_big_endian", "long_deflate", "filters_skipped",
                              "deflate_skipped", "checksum", "no_checksum", "huge_claim", "other_filter",
                              "jpegxr_other_shape"])
def test_a_chunk_decodes_to_exactly_its_size_or_the_read_is_refused(tmp_path, stored, change, pattern):
    # HDF5 takes whatever its filters return as a whole chunk and copies the chunk's size out of
    # it: each file here, read through HDF5's pipeline, gave made-up voxels or read past a buffer.
    dtype, chunks, h5opts = stored
    shape = (130, 150) if chunks[0] < 4096 else chunks
    a = (np.arange(shape[0] * shape[1]) % 1000).reshape(shape).astype(dtype)
    path = vorn_with_plane(tmp_path / "a.vorn", a if chunks[0] < 4096 else shape, chunks, dtype=dtype, **h5opts)
    if change is not None:
        with h5py.File(path, "r+") as f:
            change(f["Img/TimePoint0/Channel0/Z0/Data"])
    if change is jpegxr_stream_of_client_values:
        data = open(path, "rb").read()
        ours, theirs = (struct.pack("<4I", jpegxr_opts(1.0, 2, c)["compression_opts"][0], 2, *c)
                        for c in ((64, 64), (32, 48)))
        assert data.count(ours) == 1
        open(path, "wb").write(data.replace(ours, theirs))
    hostilesupport.expect_refused(path, pattern)


def hdf5_library():
    """The HDF5 library h5py runs on, for the calls h5py does not wrap."""
    import ctypes
    for line in open("/proc/self/maps"):
        name = line.split()[-1]
        if re.search(r"/libhdf5(_serial)?\.so", name):
            library = ctypes.CDLL(name)
            library.H5Pset_chunk_opts.argtypes = [ctypes.c_int64, ctypes.c_uint]
            return library
    pytest.skip("h5py's HDF5 library not found")


@pytest.mark.parametrize("h5opts", [dict(shuffle=True), dict(compression="gzip", shuffle=True, fletcher32=True)],
                         ids=["shuffle", "shuffle_deflate_fletcher"])
def test_edge_chunks_stored_unfiltered_read_as_h5py_reads_them(tmp_path, h5opts):
    # HDF5's option to leave partial edge chunks unfiltered stores them raw with a filter mask of 0:
    # run through the filters, a shuffled plane's edges would come back with their bytes mixed.
    a = ((np.arange(130 * 150) * 7919) % 65521).reshape(130, 150).astype("<u2")
    path = vorn_with_plane(tmp_path / "a.vorn", a.shape, (64, 64), dtype="<u2")
    with h5py.File(path, "r+") as f:
        g = f["Img/TimePoint0/Channel0/Z0"]
        del g["Data"]
        dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        dcpl.set_chunk((64, 64))
        if h5opts.get("fletcher32"):
            dcpl.set_fletcher32()
        dcpl.set_shuffle()
        if h5opts.get("compression"):
            dcpl.set_deflate(4)
        assert hdf5_library().H5Pset_chunk_opts(dcpl.id, 2) >= 0  # H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS
        d = h5py.h5d.create(g.id, b"Data", h5py.h5t.STD_U16LE, h5py.h5s.create_simple(a.shape), dcpl=dcpl)
        d.write(h5py.h5s.ALL, h5py.h5s.ALL, a)
    with h5py.File(path, "r") as f:
        d = f["Img/TimePoint0/Channel0/Z0/Data"]
        assert d.id.get_chunk_info_by_coord((128, 128)).size == 2 * 64 * 64  # stored raw
        expected = d[...]
    assert np.array_equal(expected, a)
    assert t.Kelp(path).data[0][0, 0].tobytes() == a.tobytes()
    part = t.Kelp(path, t.KelpRegion((100, 90, 0, 0, 0), (150, 130, 1, 1, 1))).data[0][0, 0]
    assert part.tobytes() == a[90:, 100:].tobytes()


def test_a_chunk_index_that_lists_one_chunk_twice_is_refused(tmp_path):
    # The layout's chunk height raised from 32 to 40: the index's second row of chunks (at row 32)
    # then scales to row 0 too, so HDF5's chunk lookups disagree on its stored size, and the read
    # of the chunk's bytes wrote the other entry's 2 KB into a buffer of the first's few bytes.
    a = np.zeros((48, 64), np.uint16)
    a[32:] = np.random.default_rng(5).integers(0, 65535, (16, 64), dtype=np.uint16)
    path = vorn_with_plane(tmp_path / "a.vorn", a, (32, 32), compression="gzip")
    data = open(path, "rb").read()
    layout = struct.pack("<3I", 32, 32, 2)
    assert data.count(layout) == 1
    open(path, "wb").write(data.replace(layout, struct.pack("<3I", 40, 32, 2)))
    hostilesupport.expect_refused(path, r"chunk at \(0, 0\) listed with \d+ stored bytes and read with \d+: a damaged "
                                  r"chunk index")


def test_every_bit_flip_of_the_info_texts_heap_reads_or_is_refused(tmp_path):
    # The global heap holding the info's texts (unit, data type, channel names) of a file h5py wrote,
    # each of the collection's first 1024 bits flipped in turn, read in one child: every read ends
    # in an image or a ZException (HDF5 1.10 itself crashes on some and loops on others).
    path = str(tmp_path / "a.vorn")
    write_vorn(path, 4, 4, channels=2, stored=[(0, 0, 0, 0, 0, np.ones((4, 4), np.uint16))])
    at = open(path, "rb").read().index(b"GCOL")
    got = hostilesupport.read_each(hostilesupport.bit_flips(path, at, 1024, tmp_path), "t.Kelp(p).info.numChannels")
    assert set(got) <= {2, "refused"}, set(got)
    assert got.count("refused") > 100
