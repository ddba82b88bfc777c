"""PNG reads against Pillow (8-bit, 16-bit grey) and OpenCV (16-bit colour), fixtures from Pillow and
from the chunk writer of pngsupport; writes read back and their chunks listed."""
import cv2
import numpy as np
import pytest
from PIL import Image

import _tessera as t
from formatsupport import image_with_alpha, planes
import pngsupport as ps

RNG = np.random.default_rng(11)


def values(shape, top):
    return RNG.integers(0, top + 1, shape).astype(np.uint16 if top > 255 else np.uint8)


def info_of(path):
    (info,) = t.Kelp.readImgInfos(path)
    return info


GREY_TRNS = b"\0\x05"
PALETTE = values((7, 3), 255)
# name, file bytes, channels, alpha, bytes per voxel, validBitCount
CASES = [
    ("grey1", ps.png(values((13, 17), 1), 1, ps.GREY), 1, False, 1, 1),
    ("grey2", ps.png(values((13, 17), 3), 2, ps.GREY), 1, False, 1, 2),
    ("grey4-adam7", ps.png(values((13, 17), 15), 4, ps.GREY, interlace=1), 1, False, 1, 4),
    ("grey8", ps.png(values((13, 17), 255), 8, ps.GREY), 1, False, 1, 8),
    ("grey16", ps.png(values((13, 17), 65535), 16, ps.GREY), 1, False, 2, 16),
    ("grey8-trns", ps.png(values((13, 17), 9), 8, ps.GREY, trns=GREY_TRNS), 2, True, 1, 0),
    ("grey2-trns", ps.png(values((13, 17), 3), 2, ps.GREY, trns=b"\0\x02"), 2, True, 1, 0),
    ("rgb8-adam7", ps.png(values((19, 23, 3), 255), 8, ps.RGB, interlace=1), 3, False, 1, 0),
    ("rgb8-trns", ps.png(values((9, 11, 3), 1), 8, ps.RGB, trns=b"\0\1\0\0\0\1"), 4, True, 1, 0),
    ("grey-alpha16", ps.png(values((9, 11, 2), 65535), 16, ps.GREY_ALPHA), 2, True, 2, 0),
    ("rgba8", ps.png(values((9, 11, 4), 255), 8, ps.RGBA), 4, True, 1, 0),
    ("palette4", ps.png(values((9, 11), 6), 4, ps.PALETTE, palette=PALETTE), 3, False, 1, 0),
    ("palette8-trns-adam7", ps.png(values((9, 11), 6), 8, ps.PALETTE, palette=PALETTE, trns=b"\x10\xff\x80",
                                   interlace=1), 4, True, 1, 0),
]


def pillow_planes(path, channels, bits):
    """What Pillow decodes, in our layout: low-bit grey as raw values, transparency as alpha."""
    im = Image.open(path)
    if im.mode == "P":
        im = im.convert("RGBA" if channels == 4 else "RGB")
    elif "transparency" in im.info:
        im = im.convert("RGBA" if channels == 4 else "LA")
    a = np.asarray(im)
    if im.mode == "1":
        a = a.astype(np.uint8)
    elif bits in (2, 4):
        a = a // (255 // (2 ** bits - 1))  # Pillow scales 2- and 4-bit grey to 0..255
    return planes(a)


