"""Zeiss CZI files written by a fixture writer from the segment layout (czifixtures.py); decoded tiles
are compared with the NumPy arrays they were made from (raw, LZW, lossless JPEG XR) and with Pillow's
decode of the same JPEG and PNG bytes."""
import io
import os
import struct
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

import _tessera as t
import hostilesupport
from czifixtures import (Attachment, Tile, attachment_entry, czi_bytes, jpeg_bytes, jxr_bytes, lzw_bytes,
                         metadata_xml, plane_dims, segment, timestamps, write_czi)

CZI = t.FileFormat.ZeissCZI


def rng(seed=1):
    return np.random.default_rng(seed)


def noise(shape, dtype, seed=1):
    if np.dtype(dtype).kind == "f":
        return rng(seed).standard_normal(shape).astype(dtype)
    return rng(seed).integers(0, np.iinfo(dtype).max, shape, dtype=dtype, endpoint=True)


def cz(img, time=0):
    """The voxels of one time point as (c, z, y, x)."""
    return img.data[time]


def infos(path):
    return t.Kelp.readImgInfos(str(path), CZI)


def colour(c):
    return (c.r, c.g, c.b, c.a)


# ---- Pixel types and codecs ----

RAW_TYPES = [("Gray8", 0, np.uint8), ("Gray16", 1, np.uint16), ("Gray32Float", 2, np.float32),
             ("Gray32", 12, np.uint32), ("Gray64", 13, np.float64)]


@pytest.mark.parametrize("pixel_type,dtype", [r[1:] for r in RAW_TYPES], ids=[r[0] for r in RAW_TYPES])
def test_raw_mosaic_of_each_grey_type(tmp_path, pixel_type, dtype):
    a = noise((30, 44), dtype)
    tiles = [Tile(plane_dims(x, y, 22, 15, c=0), np.ascontiguousarray(a[y:y + 15, x:x + 22]).tobytes(),
                  pixel_type=pixel_type) for y in (0, 15) for x in (0, 22)]
    path, _ = write_czi(tmp_path / "m.czi", tiles)
    info = infos(path)[0]
    assert (info.width, info.height, info.numChannels) == (44, 30, 1)
    assert info.dataTypeString() == np.dtype(dtype).name
    np.testing.assert_array_equal(cz(t.Kelp(path))[0, 0], a)
    part = t.Kelp(path, t.KelpRegion((10, 5, 0, 0, 0), (40, 25, -1, -1, -1)))
    np.testing.assert_array_equal(cz(part)[0, 0], a[5:25, 10:40])


COLOUR_TYPES = [("Bgr24", 3, np.uint8, 3), ("Bgr48", 4, np.uint16, 3), ("Bgr96Float", 8, np.float32, 3),
                ("Bgra32", 9, np.uint8, 4)]


@pytest.mark.parametrize("pixel_type,dtype,channels", [r[1:] for r in COLOUR_TYPES], ids=[r[0] for r in COLOUR_TYPES])
def test_colour_tiles_are_delivered_red_first(tmp_path, pixel_type, dtype, channels):
    rgba = noise((9, 13, channels), dtype)
    stored = rgba.copy()
    stored[..., [0, 2]] = rgba[..., [2, 0]]  # blue first on disk
    path, _ = write_czi(tmp_path / "c.czi", [Tile(plane_dims(0, 0, 13, 9, c=0), stored.tobytes(),
                                                  pixel_type=pixel_type)])
    info = infos(path)[0]
    assert info.numChannels == channels and info.lastChannelIsAlphaChannel == (channels == 4)
    np.testing.assert_array_equal(cz(t.Kelp(path))[:, 0], np.moveaxis(rgba, -1, 0))


@pytest.mark.parametrize("extra", [0, 3, 10], ids=["2 dimensions", "5 dimensions", "12 dimensions"])
def test_the_data_follows_the_fill_or_the_dimension_entries(tmp_path, extra):
    # The sub-block's metadata starts at 256 or after its dimension entries, whichever is later.
    a = noise((5, 6), np.uint8)
    dims = plane_dims(0, 0, 6, 5, extra=[(f"M{k}", 0, 1, 1) for k in range(extra)])
    path, _ = write_czi(tmp_path / "d.czi", [Tile(dims, a.tobytes(), metadata="<Tags>" + "x" * 41 + "</Tags>")])
    np.testing.assert_array_equal(cz(t.Kelp(path))[0, 0], a)


def test_lzw_tiles_decode_to_their_source(tmp_path):
    grey = noise((20, 33), np.uint16)
    rgb = noise((20, 33, 3), np.uint8, seed=2)
    tiles = [Tile(plane_dims(0, 0, 33, 20, c=0), lzw_bytes(grey.tobytes()), pixel_type=1, compression=2)]
    path, _ = write_czi(tmp_path / "g.czi", tiles)
    np.testing.assert_array_equal(cz(t.Kelp(path))[0, 0], grey)
    bgr = rgb[..., ::-1].copy()
    path, _ = write_czi(tmp_path / "rgb.czi", [Tile(plane_dims(0, 0, 33, 20), lzw_bytes(bgr.tobytes()),
                                                    pixel_type=3, compression=2)])
    np.testing.assert_array_equal(cz(t.Kelp(path))[:, 0], np.moveaxis(rgb, -1, 0))


@pytest.mark.parametrize("dtype,pixel_type", [(np.uint8, 0), (np.uint16, 1)], ids=["Gray8", "Gray16"])
def test_lossless_jpeg_xr_tiles_equal_their_source(tmp_path, dtype, pixel_type):
    a = noise((48, 64), dtype)
    tiles = [Tile(plane_dims(x, 0, 32, 48), jxr_bytes(np.ascontiguousarray(a[:, x:x + 32]), folder=tmp_path),
                  pixel_type=pixel_type, compression=4) for x in (0, 32)]
    path, _ = write_czi(tmp_path / "x.czi", tiles)
    np.testing.assert_array_equal(cz(t.Kelp(path))[0, 0], a)


