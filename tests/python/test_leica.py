"""Leica LIF, LOF and XLEF/XLLF files written by a fixture writer from the published layouts; the
expected voxels come from NumPy `as_strided` over the raw memory with the XML's byte increments."""
import os

import numpy as np
import pytest
import tifffile
from numpy.lib.stride_tricks import as_strided

import _tessera as t
import hostilesupport
from leicafixtures import (channel, dimension, document, element, write_lif, write_lof, write_text)


def expected(memory, dtype, shape_tczyx, strides_tczyx, start=0):
    raw = np.frombuffer(memory, dtype=np.uint8)[start:]
    return as_strided(raw.view(np.uint8), shape=shape_tczyx + (np.dtype(dtype).itemsize,),
                      strides=strides_tczyx + (1,)).copy().view(dtype)[..., 0]


def packed(dtype, t_, c, z, y, x, seed=5):
    rng = np.random.default_rng(seed)
    info = np.iinfo(dtype)
    return rng.integers(0, min(info.max, 4095), size=(t_, c, z, y, x), dtype=dtype, endpoint=True)


def xyzct_element(name, a, channel_kw=None, unit="m", memory_id="MemBlock_0", lengths=(None, None, None, None)):
    """An element over a packed (t, c, z, y, x) array: X fastest, then Y, Z, C, T."""
    t_, c, z, y, x = a.shape
    b = a.dtype.itemsize
    channels = [channel(bytes_inc=i * x * y * z * b, resolution=8 * b, **(channel_kw or {})) for i in range(c)]
    dims = [dimension(1, x, b, lengths[0], unit), dimension(2, y, x * b, lengths[1], unit)]
    if z > 1:
        dims.append(dimension(3, z, x * y * b, lengths[2], unit))
    if t_ > 1:
        dims.append(dimension(4, t_, x * y * z * c * b, 1.5 * (t_ - 1) if lengths[3] is None else lengths[3], "s"))
    return element(name, channels, dims, memory_size=a.nbytes, memory_id=memory_id)


@pytest.mark.parametrize("version", [1, 2])
def test_lif_scene_whole_by_region_and_sub_blocks(tmp_path, version):
    a = packed(np.uint16, 3, 2, 4, 6, 7)
    xml = document([xyzct_element("img", a, lengths=(6e-6, 5e-6, 3e-6, 3.0))], version=version)
    path = write_lif(tmp_path / "a.lif", xml, [("MemBlock_0", a.tobytes())], version=version)
    info = t.Kelp.readImgInfos(path)[0]
    assert (info.width, info.height, info.depth, info.numChannels, info.numTimes) == (7, 6, 4, 2, 3)
    assert info.voxelSizeUnit == t.VoxelSizeUnit.m
    assert info.voxelSizeX == pytest.approx(1e-6) and info.voxelSizeZ == pytest.approx(1e-6)
    assert info.timeStamps == [0.0, 1.5, 3.0]
    assert info.validBitCount == 16 and info.bytesPerVoxel == 2
    img = t.Kelp(path)
    for k in range(3):
        np.testing.assert_array_equal(img.data[k], a[k])
    assert img.info.voxelSizeUnit == t.VoxelSizeUnit.m
    part = t.Kelp(path, t.KelpRegion((1, 2, 1, 1, 1), (5, 6, 3, 2, 3)))
    for k in range(2):
        np.testing.assert_array_equal(part.data[k], a[k + 1, 1:2, 1:3, 2:6, 1:5])
    blocks = t.Kelp.readSubBlockLists(path)[0]
    assert len(blocks) == 3 * 4
    np.testing.assert_array_equal(t.Kelp.readSubBlock(path, 0, 5).data[0], a[1, :, 1:2])


def test_channels_follow_their_byte_offsets(tmp_path):
    # 16 x 16 one-byte channels at byte offsets 512, 0 and 1024, in this document order.
    memory = np.random.default_rng(2).integers(0, 255, size=1536, dtype=np.uint8).tobytes()
    channels = [channel(512, tag=1), channel(0, tag=2), channel(1024, tag=3)]
    dims = [dimension(1, 16, 1), dimension(2, 16, 16)]
    path = write_lif(tmp_path / "c.lif", document([element("c", channels, dims, memory_size=1536)]),
                     [("MemBlock_0", memory)])
    img = t.Kelp(path)
    np.testing.assert_array_equal(img.data[0], expected(memory, np.uint8, (1, 3, 1, 16, 16), (0, 512, 0, 16, 1))[0])
    # Image channel 0 is the record's second channel (tag 2: green).
    assert [(c.r, c.g, c.b, c.a) for c in img.info.channelColors] == [(0, 255, 0, 255), (255, 0, 0, 255), (0, 0, 255, 255)]


