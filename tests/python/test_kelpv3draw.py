# Vaa3D raw files against a reader and writer of the layout built here with struct and NumPy.
import os
import re
import struct

import numpy as np
import pytest

import _tessera as t
import hostilesupport
from formatsupport import parameters, volume

HPENG = b"raw_image_stack_by_hpeng"
QOWLA = b"raw_image_stack_by_qowla"


def write_v3draw(path, czyx, signature=HPENG, order=b"L", form="long", bpv=None, sizes=None, tail=b""):
    """Header fields with struct, then the voxels in the byte order the order byte declares."""
    endian = ">" if order in (b"B", b"b") else "<"
    c, z, y, x = czyx.shape
    sizes = sizes or (x, y, z, c)
    with open(path, "wb") as f:
        f.write(signature + order + struct.pack(endian + "H", bpv or czyx.dtype.itemsize))
        f.write(struct.pack(endian + ("4I" if form == "long" else "4H"), *sizes))
        f.write(czyx.astype(czyx.dtype.newbyteorder(endian)).tobytes() + tail)
    return str(path)


def read_v3draw(path):
    """The header fields and the voxels as unsigned integers of their width, shaped (C, Z, Y, X)."""
    raw = open(path, "rb").read()
    signature, order = raw[:24], raw[24:25]
    endian = ">" if order in (b"B", b"b") else "<"
    (bpv,) = struct.unpack(endian + "H", raw[25:27])
    sizes = struct.unpack(endian + "4I", raw[27:43])
    data = np.frombuffer(raw[43:], np.dtype(f"{endian}u{bpv}")).reshape(sizes[::-1])
    return signature, order, bpv, sizes, data


READ_CASES = {
    "u8-long-L": (np.uint8, HPENG, b"L", "long"),
    "u16-short-B": (np.uint16, HPENG, b"B", "short"),
    "u16-long-b": (np.uint16, HPENG, b"b", "long"),
    "u16-long-l-qowla": (np.uint16, QOWLA, b"l", "long"),
    "f32-short-L": (np.float32, HPENG, b"L", "short"),
    "f32-long-B": (np.float32, QOWLA, b"B", "long"),
    "f64-long-B": (np.float64, HPENG, b"B", "long"),
    "f64-short-other-byte": (np.float64, HPENG, b"\x00", "short"),
}


@pytest.mark.parametrize("dtype, signature, order, form", READ_CASES.values(), ids=READ_CASES.keys())
def test_read_matches_writer(tmp_path, dtype, signature, order, form):
    a = volume(dtype)
    path = write_v3draw(tmp_path / "a.v3draw", a, signature, order, form)
    (info,) = t.Kelp.readImgInfos(path)
    assert (info.width, info.height, info.depth, info.numChannels, info.numTimes) == (7, 5, 3, 2, 1)
    assert info.voxelSizeUnit == t.VoxelSizeUnit.none and info.voxelSizeX == 1.0
    (data,) = t.Kelp(path).data
    assert data.dtype == a.dtype and np.array_equal(data, a, equal_nan=True)


REGIONS = {
    "whole": ((0, 0, 0, 0, 0), (-1, -1, -1, -1, -1), np.s_[:, :, :, :]),
    "x-y-window": ((2, 1, 0, 0, 0), (6, 4, -1, -1, -1), np.s_[:, :, 1:4, 2:6]),
    "one-channel": ((0, 0, 0, 1, 0), (-1, -1, -1, 2, -1), np.s_[1:2, :, :, :]),
    "z-range": ((0, 0, 1, 0, 0), (-1, -1, 3, -1, -1), np.s_[:, 1:3, :, :]),
    "one-voxel": ((6, 4, 2, 1, 0), (7, 5, 3, 2, 1), np.s_[1:2, 2:3, 4:5, 6:7]),
}


@pytest.mark.parametrize("order", [b"L", b"B"])
@pytest.mark.parametrize("start, end, sel", REGIONS.values(), ids=REGIONS.keys())
def test_region_reads(tmp_path, order, start, end, sel):
    a = volume(np.uint16)
    path = write_v3draw(tmp_path / "a.v3draw", a, order=order, form="short")
    (part,) = t.Kelp(path, t.KelpRegion(start, end)).data
    assert np.array_equal(part, a[sel])


def test_region_outside_and_scene(tmp_path):
    path = write_v3draw(tmp_path / "a.v3draw", volume(np.uint8))
    with pytest.raises(t.ZException, match=r"Invalid image region\. Image info: '.*', region: '.*'"):
        t.Kelp(path, t.KelpRegion((0, 0, 0, 0, 0), (8, 5, 3, 2, 1)))
    with pytest.raises(t.ZException, match="invalid scene"):
        t.Kelp(path, t.KelpRegion(), 1)


