"""Soma detection of the C++ library (through the test-only module) against SciPy: the bright voxels
opened plane by plane with the same explicit ellipse and dilated by the two boxes."""
import math

import numpy as np
import pytest
import scipy.ndimage as ndi

import _vorn_testing

puncta = _vorn_testing.puncta


def ellipse(rx, ry):
    """The opening element as a (2 ry + 1, 2 rx + 1) mask: dx^2/rx^2 + dy^2/ry^2 <= 1, a radius of 0
    leaving the element one voxel wide on that axis."""
    dy, dx = np.mgrid[-ry:ry + 1, -rx:rx + 1]
    tx = dx.astype(float) ** 2 / rx ** 2 if rx else np.where(dx == 0, 0.0, 2.0)
    ty = dy.astype(float) ** 2 / ry ** 2 if ry else np.where(dy == 0, 0.0, 2.0)
    return tx + ty <= 1.0


def box(g):
    return np.ones((2 * g[2] + 1, 2 * g[1] + 1, 2 * g[0] + 1), bool)


def dendrite_volume(shape, seed):
    """Somata (bright ellipsoids) and one- to three-voxel dendrites on a dim noisy background."""
    rng = np.random.default_rng(seed)
    d, h, w = shape
    v = rng.integers(0, 70, shape, dtype=np.uint8)
    z, y, x = np.mgrid[0:d, 0:h, 0:w]
    for _ in range(7):
        cz, cy, cx = rng.integers(0, d), rng.integers(0, h), rng.integers(0, w)
        r = rng.uniform(4, 16)
        inside = (x - cx) ** 2 + (y - cy) ** 2 + (3 * (z - cz)) ** 2 <= r * r
        v[inside] = rng.integers(140, 256, int(inside.sum()), dtype=np.uint8)
    for k in range(8):
        width = 1 + k % 3
        cy = rng.integers(0, h - width)
        v[rng.integers(0, d), cy:cy + width, :] = 200
    return v


def mask_of(rows, shape):
    m = np.zeros(shape, bool)
    m[rows[:, 2], rows[:, 1], rows[:, 0]] = True
    return m


def in_raster_order(rows):
    keys = (rows[:, 2].astype(np.int64) * 1 << 40) + (rows[:, 1].astype(np.int64) << 20) + rows[:, 0]
    return bool(np.all(np.diff(keys) > 0))


@pytest.mark.parametrize(
    "voxel, tube, expected",
    [((0.2, 0.2, 1.0), 2.6, ((13, 13), (1, 1, 1), (2, 2, 1))),
     ((0.2, 0.2, 2.0), 2.6, ((13, 13), (1, 1, 1), (2, 2, 1))),
     ((0.1, 0.25, 0.5), 1.0, ((10, 4), (3, 1, 2), (4, 1, 3))),
     ((0.3, 0.2, 1.0), 0.1, ((0, 0), (1, 1, 1), (1, 2, 1)))],
    ids=["default", "z 2.0", "anisotropic", "thin tube"])
def test_element_sizes_follow_the_voxel_sizes(voxel, tube, expected):
    sx, sy, sz = voxel
    formula = ((math.floor(tube / sx), math.floor(tube / sy)),
               (max(1, math.floor(0.32 / sx)), max(1, math.floor(0.32 / sy)), max(1, math.floor(1.2 / sz))),
               (max(1, math.floor(0.42 / sx)), max(1, math.floor(0.42 / sy)), max(1, math.floor(1.8 / sz))))
    assert formula == expected
    assert tuple(tuple(e) for e in puncta.soma_elements(sx, sy, sz, tube)) == expected


@pytest.mark.parametrize(
    "voxel, tube, threshold, multithreading",
    [((0.2, 0.2, 1.0), 2.6, 100.0, True),
     ((0.2, 0.2, 1.0), 2.6, 100.0, False),
     ((0.5, 0.4, 2.0), 2.0, 130.7, True),
     ((0.25, 0.1, 0.5), 1.0, 120.0, True),
     ((0.3, 0.2, 1.0), 0.1, 100.0, False)],
    ids=["default", "default one unit", "z 2.0", "anisotropic", "thin tube"])