def test_jpeg_tiles_equal_pillows_decode(tmp_path):
    y, x = np.mgrid[0:40, 0:48]
    grey = ((x * 5 + y * 3) % 256).astype(np.uint8)
    rgb = np.stack([grey, grey[::-1], (grey * 2) % 256], -1).astype(np.uint8)
    cases = [(grey, 0, None), (rgb, 3, None)]
    for k, (a, pixel_type, _) in enumerate(cases):
        streams = [jpeg_bytes(np.ascontiguousarray(a[:, x0:x0 + 24])) for x0 in (0, 24)]
        tiles = [Tile(plane_dims(x0, 0, 24, 40), s, pixel_type=pixel_type, compression=1)
                 for x0, s in zip((0, 24), streams)]
        path, _ = write_czi(tmp_path / f"j{k}.czi", tiles)
        expected = np.concatenate([np.asarray(Image.open(io.BytesIO(s))) for s in streams], axis=1)
        got = cz(t.Kelp(path))
        if expected.ndim == 3:
            np.testing.assert_array_equal(got[:, 0], np.moveaxis(expected, -1, 0))
        else:
            np.testing.assert_array_equal(got[0, 0], expected)


def png_bytes(a):
    buf = io.BytesIO()
    Image.fromarray(a).save(buf, format="PNG")
    return buf.getvalue()


COMPRESSION_5 = {
    "raw size is read as raw": (lambda a: a.tobytes(), None),
    "PNG goes to FreeImage": (png_bytes, None),
    "garbage": (lambda a: b"\x01\x02" * 77, "not supported compression type 5: Can not load from memory"),
}


@pytest.mark.parametrize("case", COMPRESSION_5, ids=list(COMPRESSION_5))
def test_unknown_compression_falls_back_to_raw_then_freeimage(tmp_path, case):
    payload, error = COMPRESSION_5[case]
    a = noise((12, 20), np.uint8)
    path, _ = write_czi(tmp_path / "f.czi", [Tile(plane_dims(0, 0, 20, 12), payload(a), compression=5)])
    if error:
        with pytest.raises(t.ZException, match=error):
            t.Kelp(path)
    else:
        np.testing.assert_array_equal(cz(t.Kelp(path))[0, 0], a)


def test_raw_size_must_match_the_tile(tmp_path):
    data = noise((512, 512), np.uint16).tobytes()[:524287]
    path, _ = write_czi(tmp_path / "s.czi", [Tile(plane_dims(0, 0, 512, 512), data, pixel_type=1)])
    with pytest.raises(t.ZException, match="stored size and tile info don't match"):
        t.Kelp(path)


def test_a_stream_larger_than_its_tile_record_is_refused(tmp_path):
    big = noise((64, 64), np.uint8)
    for comp, data in ((1, jpeg_bytes(big)), (4, jxr_bytes(big, folder=tmp_path))):
        path, _ = write_czi(tmp_path / f"big{comp}.czi", [Tile(plane_dims(0, 0, 16, 16), data, compression=comp)])
        with pytest.raises(t.ZException, match="more than the 16 x 16 of its tile record"):
            t.Kelp(path)


# ---- Metadata and infos ----

def grey_tiles(channels=1, w=8, h=6, pixel_types=None, x=0):
    pixel_types = pixel_types or [1] * channels
    return [Tile(plane_dims(x, 0, w, h, c=c), noise((h, w), {0: np.uint8, 1: np.uint16}[p], seed=c).tobytes(),
                 pixel_type=p) for c, p in enumerate(pixel_types)]


def test_without_metadata_the_infos_keep_their_defaults(tmp_path):
    path, _ = write_czi(tmp_path / "n.czi", grey_tiles(2))
    info = infos(path)[0]
    assert info.voxelSizeUnit == t.VoxelSizeUnit.none
    assert (info.voxelSizeX, info.voxelSizeY, info.voxelSizeZ) == (1.0, 1.0, 1.0)
    assert info.channelNames == ["", ""]
    assert [colour(c) for c in info.channelColors] == [(255, 0, 0, 255), (0, 255, 0, 255)]


def channel_list(n, **kw):
    return [dict({"name": f"ch{i}", "pixel_type": "Gray16"}, **kw) for i in range(n)]


