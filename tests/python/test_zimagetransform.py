"""Image transforms and warps of img/transform against scikit-image, SciPy and OpenCV."""
import math

import cv2
import numpy as np
import pytest
import scipy.ndimage as ndi
from scipy.spatial.transform import Rotation
from skimage.transform import EuclideanTransform, SimilarityTransform

import _vorn_testing

tr = _vorn_testing.transform
Transform = tr.Transform

NEAREST, LINEAR, CUBIC = 0, 1, 2
CONSTANT, MIRROR, CLAMP, WRAP = 0, 1, 2, 3
# Our boundary modes as SciPy's: the fill value, half-sample reflection, the edge voxel, periodic.
SCIPY_MODES = {CONSTANT: "grid-constant", MIRROR: "reflect", CLAMP: "nearest", WRAP: "grid-wrap"}
MODE_IDS = {CONSTANT: "Constant", MIRROR: "Mirror", CLAMP: "Clamp", WRAP: "Wrap"}


def transform(kind, parameters, center=None):
    t = Transform(kind)
    if center is not None:
        t.rotationCenter = list(center)
    t.setParameters(list(parameters))
    return t


def rotation2d(theta):
    return np.array([[math.cos(theta), -math.sin(theta)], [math.sin(theta), math.cos(theta)]])


def homogeneous(linear, translation):
    n = len(translation)
    m = np.eye(n + 1)
    m[:n, :n] = linear
    m[:n, n] = translation
    return m


@pytest.mark.parametrize("seed", range(4))
def test_rigid2d_equals_euclidean_transform(seed):
    rng = np.random.default_rng(seed)
    tx, ty, theta = rng.normal(0, 20), rng.normal(0, 20), rng.uniform(-math.pi, math.pi)
    c = rng.uniform(0, 500, 2)
    t = transform("Rigid2D", [tx, ty, theta], c)
    r = rotation2d(theta)
    expected = EuclideanTransform(rotation=theta, translation=c + [tx, ty] - r @ c).params
    np.testing.assert_allclose(t.matrix, expected, rtol=0, atol=1e-12)
    np.testing.assert_allclose(t.inverseMatrix @ t.matrix, np.eye(3), atol=1e-12)
    point = rng.uniform(-100, 600, 2)
    np.testing.assert_allclose(t.transformCoordinates(list(point))[:2], expected[:2, :2] @ point + expected[:2, 2],
                               atol=1e-10)


@pytest.mark.parametrize("seed", range(3))
def test_similarity2d_scales_about_the_origin(seed):
    rng = np.random.default_rng(10 + seed)
    tx, ty, theta, s = rng.normal(0, 5), rng.normal(0, 5), rng.uniform(-3, 3), rng.uniform(0.5, 2)
    c = rng.uniform(0, 100, 2)
    t = transform("Similarity2D", [tx, ty, theta, s], c)
    expected = SimilarityTransform(scale=s, rotation=theta, translation=s * c + [tx, ty] - s * rotation2d(theta) @ c)
    np.testing.assert_allclose(t.matrix, expected.params, atol=1e-12)


