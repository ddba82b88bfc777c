# Files that FreeImage decodes, written by Pillow, OpenCV and by hand, read as the writer's arrays
# (channels red, green, blue, alpha; top row first).
import re
import struct

import cv2
import numpy as np
import pytest
from PIL import Image

import _tessera as t
import hostilesupport

RNG = np.random.default_rng(17)


def rgb(h=7, w=9):
    return RNG.integers(0, 255, size=(h, w, 3), dtype=np.uint8, endpoint=True)


def planes(hwc):
    """(Y, X, C) or (Y, X) to the library's (C, Z, Y, X) of one plane."""
    a = hwc if hwc.ndim == 3 else hwc[..., None]
    return np.moveaxis(a, -1, 0)[:, None]


def pillow(path, image, **options):
    image.save(path, **options)
    return str(path)


def palette_image(indices, palette):
    image = Image.fromarray(indices.astype(np.uint8), "P")
    image.putpalette(palette.astype(np.uint8).ravel().tolist())
    return image


def bmp_565(path, pixels):
    """A 16-bit BI_BITFIELDS bitmap with 5-6-5 masks, rows bottom-up."""
    h, w = pixels.shape
    row = (w * 2 + 3) // 4 * 4
    data = b"".join(pixels[y].astype("<u2").tobytes().ljust(row, b"\0") for y in range(h - 1, -1, -1))
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 16, 3, len(data), 2835, 2835, 0, 0)
    masks = struct.pack("<III", 0xF800, 0x07E0, 0x001F)
    offset = 14 + len(info) + len(masks)
    with open(path, "wb") as f:
        f.write(b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset) + info + masks + data)
    return str(path)


