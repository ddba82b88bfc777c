"""NIfTI files read as nibabel reads them, and NRRD files (hand-written headers over NumPy data) as
NumPy says, whole, by region and through the direct path of raw volumes."""
import gzip
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

import nibabel as nib
import numpy as np
import pytest

import _tessera as t
import standin

DTYPES = [np.uint8, np.int8, np.uint16, np.int16, np.uint32, np.int32, np.uint64, np.int64, np.float32,
          np.float64]


def values(dtype, shape, seed=3):
    rng = np.random.default_rng(seed)
    dt = np.dtype(dtype)
    if dt.kind == "f":
        return rng.standard_normal(shape).astype(dt)
    info = np.iinfo(dt)
    return rng.integers(info.min, info.max, size=shape, dtype=dt, endpoint=True)


def nifti(path, a, zooms):
    img = nib.Nifti1Image(a, np.diag(list(zooms[:3]) + [1.0] * (4 - len(zooms[:3]))), dtype=a.dtype)
    img.header.set_zooms(zooms)
    nib.save(img, str(path))
    return str(path)


def planes_of(a):
    """nibabel's (x, y, z, t[, comp]) as our per-time-point (c, z, y, x) arrays."""
    a = a.reshape(a.shape[:4] + (-1,)) if a.ndim >= 4 else a.reshape(a.shape + (1,) * (4 - a.ndim) + (1,))
    # x, y, z, t, c -> t, c, z, y, x
    return np.ascontiguousarray(a.transpose(3, 4, 2, 1, 0))


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize("suffix", [".nii", ".nii.gz", ".img"])
def test_nifti_reads_as_nibabel(tmp_path, dtype, suffix):
    a = values(dtype, (7, 5, 4, 3))
    path = nifti(tmp_path / ("v" + suffix), a, (0.5, 0.75, 2.0, 2.5))
    expected = planes_of(np.asarray(nib.load(path).dataobj))
    img = t.Kelp(path)
    info = img.info
    assert (info.width, info.height, info.depth, info.numChannels, info.numTimes) == (7, 5, 4, 1, 3)
    assert info.voxelSizeUnit == t.VoxelSizeUnit.mm
    assert (info.voxelSizeX, info.voxelSizeY, info.voxelSizeZ) == (0.5, 0.75, 2.0)
    assert info.timeStamps == [0.0, 2.5, 5.0]
    for k in range(3):
        np.testing.assert_array_equal(img.data[k], expected[k])
    # A box of x, y, z and one time point is the same voxels cut from the whole.
    part = t.Kelp(path, t.KelpRegion((1, 2, 1, 0, 1), (6, 4, 3, 1, 3)))
    for k in range(2):
        np.testing.assert_array_equal(part.data[k], expected[k + 1][:, 1:3, 2:4, 1:6])


@pytest.mark.parametrize("shape", [(9, 8), (9, 8, 3)], ids=["2d", "3d"])
def test_nifti_lower_dimensions(tmp_path, shape):
    a = values(np.uint16, shape)
    path = nifti(tmp_path / "v.nii", a, (1.0, 1.25, 1.5)[: len(shape)])
    img = t.Kelp(path)
    np.testing.assert_array_equal(img.data[0], planes_of(a)[0])
    assert img.info.voxelSizeY == 1.25
    np.testing.assert_array_equal(t.Kelp(path, t.KelpRegion((2, 1, 0, 0, 0), (5, 7, -1, -1, -1))).data[0],
                                  planes_of(a)[0][:, :, 1:7, 2:5])


def test_nifti_components_are_channels_and_a_region_keeps_its_channels(tmp_path):
    a = values(np.float32, (6, 5, 4, 1, 3))
    img = nib.Nifti1Image(a, np.eye(4))
    img.header.set_intent("vector")
    path = str(tmp_path / "vec.nii")
    nib.save(img, path)
    expected = planes_of(np.asarray(nib.load(path).dataobj))[0]
    whole = t.Kelp(path)
    assert whole.info.numChannels == 3
    np.testing.assert_array_equal(whole.data[0], expected)
    # Channel 2 alone: the box is read with all three components and the third kept.
    third = t.Kelp(path, t.KelpRegion((1, 0, 1, 2, 0), (5, 4, 3, 3, 1)))
    np.testing.assert_array_equal(third.data[0], expected[2:3, 1:3, 0:4, 1:5])
    middle = t.Kelp(path, t.KelpRegion((0, 0, 0, 1, 0), (-1, -1, -1, 3, -1)))
    np.testing.assert_array_equal(middle.data[0], expected[1:3])