def test_masks_equal_scipy_opening_and_dilations(voxel, tube, threshold, multithreading):
    volume = dendrite_volume((11, 90, 101), 5)
    a_rows, b_rows, _ = puncta.detect_soma(volume, *voxel, tube, threshold, multithreading)
    assert a_rows.dtype == np.int32 and a_rows.shape[1] == 3
    assert in_raster_order(a_rows) and in_raster_order(b_rows)
    (rx, ry), g1, g2 = puncta.soma_elements(*voxel, tube)

    bright = volume >= math.trunc(threshold)
    opened = ndi.binary_opening(bright, structure=ellipse(rx, ry)[None])
    expected_a = ndi.binary_dilation(opened, structure=box(g1))
    expected_b = ndi.binary_dilation(opened, structure=box(g2))
    assert expected_a.any()

    # ITK's erosion counts voxels outside the plane as foreground, SciPy's as background: the masks
    # are compared where neither the opening nor the growth reaches the x-y border.
    mx, my = 2 * rx + g2[0], 2 * ry + g2[1]
    core = (slice(None), slice(my, volume.shape[1] - my), slice(mx, volume.shape[2] - mx))
    got_a, got_b = mask_of(a_rows, volume.shape), mask_of(b_rows, volume.shape)
    np.testing.assert_array_equal(got_a[core], expected_a[core])
    np.testing.assert_array_equal(got_b[core], expected_b[core])
    assert not (got_a & ~got_b).any()


def test_thin_dendrites_vanish_and_somata_remain():
    volume = np.zeros((5, 80, 80), np.uint8)
    z, y, x = np.mgrid[0:5, 0:80, 0:80]
    volume[(x - 40) ** 2 + (y - 40) ** 2 <= 15 ** 2] = 220   # a soma, wider than E in every plane
    volume[:, 10:14, :] = 220                                # a dendrite four voxels thick
    a_rows, b_rows, _ = puncta.detect_soma(volume, 0.2, 0.2, 1.0, 2.6, 100.0, True)
    a = mask_of(a_rows, volume.shape)
    assert a[:, 40, 40].all() and not a[:, 8:16, 30:50].any()
    assert len(b_rows) > len(a_rows)


@pytest.mark.parametrize("threshold, count", [(300.0, 0), (256.0, 0), (-5.0, 4 * 6 * 7)],
                         ids=["300", "256", "-5"])
def test_thresholds_outside_eight_bits(threshold, count):
    volume = np.arange(4 * 6 * 7, dtype=np.uint8).reshape(4, 6, 7)
    a_rows, b_rows, _ = puncta.detect_soma(volume, 1.0, 1.0, 1.0, 0.5, threshold, True)
    assert len(a_rows) == count and len(b_rows) == count


@pytest.mark.parametrize(
    "voxel, tube, match",
    [((0.5, -1.0, -1.0), 2.6, r"voxel size \(0.5, -1, -1\) um is not positive and finite"),
     ((0.0, 0.2, 1.0), 2.6, "not positive and finite"),
     ((0.2, 0.2, math.nan), 2.6, "not positive and finite"),
     ((0.2, 0.2, 1.0), -2.6, "tube radius -2.6 um is negative or not finite"),
     ((1e-9, 1e-9, 1.0), 2.6, "too large")],
    ids=["x only", "zero", "nan", "negative tube", "huge element"])
def test_refuses_settings_without_a_sound_element(voxel, tube, match):
    volume = np.zeros((2, 8, 8), np.uint8)
    with pytest.raises(RuntimeError, match=match):
        puncta.detect_soma(volume, *voxel, tube, 100.0, True)
    with pytest.raises(RuntimeError, match=match):
        puncta.soma_elements(*voxel, tube)