def expand_565(pixels):
    r, g, b = pixels >> 11, (pixels >> 5) & 0x3F, pixels & 0x1F
    return np.stack([r * 255 // 31, g * 255 // 63, b * 255 // 31], -1).astype(np.uint8)


def case_bmp24(d):
    a = rgb()
    return pillow(d / "a.bmp", Image.fromarray(a)), planes(a)


def case_bmp32(d):
    a = np.dstack([rgb(), RNG.integers(0, 255, size=(7, 9), dtype=np.uint8)])
    return pillow(d / "a.bmp", Image.fromarray(a, "RGBA")), planes(a)


def case_bmp_palette(d):
    palette = RNG.integers(0, 255, size=(256, 3), dtype=np.uint8)
    indices = RNG.integers(0, 255, size=(7, 9), dtype=np.uint8)
    return pillow(d / "a.bmp", palette_image(indices, palette)), planes(palette[indices])


def case_bmp_min_is_white(d):
    grey = np.repeat(np.arange(255, -1, -1, dtype=np.uint8)[:, None], 3, 1)
    indices = RNG.integers(0, 255, size=(7, 9), dtype=np.uint8)
    return pillow(d / "a.bmp", palette_image(indices, grey)), planes(255 - indices)


def case_bmp_grey(d):
    a = RNG.integers(0, 255, size=(7, 9), dtype=np.uint8)
    return pillow(d / "a.bmp", Image.fromarray(a, "L")), planes(a)


def case_bmp_565(d):
    pixels = RNG.integers(0, 0xFFFF, size=(6, 5), dtype=np.uint16)
    return bmp_565(d / "a.bmp", pixels), planes(expand_565(pixels.astype(np.int64)))


def case_gif(d):
    palette = RNG.integers(0, 255, size=(256, 3), dtype=np.uint8)
    indices = RNG.integers(0, 255, size=(7, 9), dtype=np.uint8)
    return pillow(d / "a.gif", palette_image(indices, palette)), planes(palette[indices])


def case_pgm16(d):
    a = RNG.integers(0, 65535, size=(7, 9), dtype=np.uint16)
    cv2.imwrite(str(d / "a.pgm"), a)
    return str(d / "a.pgm"), planes(a)


def case_tga(d):
    a = rgb()
    return pillow(d / "a.tga", Image.fromarray(a)), planes(a)


def case_pcx(d):
    a = rgb()
    return pillow(d / "a.pcx", Image.fromarray(a)), planes(a)


def case_pfm_grey(d):
    a = RNG.standard_normal((7, 9)).astype(np.float32)
    cv2.imwrite(str(d / "a.pfm"), a)
    return str(d / "a.pfm"), planes(a)


def case_pfm_rgb(d):
    a = RNG.standard_normal((7, 9, 3)).astype(np.float32)
    cv2.imwrite(str(d / "a.pfm"), a[..., ::-1])  # OpenCV writes blue, green, red
    return str(d / "a.pfm"), planes(a)


CASES = {
    "bmp-24bit": (case_bmp24, np.uint8),
    "bmp-32bit": (case_bmp32, np.uint8),
    "bmp-palette": (case_bmp_palette, np.uint8),
    "bmp-min-is-white": (case_bmp_min_is_white, np.uint8),
    "bmp-grey": (case_bmp_grey, np.uint8),
    "bmp-565": (case_bmp_565, np.uint8),
    "gif-1-frame": (case_gif, np.uint8),
    "pgm-16bit": (case_pgm16, np.uint16),
    "tga": (case_tga, np.uint8),
    "pcx": (case_pcx, np.uint8),
    "pfm-grey": (case_pfm_grey, np.float32),
    "pfm-rgb": (case_pfm_rgb, np.float32),
}


@pytest.mark.parametrize("make, dtype", CASES.values(), ids=CASES.keys())
def test_read_as_the_writer_wrote(tmp_path, make, dtype):
    path, expected = make(tmp_path)
    (info,) = t.Kelp.readImgInfos(path)
    c, _, h, w = expected.shape
    assert (info.width, info.height, info.depth, info.numChannels, info.numTimes) == (w, h, 1, c, 1)
    assert info.lastChannelIsAlphaChannel == (c == 4)
    (data,) = t.Kelp(path).data
    assert data.dtype == np.dtype(dtype) and np.array_equal(data, expected)


def test_radiance_hdr_against_opencv(tmp_path):
    a = np.abs(RNG.standard_normal((7, 9, 3))).astype(np.float32) * 10
    path = str(tmp_path / "a.hdr")
    cv2.imwrite(path, a[..., ::-1])
    decoded = cv2.imread(path, cv2.IMREAD_UNCHANGED)[..., ::-1]  # the lossy RGBE values
    (data,) = t.Kelp(path).data
    assert data.dtype == np.float32 and data.shape == (3, 1, 7, 9)
    assert np.allclose(data, planes(decoded), rtol=1e-2, atol=1e-6)


def test_animated_gif_frames_become_time_points(tmp_path):
    palette = RNG.integers(0, 255, size=(256, 3), dtype=np.uint8)
    frames = [RNG.integers(0, 255, size=(7, 9), dtype=np.uint8) for _ in range(5)]
    images = [palette_image(f, palette) for f in frames]
    path = pillow(tmp_path / "a.gif", images[0], save_all=True, append_images=images[1:], optimize=False,
                  duration=50, disposal=1)
    (info,) = t.Kelp.readImgInfos(path)
    assert (info.width, info.height, info.numChannels, info.numTimes) == (9, 7, 4, 5)
    data = t.Kelp(path).data
    assert len(data) == 5
    for k, frame in enumerate(frames):
        assert np.array_equal(data[k][:3], planes(palette[frame])), k
        assert np.all(data[k][3] == 255)
    (third,) = t.Kelp(path, t.KelpRegion((0, 0, 0, 0, 2), (-1, -1, -1, 3, 3))).data
    assert np.array_equal(third, planes(palette[frames[2]]))


def test_regions_and_scenes(tmp_path):
    path, expected = case_bmp24(tmp_path)
    (red,) = t.Kelp(path, t.KelpRegion((0, 0, 0, 0, 0), (-1, -1, -1, 1, -1))).data
    assert np.array_equal(red, expected[:1])
    (window,) = t.Kelp(path, t.KelpRegion((2, 1, 0, 1, 0), (8, 6, 1, 3, 1))).data
    assert np.array_equal(window, expected[1:3, :, 1:6, 2:8])
    with pytest.raises(t.ZException, match=r"Invalid image region\. Image info: '.*', region: '.*'"):
        t.Kelp(path, t.KelpRegion((0, 0, 0, 0, 0), (10, 7, 1, 3, 1)))
    with pytest.raises(t.ZException, match="invalid scene"):
        t.Kelp(path, t.KelpRegion(), 1)


def test_bad_files(tmp_path):
    junk = tmp_path / "junk.xyz"
    junk.write_bytes(b"These bytes are no image of any kind.\n" * 40)
    hostilesupport.expect_all_refused(["t.Kelp.readImgInfos(args[0], t.FileFormat.FreeImage)",
                                       "t.Kelp(args[0], format=t.FileFormat.FreeImage)"],
                                      "Can not identify image format", str(junk))



@pytest.mark.parametrize("make", [case_bmp24, case_bmp_palette, case_tga, case_pgm16, case_pfm_rgb],
                         ids=["bmp", "bmp-palette", "tga", "pgm", "pfm"])
def test_truncated_files(tmp_path, make):
    path, _ = make(tmp_path)
    whole = open(path, "rb").read()
    for n in (20, len(whole) // 2):
        cut = tmp_path / f"cut{n}{path[-4:]}"
        cut.write_bytes(whole[:n])
        hostilesupport.expect_all_refused(["t.Kelp(args[0])"], re.escape("as 'Image' format, failed: Can not "),
                                          str(cut))


def test_writes_are_refused(tmp_path):
    img = t.Kelp(planes(rgb()))
    with pytest.raises(t.ZException, match="Write format 'Image' is not supported"):
        img.save(str(tmp_path / "w.bmp"), t.FileFormat.FreeImage)
    with pytest.raises(t.ZException, match=r"Write file .*w\.bmp is not supported"):
        img.save(str(tmp_path / "w.bmp"))


# ---- Files from strangers: headers checked before FreeImage decodes ----

def pillow_planes(path):
    """Pillow's reading of a file as the library's (C, Z, Y, X) of one plane."""
    return planes(np.asarray(Image.open(path)))


@pytest.mark.parametrize("mode", ["RGB", "RGBA", "L"])
def test_rle_tga_reads_as_pillow_reads_it(tmp_path, mode):
    # FreeImage's RLE decoder reads ahead past the last pixel: such files were refused as cut short.
    a = RNG.integers(0, 255, size=(23, 41) + ({"RGB": (3,), "RGBA": (4,), "L": ()}[mode]), dtype=np.uint8)
    a[:, :20] = a[:1, :1]  # runs as well as raw packets
    path = pillow(tmp_path / "a.tga", Image.fromarray(a, mode), compression="tga_rle")
    (data,) = t.Kelp(path).data
    assert np.array_equal(data, pillow_planes(path))


def test_rle_tga_cut_inside_its_packets_is_refused(tmp_path):
    path = pillow(tmp_path / "a.tga", Image.fromarray(rgb(30, 30)), compression="tga_rle")
    whole = open(path, "rb").read()
    cuts = []
    for n in list(range(18, 36)) + [len(whole) // 2]:
        cuts.append((n, str(tmp_path / f"cut{n}.tga")))
        open(cuts[-1][1], "wb").write(whole[:n])
    hostilesupport.expect_all_refused(["t.Kelp(args[%d])" % i for i in range(len(cuts))],
                                      r"failed: Can not load .*cut\d+\.tga: the TGA", *[c for _, c in cuts])


def test_tga_with_a_changed_id_length_is_refused_or_read_exactly(tmp_path):
    path, expected = case_tga(tmp_path)
    whole = bytearray(open(path, "rb").read())
    for id_length in (1, 7, 100, 255):
        whole[0] = id_length
        changed = tmp_path / f"id{id_length}.tga"
        changed.write_bytes(bytes(whole))
        try:
            (data,) = t.Kelp(str(changed)).data
        except t.ZException as e:
            assert "id%d.tga" % id_length in str(e)
        else:  # the pixels then start later: what Pillow reads from the same bytes
            assert np.array_equal(data, pillow_planes(str(changed)))


def test_radiance_resolution_other_than_minus_y_plus_x_is_refused(tmp_path):
    path = tmp_path / "neg.hdr"
    path.write_bytes(b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y -3 +X 5\n" + bytes(60))
    with pytest.raises(t.ZException, match=r"Can not load .*neg\.hdr: the Radiance resolution line '-Y -3 \+X 5'"):
        t.Kelp(str(path))


def bmp32(path, pixels, compression, header_size, masks):
    """A 32-bit bitmap of (h, w, 4) blue-green-red-fourth bytes, bottom-up, with the given header."""
    h, w, _ = pixels.shape
    data = pixels[::-1].tobytes()
    info = struct.pack("<IiiHHIIiiII", header_size, w, h, 1, 32, compression, len(data), 2835, 2835, 0, 0)
    if header_size >= 56:
        info += struct.pack("<IIII", *masks) + bytes(header_size - 56)
    elif compression == 3:
        info += struct.pack("<III", *masks[:3])
    offset = 14 + len(info)
    with open(path, "wb") as f:
        f.write(b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset) + info + data)
    return str(path)


@pytest.mark.parametrize("compression, alpha", [(3, False), (0, True)], ids=["bitfields-padding", "rgb-alpha"])
def test_32_bit_bmp_follows_the_alpha_mask(tmp_path, compression, alpha):
    # A bit-field bitmap with a 40-byte header masks red, green and blue only: its fourth byte is
    # padding (Pillow reads it so). A plain 40-byte header keeps its fourth byte as alpha, as Pillow
    # writes RGBA images.
    pixels = RNG.integers(0, 255, size=(5, 6, 4), dtype=np.uint8)
    path = bmp32(tmp_path / "a.bmp", pixels, compression, 40, (0xFF0000, 0xFF00, 0xFF, 0))
    (info,) = t.Kelp.readImgInfos(path)
    (data,) = t.Kelp(path).data
    expected = pixels[..., [2, 1, 0, 3]] if alpha else pixels[..., [2, 1, 0]]
    assert info.numChannels == expected.shape[-1] and info.lastChannelIsAlphaChannel == alpha
    assert np.array_equal(data, planes(expected))
    if not alpha:
        assert np.array_equal(data, pillow_planes(path))


def test_gif_frame_outside_the_logical_screen_is_refused(tmp_path):
    palette = RNG.integers(0, 255, size=(256, 3), dtype=np.uint8)
    frames = [palette_image(RNG.integers(0, 255, size=(7, 9), dtype=np.uint8), palette) for _ in range(3)]
    path = pillow(tmp_path / "a.gif", frames[0], save_all=True, append_images=frames[1:], optimize=False)
    whole = bytearray(open(path, "rb").read())
    screen_width = struct.unpack_from("<H", whole, 6)[0]
    struct.pack_into("<H", whole, 6, screen_width - 1)  # every frame now one pixel wider than the screen
    (tmp_path / "b.gif").write_bytes(bytes(whole))
    with pytest.raises(t.ZException, match=r"frame 0 of the GIF \(9 x 7 at 0, 0\) is not inside its 8 x 7 screen"):
        t.Kelp(str(tmp_path / "b.gif"))


@pytest.mark.parametrize("make", [case_pcx, case_pgm16, case_pfm_grey], ids=["pcx", "pgm", "pfm"])
def test_header_claiming_more_than_the_file_is_refused(tmp_path, make):
    path, expected = make(tmp_path)
    whole = bytearray(open(path, "rb").read())
    if path.endswith(".pcx"):
        struct.pack_into("<HH", whole, 8, 40000, 40000)
        struct.pack_into("<H", whole, 66, 40002)
    else:
        text = whole.decode("latin-1")
        w, h = expected.shape[-1], expected.shape[-2]
        whole = text.replace(f"{w} {h}", f"{w * 1000} {h * 1000}", 1).encode("latin-1")
    open(path, "wb").write(bytes(whole))
    hostilesupport.expect_all_refused(["t.Kelp(args[0])"], r"failed: Can not load .*: .*(cannot be coded|cannot hold)",
                                      str(path))


def test_packbits_psd_reads_as_pillow_and_overlong_runs_are_refused(tmp_path):
    h, w = 3, 5
    channels = RNG.integers(0, 255, size=(3, h, w), dtype=np.uint8)
    channels[:, :, :3] = channels[:, :, :1]  # a run of three, then two literal bytes

    def packbits(row):
        return bytes([257 - 3, row[0], 1]) + bytes(row[3:5])

    rows = [packbits(channels[c, y]) for c in range(3) for y in range(h)]
    head = b"8BPS" + struct.pack(">H6sHIIHH", 1, b"", 3, h, w, 8, 3) + bytes(12) + b"\0\1"
    path = tmp_path / "a.psd"
    path.write_bytes(head + struct.pack(">%dH" % len(rows), *map(len, rows)) + b"".join(rows))
    (data,) = t.Kelp(str(path)).data
    assert np.array_equal(data, pillow_planes(str(path)))
    assert np.array_equal(data[:, 0], channels)
    rows[4] = bytes([257 - 6, 9])  # six bytes for a row of five
    path.write_bytes(head + struct.pack(">%dH" % len(rows), *map(len, rows)) + b"".join(rows))
    with pytest.raises(t.ZException, match=r"row 4 of the PSD decodes to more than its 5 bytes"):
        t.Kelp(str(path))
