# JPEG XR files and the HDF5 JPEG XR filter (id 488), checked against JxrEncApp/JxrDecApp
# (libjxr-tools), tifffile and h5py.
import os
import struct
import subprocess

import h5py
import numpy as np
import pytest
import tifffile

import _tessera as t


def jxr_encode(tmp_path, a, name, fmt, quality=0.9):
    """A stream made by JxrEncApp from a (y, x[, samples]) array written by tifffile."""
    tif = tmp_path / (name + ".tif")
    tifffile.imwrite(tif, a, photometric="minisblack" if a.ndim == 2 else "rgb", metadata=None)
    out = tmp_path / (name + ".jxr")
    subprocess.run(["JxrEncApp", "-i", str(tif), "-o", str(out), "-c", str(fmt), "-q", str(quality)],
                   check=True, capture_output=True)
    return out


def jxr_decode(path):
    """JxrDecApp's pixels of a stream as (c, y, x)."""
    out = str(path) + ".dec.tif"
    subprocess.run(["JxrDecApp", "-i", str(path), "-o", out], check=True, capture_output=True)
    a = tifffile.imread(out)
    return a[None] if a.ndim == 2 else np.moveaxis(a, -1, 0)


def plane(k):
    """The one plane of an image as (c, y, x)."""
    (block,) = k.data
    return block[:, 0]


@pytest.fixture
def rgb_file(tmp_path):
    y, x = np.mgrid[0:90, 0:240]
    rng = np.random.default_rng(1)
    a = np.stack([(x + y) % 256, (2 * x) % 256, (3 * y) % 256], -1) + rng.integers(0, 8, (90, 240, 3))
    return jxr_encode(tmp_path, np.clip(a, 0, 255).astype(np.uint8), "a", 9)


def test_read_whole_region_and_ratios(rgb_file):
    expected = jxr_decode(rgb_file)
    whole = t.Kelp(str(rgb_file))
    assert whole.info.numChannels == 3 and whole.info.dataTypeString() == "uint8"
    assert np.array_equal(plane(whole), expected)

    region = t.KelpRegion((100, 50, 0, 0, 0), (200, 60, -1, -1, -1))
    part = t.Kelp(str(rgb_file), region)
    assert (part.info.width, part.info.height) == (100, 10)
    assert np.array_equal(plane(part), expected[:, 50:60, 100:200])
    blue = t.Kelp(str(rgb_file), t.KelpRegion((0, 0, 0, 2, 0), (-1, -1, -1, 3, -1)))
    assert np.array_equal(plane(blue), expected[2:3])

    half = t.Kelp(str(rgb_file), xRatio=2, yRatio=3)
    assert plane(half).shape == (3, 30, 120)
    zoomed = t.Kelp(str(rgb_file))
    zoomed.zoom(0.5, 1 / 3)
    assert np.array_equal(plane(half), plane(zoomed))


def test_infos_and_sub_blocks(rgb_file):
    (info,) = t.Kelp.readImgInfos(str(rgb_file))
    assert (info.width, info.height, info.depth, info.numChannels, info.numTimes) == (240, 90, 1, 3, 1)
    assert not info.lastChannelIsAlphaChannel
    (rows,) = t.Kelp.readSubBlockLists(str(rgb_file))
    assert rows.tolist() == [[0, 0, 0, 0, 240, 90, 1, 1, 1, 1]]
    block = t.Kelp.readSubBlock(str(rgb_file), 0, 0)
    assert np.array_equal(plane(block), jxr_decode(rgb_file))


def test_extension_decides_the_decoder(rgb_file, tmp_path):
    expected = jxr_decode(rgb_file)
    upper = tmp_path / "A.JXR"
    upper.write_bytes(rgb_file.read_bytes())
    assert np.array_equal(plane(t.Kelp(str(upper))), expected)
    other = tmp_path / "a.bin"
    other.write_bytes(rgb_file.read_bytes())
    with pytest.raises(t.ZException, match="Unsupported format"):
        t.Kelp(str(other), format=t.FileFormat.JpegXR)


@pytest.mark.parametrize("channels", [1, 3, 4], ids=["gray", "rgb", "rgba"])
@pytest.mark.parametrize("dtype", [np.uint8, np.uint16])
def test_save_decodes_with_jxrdecapp(tmp_path, channels, dtype):
    y, x = np.mgrid[0:45, 0:70]
    top = np.iinfo(dtype).max
    a = np.stack([((x * (c + 2) + y * 3) * top // 300) for c in range(channels)]).astype(dtype)[:, None]
    info = t.KelpInfo(70, 45, 1, channels, 1, a.itemsize)
    info.lastChannelIsAlphaChannel = channels == 4
    img = t.Kelp(a, info)
    for quality in (1.0, 0.6):
        params = t.KelpWriteParameters()
        params.jpegXRQuality = quality
        path = tmp_path / f"s{quality}.jxr"
        img.save(str(path), t.FileFormat.Unknown, params)
        back = t.Kelp(str(path))
        assert back.info.lastChannelIsAlphaChannel == (channels == 4)
        assert np.array_equal(plane(back), jxr_decode(path))
        assert np.array_equal(back.data[0], a) == (quality == 1.0)


def test_save_refuses_two_channels(tmp_path):
    img = t.Kelp(np.zeros((2, 1, 8, 8), np.uint8))
    path = tmp_path / "two.jxr"
    with pytest.raises(t.ZException, match=r"image type currently not supported: \{"):
        img.save(str(path))
    assert not path.exists() and os.listdir(tmp_path) == []


def filter_opts(quality, itemsize, chunk):
    return (struct.unpack("<I", struct.pack("<f", quality))[0], itemsize, chunk[0], chunk[1])


def test_filter_is_registered_at_import():
    assert h5py.h5z.filter_avail(488)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16])
def test_h5py_dataset_with_the_filter(tmp_path, dtype):
    y, x = np.mgrid[0:100, 0:150]
    scale = 1 if dtype == np.uint8 else 211
    a = (((x + 2 * y) * scale) % np.iinfo(dtype).max).astype(dtype)
    chunk = (64, 48)
    path = tmp_path / "f.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset("lossless", data=a, chunks=chunk, compression=488,
                         compression_opts=filter_opts(1.0, a.itemsize, chunk))
        f.create_dataset("lossy", data=a, chunks=chunk, compression=488,
                         compression_opts=filter_opts(0.7, a.itemsize, chunk))
    with h5py.File(path, "r") as f:
        assert np.array_equal(f["lossless"][()], a)
        code, flags, values, name = f["lossy"].id.get_create_plist().get_filter(0)
        assert (code, flags & 1, tuple(values), name) == (488, 1, filter_opts(0.7, a.itemsize, chunk),
                                                          b"HDF5 jpegxr filter")
        lossy = f["lossy"][()]
        assert not np.array_equal(lossy, a)
        dset = f["lossy"]
        for offset in [(0, 0), (64, 96)]:  # an inner and the bottom-right edge chunk
            mask, stream = dset.id.read_direct_chunk(offset)
            assert mask == 0
            chunk_file = tmp_path / f"c{offset[0]}_{offset[1]}.jxr"
            chunk_file.write_bytes(stream)
            decoded = jxr_decode(chunk_file)[0]
            assert decoded.shape == chunk
            rows = min(chunk[0], a.shape[0] - offset[0])
            cols = min(chunk[1], a.shape[1] - offset[1])
            assert np.array_equal(decoded[:rows, :cols],
                                  lossy[offset[0]:offset[0] + rows, offset[1]:offset[1] + cols])
