"""TIFF reads that cost what they return: a window of a tiled plane far larger than memory is decoded
tile by tile into the output (in a fresh child process whose peak memory is measured), and a ratio
read zooms band by band with the bits of the zoom of the whole read."""
import os
import re
import subprocess
import sys

import numpy as np
import pytest
import tifffile

import _tessera as t
from tiffsupport import tiff_registry  # noqa: F401 (fixture)
from tiledfixtures import expected_window, write_tiled_plane

pytestmark = pytest.mark.usefixtures("tiff_registry")

CHILD = """
import sys
import numpy as np
import _tessera as t
path, out, x0, y0, x1, y1 = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:])
def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key))
before = status("VmRSS:")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak (VmHWM) starts again from here
window = t.Kelp(path, t.KelpRegion((x0, y0, 0, 0, 0), (x1, y1, 1, 1, 1))).data[0][0, 0]
after = status("VmHWM:")
np.save(out, window)
print(after - before)
"""


def test_a_window_of_a_65536_square_tiled_plane_reads_in_little_memory(tmp_path):
    side = 65536  # 4 GiB of voxels, 21 MB of deflated tiles
    path = write_tiled_plane(tmp_path / "huge.tif", side)
    (info,) = t.Kelp.readImgInfos(path)
    assert (info.width, info.height) == (side, side)
    for x0, y0, x1, y1 in [(40000, 30001, 40700, 30600), (0, 65000, 512, 65536), (65535, 0, 65536, 3)]:
        out = str(tmp_path / "window.npy")
        child = subprocess.run([sys.executable, "-c", CHILD, path, out, str(x0), str(y0), str(x1), str(y1)],
                               check=True, capture_output=True, text=True, env=os.environ.copy())
        grown = int(child.stdout.split()[-1])
        # The output, a tile per worker and the directory; the whole plane would be 4 GiB.
        assert grown < 64 * 2 ** 20, f"the read grew the child's peak memory by {grown} bytes"
        assert np.array_equal(np.load(out), expected_window(side, x0, y0, x1, y1))