@pytest.mark.parametrize("seed", range(3))
def test_affine2d_is_the_product_of_its_components(seed):
    rng = np.random.default_rng(20 + seed)
    tx, ty, theta = rng.normal(0, 5, 3)
    sx, sy = rng.uniform(0.5, 2, 2)
    hx, hy = rng.normal(0, 0.3, 2)
    c = rng.uniform(0, 100, 2)
    t = transform("Affine2D", [tx, ty, theta, sx, sy, hx, hy], c)
    s = np.diag([sx, sy, 1.0])
    sc = np.array([sx * c[0], sy * c[1]])
    expected = (homogeneous(np.eye(2), sc + [tx, ty]) @ homogeneous(rotation2d(theta), [0, 0])
                @ homogeneous(np.eye(2), -sc) @ s @ homogeneous([[1, hx], [0, 1]], [0, 0])
                @ homogeneous([[1, 0], [hy, 1]], [0, 0]))
    np.testing.assert_allclose(t.matrix, expected, atol=1e-12)
    np.testing.assert_allclose(t.inverseMatrix, np.linalg.inv(expected), rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("seed", range(4))
def test_rigid3d_equals_intrinsic_xyz_rotation(seed):
    rng = np.random.default_rng(30 + seed)
    angles = rng.uniform(-math.pi, math.pi, 3)
    shift = rng.normal(0, 10, 3)
    c = rng.uniform(0, 200, 3)
    t = transform("Rigid3D", list(shift) + list(angles), c)
    r = Rotation.from_euler("XYZ", angles).as_matrix()
    expected = homogeneous(r, c + shift - r @ c)
    np.testing.assert_allclose(t.matrix, expected, atol=1e-12)
    np.testing.assert_allclose(t.inverseMatrix, np.linalg.inv(expected), atol=1e-12)


def test_composite_is_the_product_in_the_order_of_adding():
    rng = np.random.default_rng(40)
    composite = Transform("Composite")
    product = np.eye(3)
    for _ in range(5):
        member = transform("Affine2D", list(rng.normal(0, 3, 3)) + list(rng.uniform(0.8, 1.2, 2))
                           + list(rng.normal(0, 0.1, 2)), rng.uniform(0, 50, 2))
        composite.addTransform(member)
        product = product @ member.matrix
    assert composite.numMembers == 1
    point = [13.5, -7.25]
    np.testing.assert_allclose(composite.transformCoordinates(point)[:2], (product @ [*point, 1])[:2], atol=1e-9)
    back = composite.inverse()
    np.testing.assert_allclose(back.transformCoordinates(composite.transformCoordinates(point))[:2], point, atol=1e-9)
    composite.addTransform(transform("Rigid3D", rng.normal(0, 1, 6)))
    assert composite.numMembers == 2
    assert not composite.is2DTransform()


def scipy_matrix2d(t):
    """Our forward matrix (x, y) in SciPy's (row, column) order, with its offset."""
    m = t.matrix
    return np.array([[m[1, 1], m[1, 0]], [m[0, 1], m[0, 0]]]), np.array([m[1, 2], m[0, 2]])


def scipy_matrix3d(t):
    m = t.matrix
    order = [2, 1, 0]
    return m[np.ix_(order, order)], m[order, 3]


def fractions_away_from_half(t, shape, margin=1e-6):
    """Output voxels whose mapped coordinates keep away from the .5 ties of rounding."""
    ys, xs = np.mgrid[0:shape[0], 0:shape[1]]
    m = t.matrix
    sx = m[0, 0] * xs + m[0, 1] * ys + m[0, 2]
    sy = m[1, 0] * xs + m[1, 1] * ys + m[1, 2]
    away = lambda v: np.abs(np.abs(v - np.floor(v)) - 0.5) > margin
    return away(sx) & away(sy)


@pytest.mark.parametrize("mode", list(SCIPY_MODES), ids=MODE_IDS.get)
@pytest.mark.parametrize("kind,parameters", [("Rigid2D", [3.3, -2.1, 0.4]), ("Affine2D", [1, 2, -0.3, 1.3, 0.7, 0.2, -0.1]),
                                             ("Translation2D", [-7.25, 4.5])], ids=["rigid", "affine", "translation"])
def test_linear_and_nearest_warps_equal_scipy(mode, kind, parameters):
    rng = np.random.default_rng(50)
    image = rng.random((23, 31))
    t = transform(kind, parameters, [15, 11])
    t.boundaryMode = mode
    t.fillValue = 0.625
    matrix, offset = scipy_matrix2d(t)
    t.interpolant = LINEAR
    expected = ndi.affine_transform(image, matrix, offset, output_shape=(27, 35), order=1, mode=SCIPY_MODES[mode],
                                    cval=0.625)
    np.testing.assert_allclose(t.warp2D(image, 35, 27), expected, rtol=0, atol=1e-12)
    t.interpolant = NEAREST
    expected = ndi.affine_transform(image, matrix, offset, output_shape=(27, 35), order=0, mode=SCIPY_MODES[mode],
                                    cval=0.625)
    away = fractions_away_from_half(t, (27, 35))
    np.testing.assert_array_equal(t.warp2D(image, 35, 27)[away], expected[away])


@pytest.mark.parametrize("mode", list(SCIPY_MODES), ids=MODE_IDS.get)
def test_linear_3d_warp_equals_scipy(mode):
    rng = np.random.default_rng(51)
    volume = rng.random((9, 12, 14))
    t = transform("Rigid3D", [0.7, -1.2, 0.4, 0.3, -0.2, 0.5], [7, 6, 4.5])
    t.interpolant = LINEAR
    t.boundaryMode = mode
    t.fillValue = -0.5
    matrix, offset = scipy_matrix3d(t)
    expected = ndi.affine_transform(volume, matrix, offset, output_shape=(10, 13, 16), order=1,
                                    mode=SCIPY_MODES[mode], cval=-0.5)
    np.testing.assert_allclose(t.warp3D(volume, 16, 13, 10), expected, rtol=0, atol=1e-12)


def keys_weights(t):
    """Keys cubic weights (a = -0.5) of the taps floor - 1 .. floor + 2."""
    return np.stack([(-t ** 3 + 2 * t ** 2 - t) / 2, (3 * t ** 3 - 5 * t ** 2 + 2) / 2,
                     (-3 * t ** 3 + 4 * t ** 2 + t) / 2, (t ** 3 - t ** 2) / 2])


def mapped_index(i, n, mode):
    if mode == MIRROR:
        m = np.where(i < 0, -i - 1, i)
        q, r = m // n, m % n
        return np.where(q % 2 == 0, r, n - 1 - r)
    if mode == CLAMP:
        return np.clip(i, 0, n - 1)
    return i % n


def keys_reference(image, xs, ys, mode, fill):
    h, w = image.shape
    x0, y0 = np.floor(xs).astype(np.int64), np.floor(ys).astype(np.int64)
    wx, wy = keys_weights(xs - x0), keys_weights(ys - y0)
    out = np.zeros(xs.shape)
    for j in range(4):
        for i in range(4):
            xi, yj = x0 + i - 1, y0 + j - 1
            if mode == CONSTANT:
                inside = (xi >= 0) & (xi < w) & (yj >= 0) & (yj < h)
                tap = np.where(inside, image[np.clip(yj, 0, h - 1), np.clip(xi, 0, w - 1)], fill)
            else:
                tap = image[mapped_index(yj, h, mode), mapped_index(xi, w, mode)]
            out += tap * wx[i] * wy[j]
    return out


@pytest.mark.parametrize("mode", list(SCIPY_MODES), ids=MODE_IDS.get)
def test_cubic_samples_equal_a_keys_reference(mode):
    rng = np.random.default_rng(52)
    image = rng.random((17, 13)) * 100
    xs, ys = rng.uniform(-8, 22, 4000), rng.uniform(-8, 26, 4000)
    got = tr.interpolate2D(image, xs, ys, CUBIC, mode, 3.5)
    np.testing.assert_allclose(got, keys_reference(image, xs, ys, mode, 3.5), rtol=0, atol=1e-10)
    # And a warp is that sampler at the mapped voxel centres.
    t = transform("Rigid2D", [1.5, -0.5, 0.3], [6, 8])
    t.interpolant, t.boundaryMode, t.fillValue = CUBIC, mode, 3.5
    ys2, xs2 = np.mgrid[0:17, 0:13].astype(float)
    m = t.matrix
    sx, sy = m[0, 0] * xs2 + m[0, 1] * ys2 + m[0, 2], m[1, 0] * xs2 + m[1, 1] * ys2 + m[1, 2]
    np.testing.assert_allclose(t.warp2D(image), keys_reference(image, sx, sy, mode, 3.5), atol=1e-10)


def test_cubic_reproduces_quadratics_inside():
    ys, xs = np.mgrid[0:12, 0:15].astype(float)
    image = 0.5 * xs ** 2 - 3 * xs * ys + 2 * ys ** 2 + xs - 7
    rng = np.random.default_rng(53)
    px, py = rng.uniform(1, 11, 500), rng.uniform(1, 8, 500)
    got = tr.interpolate2D(image, px, py, CUBIC, CONSTANT)
    np.testing.assert_allclose(got, 0.5 * px ** 2 - 3 * px * py + 2 * py ** 2 + px - 7, atol=1e-9)


@pytest.mark.parametrize("dtype", [np.uint8, np.float32], ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize("mode", [CONSTANT, CLAMP], ids=MODE_IDS.get)
def test_linear_warp_equals_opencv_within_its_quantisation(dtype, mode):
    # OpenCV quantises coordinates to 1/32 voxel: on a smooth image the results differ by at most
    # the gradient times 1/32 (half a step on each axis), plus the rounding of integer voxels.
    ys, xs = np.mgrid[0:80, 0:96].astype(float)
    image = (120 + 60 * np.sin(xs / 9.0) * np.cos(ys / 7.0)).astype(dtype)
    gradient = 60 * (1 / 9.0 + 1 / 7.0)
    t = transform("Rigid2D", [2.3, -1.7, 0.25], [48, 40])
    t.interpolant, t.boundaryMode, t.fillValue = LINEAR, mode, 0
    border = cv2.BORDER_REPLICATE if mode == CLAMP else cv2.BORDER_CONSTANT
    expected = cv2.warpAffine(image, t.matrix[:2], (96, 80), flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP,
                              borderMode=border, borderValue=0)
    got = t.warp2D(image)
    tolerance = gradient / 32 + (1.0 if dtype == np.uint8 else 1e-3)
    # Under Constant the fill makes a step at the image's edge: compare where every tap is inside.
    m = t.matrix
    sx, sy = m[0, 0] * xs + m[0, 1] * ys + m[0, 2], m[1, 0] * xs + m[1, 1] * ys + m[1, 2]
    inner = (sx >= 1) & (sx < 94) & (sy >= 1) & (sy < 78) if mode == CONSTANT else np.ones(xs.shape, bool)
    assert np.max(np.abs(got.astype(float) - expected.astype(float))[inner]) <= tolerance


@pytest.mark.parametrize("parallel", [False, True])
def test_serial_and_parallel_warps_are_identical(parallel):
    rng = np.random.default_rng(54)
    image = rng.integers(0, 65535, (200, 300), dtype=np.uint16)
    t = transform("Rigid2D", [3, -4, 0.2], [150, 100])
    t.interpolant, t.boundaryMode = CUBIC, MIRROR
    t.useMultithreading = False
    serial = t.warp2D(image)
    t.useMultithreading = parallel
    np.testing.assert_array_equal(t.warp2D(image), serial)


def test_bad_input_is_refused_with_the_check_texts():
    t = Transform("Rigid2D")
    with pytest.raises(RuntimeError, match=r"para.size\(\) >= numParameters\(\) \(2 vs. 3\) Incorrect number of parameters."):
        t.setParameters([1, 2])
    with pytest.raises(RuntimeError, match=r"Check failed: is2DTransform\(\)"):
        Transform("Rigid3D").warp2D(np.zeros((3, 3)))
    with pytest.raises(RuntimeError, match="Check failed: false"):
        Transform("Composite").setParameters([])
    with pytest.raises(RuntimeError, match="Check failed: false"):
        Transform("Composite").changeResolutionLevel(1, 0)
    assert Transform("Composite").toString() == ""