def test_interleaved_colour_and_a_first_channel_past_zero(tmp_path):
    memory = np.random.default_rng(3).integers(0, 255, size=5 + 9 * 7 * 3, dtype=np.uint8).tobytes()
    # Three channels interleaved per pixel (x step 3), the first channel 5 bytes into the block.
    channels = [channel(5), channel(6), channel(7)]
    dims = [dimension(1, 9, 3), dimension(2, 7, 27)]
    path = write_lif(tmp_path / "rgb.lif", document([element("rgb", channels, dims, memory_size=len(memory))]),
                     [("MemBlock_0", memory)])
    img = t.Kelp(path)
    np.testing.assert_array_equal(img.data[0], expected(memory, np.uint8, (1, 3, 1, 7, 9), (0, 1, 0, 27, 3), 5)[0])
    region = t.Kelp(path, t.KelpRegion((2, 1, 0, 1, 0), (8, 6, 1, 3, 1)))
    np.testing.assert_array_equal(region.data[0], img.data[0][1:3, :, 1:6, 2:8])


def test_twelve_bit_and_float_channels(tmp_path):
    a = packed(np.uint16, 1, 2, 1, 5, 6)
    xml = document([xyzct_element("twelve", a).replace('Resolution="16"', 'Resolution="12"')])
    info = t.Kelp.readImgInfos(write_lif(tmp_path / "12.lif", xml, [("MemBlock_0", a.tobytes())]))[0]
    assert (info.voxelFormat, info.bytesPerVoxel, info.validBitCount) == (t.VoxelFormat.Unsigned, 2, 12)
    f = np.random.default_rng(1).standard_normal((1, 1, 1, 5, 6)).astype(np.float32)
    xml = document([xyzct_element("float", f.view(np.uint32).astype(np.uint32).view(np.uint32), {"data_type": 1})])
    path = write_lif(tmp_path / "f.lif", xml.replace('Resolution="32"', 'Resolution="32"'), [("MemBlock_0", f.tobytes())])
    img = t.Kelp(path)
    assert img.info.voxelFormat == t.VoxelFormat.Float and img.info.bytesPerVoxel == 4
    np.testing.assert_array_equal(img.data[0], f[0])


def test_stage_positions_are_scenes(tmp_path):
    # X 8 (2 bytes), Y 4, two channels, four stage positions; every tile has its own values.
    x, y, b = 8, 4, 2
    tiles = packed(np.uint16, 4, 2, 1, y, x)
    channels = [channel(0, resolution=16), channel(x * y * b, resolution=16)]
    dims = [dimension(1, x, b), dimension(2, y, x * b), dimension(10, 4, 2 * x * y * b)]
    path = write_lif(tmp_path / "tiles.lif", document([element("tiles", channels, dims, memory_size=tiles.nbytes)]),
                     [("MemBlock_0", tiles.tobytes())])
    infos = t.Kelp.readImgInfos(path)
    assert len(infos) == 4
    for s in range(4):
        np.testing.assert_array_equal(t.Kelp(path, scene=s).data[0], tiles[s])
    with pytest.raises(t.ZException, match="invalid scene"):
        t.Kelp(path, scene=4, format=t.FileFormat.Leica)


def test_elements_hidden_folders_and_order(tmp_path):
    a = packed(np.uint8, 1, 1, 1, 3, 4, seed=1)
    b = packed(np.uint8, 1, 1, 1, 3, 4, seed=2)
    hidden = xyzct_element("hidden", a).replace('<Element Name="hidden" >', '<Element Name="hidden" Visibility="0">')
    folder = element("folder", children=[xyzct_element("first", a, memory_id="A"), hidden,
                                          xyzct_element("second", b, memory_id="B")])
    path = write_lif(tmp_path / "f.lif", document([folder]), [("A", a.tobytes()), ("B", b.tobytes())])
    assert len(t.Kelp.readImgInfos(path)) == 2
    np.testing.assert_array_equal(t.Kelp(path, scene=0).data[0], a[0])
    np.testing.assert_array_equal(t.Kelp(path, scene=1).data[0], b[0])


def test_lof_files(tmp_path):
    a = packed(np.uint8, 1, 1, 2, 3, 4)
    xml = document([xyzct_element("lof", a)])
    path = write_lof(tmp_path / "a.lof", xml, a.tobytes())
    np.testing.assert_array_equal(t.Kelp(path).data[0], a[0])
    # A .lof whose first text is not the object type is read as a LIF.
    lif = write_lif(tmp_path / "b.lof", xml, [("MemBlock_0", a.tobytes())])
    np.testing.assert_array_equal(t.Kelp(lif).data[0], a[0])