METADATA = {
    "distances in metres": (dict(distances={"X": 2.5e-07, "Y": 2.5e-07}), 1,
                            lambda i: (i.voxelSizeUnit, i.voxelSizeX, i.voxelSizeY, i.voxelSizeZ) ==
                            (t.VoxelSizeUnit.um, 0.25, 0.25, 1.0)),
    "distance X alone": (dict(distances={"X": 2.5e-07}), 1,
                         lambda i: (i.voxelSizeUnit, i.voxelSizeX) == (t.VoxelSizeUnit.none, 1.0)),
    "distance Z too": (dict(distances={"X": 1e-06, "Y": 2e-06, "Z": 5e-06}), 1,
                       lambda i: (i.voxelSizeX, i.voxelSizeY, i.voxelSizeZ) == (1.0, 2.0, 5.0)),
    "alpha digits dropped": (dict(channels=[{"name": "a", "color": "#FF00FF00"}]), 1,
                             lambda i: [colour(c) for c in i.channelColors] == [(0, 255, 0, 255)]),
    "six digits": (dict(channels=[{"name": "a", "color": "#00FF00"}]), 1,
                   lambda i: [colour(c) for c in i.channelColors] == [(0, 255, 0, 255)]),
    "not hexadecimal": (dict(channels=[{"name": "a", "color": "#GGHHII"}]), 1,
                        lambda i: [colour(c) for c in i.channelColors] == [(255, 255, 255, 255)]),
    "a colour name": (dict(channels=[{"name": "a", "color": "red"}]), 1,
                      lambda i: [colour(c) for c in i.channelColors] == [(255, 255, 255, 255)]),
    "a channel without colour": (
        dict(channels=[{"name": f"c{k}", "color": None if k == 2 else "#0000FF"} for k in range(4)]), 4,
        lambda i: [colour(c) for c in i.channelColors][:2] == [(255, 0, 0, 255), (0, 255, 0, 255)]),
    "display colours stand in": (
        dict(channels=[{"name": "" if k == 1 else f"c{k}", "color": None if k == 2 else "#0000FF"} for k in range(4)],
             display=[{"name": f"d{k}", "color": f"#0{k}0{k}0{k}"} for k in range(4)]), 4,
        lambda i: i.channelNames == ["c0", "d1", "c2", "c3"] and
        [colour(c) for c in i.channelColors] == [(k, k, k, 255) for k in range(4)]),
    "bit counts take the largest": (dict(channels=[dict(c, bits=b) for c, b in zip(channel_list(3), (12, 12, 14))]),
                                    3, lambda i: i.validBitCount == 14),
    "one bit count for three channels": (dict(channels=[{"name": "a", "pixel_type": "Gray16", "bits": 12}]), 3,
                                         lambda i: i.validBitCount == 12 and i.channelNames == ["", "", ""]),
    "pixel types in any case": (dict(channels=[{"name": "a", "pixel_type": "gray16"},
                                               {"name": "b", "pixel_type": "GRAY16"}]), 2,
                                lambda i: i.numChannels == 2 and i.channelNames == ["a", "b"]),
}


@pytest.mark.parametrize("case", METADATA, ids=list(METADATA))
def test_metadata_reaches_the_info(tmp_path, case):
    xml_args, channels, check = METADATA[case]
    path, _ = write_czi(tmp_path / "m.czi", grey_tiles(channels), xml=metadata_xml(**xml_args))
    (info,) = infos(path)
    assert check(info), info


METADATA_ERRORS = {
    "unknown pixel type": (metadata_xml([{"name": "a", "pixel_type": "Gray12"}]), "Not supported czi pixel type: Gray12"),
    "empty pixel type": (metadata_xml([{"name": "a", "pixel_type": ""}]), "Can not parse czi channel pixel type"),
    "bit count no number": (metadata_xml([{"name": "a", "bits": "x"}]), "Can not parse czi bit count"),
    "distance no number": (metadata_xml(distances={"Y": "far"}), "Can not parse Distance Y"),
    "distance without id": (metadata_xml(distances={"X": 1}).replace('Id="X"', ""), "missing items id attribute"),
    "malformed": ("<Metadata><Information></Metadata>", "error parsing czi metadata xml: "),
}


@pytest.mark.parametrize("case", METADATA_ERRORS, ids=list(METADATA_ERRORS))
def test_metadata_errors(tmp_path, case):
    xml, message = METADATA_ERRORS[case]
    path, _ = write_czi(tmp_path / "e.czi", grey_tiles(1), xml=xml)
    with pytest.raises(t.ZException, match=message):
        infos(path)


def test_channels_of_different_pixel_types_are_scenes(tmp_path):
    xml = metadata_xml([{"name": "deep", "color": "#FF0000", "pixel_type": "Gray16"},
                        {"name": "flat", "color": "#00FF00", "pixel_type": "Gray8"}])
    tiles = grey_tiles(pixel_types=[1, 0])
    path, _ = write_czi(tmp_path / "two.czi", tiles, xml=xml)
    first, second = infos(path)
    assert (first.numChannels, first.channelNames, first.dataTypeString()) == (1, ["deep"], "uint16")
    assert (second.numChannels, second.channelNames, second.dataTypeString()) == (1, ["flat"], "uint8")
    assert colour(second.channelColors[0]) == (0, 255, 0, 255)
    np.testing.assert_array_equal(cz(t.Kelp(path, scene=1))[0, 0],
                                  np.frombuffer(tiles[1].data, np.uint8).reshape(6, 8))


def test_colour_channels_are_scenes_of_three_channels(tmp_path):
    rgb = [noise((4, 5, 3), np.uint8, seed=k) for k in range(2)]
    two = [Tile(plane_dims(0, 0, 5, 4, c=k), a.tobytes(), pixel_type=3) for k, a in enumerate(rgb)]
    path, _ = write_czi(tmp_path / "two.czi", two)
    assert [i.numChannels for i in infos(path)] == [3, 3]
    path, _ = write_czi(tmp_path / "one.czi", two[:1])
    assert [i.numChannels for i in infos(path)] == [3]


def test_scene_keys_order_the_scenes(tmp_path):
    def tile(v, s, value):
        extra = [("S", s, 1)] + ([("V", v, 1)] if v is not None else [])
        return Tile(plane_dims(0, 0, 4, 3, extra=extra), bytes([value]) * 12)
    path, _ = write_czi(tmp_path / "s.czi", [tile(None, 1, 11), tile(None, 0, 10)])
    assert [cz(t.Kelp(path, scene=s))[0, 0, 0, 0] for s in range(2)] == [10, 11]
    path, _ = write_czi(tmp_path / "v.czi", [tile(0, 1, 1), tile(1, 0, 2), tile(0, 0, 3)])
    # (V, S): (0, 0), (0, 1), (1, 0)
    assert [cz(t.Kelp(path, scene=s))[0, 0, 0, 0] for s in range(3)] == [3, 1, 2]