@pytest.mark.parametrize("dtype,tile,ratios", [(np.uint8, (256, 256), (2, 2)), (np.uint16, None, (3, 16))])
def test_a_ratio_read_by_bands_equals_the_zoom_of_the_whole_read(tmp_path, dtype, tile, ratios):
    # Rows enough for several bands of rows (8 MiB of source rows each).
    height, width = 8192, 2048
    rows = (np.arange(height, dtype=np.uint64)[:, None] * 131 + np.arange(width, dtype=np.uint64)[None] * 7)
    a = (rows % 65521 % np.iinfo(dtype).max).astype(dtype)
    path = str(tmp_path / "r.tif")
    tifffile.imwrite(path, a, tile=tile, rowsperstrip=None if tile else 64, compression="zlib",
                     photometric="minisblack", metadata=None)
    xr, yr = ratios
    banded = t.Kelp(path, xRatio=xr, yRatio=yr)
    whole = t.Kelp(path).zoom(1.0 / xr, 1.0 / yr, 1.0)
    assert banded.data[0].shape == whole.data[0].shape == (1, 1, -(-height // yr), -(-width // xr))
    assert np.array_equal(banded.data[0], whole.data[0])
    assert banded.info.voxelSizeX == whole.info.voxelSizeX and banded.info.voxelSizeY == whole.info.voxelSizeY


# Uncompressed strips: (dtype, byte order, samples, planar configuration, rows per strip, photometric).
STRIP_CASES = [
    (np.uint8, "<", 1, None, 1, "minisblack"),
    (np.uint16, ">", 1, None, 7, "minisblack"),
    (np.uint16, "<", 1, None, 7, "miniswhite"),
    (np.uint8, ">", 1, None, None, "miniswhite"),
    (np.int16, ">", 3, "separate", 1, "rgb"),
    (np.int32, ">", 3, "contig", None, "rgb"),
    (np.uint32, "<", 3, "contig", 7, "rgb"),
    (np.float32, "<", 3, "separate", 7, "rgb"),
    (np.float32, ">", 1, None, 5, "minisblack"),
    (np.float64, ">", 3, "contig", 7, "rgb"),
    (np.uint64, ">", 1, None, None, "minisblack"),
    (np.int8, "<", 1, None, 7, "minisblack"),
]
STRIP_IDS = ["%s%s-%d%s-rows%s-%s" % (np.dtype(d).name, o, s, p or "", r or "all", ph)
             for d, o, s, p, r, ph in STRIP_CASES]


def strip_volume(dtype, samples, shape=(3, 23, 19), seed=11):
    """(C, Z, Y, X) values spread over the type's range, min and max included."""
    rng = np.random.default_rng(seed)
    full = (samples, *shape)
    if np.dtype(dtype).kind == "f":
        a = rng.normal(scale=1e6, size=full).astype(dtype)
        a.flat[:3] = [np.finfo(dtype).min, np.finfo(dtype).max, -0.0]
        return a
    info = np.iinfo(dtype)
    a = rng.integers(info.min, info.max, size=full, dtype=dtype, endpoint=True)
    a.flat[:2] = [info.min, info.max]
    return a


# Narrow rows are read whole; a window of a few columns of wide rows is read row by row.
@pytest.mark.parametrize("shape", [(3, 23, 19), (2, 16, 2100)], ids=["narrow", "wide"])
@pytest.mark.parametrize("dtype,order,samples,planar,rows,photometric", STRIP_CASES, ids=STRIP_IDS)
def test_windows_of_uncompressed_strips_are_tifffile_crops(tmp_path, dtype, order, samples, planar, rows,
                                                           photometric, shape):
    a = strip_volume(dtype, samples, shape)
    if samples == 1:
        stored = a[0]
    elif planar == "separate":
        stored = np.moveaxis(a, 0, 1)  # Z, S, Y, X
    else:
        stored = np.moveaxis(a, 0, -1)  # Z, Y, X, S
    path = str(tmp_path / "s.tif")
    tifffile.imwrite(path, stored.astype(np.dtype(dtype).newbyteorder(order)), byteorder=order,
                     photometric=photometric, planarconfig=planar, rowsperstrip=rows, metadata=None)
    with tifffile.TiffFile(path) as f:
        assert f.pages[0].compression == 1 and len(f.pages) == a.shape[1]
        assert np.array_equal(f.asarray(), stored)
    # Min-is-white pages are read inverted, as black stands for 0.
    expected = np.iinfo(dtype).max - a if photometric == "miniswhite" else a
    depth, height, width = a.shape[1:]
    windows = [(0, 0, width, height), (0, 0, 1, 1), (width - 3, 0, width, height), (0, height - 1, width, height),
               (2, 6, 17, 15), (5, 7, width, 8), (width - 1, height - 1, width, height)]
    for x0, y0, x1, y1 in windows:
        got = t.Kelp(path, t.KelpRegion((x0, y0, 1, 0, 0), (x1, y1, depth, samples, 1))).data[0]
        want = expected[:, 1:, y0:y1, x0:x1]
        assert got.dtype == want.dtype and np.array_equal(got, want, equal_nan=True), (x0, y0, x1, y1)
    # One sample of the page only.
    got = t.Kelp(path, t.KelpRegion((1, 2, 0, samples - 1, 0), (9, height - 1, depth, samples, 1))).data[0]
    assert np.array_equal(got, expected[samples - 1:, :, 2:height - 1, 1:9])


# Compressed strips go through libtiff: whole pages and windows over strips of several heights, read
# strip by strip under the window, or as whole planes where a mirrored page is displayed otherwise.
@pytest.mark.parametrize("mirrored", [False, True], ids=["stored", "mirrored"])
@pytest.mark.parametrize("samples,planar", [(1, None), (3, "contig"), (3, "separate")], ids=["gray", "contig", "separate"])
@pytest.mark.parametrize("rows", [1, 5, 7, 23, None], ids=lambda r: f"rows{r or 'all'}")
def test_windows_of_compressed_strips_are_tifffile_crops(tmp_path, samples, planar, rows, mirrored):
    a = strip_volume(np.uint16, samples)
    stored = a[0] if samples == 1 else np.moveaxis(a, 0, 1 if planar == "separate" else -1)
    path = str(tmp_path / "z.tif")
    tifffile.imwrite(path, stored, photometric="rgb" if samples > 1 else "minisblack", planarconfig=planar,
                     rowsperstrip=rows, compression="zlib", metadata=None,
                     extratags=[(274, 3, 1, 2, False)] if mirrored else [])
    with tifffile.TiffFile(path) as f:
        assert f.pages[0].compression == 8
        assert np.array_equal(f.asarray(), stored)
    if mirrored:
        a = a[..., ::-1]  # orientation 2: the first stored column is displayed at the right
    depth, height, width = a.shape[1:]
    assert np.array_equal(t.Kelp(path).data[0], a)
    for x0, y0, x1, y1 in [(0, 0, width, height), (0, 0, 1, 1), (2, 6, 17, 15), (5, 7, width, 8),
                           (0, height - 1, width, height), (width - 1, 4, width, height)]:
        got = t.Kelp(path, t.KelpRegion((x0, y0, 1, 0, 0), (x1, y1, depth, samples, 1))).data[0]
        assert np.array_equal(got, a[:, 1:, y0:y1, x0:x1]), (x0, y0, x1, y1)



def zero_rows_per_strip(path, pages):
    """Stores a RowsPerStrip of 0 in each of `pages` of the file."""
    with tifffile.TiffFile(path) as f:
        places = [(f.pages[k].tags["RowsPerStrip"].valueoffset, f.pages[k].tags["RowsPerStrip"].dataformat[-1])
                  for k in pages]
        order = f.byteorder
    with open(path, "r+b") as f:
        for at, dtype in places:
            f.seek(at)
            f.write(np.zeros(1, np.dtype(dtype).newbyteorder(order)).tobytes())


# Pages whose RowsPerStrip is 0 (invalid, but met in the wild): (name, samples, planar, tifffile options,
# patched pages, message). Such a page is one strip of the whole page wherever the library reads
# strips itself; libtiff refuses the directory, so a page it decodes (compressed, the directory it
# reads on opening the file, the one directory of an ImageJ raw stack) is refused with its message.
ZERO_ROWS = [
    ("gray", 1, None, {}, [1, 2], None),
    ("contig", 3, "contig", {}, [1, 2], None),
    ("separate", 3, "separate", {}, [2], None),
    ("zlib", 1, None, {"compression": "zlib"}, [1], r'Bad value 0 for "RowsPerStrip"'),
    ("first page", 1, None, {}, [0], r'Bad value 0 for "RowsPerStrip"'),
    ("ImageJ raw stack", 1, None, {"imagej": True, "truncate": True}, [0], r'Bad value 0 for "RowsPerStrip"'),
]


@pytest.mark.parametrize("name,samples,planar,options,pages,message", ZERO_ROWS, ids=[c[0] for c in ZERO_ROWS])
def test_a_page_of_rows_per_strip_0_is_one_strip_or_refused(tmp_path, name, samples, planar, options, pages,
                                                            message):
    import hostilesupport

    # Rows wide enough that a narrow window of contiguous samples is read row by row.
    a = strip_volume(np.uint16, samples, shape=(3, 23, 1500))
    stored = a[0] if samples == 1 else np.moveaxis(a, 0, 1 if planar == "separate" else -1)
    path = str(tmp_path / "zero.tif")
    if "imagej" not in options:
        options = dict(options, photometric="rgb" if samples > 1 else "minisblack", planarconfig=planar,
                       metadata=None)
    depth, height, width = a.shape[1:]
    tifffile.imwrite(path, stored, rowsperstrip=height, **options)
    with tifffile.TiffFile(path) as f:
        assert len(f.pages) == (1 if "truncate" in options else depth)
        assert len(f.pages[0].dataoffsets) == (samples if planar == "separate" else 1)
        assert np.array_equal(f.asarray(), stored)
    zero_rows_per_strip(path, pages)
    windows = [(0, 0, width, height), (2, 6, 17, 15), (5, 7, width, 8), (width - 1, height - 1, width, height)]
    reads = ["t.Kelp(args[0], t.KelpRegion((%d, %d, 1, 0, 0), (%d, %d, %d, %d, 1))).data[0].tolist()"
             % (x0, y0, x1, y1, depth, samples) for x0, y0, x1, y1 in windows]
    reads.append("t.Kelp(args[0]).data[0].tolist()")
    if message:
        hostilesupport.expect_all_refused(reads, re.escape(os.path.basename(path)) + ".*" + message, path)
        return
    out = hostilesupport.run_guarded("[%s]" % ", ".join(reads), path)
    assert out.kind == "result", out
    got = eval(out.text)
    for (x0, y0, x1, y1), window in zip(windows, got):
        assert np.array_equal(window, a[:, 1:, y0:y1, x0:x1]), (x0, y0, x1, y1)
    assert np.array_equal(got[-1], a)


CHILD_READ_BYTES = """
import sys
import _tessera as t
def read_bytes():
    with open("/proc/self/io") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("rchar:"))
t.Kelp.readImgInfos(sys.argv[1])
before = read_bytes()
row = t.Kelp(sys.argv[1], t.KelpRegion((0, 700, 0, 0, 0), (int(sys.argv[2]), 701, 1, -1, 1))).data[0]
print(read_bytes() - before, int(row.sum()))
"""


@pytest.mark.parametrize("order,samples", [("<", 1), (">", 1), (">", 3)], ids=["native", "swapped", "contig3"])
def test_a_window_reads_only_its_rows_of_an_uncompressed_strip(tmp_path, order, samples):
    # Two strips of 2 MiB at least (libtiff would cut a single one into rows itself); a one-row
    # window needs one row of the second.
    width, height = 2048, 1024
    a = (np.arange(width * height * samples, dtype=np.uint64) % 60001).astype(np.uint16)
    a = a.reshape((height, width, samples) if samples > 1 else (height, width))
    path = str(tmp_path / "one.tif")
    tifffile.imwrite(path, a, byteorder=order, photometric="rgb" if samples > 1 else "minisblack",
                     rowsperstrip=height // 2, metadata=None)
    child = subprocess.run([sys.executable, "-c", CHILD_READ_BYTES, path, str(width)], check=True,
                           capture_output=True, text=True, env=dict(os.environ, GLOG_minloglevel="3"))
    read, total = map(int, child.stdout.split())
    assert total == int(a[700].astype(np.uint64).sum())
    strip = width * height // 2 * samples * 2
    assert read < strip // 16, f"a one-row window read {read} bytes of a strip of {strip}"


def damaged_strips(path, offsets, counts, padding=0):
    """A 16 x 8 uint16 page of two uncompressed strips of 128 bytes, its strip offsets and byte counts
    replaced by offsets(file size, old offsets) and `counts`, `padding` bytes appended to the file."""
    a = (np.arange(128, dtype=np.uint16) * 257).reshape(8, 16)
    tifffile.imwrite(path, a, photometric="minisblack", rowsperstrip=4, metadata=None)
    with tifffile.TiffFile(path) as f:
        tags = f.pages[0].tags
        places = [(tags[name].valueoffset, tags[name].dataformat[-1]) for name in ("StripOffsets", "StripByteCounts")]
        old = list(tags["StripOffsets"].value)
    size = os.path.getsize(path) + padding
    with open(path, "r+b") as f:
        f.seek(0, os.SEEK_END)
        f.write(b"\0" * padding)
        for (at, dtype), values in zip(places, [offsets(size, old), counts]):
            f.seek(at)
            f.write(np.asarray(values, dtype=np.dtype(dtype).newbyteorder("<")).tobytes())
    return a


# (name, new offsets of (file size, old offsets), byte counts, padding, message). The pages' total
# stored bytes still hold the plane, so each fault is one of a single strip.
DAMAGED_STRIPS = [
    ("short strip", lambda size, old: old, [100, 156], 256, r"Strip 0 .* stores 100 bytes, too few for its 4 rows"),
    ("offset beyond the file", lambda size, old: [old[0], size + 4096], [256, 128], 256,
     r"Strip 1 .* at offset \d+\) ends beyond the end of the file"),
    ("strip cut by the end of the file", lambda size, old: [old[0], size - 64], [256, 128], 256,
     r"Strip 1 .* \(128 bytes at offset \d+\) ends beyond the end of the file"),
    ("offset past 64 bits of the file", lambda size, old: [old[0], 2 ** 32 - 1], [256, 128], 256,
     r"Strip 1 .* ends beyond the end of the file"),
]


@pytest.mark.parametrize("name,offsets,counts,padding,message", DAMAGED_STRIPS, ids=[c[0] for c in DAMAGED_STRIPS])
def test_damaged_uncompressed_strips_are_refused_before_they_are_read(tmp_path, name, offsets, counts, padding,
                                                                      message):
    import hostilesupport

    path = str(tmp_path / "bad.tif")
    a = damaged_strips(path, offsets, counts, padding)
    window = "t.Kelp(args[0], t.KelpRegion((3, 2, 0, 0, 0), (9, 7, 1, 1, 1)))"
    hostilesupport.expect_all_refused(["t.Kelp(args[0])", window], re.escape(os.path.basename(path)) + ".*", path)
    hostilesupport.expect_all_refused(["t.Kelp(args[0])", window], message, path)
    if name != "short strip":
        # A window of the first strip only reads that strip.
        out = hostilesupport.run_guarded(
            "t.Kelp(args[0], t.KelpRegion((3, 1, 0, 0, 0), (9, 4, 1, 1, 1))).data[0].tolist()", path)
        assert out.kind == "result" and eval(out.text) == a[None, None, 1:4, 3:9].tolist(), out


def patched_counts(path, a, counts, padding, **options):
    """Writes `a` uncompressed with tifffile's `options`, replaces the page's strip or tile byte counts by
    `counts` and appends `padding` bytes, so that each short piece has file bytes after its end."""
    tifffile.imwrite(path, a, photometric="minisblack", metadata=None, **options)
    with tifffile.TiffFile(path) as f:
        tags = f.pages[0].tags
        name = "TileByteCounts" if "TileByteCounts" in tags else "StripByteCounts"
        at, dtype = tags[name].valueoffset, tags[name].dataformat[-1]
    with open(path, "r+b") as f:
        f.seek(0, os.SEEK_END)
        f.write(b"\0" * padding)
        f.seek(at)
        f.write(np.asarray(counts, dtype=np.dtype(dtype).newbyteorder("<")).tobytes())


# Uncompressed pages that libtiff decodes (tiles; strips not stored as displayed): a piece whose byte
# count is short of its rows is refused, not filled from the bytes after it.
SHORT_PIECES = [
    ("tile", np.arange(1024, dtype=np.uint16).reshape(32, 32), [100, 100, 1500, 512], {"tile": (16, 16)}),
    ("mirrored strip", np.arange(128, dtype=np.uint8).reshape(8, 16), [10, 300],
     {"rowsperstrip": 4, "extratags": [(274, 3, 1, 2, False)]}),
]


@pytest.mark.parametrize("name,a,counts,options", SHORT_PIECES, ids=[c[0] for c in SHORT_PIECES])
def test_short_pieces_of_uncompressed_pages_libtiff_decodes_are_refused(tmp_path, name, a, counts, options):
    import hostilesupport

    path = str(tmp_path / "short.tif")
    patched_counts(path, a, counts, 2048, **options)
    hostilesupport.expect_all_refused(["t.Kelp(args[0])"], r"Not enough data", path)