def test_infos_sub_blocks_tags_and_refused_writes(tmp_path):
    a = values(np.uint8, (6, 5, 2, 2))
    path = nifti(tmp_path / "v.nii", a, (1.0, 1.0, 1.0, 1.0))
    infos = t.Kelp.readImgInfos(path)
    assert len(infos) == 1 and infos[0].depth == 2
    blocks = t.Kelp.readSubBlockLists(path)[0]
    assert len(blocks) == 4  # one per (t, z) plane
    with pytest.raises(t.ZException, match=r"^Write format 'ITKImage' is not supported$"):
        t.Kelp(np.zeros((1, 1, 2, 2), np.uint8)).save(str(tmp_path / "out.nii"), t.FileFormat.ITKImage)
    with pytest.raises(t.ZException, match=r"^Write file .*out\.nii is not supported$"):
        t.Kelp(np.zeros((1, 1, 2, 2), np.uint8)).save(str(tmp_path / "out.nii"))
    assert not os.path.exists(tmp_path / "out.nii")
    with pytest.raises(t.ZException, match="invalid scene"):
        t.Kelp(path, scene=1, format=t.FileFormat.ITKImage)


# Affines of the orientations written: axes as stored, flipped, permuted.
AFFINES = {
    "identity": np.diag([0.5, 0.75, 2.0, 1.0]),
    "flipped": np.diag([-0.5, 0.75, -2.0, 1.0]),
    "permuted": np.array([[0, 0.75, 0, 3], [0, 0, 2.0, -1], [0.5, 0, 0, 7], [0, 0, 0, 1]]),
}
RGB = {"rgb24": np.dtype([("R", "u1"), ("G", "u1"), ("B", "u1")]),
       "rgba32": np.dtype([("R", "u1"), ("G", "u1"), ("B", "u1"), ("A", "u1")])}


def nifti_cases():
    cases = [(np.dtype(d).name, d, "identity", "<") for d in DTYPES]
    cases += [(f"{np.dtype(d).name} {o} {e}", d, o, e) for d in (np.int16, np.float64, np.uint64)
              for o in AFFINES for e in "<>"]
    cases += [(name, d, "flipped", "<") for name, d in RGB.items()]
    return cases


@pytest.mark.parametrize("name,dtype,orientation,endian", nifti_cases(), ids=[c[0] for c in nifti_cases()])
def test_nifti_reads_the_same_from_nii_img_and_nii_gz(tmp_path, name, dtype, orientation, endian):
    # Straight from the file (.nii, .img) or inflated from the stream (.nii.gz): infos, whole images
    # and regions are the same (the C++ tests hold both against ITK's own reader).
    shape = (7, 5, 4, 3)
    if np.dtype(dtype).names:
        flat = values(np.uint8, shape + (len(np.dtype(dtype).names),))
        a = flat.view(dtype).reshape(shape)
    else:
        a = values(dtype, shape)
    header = nib.Nifti1Header(endianness=endian)
    paths = {}
    for suffix in [".nii", ".img", ".nii.gz"]:
        img = nib.Nifti1Image(a, AFFINES[orientation], header=header.copy(), dtype=a.dtype)
        img.header.set_zooms((0.5, 0.75, 2.0, 2.5))
        nib.save(img, str(tmp_path / ("v" + suffix)))
        paths[suffix] = str(tmp_path / ("v" + suffix))
    reference = t.Kelp(paths[".nii.gz"])
    regions = [t.KelpRegion((1, 2, 1, 0, 1), (6, 4, 3, -1, 3)), t.KelpRegion((0, 0, 3, 0, 0), (-1, -1, 4, -1, -1)),
               t.KelpRegion((6, 4, 0, 0, 2), (7, 5, 4, -1, 3))]
    if reference.info.numChannels > 1:
        regions.append(t.KelpRegion((2, 1, 0, 1, 0), (5, 5, 2, 3, 2)))
    for suffix in [".nii", ".img"]:
        for _ in range(2):  # the first read parses the header, the second uses the kept one
            img = t.Kelp(paths[suffix])
            assert repr(img.info) == repr(reference.info)
            assert len(img.data) == len(reference.data)
            for got, want in zip(img.data, reference.data):
                assert got.dtype == want.dtype
                np.testing.assert_array_equal(got, want)
            for r in regions:
                part, want = t.Kelp(paths[suffix], r), t.Kelp(paths[".nii.gz"], r)
                assert repr(part.info) == repr(want.info)
                for got, w in zip(part.data, want.data):
                    np.testing.assert_array_equal(got, w)
        assert repr(t.Kelp.readImgInfos(paths[suffix])[0]) == repr(t.Kelp.readImgInfos(paths[".nii.gz"])[0])


