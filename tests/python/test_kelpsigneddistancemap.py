"""Signed distance maps of the C++ library (through the test-only module) against SciPy built on the
border rule of ITK's signed Maurer map: object voxels with a background voxel among their in-image
neighbours form the border, and every voxel holds its exact distance to the nearest border voxel."""
import numpy as np
import pytest
import scipy.ndimage as ndi

import _vorn_testing

seg = _vorn_testing.segment
FLT_MAX = np.finfo(np.float32).max


def reference(a, squared=True, inside_is_positive=True):
    """float32 signed map of one 2-D plane or 3-D volume."""
    obj = a != 0
    border = obj & ndi.binary_dilation(~obj, np.ones((3,) * a.ndim, bool), border_value=0)
    d2 = ndi.distance_transform_edt(~border) ** 2
    d = d2 if squared else np.sqrt(d2.astype(np.float64))
    signed = np.where(obj, d, -d)
    return (signed if inside_is_positive else -signed).astype(np.float32)


def blobs(shape, dtype, seed):
    """Smooth random objects; signed types get negative object values too."""
    rng = np.random.default_rng(seed)
    obj = ndi.gaussian_filter(rng.random(shape), 2) > 0.5
    if np.issubdtype(dtype, np.signedinteger):
        values = rng.integers(-9, 10, shape)
        values[values == 0] = -4
    else:
        values = rng.integers(1, 200, shape)
    return np.where(obj, values, 0).astype(dtype)


CASES = [((128, 128), np.uint8), ((128, 128), np.int16), ((32, 64, 64), np.uint8), ((32, 64, 64), np.int16)]


@pytest.mark.parametrize("inside_is_positive", [True, False], ids=["inside+", "inside-"])
@pytest.mark.parametrize("squared", [True, False], ids=["squared", "plain"])
@pytest.mark.parametrize("shape, dtype", CASES, ids=[f"{len(s)}d-{np.dtype(d).name}" for s, d in CASES])
def test_maps_equal_scipy_exactly(shape, dtype, squared, inside_is_positive):
    a = blobs(shape, dtype, len(shape) * 10 + np.dtype(dtype).itemsize)
    (got,) = seg.signed_distance_map([a.reshape((1,) * (4 - a.ndim) + shape)], inside_is_positive, squared)
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got.reshape(shape), reference(a, squared, inside_is_positive))


def test_channels_and_time_points_are_separate_volumes():
    """3 channels x 2 time points of 16-bit volumes; a channel without border holds FLT_MAX."""
    times = [np.stack([blobs((12, 40, 48), np.uint16, 3 * t + c) for c in range(3)]) for t in range(2)]
    times[1][2] = 0  # all background
    times[0][1] = 7  # all object
    got = seg.signed_distance_map(times)
    assert len(got) == 2
    for t in range(2):
        for c in range(3):
            if (t, c) in ((1, 2), (0, 1)):
                assert np.all(got[t][c] == FLT_MAX), (t, c)
            else:
                np.testing.assert_array_equal(got[t][c], reference(times[t][c]), err_msg=f"t {t} c {c}")


def test_one_plane_at_two_time_points_is_mapped_as_volumes_of_depth_one():
    a = blobs((70, 90), np.uint8, 8)
    plane = a.reshape(1, 1, 70, 90)
    got = seg.signed_distance_map([plane, plane])
    for t in range(2):
        np.testing.assert_array_equal(got[t].reshape(70, 90), reference(a))
