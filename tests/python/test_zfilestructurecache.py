"""The file structure cache: a file rewritten in place with the same name and size, its modification
time set back with os.utime(ns=...), is parsed afresh, never read from the structure kept for its
old content. Each pair of contents has the same length but a different structure (shape)."""
import io
import os
import struct
import time

import numpy as np
import pytest
import tifffile

import _tessera as t
from czifixtures import Tile, czi_bytes, plane_dims

# Structures of files changed within this many seconds are not kept (file times tick coarsely).
RACY_SECONDS = 0.15


def tiff_bytes(a):
    out = io.BytesIO()
    tifffile.imwrite(out, a, compression=None, photometric="minisblack", metadata=None)
    return out.getvalue()


def metaimage_bytes(a):
    y, x = a.shape
    header = (f"ObjectType = Image\nNDims = 2\nBinaryData = True\nBinaryDataByteOrderMSB = False\n"
              f"DimSize = {x} {y}\nElementType = MET_UCHAR\nElementDataFile = LOCAL\n")
    return header.encode() + a.tobytes()


def v3draw_bytes(a):
    y, x = a.shape
    return b"raw_image_stack_by_hpeng" + b"L" + struct.pack("<H4I", 1, x, y, 1, 1) + a.tobytes()


def czi_file_bytes(a):
    y, x = a.shape
    return czi_bytes([Tile(plane_dims(0, 0, x, y, c=0), a.tobytes())])[0]


FORMATS = [("tif", tiff_bytes), ("mha", metaimage_bytes), ("v3draw", v3draw_bytes), ("czi", czi_file_bytes)]


def rewrite_in_place(path, data):
    """Same name, inode and size; the old access and modification times set back."""
    before = os.stat(path)
    with open(path, "r+b") as f:
        f.write(data)
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
    after = os.stat(path)
    assert (after.st_ino, after.st_size, after.st_mtime_ns) == (before.st_ino, before.st_size, before.st_mtime_ns)


@pytest.mark.parametrize("ext,encode", FORMATS, ids=[f[0] for f in FORMATS])
def test_a_file_rewritten_in_place_is_parsed_afresh(tmp_path, ext, encode):
    wide = (np.arange(12 * 20) % 251).astype(np.uint8).reshape(12, 20)
    tall = (np.arange(20 * 12) * 7 % 253).astype(np.uint8).reshape(20, 12)
    first, second = encode(wide), encode(tall)
    assert len(first) == len(second)
    path = str(tmp_path / f"a.{ext}")
    with open(path, "wb") as f:
        f.write(first)
    time.sleep(RACY_SECONDS)
    for _ in range(2):  # the second read comes from the kept structure
        (info,) = t.Kelp.readImgInfos(path)
        assert (info.width, info.height) == (20, 12)
        assert np.array_equal(t.Kelp(path).data[0][0, 0], wide)

    rewrite_in_place(path, second)
    for pause in (0, RACY_SECONDS):  # just after the change and once its structure may be kept
        time.sleep(pause)
        (info,) = t.Kelp.readImgInfos(path)
        assert (info.width, info.height) == (12, 20)
        assert np.array_equal(t.Kelp(path).data[0][0, 0], tall)
        region = t.KelpRegion((2, 3, 0, 0, 0), (9, 17, 1, 1, 1))
        assert np.array_equal(t.Kelp(path, region).data[0][0, 0], tall[3:17, 2:9])
