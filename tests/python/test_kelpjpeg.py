"""JPEG reads against Pillow and OpenCV (Debian's, on the same libjpeg-turbo: identical samples) and
writes read back by Pillow."""
import cv2
import numpy as np
import pytest
from PIL import Image, ImageOps, JpegImagePlugin

import _tessera as t
from formatsupport import image_with_alpha, planes


def picture(h, w, seed=0, noise=30):
    y, x = np.mgrid[0:h, 0:w]
    rng = np.random.default_rng(seed)
    a = np.stack([(x * 5 + y * 2) % 256, (y * 7 + 40) % 256, (x * y // 3) % 256], axis=-1)
    return np.clip(a + rng.integers(-noise, noise + 1, a.shape), 0, 255).astype(np.uint8)


def exif_with(orientation):
    exif = Image.Exif()
    exif[0x0112] = orientation
    return exif.tobytes()


@pytest.mark.parametrize("mode, options", [
    ("L", {}),
    ("RGB", {}),  # YCbCr 4:2:0
    ("RGB", {"subsampling": 0, "quality": 97}),
    ("RGB", {"subsampling": 1}),
    ("RGB", {"progressive": True}),
    ("L", {"progressive": True}),
], ids=["grey", "ycbcr420", "ycbcr444", "ycbcr422", "progressive", "grey-progressive"])
def test_pixels_equal_pillow_and_opencv(tmp_path, mode, options):
    path = str(tmp_path / "a.jpg")
    Image.fromarray(picture(61, 83)).convert(mode).save(path, **options)
    pil = planes(np.asarray(Image.open(path)))
    img = t.Kelp(path)
    (data,) = img.data
    assert data.shape == pil.shape and data.dtype == np.uint8
    np.testing.assert_array_equal(data, pil)
    bgr = cv2.imread(path, cv2.IMREAD_UNCHANGED)
    np.testing.assert_array_equal(data, planes(bgr if bgr.ndim == 2 else bgr[:, :, ::-1]))
    (info,) = t.Kelp.readImgInfos(path)
    assert (info.width, info.height, info.depth, info.numChannels, info.numTimes) == (83, 61, 1, pil.shape[0], 1)
    assert info.bytesPerVoxel == 1 and info.voxelFormat == t.VoxelFormat.Unsigned


def test_regions_and_channels_crop_the_decoded_image(tmp_path):
    path = str(tmp_path / "a.jpg")
    Image.fromarray(picture(40, 50)).save(path, quality=90)
    whole = planes(np.asarray(Image.open(path)))
    for start, end in [((3, 4, 0, 1, 0), (20, 31, 1, 2, 1)), ((0, 0, 0, 0, 0), (50, 1, 1, 3, 1)),
                       ((49, 39, 0, 2, 0), (-1, -1, -1, -1, -1))]:
        (part,) = t.Kelp(path, t.KelpRegion(start, end)).data
        stop = [e if e != -1 else n for e, n in zip(end, (50, 40, 1, 3))]
        np.testing.assert_array_equal(part, whole[start[3]:stop[3], :, start[1]:stop[1], start[0]:stop[0]])


# Orientations 1 to 8 as Pillow and OpenCV apply them; 9 is outside the table and counts as 1.
@pytest.mark.parametrize("orientation", range(1, 10))
def test_exif_orientation_whole_and_by_region(tmp_path, orientation):
    path = str(tmp_path / "o.jpg")
    Image.fromarray(picture(30, 44)).save(path, quality=92, exif=exif_with(orientation))
    shown = planes(np.asarray(ImageOps.exif_transpose(Image.open(path))))
    (info,) = t.Kelp.readImgInfos(path)
    assert (info.width, info.height) == (shown.shape[3], shown.shape[2])
    (data,) = t.Kelp(path).data
    np.testing.assert_array_equal(data, shown)
    if orientation <= 8:
        np.testing.assert_array_equal(data, planes(cv2.imread(path)[:, :, ::-1]))
    # Regions are in the coordinates readInfos reports.
    for x0, y0, x1, y1 in [(2, 3, 13, 29), (0, 0, info.width, 1), (info.width - 1, 5, info.width, info.height)]:
        (part,) = t.Kelp(path, t.KelpRegion((x0, y0, 0, 1, 0), (x1, y1, 1, 3, 1))).data
        np.testing.assert_array_equal(part, shown[1:3, :, y0:y1, x0:x1])


def test_plane_sub_blocks_of_a_turned_file(tmp_path):
    path = str(tmp_path / "o.jpg")
    Image.fromarray(picture(30, 44)).save(path, quality=92, exif=exif_with(6))
    ((row,),) = t.Kelp.readSubBlockLists(path)
    assert list(row[:7]) == [0, 0, 0, 0, 30, 44, 1]  # t, x, y, z, width, height, depth as displayed
    np.testing.assert_array_equal(t.Kelp.readSubBlock(path, 0, 0).data[0],
                                  planes(np.asarray(ImageOps.exif_transpose(Image.open(path)))))


@pytest.mark.parametrize("subsampling, code", [(444, 0), (422, 1), (420, 2)])
@pytest.mark.parametrize("progressive", [True, False])
def test_writes_as_pillow_reads_them(tmp_path, subsampling, code, progressive):
    y, x = np.mgrid[0:48, 0:64]
    src = np.stack([128 + 100 * np.sin(x / 9), 128 + 90 * np.cos(y / 7), (x + y) * 2], axis=-1).astype(np.uint8)
    path = str(tmp_path / "w.jpg")
    paras = t.KelpWriteParameters()
    paras.jpegChrominanceSubsampling = subsampling
    paras.jpegProgressive = progressive
    t.Kelp(planes(src)).save(path, t.FileFormat.Jpeg, paras)
    with Image.open(path) as im:
        assert im.mode == "RGB" and im.size == (64, 48)
        assert bool(im.info.get("progressive")) == progressive
        assert JpegImagePlugin.get_sampling(im) == code
        back = np.asarray(im).astype(np.float64)
    psnr = 10 * np.log10(255 ** 2 / np.mean((back - src) ** 2))
    assert psnr > (40 if subsampling == 444 else 30)
    (ours,) = t.Kelp(path).data
    np.testing.assert_array_equal(ours, planes(np.asarray(Image.open(path))))


def test_grey_and_alpha_writes(tmp_path):
    src = picture(20, 30)
    grey = str(tmp_path / "g.jpg")
    paras = t.KelpWriteParameters()
    paras.jpegChrominanceSubsampling = 420  # only validated for grey images
    paras.jpegQuality = 100
    t.Kelp(planes(src[:, :, 1])).save(grey, t.FileFormat.Jpeg, paras)
    with Image.open(grey) as im:
        assert im.mode == "L" and im.info.get("progressive")
        assert np.abs(np.asarray(im).astype(int) - src[:, :, 1]).max() <= 2
    rgba = np.concatenate([planes(src), np.full((1, 1, 20, 30), 9, np.uint8)])
    img = image_with_alpha(rgba)
    path = str(tmp_path / "a.jpg")
    img.save(path)
    with Image.open(path) as im:
        assert im.mode == "RGB"
    without = str(tmp_path / "b.jpg")
    t.Kelp(planes(src)).save(without)
    assert open(path, "rb").read() == open(without, "rb").read()  # the alpha samples are ignored