def test_scaled_and_vector_nifti_stay_with_itk_and_a_changed_file_is_read_afresh(tmp_path):
    a = values(np.int16, (6, 5, 4))
    img = nib.Nifti1Image(a, np.eye(4))
    img.header.set_slope_inter(2.0, 0.5)
    nib.save(img, str(tmp_path / "scaled.nii"))
    nib.save(img, str(tmp_path / "scaled.nii.gz"))
    s, z = t.Kelp(str(tmp_path / "scaled.nii")), t.Kelp(str(tmp_path / "scaled.nii.gz"))
    assert repr(s.info) == repr(z.info)
    np.testing.assert_array_equal(s.data[0], z.data[0])
    # Rewritten in place with the same size and modification time: the kept header is not used.
    path = tmp_path / "v.nii"
    nifti(path, a, (1.0, 1.0, 1.0))
    assert np.array_equal(t.Kelp(str(path)).data[0], planes_of(a)[0])
    stat = os.stat(path)
    b = values(np.int16, (6, 5, 4), seed=8)
    nifti(tmp_path / "w.nii", b, (1.0, 2.0, 1.0))
    with open(path, "r+b") as f:
        f.write((tmp_path / "w.nii").read_bytes())
    os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns))
    back = t.Kelp(str(path))
    assert back.info.voxelSizeY == 2.0
    np.testing.assert_array_equal(back.data[0], planes_of(b)[0])


# ---- NRRD ----

def nrrd(path, a, *, kinds=None, encoding="raw", endian="little", attached=True, data_name=None, skip=None,
         crlf=False, extra=(), prefix=b""):
    """Writes `a` (C order, the last axis fastest) as NRRD; sizes are written fastest first."""
    dt = np.dtype(a.dtype).newbyteorder("<" if endian == "little" else ">")
    types = {"u1": "uint8", "i1": "int8", "u2": "uint16", "i2": "int16", "u4": "uint32", "i4": "int32",
             "u8": "uint64", "i8": "int64", "f4": "float", "f8": "double"}
    lines = ["NRRD0004", "# a comment", f"type: {types[dt.kind + str(dt.itemsize)]}", f"dimension: {a.ndim}",
             "sizes: " + " ".join(str(s) for s in reversed(a.shape)), f"endian: {endian}", f"encoding: {encoding}"]
    if kinds:
        lines.append("kinds: " + " ".join(kinds))
    if skip is not None:
        lines.append(f"byte skip: {skip}")
    lines += list(extra)
    data = np.ascontiguousarray(a.astype(dt)).tobytes()
    if encoding == "gzip":
        data = gzip.compress(data)
    end = "\r\n" if crlf else "\n"
    if not attached:
        name = data_name or (os.path.basename(path) + ".raw")
        lines.append(f"data file: {name}")
        header = (end.join(lines) + end).encode()
        with open(path, "wb") as f:
            f.write(header)
        with open(os.path.join(os.path.dirname(path), name.strip("'\"")), "wb") as f:
            f.write(prefix + data)
    else:
        header = (end.join(lines) + end + end).encode()
        with open(path, "wb") as f:
            f.write(header + prefix + data)
    return str(path)


NRRD_CASES = {
    "attached": dict(),
    "detached": dict(attached=False),
    "byte skip": dict(attached=False, skip=7, prefix=b"x" * 7),
    "byte skip -1 detached": dict(attached=False, skip=-1, prefix=b"junk"),
    "byte skip -1 attached": dict(skip=-1, prefix=b"pad"),
    "big endian": dict(endian="big"),
    "crlf": dict(crlf=True),
    "gzip": dict(encoding="gzip"),
}