BAD = {
    "version 0 with a block": (lambda d, a: write_lif(d / "v0.lif", document([xyzct_element("x", a)], with_version=False),
                                                      [("MemBlock_0", a.tobytes())]),
                               "not supported leica lif version: 0"),
    "no block of the record's id": (lambda d, a: write_lif(d / "ids.lif", document([xyzct_element("x", a)]),
                                                           [("other", a.tobytes()), ("more", a.tobytes())]),
                                    "can not find valid memory, please send this file to"),
    "empty block": (lambda d, a: write_lif(d / "empty.lif", document([xyzct_element("x", a)]), [("MemBlock_0", b"")]),
                    "find invalid memory, please send this file to"),
    "scene past its block": (lambda d, a: write_lif(d / "short.lif", document([xyzct_element("x", a)]),
                                                    [("MemBlock_0", a.tobytes()[:-1])]),
                             "past its memory block"),
    "wrong test value": (lambda d, a: _write(d / "h.lif", b"\x71\x00\x00\x00" + b"\x00" * 20), "incorrect leica file header"),
    "text past the end": (lambda d, a: _write(d / "n.lif", b"\x70\x00\x00\x00\x05\x00\x00\xf0\x2a\x00\x00\x00\x78"),
                          "incorrect lecia xml or type content|runs past the end"),
    "huge text length": (lambda d, a: _write(d / "big.lif", b"p\x00\x00\x00" + (2 * 0x3ffffff0 + 5).to_bytes(4, "little") +
                                             b"\x2a" + (0x3ffffff0).to_bytes(4, "little") + b"<"),
                         "runs past the end of the file"),
    "unknown LUT": (lambda d, a: write_lif(d / "lut.lif", document([xyzct_element("x", a, {"lut": "Orange"})]),
                                           [("MemBlock_0", a.tobytes())]),
                    "unhandled LUT name: Orange, please send this message to"),
    "malformed XML": (lambda d, a: write_lif(d / "xml.lif", document([xyzct_element("x", a)])[:-10],
                                             [("MemBlock_0", a.tobytes())]),
                      "error parsing leica metadata xml: "),
}


def _write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return str(path)


@pytest.mark.parametrize("case", list(BAD), ids=str)
def test_bad_files_fail_clearly(tmp_path, case):
    make, message = BAD[case]
    path = make(tmp_path, packed(np.uint8, 1, 1, 1, 3, 4))
    hostilesupport.expect_all_refused(["t.Kelp(args[0])"], message, str(path))


@pytest.mark.parametrize("dim_id", [3, 4])
def test_depth_or_times_past_the_memory_fail_before_the_infos(tmp_path, dim_id):
    # 2^32 - 1 planes or time points of 12 bytes each in a block of 12 bytes: once reported as the
    # depth by readImgInfos, and the sub-block lists ran out of memory.
    a = packed(np.uint8, 1, 1, 1, 3, 4)
    dims = [dimension(1, 4, 1), dimension(2, 3, 4), dimension(dim_id, 2**32 - 1, 12, 1.0, "m" if dim_id == 3 else "s")]
    path = write_lif(tmp_path / "deep.lif", document([element("x", [channel()], dims, memory_size=a.nbytes)]),
                     [("MemBlock_0", a.tobytes())])
    for call in (t.Kelp.readImgInfos, t.Kelp.readSubBlockLists, t.Kelp):
        with pytest.raises(t.ZException, match="reaches past its memory block: the file's memory blocks hold 12 bytes"):
            call(path)


def test_version_0_without_blocks_gives_infos(tmp_path):
    a = packed(np.uint8, 1, 1, 1, 3, 4)
    path = write_lif(tmp_path / "v0.lif", document([xyzct_element("x", a)], with_version=False), [])
    assert t.Kelp.readImgInfos(path)[0].width == 4


# ---- collections ----

def image_document(path, a, blocks, name="img", unit="um"):
    el = xyzct_element(name, a, unit=unit, lengths=(0.5 * (a.shape[4] - 1), 0.25 * (a.shape[3] - 1), None, None))
    el = el.replace("</Memory>", "".join(f'<{tag} File="{f}" Offset="{o}" Size="{s}"/>'
                                         for f, o, s, tag in blocks) + "</Memory>")
    return write_text(path, document([el]))


def test_collection_references_and_block_files(tmp_path):
    os.mkdir(tmp_path / "sub dir")
    a = packed(np.uint8, 1, 1, 1, 5, 6, seed=1)
    b = packed(np.uint8, 1, 1, 1, 5, 6, seed=2)
    tifffile.imwrite(tmp_path / "sub dir" / "a.tif", a[0, 0, 0])
    tifffile.imwrite(tmp_path / "b.tif", b[0, 0, 0])
    image_document(tmp_path / "sub dir" / "a.xlif", a, [("a.tif", 0, a.nbytes, "Frame")])
    image_document(tmp_path / "b.XLIF", b, [("b.tif", 0, b.nbytes, "Block")])
    write_text(tmp_path / "other.xlef", document([]))
    root = element("root", references=["sub%20dir\\a.xlif", "b.XLIF", "other.xlef"])
    path = write_text(tmp_path / "c.xlef", document([root]))
    infos = t.Kelp.readImgInfos(path)
    assert len(infos) == 2
    np.testing.assert_array_equal(t.Kelp(path, scene=0).data[0], a[0])
    img = t.Kelp(path, scene=1)
    np.testing.assert_array_equal(img.data[0], b[0])
    # Voxel sizes come from the Leica description, not the TIFF files.
    assert (img.info.voxelSizeX, img.info.voxelSizeY, img.info.voxelSizeUnit) == (0.5, 0.25, t.VoxelSizeUnit.um)


