"""KelpAutoThreshold.u8TriangleThre on TIFF scenes written by tifffile: single-tile scenes equal the
in-memory triangle threshold of the (converted) channel, two-tile scenes count each maximum once, and
bad scenes, bounds and mask points are refused."""
import numpy as np
import pytest
import scipy.ndimage as ndi
import tifffile

import _tessera as t
import _vorn_testing
from tiffsupport import tiff_registry, write_imagej  # noqa: F401 (fixture)

pytestmark = pytest.mark.usefixtures("tiff_registry")
seg = _vorn_testing.segment


def blobs(shape, seed, high):
    """Smoothed noise quantised into plateaus, 0 to high."""
    rng = np.random.default_rng(seed)
    a = ndi.gaussian_filter(rng.random(shape), 1.5)
    a = (a - a.min()) / (a.max() - a.min())
    return np.floor(a * high).astype(np.int64)


def to_uint8(a, low, high):
    """The 8-bit window mapping: at or below low 0, at or above high 255, truncated in between."""
    v = a.astype(np.float64)
    out = np.floor((v - low) / (high - low) * 255)
    return np.where(v <= low, 0, np.where(v >= high, 255, out)).astype(np.uint8)


def test_uint8_scene_equals_the_in_memory_threshold_of_its_channel(tmp_path):
    a = blobs((2, 3, 60, 70), 1, 255).astype(np.uint8)  # (C, Z, Y, X)
    path = write_imagej(tmp_path / "u8.tif", a)
    threshold = t.KelpAutoThreshold()
    for c in (0, 1):
        expected = seg.triangle_threshold(a[c], 0, 0)
        assert threshold.u8TriangleThre(path, 0.0, 255.0, c) == expected
        # The bounds do not touch 8-bit scenes.
        assert threshold.u8TriangleThre(path, 100.0, 120.0, c=c) == expected
        assert threshold.u8TriangleThre(path, float("nan"), 3.0, c=c) == expected
    # Defaults c = t = scene = 0 and no mask; an int comes back.
    value = threshold.u8TriangleThre(path, 0.0, 255.0)
    assert type(value) is int and value == seg.triangle_threshold(a[0], 0, 0)


@pytest.mark.parametrize("low, high", [(0.0, 4095.0), (500.0, 3000.0), (-100.0, 1e9)],
                         ids=["range", "window", "beyond-the-type"])
def test_uint16_scene_is_thresholded_on_the_8_bit_scale(tmp_path, low, high):
    a = blobs((1, 2, 50, 64), 2, 4095).astype(np.uint16)
    path = write_imagej(tmp_path / "u16.tif", a)
    # Bounds beyond the type are clamped to it (0 and 65535 here).
    expected = seg.triangle_threshold(to_uint8(a[0], max(low, 0), min(high, 65535)), 0, 0)
    assert t.KelpAutoThreshold().u8TriangleThre(path, low, high) == expected
    with pytest.raises(t.ZException, match="window bound is not a number"):
        t.KelpAutoThreshold().u8TriangleThre(path, 0.0, float("nan"))


def test_time_point_of_a_hyperstack(tmp_path):
    a = blobs((3, 2, 1, 40, 50), 3, 255).astype(np.uint8)  # (T, C, Z, Y, X)
    path = str(tmp_path / "tc.tif")
    tifffile.imwrite(path, np.ascontiguousarray(np.swapaxes(a, 1, 2)), imagej=True, metadata={"axes": "TZCYX"})
    (info,) = t.Kelp.readImgInfos(path)
    assert (info.numTimes, info.numChannels) == (3, 2)
    assert t.KelpAutoThreshold().u8TriangleThre(path, 0, 255, c=1, t=2) == seg.triangle_threshold(a[2, 1], 0, 0)


def two_tile_scene():
    """5000 x 3000: cores x 0-4096 and 4096-5000, grown tiles 0-4352 and 3840-5000. Single voxels of
    10 and 200, and one of 50 at x 4100, seen by both grown tiles: counted once the threshold is 10,
    counted twice it would be 9."""
    a = np.zeros((3000, 5000), np.uint8)
    a[1500, 100] = 10
    a[2000, 2000] = 200
    a[10, 4100] = 50
    return a


def test_two_tiles_count_a_maximum_in_their_overlap_once(tmp_path):
    a = two_tile_scene()
    assert seg.triangle_threshold(a, 0, 0) == 10
    path = str(tmp_path / "wide.tif")
    tifffile.imwrite(path, a)
    assert t.KelpAutoThreshold().u8TriangleThre(path, 0, 255) == 10
    # The same with many plateaus of every size below the overlap.
    b = blobs((3000, 5000), 4, 255).astype(np.uint8)
    tifffile.imwrite(path, b)
    assert t.KelpAutoThreshold().u8TriangleThre(path, 0, 255) == seg.triangle_threshold(b, 0, 0)


def test_mask_points_restrict_the_analysis(tmp_path):
    a = two_tile_scene()
    path = str(tmp_path / "wide.tif")
    tifffile.imwrite(path, a)
    threshold = t.KelpAutoThreshold()
    points = [t.ZVoxelCoordinate(100, 1500, 0, 0, 0), (4100, 10, 0, 0, 0), (2000, 2000, 0, 0, 0)]
    assert threshold.u8TriangleThre(path, 0, 255, mask=points) == 10
    assert threshold.u8TriangleThre(path, 0, 255, mask=points[:1]) == 0
    # Points outside the scene in x or y are passed over: nothing is left, 0.
    assert threshold.u8TriangleThre(path, 0, 255, 0, 0, 0, [(6000, 5, 0, 0, 0), (5, 3000, 0, 0, 0)]) == 0


def test_refusals(tmp_path):
    a = blobs((2, 1, 20, 30), 5, 255).astype(np.uint8)
    path = write_imagej(tmp_path / "two.tif", a)
    threshold = t.KelpAutoThreshold()
    for scene in (1, 2**64 - 1):
        with pytest.raises(t.ZException, match=r"^input scene incorrect$"):
            threshold.u8TriangleThre(path, 0, 255, scene=scene)
    # A mask point of channel 0 while channel 1 is analysed fails the voxel read.
    with pytest.raises(t.ZException, match=r"^value: Invalid coordinate"):
        threshold.u8TriangleThre(path, 0, 255, c=1, mask=[(3, 4, 0, 0, 0)])
    with pytest.raises(t.ZException, match="missing.tif"):
        threshold.u8TriangleThre(str(tmp_path / "missing.tif"), 0, 255)
    # Channel, time point and scene are unsigned.
    with pytest.raises(TypeError):
        threshold.u8TriangleThre(path, 0, 255, c=-1)
    with pytest.raises(TypeError):
        threshold.u8TriangleThre(path, 0, 255, mask=[(1, 2, 3)])
    assert repr(threshold) == "<_tessera.KelpAutoThreshold>"