@pytest.mark.parametrize("case", list(NRRD_CASES), ids=str)
def test_nrrd_whole_and_regions(tmp_path, case):
    a = values(np.uint16, (3, 4, 10, 12))  # t, z, y, x
    path = nrrd(str(tmp_path / "v.nrrd"), a, **NRRD_CASES[case])
    img = t.Kelp(path)
    assert (img.info.width, img.info.height, img.info.depth, img.info.numTimes) == (12, 10, 4, 3)
    for k in range(3):
        np.testing.assert_array_equal(img.data[k][0], a[k])
    region = t.KelpRegion((2, 3, 1, 0, 1), (9, 8, 3, 1, 3))
    part = t.Kelp(path, region)
    for k in range(2):
        np.testing.assert_array_equal(part.data[k][0], a[k + 1, 1:3, 3:8, 2:9])


@pytest.mark.parametrize("changed", ["header", "data file"])
def test_a_changed_nrrd_file_is_never_read_from_its_kept_header(tmp_path, changed):
    # Rewritten in place with the same size and modification time: a new byte skip in the header,
    # new voxels in the data file.
    a = values(np.uint16, (4, 10, 12))
    path = nrrd(str(tmp_path / "v.nrrd"), a, attached=False, skip=4, prefix=b"pad!")
    region = t.KelpRegion((2, 3, 1, 0, 0), (9, 8, 3, 1, 1))
    np.testing.assert_array_equal(t.Kelp(path, region).data[0][0], a[1:3, 3:8, 2:9])
    target = path if changed == "header" else path + ".raw"
    stat = os.stat(target)
    if changed == "header":
        old = open(path, "rb").read()
        open(path, "r+b").write(old.replace(b"byte skip: 4", b"byte skip: 2"))
        expected = np.frombuffer((b"pad!" + a.tobytes())[2:2 + a.nbytes], np.uint16).reshape(a.shape)
    else:
        expected = values(np.uint16, (4, 10, 12), seed=5)
        open(target, "r+b").write(b"pad!" + expected.tobytes())
    assert os.stat(target).st_size == stat.st_size
    os.utime(target, ns=(stat.st_atime_ns, stat.st_mtime_ns))
    np.testing.assert_array_equal(t.Kelp(path, region).data[0][0], expected[1:3, 3:8, 2:9])


def test_nrrd_colour_and_channel_axes(tmp_path):
    a = values(np.uint8, (2, 5, 7, 3))  # z, y, x, rgb
    path = nrrd(str(tmp_path / "rgb.nrrd"), a, kinds=["domain", "domain", "domain", "RGB-color"][::-1])
    expected = np.ascontiguousarray(a.transpose(3, 0, 1, 2))
    img = t.Kelp(path)
    assert img.info.numChannels == 3
    np.testing.assert_array_equal(img.data[0], expected)
    np.testing.assert_array_equal(t.Kelp(path, t.KelpRegion((1, 1, 0, 1, 0), (6, 4, 2, 3, 1))).data[0],
                                  expected[1:3, :, 1:4, 1:6])


def test_a_raw_nrrd_plane_reads_about_one_plane_of_bytes(tmp_path):
    a = values(np.uint16, (16, 512, 1024))
    path = nrrd(str(tmp_path / "big.nrrd"), a, attached=False)

    def rchar():
        with open("/proc/self/io") as f:
            return int(next(line for line in f if line.startswith("rchar")).split()[1])

    plane = 512 * 1024 * 2
    before = rchar()
    img = t.Kelp(path, t.KelpRegion((0, 0, 7, 0, 0), (-1, -1, 8, -1, -1)))
    used = rchar() - before
    np.testing.assert_array_equal(img.data[0][0, 0], a[7])
    assert used < 2 * plane, used
    # Such files offer tiles; an NRRD file the direct path cannot read offers planes.
    assert len(t.Kelp.readSubBlockLists(path)[0]) == 16 * 2 * 1
    square = nrrd(str(tmp_path / "square.nrrd"), values(np.uint8, (3, 8, 8)))
    assert len(t.Kelp.readSubBlockLists(square)[0]) == 3
    np.testing.assert_array_equal(t.Kelp(square, t.KelpRegion((1, 2, 1, 0, 0), (5, 6, 2, 1, 1))).data[0][0, 0],
                                  values(np.uint8, (3, 8, 8))[1, 2:6, 1:5])