def test_a_plane_costs_one_plane_of_input(tmp_path):
    a = volume(np.uint16, shape=(2, 64, 256, 256))
    path = write_v3draw(tmp_path / "big.v3draw", a)
    plane_bytes = 256 * 256 * 2

    def rchar():
        with open("/proc/self/io") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("rchar"))

    region = t.KelpRegion((0, 0, 40, 1, 0), (-1, -1, 41, 2, -1))
    before = rchar()
    (plane,) = t.Kelp(path, region).data
    used = rchar() - before
    assert np.array_equal(plane, a[1:2, 40:41])
    assert plane_bytes <= used < plane_bytes + 64 * 1024, used


def test_long_form_with_all_16_bit_words_set(tmp_path):
    # Width and height of at least 65536 give four non-zero 16-bit words; the long form fills the
    # (sparse) file exactly, the short form (1 x 1 x 1 x 1 here) only fits.
    width = height = 65537
    path = str(tmp_path / "wide.v3draw")
    with open(path, "wb") as f:
        f.write(HPENG + b"L" + struct.pack("<H4I", 1, width, height, 1, 1))
        f.seek(43 + width * 7 + 3)
        f.write(b"\x2a")
        f.truncate(43 + width * height)
    (info,) = t.Kelp.readImgInfos(path)
    assert (info.width, info.height, info.depth, info.numChannels) == (width, height, 1, 1)
    (corner,) = t.Kelp(path, t.KelpRegion((0, 0, 0, 0, 0), (5, 8, 1, 1, 1))).data
    expected = np.zeros((1, 1, 8, 5), np.uint8)
    expected[0, 0, 7, 3] = 42
    assert np.array_equal(corner, expected)


def test_channel_counts_past_memory_are_refused(tmp_path):
    # 2^32 - 1 one-voxel channels fit the (sparse) file, but not their names and colours.
    path = str(tmp_path / "channels.v3draw")
    with open(path, "wb") as f:
        f.write(HPENG + b"L" + struct.pack("<H4I", 1, 1, 1, 1, 0xFFFFFFFF))
        f.truncate(43 + 0xFFFFFFFF)
    with pytest.raises(t.ZException, match="declares 4294967295 channels, more than memory can describe"):
        t.Kelp.readImgInfos(path)


def test_short_form_wins_where_both_forms_merely_fit(tmp_path):
    a = volume(np.uint8, shape=(1, 1, 2, 3))
    # Long-form words (3, 0, 2, 0, ...) would contain zeros, so write a short header whose data is
    # followed by padding: the long reading (sizes from the voxel bytes) must not be chosen.
    path = write_v3draw(tmp_path / "a.v3draw", a, form="short", tail=b"\x01" * 100)
    (data,) = t.Kelp(path).data
    assert np.array_equal(data, a)


WRITE_EXACT = [np.uint8, np.uint16, np.float32, np.float64]
WRITE_RETYPED = {  # written type -> the type it reads back as (same bytes)
    np.int8: np.uint8, np.int16: np.uint16, np.uint32: np.float32, np.int32: np.float32,
    np.uint64: np.float64, np.int64: np.float64,
}


@pytest.mark.parametrize("dtype", WRITE_EXACT + list(WRITE_RETYPED), ids=lambda d: np.dtype(d).name)
def test_write_read_back(tmp_path, dtype):
    a = volume(dtype)
    path = str(tmp_path / "w.v3draw")
    t.Kelp(a).save(path)
    signature, order, bpv, sizes, stored = read_v3draw(path)
    assert (signature, order, bpv, sizes) == (HPENG, b"L", a.itemsize, (7, 5, 3, 2))
    assert stored.tobytes() == a.tobytes()
    (back,) = t.Kelp(path).data
    assert back.dtype == np.dtype(WRITE_RETYPED.get(dtype, dtype))
    assert back.tobytes() == a.tobytes()


@pytest.mark.parametrize("shape", [(1, 37, 301, 433), (3, 5, 512, 700)], ids=["one-channel", "three-channels"])
def test_files_of_many_write_pieces_read_back(tmp_path, shape):
    # Several megabytes, not a whole number of the writer's pieces: each piece lands where it belongs.
    a = np.random.default_rng(4).integers(0, 65536, shape, dtype=np.uint16)
    path = str(tmp_path / "large.v3draw")
    t.Kelp(a).save(path)
    assert read_v3draw(path)[3] == shape[::-1] and read_v3draw(path)[4].tobytes() == a.tobytes()
    provider = CountingSlices(a)
    t.Kelp.writeImg(path, provider, t.FileFormat.Vaa3DRaw)
    assert read_v3draw(path)[4].tobytes() == a.tobytes()


class CountingSlices(t.KelpSliceProvider):
    def __init__(self, czyx):
        super().__init__()
        self.a = czyx
        self.calls = []

    def imgInfo(self):
        c, z, y, x = self.a.shape
        return t.KelpInfo(x, y, z, c, 1, bytePerVox=2)

    def slice(self, z, tt):
        self.calls.append((z, tt))
        return t.Kelp(np.ascontiguousarray(self.a[:, z:z + 1]))