@pytest.mark.parametrize("name, data, channels, alpha, bpv, bits", CASES, ids=[c[0] for c in CASES])
def test_reads_as_pillow(tmp_path, name, data, channels, alpha, bpv, bits):
    path = str(tmp_path / (name + ".png"))
    open(path, "wb").write(data)
    info = info_of(path)
    assert (info.width, info.depth, info.numChannels, info.numTimes) == (Image.open(path).size[0], 1, channels, 1)
    assert (info.lastChannelIsAlphaChannel, info.bytesPerVoxel, info.validBitCount) == (alpha, bpv, bits)
    (data,) = t.Kelp(path).data
    assert data.dtype == (np.uint16 if bpv == 2 else np.uint8)
    if name == "grey-alpha16":  # Pillow keeps 8 bits of 16-bit colour: OpenCV has them all
        want = planes(cv2.imread(path, cv2.IMREAD_UNCHANGED)[:, :, [0, 3]])
    elif name == "grey2-trns":
        # Pillow misses the transparent value of low-bit grey; the PNG rule: samples widened to 8
        # bits, alpha 0 where the stored value is the tRNS one (2).
        stored = planes(np.asarray(Image.open(path)) // 85)
        want = np.concatenate([stored * 85, np.where(stored == 2, 0, 255)]).astype(np.uint8)
    else:
        want = pillow_planes(path, channels, bits)
    np.testing.assert_array_equal(data, want.astype(data.dtype))


@pytest.mark.parametrize("channels", [3, 4])
def test_sixteen_bit_colour_as_opencv(tmp_path, channels):
    src = values((21, 34, channels), 65535)
    src[0, 0, 0] = 258  # stored as the bytes 0x01 0x02
    path = str(tmp_path / "c.png")
    cv2.imwrite(path, src[:, :, [2, 1, 0, 3][:channels]])
    (data,) = t.Kelp(path).data
    np.testing.assert_array_equal(data, planes(src))
    assert data[0, 0, 0, 0] == 258
    bgr = cv2.imread(path, cv2.IMREAD_UNCHANGED)
    np.testing.assert_array_equal(data, planes(bgr[:, :, [2, 1, 0, 3][:channels]]))
    (part,) = t.Kelp(path, t.KelpRegion((5, 2, 0, 1, 0), (30, 20, 1, 3, 1))).data
    np.testing.assert_array_equal(part, planes(src)[1:3, :, 2:20, 5:30])


def test_regions_and_a_single_channel(tmp_path):
    src = values((31, 45, 3), 255)
    path = str(tmp_path / "r.png")
    Image.fromarray(src).save(path)
    (green,) = t.Kelp(path, t.KelpRegion((0, 0, 0, 1, 0), (-1, -1, -1, 2, -1))).data
    np.testing.assert_array_equal(green, planes(src)[1:2])
    (part,) = t.Kelp(path, t.KelpRegion((44, 30, 0, 0, 0), (45, 31, 1, 3, 1))).data
    np.testing.assert_array_equal(part[:, 0, 0, 0], src[30, 44])
    grey = str(tmp_path / "g.png")
    Image.fromarray(src[:, :, 0]).save(grey)
    (part,) = t.Kelp(grey, t.KelpRegion((3, 4, 0, 0, 0), (40, 30, 1, 1, 1))).data
    np.testing.assert_array_equal(part[0, 0], src[4:30, 3:40, 0])


@pytest.mark.parametrize("where", ["before", "after"])
def test_pixel_size_from_phys_before_or_after_the_image_data(tmp_path, where):
    chunk = [ps.phys(10000, 4000)]
    data = ps.png(values((5, 6), 255), 8, ps.GREY, **{where: chunk})
    path = str(tmp_path / "p.png")
    open(path, "wb").write(data)
    for info in (info_of(path), t.Kelp(path).info):
        assert info.voxelSizeUnit == t.VoxelSizeUnit.m
        assert (info.voxelSizeX, info.voxelSizeY, info.voxelSizeZ) == (pytest.approx(1e-4), pytest.approx(2.5e-4), 1)
    if where == "before":  # Pillow stops reading at the image data
        assert Image.open(path).info["dpi"][0] == pytest.approx(254, rel=1e-3)


def test_phys_without_metres_gives_no_pixel_size(tmp_path):
    path = str(tmp_path / "p.png")
    open(path, "wb").write(ps.png(values((5, 6), 255), 8, ps.GREY, [ps.phys(2, 3, unit=0)]))
    assert info_of(path).voxelSizeUnit == t.VoxelSizeUnit.none


def test_many_image_data_chunks_and_idot(tmp_path):
    src = values((40, 30, 3), 255)
    path = str(tmp_path / "m.png")
    open(path, "wb").write(ps.png(src, 8, ps.RGB, [ps.idot(40)], idat_parts=500))
    assert sum(kind == "IDAT" for kind, _ in ps.chunks(open(path, "rb").read())) > 100
    assert info_of(path).width == 30
    np.testing.assert_array_equal(t.Kelp(path).data[0], planes(np.asarray(Image.open(path))))


# (channels, alpha flag, dtype) -> PNG colour type
WRITES = [(1, False, np.uint8, ps.GREY), (1, False, np.uint16, ps.GREY), (2, True, np.uint8, ps.GREY_ALPHA),
          (2, True, np.uint16, ps.GREY_ALPHA), (3, False, np.uint8, ps.RGB), (3, False, np.uint16, ps.RGB),
          (4, True, np.uint8, ps.RGBA), (4, True, np.uint16, ps.RGBA)]


@pytest.mark.parametrize("channels, alpha, dtype, colour", WRITES,
                         ids=["%d-%s" % (c, np.dtype(d).name) for c, _, d, _ in WRITES])
def test_writes_read_back_with_exactly_their_chunks(tmp_path, channels, alpha, dtype, colour):
    src = values((channels, 1, 17, 26), 65535 if dtype == np.uint16 else 255)
    src[0, 0, 0, 0] = 258 if dtype == np.uint16 else 7
    img = image_with_alpha(src, alpha)
    path = str(tmp_path / "w.png")
    img.save(path)
    data = open(path, "rb").read()
    found = ps.chunks(data)
    kinds = [k for k, _ in found]
    assert kinds[:2] == ["IHDR", "tEXt"] and kinds[-1] == "IEND" and set(kinds[2:-1]) == {"IDAT"}
    assert found[1][1] == b"Description\0Created by kelp"
    width, height, depth, colour_type, _, _, interlace = np.frombuffer(found[0][1][:8], ">u4").tolist() + \
        list(found[0][1][8:])
    assert (width, height, depth, colour_type, interlace) == (26, 17, 8 * np.dtype(dtype).itemsize, colour, 0)
    back = t.Kelp(path)
    np.testing.assert_array_equal(back.data[0], src)
    assert back.info.voxelSizeUnit == t.VoxelSizeUnit.none and back.info.lastChannelIsAlphaChannel == alpha
    bgr = cv2.imread(path, cv2.IMREAD_UNCHANGED)  # grey with alpha comes as BGRA
    bgr = bgr if channels == 1 else bgr[:, :, {2: [0, 3], 3: [2, 1, 0], 4: [2, 1, 0, 3]}[channels]]
    np.testing.assert_array_equal(planes(bgr), src)


def test_compression_levels_and_deflate(tmp_path):
    src = planes(np.tile(np.arange(200, dtype=np.uint8), (50, 1)))
    sizes = []
    for level in (1, 9):
        paras = t.KelpWriteParameters()
        paras.zlibCompressionLevel = level
        paras.compression = t.Compression.DEFLATE
        path = str(tmp_path / ("l%d.png" % level))
        t.Kelp(src).save(path, t.FileFormat.Png, paras)
        sizes.append(len(open(path, "rb").read()))
        np.testing.assert_array_equal(np.asarray(Image.open(path)), src[0, 0])
    assert sizes[1] < sizes[0]
