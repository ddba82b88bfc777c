"""Maximum projections and maximum pastes (C++ only, through the test-only module) against NumPy,
over every voxel type, on sizes that reach the vector kernels and their remainders, NaN included."""
import numpy as np
import pytest

import _vorn_testing

combine = _vorn_testing.combine

DTYPES = ["uint8", "int8", "uint16", "int16", "uint32", "int32", "uint64", "int64", "float32", "float64"]


def random_image(rng, dtype, shape):
    if np.dtype(dtype).kind == "f":
        a = (rng.standard_normal(shape) * 1000).astype(dtype)
        a.flat[rng.choice(a.size, a.size // 5, replace=False)] = np.nan
        a.flat[:3] = [0.0, -0.0, np.inf]
        return a
    info = np.iinfo(dtype)
    return rng.integers(info.min, info.max, size=shape, dtype=dtype, endpoint=True)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", [(1, 5, 3, 37), (2, 9, 17, 129)], ids=["small", "two_channels"])
def test_max_projection_ignores_nan(dtype, shape):
    rng = np.random.default_rng(3)
    a = random_image(rng, dtype, shape)
    if a.dtype.kind == "f":
        a[:, :, 0, :4] = np.nan  # all-NaN columns stay NaN
    got, _ = combine.zMaxProjection(a)
    np.testing.assert_array_equal(got, np.fmax.reduce(a, axis=1, keepdims=True))


@pytest.mark.parametrize("dtype", DTYPES)
def test_paste_max_keeps_the_larger_number(dtype):
    rng = np.random.default_rng(4)
    destination = random_image(rng, dtype, (1, 3, 19, 70))
    source = random_image(rng, dtype, (1, 2, 11, 53))
    got, _ = combine.paste(destination, source, 9, 5, 1, True)
    expected = destination.copy()
    window = expected[:, 1:3, 5:16, 9:62]
    window[...] = np.fmax(window, source)
    np.testing.assert_array_equal(got, expected)