@pytest.mark.parametrize("channels, depth, expected_calls", [
    (3, 5, [(z, 0) for _ in range(3) for z in range(5)]),
    (1, 5, [(z, 0) for z in range(5)]),
    (3, 1, [(0, 0)]),
], ids=["3-channels-5-planes", "1-channel", "1-plane"])
def test_slice_provider_write(tmp_path, channels, depth, expected_calls):
    provider = CountingSlices(volume(np.uint16, shape=(channels, depth, 4, 6)))
    path = str(tmp_path / "s.v3draw")
    t.Kelp.writeImg(path, provider, t.FileFormat.Vaa3DRaw)
    assert provider.calls == expected_calls
    assert np.array_equal(read_v3draw(path)[4], provider.a)


BAD_FILES = {
    "empty": (lambda: b"", "Expect 24 bytes, only read 0 bytes"),
    "short-signature": (lambda: HPENG[:10], "Expect 24 bytes, only read 10 bytes"),
    "bad-signature": (lambda: b"raw_image_stack_by_xxxxxL" + bytes(18), "File is not Vaa3D raw format."),
    "header-cut": (lambda: HPENG + b"L\x01", "Expect 11 bytes, only read 2 bytes"),
    "long-sizes-cut": (lambda: HPENG + b"L" + struct.pack("<H4H", 1, 2, 0, 1, 1), "Expect 8 bytes, only read 0 bytes"),
    "bpv-3": (lambda: HPENG + b"L" + struct.pack("<H4I", 3, 1, 1, 1, 1) + bytes(3),
              "Unsupported image type Unsigned with 3 bytes per voxel"),
    "bpv-0": (lambda: HPENG + b"L" + struct.pack("<H4I", 0, 1, 1, 1, 1),
              "Unsupported image type Unsigned with 0 bytes per voxel"),
    "past-the-end": (lambda: HPENG + b"L" + struct.pack("<H4I", 2, 4, 4, 1, 1) + bytes(31),
                     "can not hold the 4 x 4 x 1 x 1 voxels of 2 bytes"),
    "short-form-past-the-end": (lambda: HPENG + b"B" + struct.pack(">H4H", 1, 9, 9, 9, 9) + bytes(20),
                                "can not hold the 9 x 9 x 9 x 9 voxels of 1 bytes"),
    "overflow": (lambda: HPENG + b"L" + struct.pack("<H4I", 8, 0x10000, *(3 * [0xFFFFFFFF])),
                 "can not hold the 65536 x 4294967295 x 4294967295 x 4294967295 voxels"),
}


@pytest.mark.parametrize("content, message", BAD_FILES.values(), ids=BAD_FILES.keys())
def test_bad_files(tmp_path, content, message):
    path = str(tmp_path / "bad.v3draw")
    with open(path, "wb") as f:
        f.write(content())
    hostilesupport.expect_all_refused(["t.Kelp.readImgInfos(args[0])", "t.Kelp(args[0])"], re.escape(message), path)


def test_write_refusals(tmp_path):
    path = str(tmp_path / "w.v3draw")
    lzw = parameters(t.Compression.LZW)
    with pytest.raises(t.ZException, match="compression LZW is not supported"):
        t.Kelp(volume(np.uint8)).save(path, t.FileFormat.Vaa3DRaw, lzw)
    two_times = t.Kelp([volume(np.uint8), volume(np.uint8)])
    with pytest.raises(t.ZException, match="time sequence is not supported"):
        two_times.save(path)
    with pytest.raises(t.ZException, match=r"filename .*w\.tif is not supported for writing"):
        t.Kelp(volume(np.uint8)).save(str(tmp_path / "w.tif"), t.FileFormat.Vaa3DRaw)


@pytest.mark.parametrize("short_by", [1, 3072, 5_000_000], ids=["last-byte", "last-buffer", "a-piece"])
def test_a_full_disk_fails_the_save_and_keeps_the_old_file(tmp_path, short_by):
    """Writes past RLIMIT_FSIZE fail as on a full disk (SIGXFSZ ignored): wherever the write stops,
    in stdio's last buffer or in a whole piece, the save fails and the old file stays. The last
    piece leaves 3072 bytes in stdio's buffer, written only when the file is closed."""
    target = tmp_path / "a.v3draw"
    target.write_bytes(b"old")
    total = 43 + 3 * 5 * 512 * 701 * 2
    out = hostilesupport.save_past_file_size_limit("a = np.ones((3, 5, 512, 701), np.uint16)", "t.Kelp(a).save(target)",
                                                   target, total - short_by)
    assert out.startswith("refused ") and "File write failed" in out, out
    assert target.read_bytes() == b"old"
    assert os.listdir(tmp_path) == ["a.v3draw"]