@pytest.mark.parametrize("dtype", [np.int64, np.uint64], ids=["int64", "uint64"])
def test_nrrd_64_bit_integers(tmp_path, dtype):
    a = values(dtype, (2, 3, 4))
    img = t.Kelp(nrrd(str(tmp_path / "v.nrrd"), a))
    assert img.info.bytesPerVoxel == 8
    np.testing.assert_array_equal(img.data[0][0], a)


BAD = {
    # ITK's reader takes the leading number; the direct path names the whole value.
    "byte skip with trailing text": (dict(attached=False, extra=["byte skip: 7x"]),
                                     r"invalid NRRD byte skip '7x' in .*v\.nrrd"),
    "byte skip text": (dict(attached=False, extra=["byte skip: ten"]), r"ERROR.*v\.nrrd[\s\S]*byte skip"),
    "empty size": (None, r"Empty Image|ERROR.*v\.nrrd"),
    "missing data file": ("missing", r"ERROR.*v\.nrrd"),
    "truncated data": ("truncated", r"Expect \d+ bytes, only read \d+ bytes|ERROR.*v\.nrrd"),
}


@pytest.mark.parametrize("case", list(BAD), ids=str)
def test_bad_files_fail_clearly(tmp_path, case):
    make, message = BAD[case]
    path = str(tmp_path / "v.nrrd")
    a = values(np.uint8, (2, 3, 4))
    if isinstance(make, dict):
        nrrd(path, a, **make)
    elif make is None:
        nrrd(path, np.zeros((0, 3, 4), np.uint8))
    elif make == "missing":
        nrrd(path, a, attached=False)
        os.remove(path + ".raw")
    elif make == "truncated":
        nrrd(path, a, attached=False)
        with open(path + ".raw", "r+b") as f:
            f.truncate(5)
    with pytest.raises(t.ZException, match=message):
        t.Kelp(path, t.KelpRegion((0, 0, 0, 0, 0), (2, 2, 1, 1, 1)))


def test_six_dimensional_nifti_and_complex_voxels_are_refused(tmp_path):
    a = np.zeros((2, 2, 2, 2, 2, 2), np.uint8)
    nib.save(nib.Nifti1Image(a, np.eye(4)), str(tmp_path / "six.nii"))
    with pytest.raises(t.ZException, match="NDims not supported: 6"):
        t.Kelp(str(tmp_path / "six.nii"))
    c = np.zeros((3, 3, 2), np.complex64)
    nib.save(nib.Nifti1Image(c, np.eye(4)), str(tmp_path / "complex.nii"))
    with pytest.raises(t.ZException, match="Not supported ElementType"):
        t.Kelp(str(tmp_path / "complex.nii"))


# ---- ND2 through the Java bridge (the stand-in of tests/java, in child interpreters) ----

READ_ND2 = """
import numpy as np
import _tessera as t
out = {}
for name, region in ARGS["reads"]:
    img = t.Kelp(ARGS["path"], t.KelpRegion(*map(tuple, region))) if region else t.Kelp(ARGS["path"])
    for k in range(img.info.numTimes):
        np.save(f"{ARGS['folder']}/{name}-{k}.npy", img.data[k])
    out[name] = dict(times=img.info.numTimes, names=list(img.info.channelNames),
                     colours=[[c.r, c.g, c.b, c.a] for c in img.info.channelColors])
print(json.dumps(out))
"""


@pytest.mark.parametrize("dtype", [np.uint8, np.int16, np.uint16, np.float32], ids=lambda d: np.dtype(d).name)
def test_nd2_reads_through_the_java_bridge(tmp_path, dtype):
    jars = standin.jars_dir()
    settings = "Sample\nCH2 {Laser Wavelength}: 488\nCH3 {Laser Wavelength}: 561\nCH5 {Laser Wavelength}: 640"
    path = standin.write_fixture(tmp_path / "x.nd2", standin.info(
        7, 5, 3, 2, 3, standin.PIXEL_TYPES[np.dtype(dtype)],
        extra=[("sSpecSettings", settings), ("CH2ChannelColor", 65280), ("CH2ChannelDyeName", "GFP"),
               ("CH3ChannelColor", 255), ("CH3ChannelDyeName", "mCherry"), ("CH5ChannelDyeName", "Cy5")]))
    reads = [("whole", None), ("box", [(1, 1, 0, 1, 1), (6, 4, 2, 3, 2)])]
    result = standin.run_child(READ_ND2, jars, path=path, folder=str(tmp_path), reads=reads)
    expected = standin.formula(7, 5, 3, 2, 3, dtype)
    assert result["whole"]["names"] == ["GFP", "mCherry", "Cy5"]
    assert result["whole"]["colours"][:2] == [[0, 255, 0, 255], [255, 0, 0, 255]]
    for k in range(2):
        np.testing.assert_array_equal(np.load(tmp_path / f"whole-{k}.npy"), expected[k])
    # Channels 1 and 2 of a box, at time point 1: the names and colours of those channels.
    assert result["box"]["times"] == 1 and result["box"]["names"] == ["mCherry", "Cy5"]
    np.testing.assert_array_equal(np.load(tmp_path / "box-0.npy"), expected[1, 1:3, 0:2, 1:4, 1:6])


