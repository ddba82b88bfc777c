"""Separable 2-D filtering of img/transform against SciPy and OpenCV."""
import cv2
import numpy as np
import pytest
import scipy.ndimage as ndi

import _vorn_testing

tr = _vorn_testing.transform

KERNELS = {
    "gauss11": (tr.gaussianKernel1D(2.5, 11), tr.gaussianKernel1D(2.5, 11)),
    "gauss3x7": (tr.gaussianKernel1D(1.0, 3), tr.gaussianKernel1D(1.5, 7)),
    "even": ([0.25, -0.5, 1.0, 0.125], [0.5, 0.5]),
    "single": ([2.0], [-1.0]),
}


def correlate2d(image, row, col, fill):
    """The filter's definition: the plane extended by the fill value, both kernels as correlations."""
    return ndi.correlate(image, np.outer(col, row), mode="constant", cval=fill)


def round_half_away(v):
    return np.sign(v) * np.floor(np.abs(v) + 0.5)


@pytest.mark.parametrize("name", list(KERNELS))
@pytest.mark.parametrize("shape", [(37, 53), (1, 9), (200, 3)], ids=str)
def test_double_planes_equal_scipy(name, shape):
    row, col = KERNELS[name]
    rng = np.random.default_rng(1)
    image = rng.normal(0, 50, shape)
    # Along x, then along y: the intermediate rows beyond the plane are the fill value when the
    # fill is 0 (as in registration's smoothing).
    expected = ndi.correlate1d(ndi.correlate1d(image, row, axis=1, mode="constant", cval=0.0), col, axis=0,
                               mode="constant", cval=0.0)
    np.testing.assert_allclose(tr.separableFilter2D(image, row, col, 0.0), expected, rtol=0, atol=1e-12)
    np.testing.assert_allclose(tr.separableFilter2D(image, row, col, 2.5), correlate2d(image, row, col, 2.5),
                               rtol=0, atol=1e-11)


@pytest.mark.parametrize("name", ["gauss11", "even"])
def test_double_planes_equal_opencv(name):
    row, col = KERNELS[name]
    image = np.random.default_rng(2).normal(0, 50, (64, 80))
    anchor = (len(row) // 2, len(col) // 2)
    expected = cv2.sepFilter2D(image, cv2.CV_64F, np.array(row), np.array(col), anchor=anchor,
                               borderType=cv2.BORDER_CONSTANT)
    np.testing.assert_allclose(tr.separableFilter2D(image, row, col, 0.0), expected, rtol=0, atol=1e-11)


@pytest.mark.parametrize("name", list(KERNELS))
def test_uint8_planes_round_the_scipy_result(name):
    row, col = KERNELS[name]
    image = np.random.default_rng(3).integers(0, 256, (41, 47), dtype=np.uint8)
    exact = correlate2d(image.astype(float), row, col, 17.0)
    expected = np.clip(round_half_away(exact), 0, 255)
    got = tr.separableFilter2D(image, row, col, 17)
    assert got.dtype == np.uint8
    # Away from the .5 ties, where a different order of additions may round the other way.
    away = np.abs(np.abs(exact - np.floor(exact)) - 0.5) > 1e-9
    np.testing.assert_array_equal(got[away], expected[away])


def test_in_place_serial_and_parallel_agree_bitwise():
    row, col = KERNELS["gauss11"]
    image = np.random.default_rng(4).normal(0, 1, (700, 333))
    expected = tr.separableFilter2D(image, row, col, 0.0, useMultithreading=False)
    inplace = image.copy()
    tr.separableFilter2D(inplace, row, col, 0.0, useMultithreading=True, inPlace=True)
    assert inplace.tobytes() == expected.tobytes()


def test_empty_kernel_is_refused_and_nothing_is_written():
    image = np.ones((4, 4))
    with pytest.raises(RuntimeError, match=r"kernel sizes must be at least 1, got 3 \(row\) and 0 \(column\)"):
        tr.separableFilter2D(image, [1, 1, 1], [], 0.0, inPlace=True)
    np.testing.assert_array_equal(image, np.ones((4, 4)))