def test_scene_starts_are_relative_and_positions_need_one_per_scene(tmp_path):
    tiles = [Tile(plane_dims(1000 + 10 * k, 0, 10, 4, s=0), bytes([k]) * 40) for k in range(3)] + \
            [Tile(plane_dims(-50, 7, 10, 4, s=1), bytes(40))]
    path, _ = write_czi(tmp_path / "p.czi", tiles, xml=metadata_xml(scenes=["1.5,2", "3,-4.25"]))
    first, second = infos(path)
    assert (first.width, first.height) == (30, 4)
    assert first.position == [1.5, 2.0] and second.position == [3.0, -4.25]
    blocks = t.Kelp.readSubBlockLists(path)[0]
    assert list(blocks[:, 1]) == [0, 10, 20]
    path, _ = write_czi(tmp_path / "q.czi", tiles + [Tile(plane_dims(0, 0, 10, 4, s=2), bytes(40))],
                        xml=metadata_xml(scenes=["1,2", "3,4"]))
    assert [i.position for i in infos(path)] == [[], [], []]


# ---- Levels ----

def pyramid_file(tmp_path, w=64, h=64):
    levels = {m: noise((h // m, w // m), np.uint8, seed=m) for m in (1, 2, 4, 8)}
    tiles = [Tile(plane_dims(0, 0, w, h, c=0, stored=(w // m, h // m)), a.tobytes(), pyramid=0 if m == 1 else 1)
             for m, a in levels.items()]
    return write_czi(tmp_path / "pyr.czi", tiles)[0], levels


def test_the_largest_level_within_the_ratios_is_read_and_zoomed_for_the_rest(tmp_path):
    path, levels = pyramid_file(tmp_path)
    at4 = t.Kelp(path, xRatio=4, yRatio=4)
    np.testing.assert_array_equal(cz(at4)[0, 0], levels[4])
    assert at4.info.voxelSizeX == 4.0
    at6 = t.Kelp(path, xRatio=6, yRatio=6)
    assert (at6.info.width, at6.info.height) == (11, 11)
    np.testing.assert_array_equal(cz(at6)[0, 0], cz(at4.zoom(4 / 6, 4 / 6, 1.0))[0, 0])
    at38 = t.Kelp(path, xRatio=3, yRatio=8)
    at2 = t.Kelp(path, xRatio=2, yRatio=2)
    np.testing.assert_array_equal(cz(at2)[0, 0], levels[2])
    assert (at38.info.width, at38.info.height) == (22, 8)
    np.testing.assert_array_equal(cz(at38)[0, 0], cz(at2.zoom(2 / 3, 1 / 4, 1.0))[0, 0])


def test_whole_scene_at_level_four_places_tiles_by_their_start(tmp_path):
    full = [Tile(plane_dims(x, y, 500, 350), bytes(500 * 350)) for y in (0, 350) for x in (0, 500)]
    a = noise((175, 188), np.uint8, seed=3)
    b = noise((175, 63), np.uint8, seed=4)
    pyr = [Tile(plane_dims(0, 0, 750, 700, stored=(188, 175)), a.tobytes(), pyramid=1),
           Tile(plane_dims(750, 0, 250, 700, stored=(63, 175)), b.tobytes(), pyramid=1)]
    path, _ = write_czi(tmp_path / "w.czi", full + pyr)
    got = t.Kelp(path, xRatio=4, yRatio=4)
    assert (got.info.width, got.info.height) == (250, 175)
    expected = np.zeros((175, 250), np.uint8)
    expected[:, :188] = a
    expected[:, 187:] = b  # 750 / 4 = 187.5 places b at 187
    np.testing.assert_array_equal(cz(got)[0, 0], expected)


def test_region_tiles_before_the_region_start_are_placed_by_floor_division(tmp_path):
    level1 = noise((8, 64), np.uint8, seed=1)
    level2 = noise((4, 32), np.uint8, seed=2)
    tiles = [Tile(plane_dims(0, 0, 64, 8), level1.tobytes())] + [
        Tile(plane_dims(x, 0, 32, 8, stored=(16, 4)), np.ascontiguousarray(level2[:, x // 2:x // 2 + 16]).tobytes(),
             pyramid=1) for x in (0, 32)]
    path, _ = write_czi(tmp_path / "f.czi", tiles)
    got = t.Kelp(path, t.KelpRegion((11, 0, 0, 0, 0), (-1, -1, -1, -1, -1)), xRatio=2, yRatio=2)
    assert got.info.width == 27
    # The tile at x 0 lands at floor(-11 / 2) = -6, so column j shows level-2 column j + 6 throughout.
    np.testing.assert_array_equal(cz(got)[0, 0, :, :26], level2[:, 6:])


# ---- Regions: whole tiles and tile by tile ----

def test_region_of_one_tile_and_of_half_a_tile(tmp_path):
    a = noise((3, 20, 30), np.uint8)
    tiles = [Tile(plane_dims(x, 0, 15, 20, c=c), np.ascontiguousarray(a[c, :, x:x + 15]).tobytes())
             for x in (0, 15) for c in range(3)]
    path, _ = write_czi(tmp_path / "r.czi", tiles)
    one = t.Kelp(path, t.KelpRegion((15, 0, 0, 0, 0), (30, 20, -1, -1, -1)))
    np.testing.assert_array_equal(cz(one)[:, 0], a[:, :, 15:])
    half = t.Kelp(path, t.KelpRegion((5, 3, 0, 1, 0), (20, 17, -1, 3, -1)))
    np.testing.assert_array_equal(cz(half)[:, 0], a[1:, 3:17, 5:20])


def test_whole_tiles_deeper_than_the_region_do_not_end_the_read_early(tmp_path):
    # Channel 0's tile spans the region in x and y and stores two planes; channel 1 comes from a
    # wider tile. The region asks for the second plane of both channels.
    a = noise((2, 2, 6, 14), np.uint8)
    tiles = [Tile(plane_dims(0, 0, 7, 6, c=0, z=(0, 2)), np.ascontiguousarray(a[0, :, :, :7]).tobytes()),
             Tile(plane_dims(7, 0, 7, 6, c=0, z=(0, 2)), np.ascontiguousarray(a[0, :, :, 7:]).tobytes()),
             Tile(plane_dims(0, 0, 14, 6, c=1, z=(0, 2)), a[1].tobytes())]
    path, _ = write_czi(tmp_path / "d.czi", tiles)
    got = t.Kelp(path, t.KelpRegion((0, 0, 1, 0, 0), (7, -1, 2, -1, -1)))
    np.testing.assert_array_equal(cz(got)[:, 0], a[:, 1, :, :7])
    np.testing.assert_array_equal(cz(t.Kelp(path)), a)


def test_overlapping_tiles_are_pasted_in_tile_order(tmp_path):
    # Tiles must land as a serial paste in (x, y) order would put them, whatever the directory order.
    r = rng(9)
    places = sorted({(int(x), int(y)) for x, y in r.integers(0, 60, (80, 2))})
    values = {p: k + 1 for k, p in enumerate(places)}
    order = list(places)
    r.shuffle(order)  # directory order differs from the paste order
    tiles = [Tile(plane_dims(x, y, 9, 7), bytes([values[(x, y)]]) * 63) for x, y in order]
    path, _ = write_czi(tmp_path / "o.czi", tiles)
    x0 = min(x for x, _ in places)
    y0 = min(y for _, y in places)
    expected = np.zeros((max(y for _, y in places) + 7 - y0, max(x for x, _ in places) + 9 - x0), np.uint8)
    for x, y in places:
        expected[y - y0:y - y0 + 7, x - x0:x - x0 + 9] = values[(x, y)]
    np.testing.assert_array_equal(cz(t.Kelp(path))[0, 0], expected)


@pytest.fixture(scope="module", params=[0, 2], ids=["raw", "lzw"])
def indexed_mosaic(request, tmp_path_factory):
    """Two scenes of two uint16 channels: 10 x 8 tiles on a 7 x 5 grid with holes (other holes per
    scene and channel), tiles straddling the grid lines over their neighbours, a second tile at one
    place (as another mosaic index: the first in directory order is the one kept), and in scene 0 a
    level of 20 x 16 tiles stored at half size; written in shuffled directory order, raw (read one
    tile after the other) or LZW (decoded in parallel). Gives the path and per scene and level the
    (c, y, x) voxels a serial paste in the file's tile order (by x, then y) gives."""
    compression = request.param
    r = rng(21)
    records = []  # (scene, level, channel, x, y, w, h, voxels as stored)
    for s, (ox, oy) in enumerate([(0, 0), (500, 300)]):
        for c in range(2):
            places = [(gx * 10, gy * 8) for gy in range(5) for gx in range(7) if (gx + 3 * gy + s + c) % 5 != 2]
            places += [(4, 3), (24, 11), (54, 27), (34, 19), (24, 11)]
            for x, y in places:
                records.append((s, 1, c, ox + x, oy + y, 10, 8, r.integers(1, 65535, (8, 10), dtype=np.uint16)))
        if s == 0:
            for c in range(2):
                for x, y in [(gx * 20, gy * 16) for gy in range(3) for gx in range(4) if (gx, gy) != (1, 1)]:
                    records.append((0, 2, c, x, y, 20, 16, r.integers(1, 65535, (8, 10), dtype=np.uint16)))
    order = list(range(len(records)))
    r.shuffle(order)
    records = [records[k] for k in order]
    tiles = [Tile(plane_dims(x, y, w, h, c=c, s=s, stored=(w // m, h // m)),
                  lzw_bytes(a.tobytes()) if compression else a.tobytes(), pixel_type=1, compression=compression,
                  pyramid=int(m > 1)) for s, m, c, x, y, w, h, a in records]
    path, _ = write_czi(tmp_path_factory.mktemp("indexed") / "indexed.czi", tiles)

    expected = {}
    for s in range(2):
        full = [rec for rec in records if rec[0] == s and rec[1] == 1]
        lx, ly = min(rec[3] for rec in full), min(rec[4] for rec in full)
        width = max(rec[3] + rec[5] for rec in full) - lx
        height = max(rec[4] + rec[6] for rec in full) - ly
        for m in {rec[1] for rec in records if rec[0] == s}:
            kept = {}
            for rec in records:
                if rec[0] == s and rec[1] == m:
                    kept.setdefault((rec[3], rec[4], rec[2]), rec)  # the first in directory order
            out = np.zeros((2, -(-height // m), -(-width // m)), np.uint16)
            for (x, y, c), rec in sorted(kept.items()):
                a = rec[7]
                x0, y0 = (x - lx) // m, (y - ly) // m
                part = out[c, max(y0, 0):y0 + a.shape[0], max(x0, 0):x0 + a.shape[1]]
                part[...] = a[max(-y0, 0):max(-y0, 0) + part.shape[0], max(-x0, 0):max(-x0, 0) + part.shape[1]]
            expected[s, m] = out
    return path, expected


# (scene, ratio, x0, y0, x1, y1, c0, c1); -1 ends at the scene's end.
INDEXED_WINDOWS = {
    "across tile borders and overlaps": (0, 1, 5, 3, 27, 20, 0, 2),
    "top left corner, channel 0": (0, 1, 0, 0, 13, 9, 0, 1),
    "bottom right edge, channel 1": (0, 1, 61, 30, -1, -1, 1, 2),
    "in a hole": (0, 1, 21, 1, 29, 7, 0, 1),
    "one voxel": (0, 1, 33, 17, 34, 18, 0, 2),
    "one row, whole width": (0, 1, 0, 12, -1, 13, 0, 2),
    "exactly one tile": (0, 1, 10, 32, 20, 40, 0, 2),
    "whole scene": (0, 1, 0, 0, -1, -1, 0, 2),
    "second scene across borders": (1, 1, 7, 5, 52, 31, 0, 2),
    "second scene right edge": (1, 1, 55, 0, -1, 11, 1, 2),
    "level 2 across tiles": (0, 2, 6, 4, 41, 33, 0, 2),
    "level 2 at the edge": (0, 2, 38, 30, -1, -1, 1, 2),
}


@pytest.mark.parametrize("window", INDEXED_WINDOWS.values(), ids=INDEXED_WINDOWS.keys())
def test_region_reads_equal_the_whole_read_cropped(indexed_mosaic, window):
    path, expected = indexed_mosaic
    s, m, x0, y0, x1, y1, c0, c1 = window
    whole = cz(t.Kelp(path, scene=s, xRatio=m, yRatio=m))[:, 0]
    np.testing.assert_array_equal(whole, expected[s, m])
    got = cz(t.Kelp(path, t.KelpRegion((x0, y0, 0, c0, 0), (x1, y1, -1, c1, -1)), s, m, m))[:, 0]
    height, width = expected[s, 1].shape[1:]
    x1, y1 = width if x1 < 0 else x1, height if y1 < 0 else y1
    crop = whole[c0:c1, y0 // m:y0 // m - (-(y1 - y0) // m), x0 // m:x0 // m - (-(x1 - x0) // m)]
    np.testing.assert_array_equal(got, crop)
    if window[1:] == INDEXED_WINDOWS["in a hole"][1:]:
        assert not got.any()


def test_empty_windows_of_an_indexed_mosaic_are_refused(indexed_mosaic):
    path, _ = indexed_mosaic
    for start, end in [((10, 8, 0, 0, 0), (10, 16, -1, -1, -1)), ((10, 8, 0, 1, 0), (20, 8, -1, 1, -1))]:
        with pytest.raises(t.ZException, match="Invalid image region"):
            t.Kelp(path, t.KelpRegion(start, end))


@pytest.mark.parametrize("region", [((0, 0, 0, 0, 0), (0, -1, -1, -1, -1)), ((9, 0, 0, 0, 0), (-1, -1, -1, -1, -1)),
                                    ((0, 0, 0, 0, 0), (9, -1, -1, -1, -1))], ids=["width 0", "start outside", "end outside"])
def test_invalid_regions(tmp_path, region):
    path, _ = write_czi(tmp_path / "i.czi", grey_tiles(1))
    with pytest.raises(t.ZException, match="Invalid image region"):
        t.Kelp(path, t.KelpRegion(*region))
    with pytest.raises(t.ZException, match="invalid scene"):
        t.Kelp(path, scene=1, format=CZI)


# ---- Sub-blocks ----

def test_sub_blocks_of_a_mosaic_equal_their_tiles(tmp_path):
    a = noise((3, 12, 16), np.uint16)
    tiles = [Tile(plane_dims(x, y, 8, 6, c=c), np.ascontiguousarray(a[c, y:y + 6, x:x + 8]).tobytes(), pixel_type=1)
             for y in (0, 6) for x in (0, 8) for c in range(3)]
    path, _ = write_czi(tmp_path / "s.czi", tiles)
    blocks = t.Kelp.readSubBlockLists(path)[0]
    # (t, x, y, z, width, height, depth, xRatio, yRatio, zRatio) in tile order (x before y).
    assert [tuple(b) for b in blocks] == [(0, x, y, 0, 8, 6, 1, 1, 1, 1) for x in (0, 8) for y in (0, 6)]
    for k, (x, y) in enumerate((x, y) for x in (0, 8) for y in (0, 6)):
        np.testing.assert_array_equal(cz(t.Kelp.readSubBlock(path, 0, k))[:, 0], a[:, y:y + 6, x:x + 8])


def test_filling_sub_blocks_leave_missing_channels_at_zero(tmp_path):
    a = noise((3, 4, 5), np.uint8)
    tiles = [Tile(plane_dims(0, 0, 5, 4, c=c), a[c].tobytes()) for c in range(3)] + \
            [Tile(plane_dims(5, 0, 5, 4, c=c), a[c].tobytes()) for c in (0, 2)]
    path, _ = write_czi(tmp_path / "f.czi", tiles)
    got = cz(t.Kelp.readSubBlock(path, 0, 1))[:, 0]
    np.testing.assert_array_equal(got[[0, 2]], a[[0, 2]])
    assert not got[1].any()


def test_colour_scenes_have_filling_runs_and_pyramid_runs_have_their_level(tmp_path):
    rgb = noise((8, 8, 3), np.uint8)
    tiles = [Tile(plane_dims(0, 0, 8, 8), rgb.tobytes(), pixel_type=3),
             Tile(plane_dims(0, 0, 8, 8, stored=(4, 4)), rgb[::2, ::2].tobytes(), pixel_type=3, pyramid=1)]
    path, _ = write_czi(tmp_path / "c.czi", tiles)
    blocks = t.Kelp.readSubBlockLists(path)[0]
    assert [tuple(b) for b in blocks] == [(0, 0, 0, 0, 8, 8, 1, 1, 1, 1), (0, 0, 0, 0, 8, 8, 1, 2, 2, 1)]
    np.testing.assert_array_equal(cz(t.Kelp.readSubBlock(path, 0, 0))[:, 0], np.moveaxis(rgb[..., ::-1], -1, 0))
    np.testing.assert_array_equal(cz(t.Kelp.readSubBlock(path, 0, 1))[:, 0],
                                  np.moveaxis(rgb[::2, ::2, ::-1], -1, 0))


def test_a_run_with_more_tiles_than_channels_fails(tmp_path):
    tiles = grey_tiles(3) + [Tile(plane_dims(0, 0, 8, 6, c=c, stored=(4, 3)), bytes(24), pyramid=1, pixel_type=1)
                             for c in range(4)]
    path, _ = write_czi(tmp_path / "m.czi", tiles)
    assert infos(path)[0].numChannels == 3
    with pytest.raises(t.ZException, match="invalid tiles: too many channels"):
        t.Kelp.readSubBlockLists(path)


def test_tiles_of_two_planes_give_plane_sub_blocks(tmp_path):
    a = noise((2, 4, 6), np.uint8)
    path, _ = write_czi(tmp_path / "p.czi", [Tile(plane_dims(0, 0, 6, 4, z=(0, 2)), a.tobytes())])
    blocks = t.Kelp.readSubBlockLists(path)[0]
    assert [tuple(b) for b in blocks] == [(0, 0, 0, z, 6, 4, 1, 1, 1, 1) for z in (0, 1)]
    for z in (0, 1):
        np.testing.assert_array_equal(cz(t.Kelp.readSubBlock(path, 0, z))[0, 0], a[z])


def test_an_empty_sub_block_reads_as_an_empty_image(tmp_path):
    path, _ = write_czi(tmp_path / "e.czi", [Tile(plane_dims(0, 0, 4, 4), b"")])
    assert t.Kelp.readSubBlock(path, 0, 0).isEmpty()


# ---- Structure errors and bad input ----

def with_bytes(data, offset, new):
    out = bytearray(data)
    out[offset:offset + len(new)] = new
    return bytes(out)


def write(tmp_path, name, data):
    p = tmp_path / name
    p.write_bytes(data)
    return str(p)


def structure_cases():
    tiles = grey_tiles(1)
    good, layout = czi_bytes(tiles, xml=metadata_xml(), attachments=[Attachment("TimeStamps", timestamps([0, 1]))])
    d = layout["directory"]
    sb = layout["subblocks"][0]
    meta = layout["metadata"]
    return good, {
        "header id with a byte after it": (with_bytes(good, 10, b"X"), "incorrect czi file header"),
        "pending update": (with_bytes(good, 32 + 68, b"\1"), "can not read czi file with pending update"),
        "no directory": (with_bytes(good, d, b"ZISRAWDIRECTORX"), "empty czi file"),
        "no entries": (with_bytes(good, d + 32, b"\0\0\0\0"), "no data block in czi"),
        "entries past the end": (with_bytes(good, d + 32, b"\xff\xff\xff\x0f"), "EntryCount 268435455 at byte"),
        "XML past the end": (with_bytes(good, meta + 32, b"\xff\xff\xff\x0f"), "XmlSize 268435455 at byte"),
        "negative XML size": (with_bytes(good, meta + 32, b"\xff\xff\xff\xff"), "XmlSize -1 at byte .* is negative"),
        "no sub-block there": (with_bytes(good, sb, b"ZISRAWSUBBLOCX"), "can not locate czi tile"),
        "data past the end": (with_bytes(good, sb + 32 + 8, b"\xff\xff\xff\xff\xff\x00"), "past its end"),
        "truncated before the directory": (good[:sb + 100], "empty czi file"),
        "a segment looping back": (with_bytes(good, meta + 16, struct_q(-32)), "has the allocated size -32"),
        "a segment past the end": (with_bytes(good, meta + 16, struct_q(1 << 40)), "runs past the end of the file"),
        "an unknown segment": (with_bytes(good, layout["attachments"][0], b"ZISRAWWHAT\0\0"), "Invalid Segment ID"),
    }


def struct_q(v):
    return struct.pack("<q", v)


@pytest.mark.parametrize("case", list(structure_cases()[1]), ids=list(structure_cases()[1]))
def test_bad_structures_fail_with_a_message(tmp_path, case):
    data, message = structure_cases()[1][case]
    path = write(tmp_path, "bad.czi", data)
    hostilesupport.expect_all_refused(["t.Kelp(args[0], format=t.FileFormat.ZeissCZI)"], message, str(path))


def test_the_sixteenth_byte_of_the_directory_identifier_is_not_examined(tmp_path):
    good, layout = czi_bytes(grey_tiles(1))
    path = write(tmp_path, "d.czi", with_bytes(good, layout["directory"] + 15, b"!"))
    assert infos(path)[0].width == 8


ENTRY_RULES = {
    "level does not match": ([("X", 0, 1024, 256), ("Y", 0, 1024, 512)], 1, "level does not match"),
    "multiple scenes": ([("X", 0, 8, 8), ("Y", 0, 6, 6), ("S", 0, 2, 2)], 0, "multiple scenes in one tile"),
    "multiple views": ([("X", 0, 8, 8), ("Y", 0, 6, 6), ("V", 0, 3, 3)], 0, "multiple views in one tile"),
}


@pytest.mark.parametrize("case", ENTRY_RULES, ids=list(ENTRY_RULES))
def test_entry_rules(tmp_path, case):
    dims, pyramid, message = ENTRY_RULES[case]
    tiles = grey_tiles(1) + [Tile(dims, bytes(8), pyramid=pyramid)]
    path, _ = write_czi(tmp_path / "e.czi", tiles)
    with pytest.raises(t.ZException, match=message):
        infos(path)


def test_dropped_entries_leave_no_tile(tmp_path):
    keep = grey_tiles(1) + [Tile([("X", 8, 8, 8), ("Y", 0, 6, 6), ("C", 0, 1, 1), ("M", 0, 3, 3)], bytes(96),
                                 pixel_type=1)]  # another dimension is ignored
    drop = [Tile([("X", 16, 8, 8), ("Y", 0, 6, 6), ("C", 0, 1, 1), ("M", 0, 0, 0)], bytes(96), pixel_type=1),
            Tile([("X", 16, 8, 4), ("Y", 0, 6, 6), ("C", 0, 1, 1)], bytes(48), pixel_type=1),
            Tile([("X", 0, 100, 80), ("Y", 0, 6, 6), ("C", 0, 1, 1)], bytes(960), pyramid=1, pixel_type=1)]
    path, _ = write_czi(tmp_path / "d.czi", keep + drop)
    assert (infos(path)[0].width, len(t.Kelp.readSubBlockLists(path)[0])) == (16, 2)


def test_inconsistent_channel_pixel_types_fail(tmp_path):
    tiles = [Tile(plane_dims(0, 0, 4, 4, c=1), bytes(16), pixel_type=0),
             Tile(plane_dims(4, 0, 4, 4, c=1), bytes(32), pixel_type=1)]
    path, _ = write_czi(tmp_path / "p.czi", tiles)
    with pytest.raises(t.ZException, match="inconsistent czi channel pixel type"):
        infos(path)


def test_a_scene_of_pyramid_tiles_only_fails_naming_the_file_and_scene(tmp_path):
    tiles = [Tile(plane_dims(0, 0, 8, 6, s=0), bytes(48)),
             Tile(plane_dims(0, 0, 8, 6, s=1, stored=(4, 3)), bytes(12), pyramid=1)]
    path, _ = write_czi(tmp_path / "pyramid-only.czi", tiles)
    with pytest.raises(t.ZException, match=r"pyramid-only\.czi: scene 1 holds no full-resolution tiles"):
        infos(path)


def test_huge_dimension_counts_fail_before_allocation(tmp_path):
    good, layout = czi_bytes(grey_tiles(1))
    # DimensionCount of the first directory entry (offset 28 of the entry, entries at 128).
    bad = with_bytes(good, layout["directory"] + 32 + 128 + 28, b"\xff\xff\xff\x7f")
    with pytest.raises(t.ZException, match="DimensionCount 2147483647"):
        infos(write(tmp_path, "huge.czi", bad))


def test_nested_label_files_are_followed_a_fixed_depth(tmp_path):
    inner, _ = czi_bytes(grey_tiles(1))
    for _ in range(12):
        inner, _ = czi_bytes(grey_tiles(1), attachments=[Attachment("Label", inner)])
    path = write(tmp_path, "nested.czi", inner)
    assert cz(t.Kelp(path)).shape == (1, 1, 6, 8)


def overlapping_chain(kind, count):
    """A valid file followed by `count` segments each allocated 256 bytes whose content claims the
    rest of the file: Label attachments (every one a nested file holding all those after it) or
    metadata segments (every XML holding all those after it)."""
    good, _ = czi_bytes(grey_tiles(1))
    total = len(good) + count * 288 + 96
    out = bytearray(good)
    for _ in range(count):
        rest = total - (len(out) + 288)
        if kind == "Label":
            data = struct.pack("<i12x", rest) + attachment_entry("Label") + bytes(112)
            out += segment(b"ZISRAWATTACH", data, allocated=256)
        else:
            out += segment(b"ZISRAWMETADATA", struct.pack("<ii248x", rest, 0), allocated=256)
    out += segment(b"DELETED", bytes(64))
    return bytes(out)


# Read as they claim, the Label chain renders 2^count files and the metadata chain count times the
# file: each segment's content must lie within the segment.
@pytest.mark.parametrize("kind", ["Label", "metadata"])
def test_segment_contents_stay_within_their_segment(tmp_path, kind):
    path = write(tmp_path, "chain.czi", overlapping_chain(kind, 12))
    with pytest.raises(t.ZException, match=r"chain\.czi: (DataSize|XmlSize) \d+ at byte \d+ runs past the end of "
                                           r"its segment at byte \d+"):
        t.Kelp(path)
    # A nested file must end within its attachment.
    label, layout = czi_bytes(grey_tiles(1))
    last = layout["directory"]  # the nested file's last segment, made 1000 bytes longer
    inner = with_bytes(label, last + 16, struct.pack("<q", len(label) - last - 32 + 1000))
    data, _ = czi_bytes(grey_tiles(1), attachments=[Attachment("Label", inner)] + [Attachment("Other", bytes(2000))])
    with pytest.raises(t.ZException, match="runs past the end of the attachment segment that holds it"):
        t.Kelp(write(tmp_path, "inner.czi", data))


def test_damaged_files_fail_cleanly(tmp_path):
    good, _ = czi_bytes(grey_tiles(2), xml=metadata_xml(channel_list(2)),
                        attachments=[Attachment("TimeStamps", timestamps([0, 1]))])
    r = rng(5)
    paths = []
    for k in range(200):
        data = bytearray(good)
        for pos in r.integers(0, len(data), 4):
            data[pos] = r.integers(0, 256)
        if k % 3 == 0:
            data = data[:r.integers(1, len(data) + 1)]
        paths.append(str(write(tmp_path, f"r{k}.czi", bytes(data))))
    # Infos, sub-block lists and (a damaged extent may promise a scene larger than memory: only of
    # small ones) the whole image, all in one limited child: each ends in a result or a ZException.
    read = ("(lambda i: (len(t.Kelp.readSubBlockLists(p, t.FileFormat.ZeissCZI)), i.width * i.height * i.depth * "
            "i.numChannels * i.numTimes < 1 << 24 and t.Kelp(p, format=t.FileFormat.ZeissCZI).info.width))"
            "(t.Kelp.readImgInfos(p, t.FileFormat.ZeissCZI)[0])")
    assert len(hostilesupport.read_each(paths, read)) == 200


def test_benchmark_smoke_run():
    script = os.path.join(os.path.dirname(__file__), "..", "..", "benchmarks", "python", "czi_benchmark.py")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, script, "--quick"], capture_output=True, text=True, env=env)
    assert result.returncode == 0, result.stderr
    assert "ratio" in result.stdout