FIND_NO_READER = """
import _tessera as t
out = {}
for name, fmt in (("by name", t.FileFormat.Unknown), ("as ITKImage", t.FileFormat.ITKImage)):
    try:
        t.Kelp(ARGS["path"], format=fmt)
        out[name] = "read"
    except t.ZException as error:
        out[name] = str(error)
print(json.dumps(out))
"""


def test_without_java_archives_nd2_files_find_no_reader(tmp_path):
    path = standin.write_fixture(tmp_path / "x.nd2", standin.info(4, 3, 1, 1, 1))
    result = standin.run_child(FIND_NO_READER, None, path=path)
    assert result["by name"] == f"File {path} is not supported"
    assert re.search(r"as 'ITKImage' format, failed: can not create reader", result["as ITKImage"])


CTRL_C = """
import json, signal, sys, time
import _tessera as t
# A job a shell starts in the background inherits Ctrl-C ignored, and the interpreter then installs
# no handler of its own: the test gives the child the handler an interactive session has.
signal.signal(signal.SIGINT, signal.default_int_handler)
out = {}
print("start", flush=True)
try:
    t.Kelp(sys.argv[1])
    out["bridge"] = "read"
except KeyboardInterrupt:
    out["bridge"] = "KeyboardInterrupt"
# The interpreter's own SIGINT handling is still in place: the next Ctrl-C interrupts a sleep.
print("again", flush=True)
try:
    time.sleep(120)
except KeyboardInterrupt:
    out["sleep"] = "KeyboardInterrupt"
out["next read"] = list(t.Kelp(sys.argv[2]).data[0].shape)
print(json.dumps(out), flush=True)
"""