@pytest.mark.parametrize("times, depth, files, along", [(5, 1, 5, "t"), (1, 5, 5, "z"), (5, 5, 5, "t")])
def test_block_files_as_time_points_or_planes(tmp_path, times, depth, files, along):
    a = packed(np.uint8, times, 1, depth, 4, 3)
    planes = [a[k, 0] if along == "t" else a[0, 0, k:k + 1] for k in range(files)]
    for k, p in enumerate(planes):
        tifffile.imwrite(tmp_path / f"f{k}.tif", p, photometric="minisblack")
    blocks = [(f"f{k}.tif", k * 12, 12, "Frame") for k in range(files)]
    doc = image_document(tmp_path / "img.xlif", a if along == "z" or depth == 1 else a[:, :, :1], blocks)
    if times == 5 and depth == 5:
        # Both counts match: the files are taken as time points.
        a5 = packed(np.uint8, 5, 1, 5, 4, 3)
        for k in range(5):
            tifffile.imwrite(tmp_path / f"f{k}.tif", a5[k, 0], photometric="minisblack")
        doc = image_document(tmp_path / "img.xlif", a5, blocks)
        a = a5
    path = write_text(tmp_path / "c.xllf", document([element("root", references=[os.path.basename(doc)])]))
    img = t.Kelp(path)
    for k in range(img.info.numTimes):
        np.testing.assert_array_equal(img.data[k], a[k])


def test_collection_mismatches_and_unsafe_references(tmp_path):
    a16 = packed(np.uint16, 1, 1, 1, 4, 3)
    tifffile.imwrite(tmp_path / "eight.tif", a16[0, 0, 0].astype(np.uint8))
    image_document(tmp_path / "m.xlif", a16, [("eight.tif", 0, 24, "Frame")])
    path = write_text(tmp_path / "m.xlef", document([element("root", references=["m.xlif"])]))
    assert t.Kelp.readImgInfos(path)[0].bytesPerVoxel == 2
    with pytest.raises(t.ZException, match="image and metadata do not match, please send this file to"):
        t.Kelp(path)

    a = packed(np.uint8, 5, 1, 4, 4, 3)
    image_document(tmp_path / "seq.xlif", a, [(f"f{k}.tif", 0, 1, "Frame") for k in range(3)])
    for k in range(3):
        tifffile.imwrite(tmp_path / f"f{k}.tif", a[0, 0, 0])
    path = write_text(tmp_path / "seq.xlef", document([element("root", references=["seq.xlif"])]))
    with pytest.raises(t.ZException, match="Unhandled leica image sequence, please send this file to"):
        t.Kelp(path)

    os.mkdir(tmp_path / "folder.xlif")
    cases = {
        "folder": (["folder.xlif"], "is not a regular file"),
        "missing": (["gone.xlif"], "gone.xlif does not exist"),
        "cycle": (["loop.xlif"], "leica references form a cycle at"),
    }
    write_text(tmp_path / "loop.xlif", document([element("loop", references=["loop.xlif"])]))
    for name, (refs, message) in cases.items():
        path = write_text(tmp_path / f"{name}.xlef", document([element("root", references=refs)]))
        with pytest.raises(t.ZException, match=message):
            t.Kelp.readImgInfos(path)
    # A collection naming itself as its pixels is refused instead of being read again without end.
    selfish = image_document(tmp_path / "self.xlif", a[:1, :, :1], [("self.xlef", 0, 12, "Frame")])
    path = write_text(tmp_path / "self.xlef", document([element("root", references=[os.path.basename(selfish)])]))
    with pytest.raises(t.ZException, match="is a Leica file itself"):
        t.Kelp(path)


def test_deep_element_nesting_fails(tmp_path):
    a = packed(np.uint8, 1, 1, 1, 3, 4)
    el = xyzct_element("leaf", a)
    for k in range(80):
        el = element(f"e{k}", children=[el])
    path = write_lif(tmp_path / "deep.lif", document([el]), [("MemBlock_0", a.tobytes())])
    with pytest.raises(t.ZException, match="leica Elements nest deeper than 64"):
        t.Kelp(path)