def test_ctrl_c_during_a_bridge_call_raises_keyboard_interrupt(tmp_path):
    jars = standin.jars_dir()
    silent = standin.write_fixture(tmp_path / "silent.nd2", standin.info(4, 3, 1, 1, 1) + [("x-fault", "silence")])
    good = standin.write_fixture(tmp_path / "good.nd2", standin.info(4, 3, 1, 1, 1))
    transcript = tmp_path / "transcript.txt"
    env = dict(os.environ, KELP_JARS_DIR=jars, STANDIN_TRANSCRIPT=str(transcript),
               PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.pop("JAVA_TOOL_OPTIONS", None)
    child = subprocess.Popen([sys.executable, "-c", CTRL_C, silent, good], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    # The reads below have no timeout of their own: a child that never answers is killed.
    watchdog = threading.Timer(120.0, child.kill)
    watchdog.start()
    try:
        assert child.stdout.readline().strip() == "start"
        # The Java child has the "info" command: the call now waits on a child that never answers.
        deadline = time.monotonic() + 60
        while not (transcript.exists() and "info\t" in transcript.read_text()):
            assert time.monotonic() < deadline and child.poll() is None, child.stderr.read()[-3000:]
            time.sleep(0.05)
        java = int(transcript.read_text().split("pid ")[1].split()[0])
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline()
        assert line.strip() == "again", (line, child.wait(timeout=60), child.stderr.read()[-3000:])
        time.sleep(0.2)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        watchdog.cancel()
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err[-3000:]
    result = json.loads(out.strip().splitlines()[-1])
    assert result == {"bridge": "KeyboardInterrupt", "sleep": "KeyboardInterrupt", "next read": [1, 1, 3, 4]}
    assert not os.path.exists(f"/proc/{java}")


CTRL_C_TRANSFERS = """
import json, signal, sys, time
import _tessera as t
import _vorn_testing as vt
signal.signal(signal.SIGINT, signal.default_int_handler)
rounds = []
for k in range(int(sys.argv[3])):
    # Ctrl-C as the pixel read is sent: it comes while the block crosses the pipe.
    vt.runtime.signalOnLog("SCIFIOImageIO::Read command: ")
    try:
        t.Kelp(sys.argv[1])
        rounds.append("read")
    except KeyboardInterrupt:
        rounds.append("KeyboardInterrupt")
    vt.runtime.disarmSignal()
print(json.dumps({"rounds": rounds, "next read": list(t.Kelp(sys.argv[2]).data[0].shape)}), flush=True)
"""


def test_every_ctrl_c_during_a_pixel_transfer_ends_the_read(tmp_path):
    """A block whose bytes keep coming never lets a wait time out, and the check after a block only
    looks for surplus bytes: neither may lose the Ctrl-C. Each of several reads of a block of 64 MiB
    that the child sends a byte at a time (minutes of transfer), each sent a Ctrl-C as its block is
    asked for, ends in KeyboardInterrupt at once, and the next read finds a working child."""
    jars = standin.jars_dir()
    big = standin.write_fixture(tmp_path / "big.nd2",
                                standin.info(4096, 4096, 2, 1, 1, pixel_type=3) + [("x-fault", "trickle")])
    good = standin.write_fixture(tmp_path / "good.nd2", standin.info(4, 3, 1, 1, 1))
    env = dict(os.environ, KELP_JARS_DIR=jars, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.pop("JAVA_TOOL_OPTIONS", None)
    # Only a watchdog: a transfer that went on to its end would take far longer.
    done = subprocess.run([sys.executable, "-c", CTRL_C_TRANSFERS, big, good, "5"], env=env, capture_output=True,
                          text=True, timeout=240)
    assert done.returncode == 0, done.stderr[-3000:]
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert result == {"rounds": ["KeyboardInterrupt"] * 5, "next read": [1, 1, 3, 4]}, done.stderr[-3000:]


TIMEOUT_FROM_ENVIRONMENT = """
import _tessera as t
try:
    t.Kelp(ARGS["path"])
    print(json.dumps("read"))
except t.ZException as error:
    print(json.dumps(str(error)))
"""


def test_the_bridge_time_limit_comes_from_the_environment(tmp_path, monkeypatch):
    jars = standin.jars_dir()
    path = standin.write_fixture(tmp_path / "silent.nd2", standin.info(4, 3, 1, 1, 1) + [("x-fault", "silence")])
    monkeypatch.setenv("KELP_JAVA_BRIDGE_TIMEOUT_SECONDS", "1")
    message = standin.run_child(TIMEOUT_FROM_ENVIRONMENT, jars, path=path)
    assert "no answer from the Java child within 1 s" in message


# ---- Files from strangers: our header checks run before ITK's readers ----

CHILD_READ = """
import sys
import _tessera as t
try:
    if sys.argv[2] == "infos":
        t.Kelp.readImgInfos(sys.argv[1])
    else:
        t.Kelp(sys.argv[1])
    print("READ")
except t.ZException as e:
    print("REFUSED", str(e).replace(chr(10), " "))
"""


def read_in_child(path, what="read", timeout=60):
    """The read in a child interpreter, so that a reader that aborts or hangs cannot take the tests with it."""
    import subprocess
    import sys
    env = dict(os.environ, GLOG_minloglevel="3")
    done = subprocess.run([sys.executable, "-c", CHILD_READ, path, what], capture_output=True, text=True,
                          timeout=timeout, env=env)
    return done.returncode, done.stdout.strip()


def expect_refused(path, pattern, what="read"):
    code, out = read_in_child(path, what)
    assert code == 0, (code, out)
    assert out.startswith("REFUSED"), out
    assert os.path.basename(path) in out and re.search(pattern, out), out


def nrrd_header(dimension, sizes, encoding="raw", extra=()):
    lines = ["NRRD0004", "type: uint8", f"dimension: {dimension}", "sizes: " + " ".join(map(str, sizes)),
             f"encoding: {encoding}"] + list(extra)
    return ("\n".join(lines) + "\n\n").encode()


def test_nrrd_of_ten_dimensions_is_refused_before_itk(tmp_path):
    path = tmp_path / "ten.nrrd"
    path.write_bytes(nrrd_header(10, [1] * 10) + b"\0")
    expect_refused(str(path), r"dimension 10 is not 1 to 5")


def test_nrrd_data_file_that_is_a_fifo_is_refused(tmp_path):
    path = tmp_path / "fifo.nhdr"
    os.mkfifo(tmp_path / "fifo.raw")
    path.write_bytes(nrrd_header(2, [4, 4], extra=["data file: fifo.raw"]))
    expect_refused(str(path), r"fifo\.raw is not a regular file")


@pytest.mark.parametrize("encoding, data", [("gzip", gzip.compress(bytes(3000))), ("raw", bytes(100))],
                         ids=["gzip", "raw"])
def test_nrrd_sizes_beyond_the_data_are_refused(tmp_path, encoding, data):
    path = tmp_path / "big.nrrd"
    path.write_bytes(nrrd_header(2, [50000, 50000] if encoding == "gzip" else [32768, 32768], encoding) + data)
    expect_refused(str(path), r"holds less than the \d+ bytes of %s data" % encoding)


def patched_nifti(path, a, **fields):
    """A NIfTI file of `a` written by nibabel, then header fields (byte offset: (format, value)) overwritten."""
    nib.save(nib.Nifti1Image(a, np.eye(4)), str(path))
    raw = bytearray(gzip.decompress(path.read_bytes()) if str(path).endswith(".gz") else path.read_bytes())
    import struct
    for offset, (fmt, value) in fields.items():
        struct.pack_into("<" + fmt, raw, int(offset.lstrip("_")), *([value] if not isinstance(value, tuple) else value))
    path.write_bytes(gzip.compress(bytes(raw)) if str(path).endswith(".gz") else bytes(raw))
    return str(path)


NIFTI_FAULTS = {
    # intent_code 1007 (vector) on multi-component voxels made ITK write past its buffer.
    "vector complex64": (np.zeros((2, 2, 2), np.complex64), dict(_68=("h", 1007)), r"vector of datatype 32"),
    "vector rgba32": (np.zeros((2, 2, 2), np.dtype([("R", "u1"), ("G", "u1"), ("B", "u1"), ("A", "u1")])),
                      dict(_68=("h", 1007)), r"vector of datatype 2304"),
    # RGB24 with a scaling read past ITK's buffer.
    "rgb24 slope -1": (np.zeros((3, 3, 2), np.dtype([("R", "u1"), ("G", "u1"), ("B", "u1")])),
                       dict(_112=("f", -1.0)), r"colour voxels scaled"),
    "rgb24 slope 1e38": (np.zeros((3, 3, 2), np.dtype([("R", "u1"), ("G", "u1"), ("B", "u1")])),
                         dict(_112=("f", 1e38)), r"colour voxels scaled"),
    "nan sform": (np.zeros((3, 3, 2), np.uint8), dict(_254=("h", 1), _280=("f", float("nan"))),
                  r"sform is not finite"),
    "vox_offset 3e38": (np.zeros((3, 3, 2), np.uint8), dict(_108=("f", 3e38)), r"vox_offset .* is not a file offset"),
    "huge dims, tiny file": (np.zeros((1, 1, 1), np.uint8), dict(_40=("4h", (3, 1024, 1024, 768))),
                             r"holds \d+ bytes, less than the 805306368"),
}


@pytest.mark.parametrize("case", list(NIFTI_FAULTS), ids=str)
@pytest.mark.parametrize("what", ["infos", "read"])
def test_nifti_headers_itk_mishandles_are_refused(tmp_path, case, what):
    a, fields, pattern = NIFTI_FAULTS[case]
    expect_refused(patched_nifti(tmp_path / "bad.nii", a, **fields), pattern, what)


@pytest.mark.parametrize("suffix", [".nii", ".nii.gz", ".img"])
def test_truncated_nifti_data_are_an_error_not_zeros(tmp_path, suffix):
    a = values(np.int16, (6, 5, 4))
    path = nifti(tmp_path / ("v" + suffix), a, (1.0, 1.0, 1.0))
    data = str(path)[:-4] + ".img" if suffix == ".img" else str(path)
    raw = open(data, "rb").read()
    if suffix == ".nii.gz":
        raw = gzip.compress(gzip.decompress(raw)[:-7])
    else:
        raw = raw[:-7]
    open(data, "wb").write(raw)
    for region in [t.KelpRegion(), t.KelpRegion((0, 0, 3, 0, 0), (-1, -1, 4, -1, -1))]:
        with pytest.raises(t.ZException, match=r"holds \d+ bytes, less than the 240 of its data"):
            t.Kelp(path, region)
