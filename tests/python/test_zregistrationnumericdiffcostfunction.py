"""The registration cost of img/register against NumPy metrics over planes warped by SciPy."""
import math

import numpy as np
import pytest
import scipy.ndimage as ndi

import _vorn_testing

reg = _vorn_testing.register

WIDTH, HEIGHT = 37, 29
CENTER = np.array([WIDTH * 0.5, HEIGHT * 0.5])
KINDS = {0: "Mean Differences", 1: "Mean Squared Differences", 2: "Log Absolute Differences",
         3: "Normalized Cross-Correlation"}


def rotation(theta):
    return np.array([[math.cos(theta), -math.sin(theta)], [math.sin(theta), math.cos(theta)]])


def homogeneous(linear, translation):
    m = np.eye(3)
    m[:2, :2] = linear
    m[:2, 2] = translation
    return m


def forward_matrix(name, p):
    """The map from fixed (x, y) to moving (x, y) of the named transform, written from its definition."""
    if name == "Translation":
        return homogeneous(np.eye(2), p)
    if name == "Rigid":
        r = rotation(p[2])
        return homogeneous(r, CENTER + p[:2] - r @ CENTER)
    if name == "Affine":
        tx, ty, theta, sx, sy, hx, hy = p
        sc = np.array([sx, sy]) * CENTER
        return (homogeneous(np.eye(2), sc + [tx, ty]) @ homogeneous(rotation(theta), [0, 0])
                @ homogeneous(np.eye(2), -sc) @ np.diag([sx, sy, 1.0]) @ homogeneous([[1, hx], [0, 1]], [0, 0])
                @ homogeneous([[1, 0], [hy, 1]], [0, 0]))
    raise ValueError(name)


def warped(moving, name, p):
    """Linear samples with edge clamping (SciPy's "nearest"), as the library's Clamp mode."""
    m = forward_matrix(name, np.asarray(p, float))
    matrix = np.array([[m[1, 1], m[1, 0]], [m[0, 1], m[0, 0]]])
    offset = np.array([m[1, 2], m[0, 2]])
    return ndi.affine_transform(moving.astype(float), matrix, offset, output_shape=(HEIGHT, WIDTH), order=1,
                                mode="nearest")


def metric(kind, fixed, moving):
    f = fixed.astype(float).ravel()
    m = moving.astype(float).ravel()
    if kind == 0:
        return np.mean(f - m)
    if kind == 1:
        return np.mean((f - m) ** 2)
    if kind == 2:
        return np.mean(np.log(np.abs(f - m) + 1))
    sf, sm = f.std(), m.std()
    return 0.0 if sf == 0 or sm == 0 else -np.mean((f - f.mean()) * (m - m.mean())) / (sf * sm)


def steps(p, relative=1e-6):
    """The step of each parameter: |p[i]| * relative, else the mean of those steps, else relative."""
    a = sum(abs(float(v)) * relative for v in p)
    fallback = relative if a == 0 else a / len(p)
    return [abs(float(v)) * relative or fallback for v in p]


def planes(seed):
    rng = np.random.default_rng(seed)
    fixed = ndi.gaussian_filter(rng.random((HEIGHT, WIDTH)), 3) * 400
    moving = np.roll(fixed, (1, -2), axis=(0, 1)) * 0.9 + 7 + rng.normal(0, 0.5, fixed.shape)
    return fixed, moving


def close(got, expected, tol=1e-9):
    return abs(got - expected) <= tol * max(1.0, abs(expected))


PARAMETERS = [
    ("Translation", [1.3, -2.7]),
    ("Translation", [0.0, 2.5]),
    ("Rigid", [1.3, -2.7, 0.05]),
    ("Rigid", [0.0, 0.0, 0.0]),
    ("Affine", [1.3, -2.7, 0.05, 1.02, 0.97, 0.03, -0.02]),
]


@pytest.mark.parametrize("kind", list(KINDS), ids=KINDS.get)
@pytest.mark.parametrize("name,p", PARAMETERS, ids=[f"{n}-{i}" for i, (n, _) in enumerate(PARAMETERS)])
def test_cost_and_gradient_equal_numpy_over_scipy_warps(kind, name, p):
    fixed, moving = planes(len(p) + kind)
    t = reg.createTransform(name, WIDTH, HEIGHT)
    cost, gradient = reg.cost(fixed, moving, t, kind, p)
    expected = metric(kind, fixed, warped(moving, name, p))
    assert close(cost, expected), (cost, expected)
    # The gradient is the forward difference over each parameter's own step.
    h = steps(p)
    for i in range(len(p)):
        q = np.array(p, float)
        q[i] += h[i]
        forward = metric(kind, fixed, warped(moving, name, q))
        # A cost agreeing to 1e-9 of its size gives a difference quotient agreeing to 2e-9 / h.
        tol = 2e-9 * max(1.0, abs(expected)) / h[i]
        assert abs(gradient[i] - (forward - expected) / h[i]) <= tol, (i, gradient[i], (forward - expected) / h[i])
    # The transform keeps the last perturbed vector.
    last = list(p)
    last[-1] += h[-1]
    assert t.parameters == last
    serial, serial_gradient = reg.cost(fixed, moving, t, kind, p, parallel=False)
    assert close(serial, cost, 1e-12)


def covered(name, p):
    """The fixed voxels whose position under the transform lies inside the moving plane."""
    ys, xs = np.mgrid[0:HEIGHT, 0:WIDTH].astype(float)
    m = forward_matrix(name, np.asarray(p, float))
    x = m[0, 0] * xs + m[0, 1] * ys + m[0, 2]
    y = m[1, 0] * xs + m[1, 1] * ys + m[1, 2]
    return (x >= 0) & (x < WIDTH) & (y >= 0) & (y < HEIGHT)


@pytest.mark.parametrize("kind", list(KINDS), ids=KINDS.get)
@pytest.mark.parametrize("name,p", [("Translation", [4.3, -6.7]), ("Affine", [3.3, 2.7, 0.08, 1.04, 0.97, 0.03, 0.0])],
                         ids=["Translation", "Affine"])
def test_voxels_outside_the_moving_plane_at_the_freeze_take_no_part(kind, name, p):
    # Frozen at p0 near p: the value at p is the metric over the voxels covered at p0, the samples
    # clamped; the forward steps keep those voxels, so the gradient is smooth.
    fixed, moving = planes(20 + kind)
    t = reg.createTransform(name, WIDTH, HEIGHT)
    p0 = [v + 0.4 * (i < 2) for i, v in enumerate(p)]
    keep = covered(name, p0).ravel()
    assert 0.5 * keep.size < keep.sum() < keep.size
    cost, gradient = reg.cost(fixed, moving, t, kind, p, frozenAt=p0)
    expected = metric(kind, fixed.ravel()[keep], warped(moving, name, p).ravel()[keep])
    assert close(cost, expected), (cost, expected)
    h = steps(p)
    for i in range(len(p)):
        q = np.array(p, float)
        q[i] += h[i]
        forward = metric(kind, fixed.ravel()[keep], warped(moving, name, q).ravel()[keep])
        tol = 2e-9 * max(1.0, abs(expected)) / h[i]
        assert abs(gradient[i] - (forward - expected) / h[i]) <= tol, i
    # A float32 moving plane is masked the same way; an integer one cannot hold NaN: nothing is left out.
    cost32, _ = reg.cost(fixed, moving.astype(np.float32), t, kind, p, gradient=False, frozenAt=p0)
    # (float32 samples are rounded where the library interpolates them: agreement to 1e-6)
    assert close(cost32, metric(kind, fixed.ravel()[keep],
                                warped(moving.astype(np.float32), name, p).astype(np.float32).ravel()[keep]), 1e-6)
    as_int = np.round(moving).astype(np.int32)
    cost_int, _ = reg.cost(fixed, as_int, t, kind, p, gradient=False, frozenAt=p0)
    assert close(cost_int, reg.cost(fixed, as_int, t, kind, p, gradient=False)[0], 1e-12)


LINEAR_CASES = [("Translation", [1.3, -2.7]), ("Rigid", [1.3, -2.7, 0.05]), ("Similarity", [0.4, 1.1, -0.03, 1.04]),
                ("Affine", [1.3, -2.7, 0.05, 1.02, 0.97, 0.03, -0.02])]


@pytest.mark.parametrize("kind", list(KINDS), ids=KINDS.get)
@pytest.mark.parametrize("name,p", LINEAR_CASES, ids=[n for n, _ in LINEAR_CASES])
def test_one_pass_gradient_agrees_with_the_forward_differences(kind, name, p):
    # The one-pass value is the forward-difference path's value; its gradient (bilinear gradient
    # of each sample) agrees with the forward differences to their own accuracy, also with
    # voxels left out (a freeze, NaN voxels of either image).
    fixed, moving = planes(40 + kind)
    fixed[3:6, 4:9] = np.nan
    moving[20:23, 10:12] = np.nan
    t = reg.createTransform(name, WIDTH, HEIGHT)
    p0 = [v + 0.3 * (i < 2) for i, v in enumerate(p)]
    for frozen in (None, p0):
        value, gradient = reg.cost(fixed, moving, t, kind, p, frozenAt=frozen)
        fast, fast_gradient = reg.cost(fixed, moving, t, kind, p, frozenAt=frozen, linearGradient=True)
        assert close(fast, value, 1e-12), (fast, value)
        # (Forward steps across the kink of |f - m| at f = m blur Log Absolute Differences' slope by
        # some 1e-4.)
        np.testing.assert_allclose(fast_gradient, gradient, rtol=1e-3, atol=1e-6 * max(1.0, abs(value)))
        # The transform is left at the parameters evaluated.
        assert t.parameters == p
        only, none = reg.cost(fixed, moving, t, kind, p, gradient=False, frozenAt=frozen, linearGradient=True)
        assert (only, none) == (fast, [])


def test_one_pass_gradient_serves_only_linear_2d_double_pairs():
    # A float32 moving image, a 3-D transform or cubic sampling go the forward-difference way:
    # the transform then holds the last perturbed parameters.
    fixed, moving = planes(9)
    t = reg.createTransform("Translation", WIDTH, HEIGHT)
    p = [0.5, -0.75]
    reg.cost(fixed, moving.astype(np.float32), t, 1, p, linearGradient=True)
    assert t.parameters != p
    reg.cost(fixed, moving, t, 1, p, linearGradient=True)
    assert t.parameters == p


def test_null_gradient_leaves_the_parameters_in_the_transform():
    fixed, moving = planes(3)
    t = reg.createTransform("Rigid", WIDTH, HEIGHT)
    cost, gradient = reg.cost(fixed, moving, t, 1, [0.5, 0.25, 0.01], gradient=False)
    assert gradient == []
    assert t.parameters == [0.5, 0.25, 0.01]
    assert close(cost, metric(1, fixed, warped(moving, "Rigid", [0.5, 0.25, 0.01])))


def test_int16_fixed_and_float32_moving_warp_into_float32():
    rng = np.random.default_rng(7)
    fixed = (ndi.gaussian_filter(rng.random((HEIGHT, WIDTH)), 2) * 3000).astype(np.int16)
    moving = (ndi.gaussian_filter(rng.random((HEIGHT, WIDTH)), 2) * 3000).astype(np.float32) + np.float32(0.3)
    p = [0.37, -0.61]
    t = reg.createTransform("Translation", WIDTH, HEIGHT)
    cost, _ = reg.cost(fixed, moving, t, 1, p, gradient=False)
    as_float32 = warped(moving, "Translation", p).astype(np.float32)
    assert close(cost, metric(1, fixed, as_float32))
    # Warping into the fixed voxel type would round the samples: a different cost.
    as_int16 = np.round(warped(moving, "Translation", p)).astype(np.int16)
    assert not close(cost, metric(1, fixed, as_int16), 1e-6)


def test_identity_costs_of_identical_constant_and_brighter_images():
    fixed, _ = planes(11)
    t = reg.createTransform("Translation", WIDTH, HEIGHT)
    for kind, expected in [(0, 0.0), (1, 0.0), (2, 0.0), (3, -1.0)]:
        assert close(reg.cost(fixed, fixed, t, kind, [0.0, 0.0])[0], expected, 1e-12)
    constant = np.full_like(fixed, 5.0)
    cost, gradient = reg.cost(constant, fixed, t, 3, [0.0, 0.0])
    assert (cost, gradient) == (0.0, [0.0, 0.0])
    assert close(reg.cost(fixed, fixed + 10, t, 0, [0.0, 0.0], gradient=False)[0], -10.0, 1e-12)


def test_names_are_exact():
    for kind, name in KINDS.items():
        assert reg.metricType(name) == kind
        with pytest.raises(RuntimeError, match="^Check failed: .*impossible metric type selection"):
            reg.metricType(name.lower())
    assert reg.metricType("Normalized Mutual Information") == 4
    for name, n in [("YTranslation", 1), ("Translation", 2), ("Rigid", 3), ("Similarity", 4), ("Affine", 7)]:
        assert reg.createTransform(name, 10, 10).numParameters() == n
        with pytest.raises(RuntimeError, match="^Check failed: .*impossible transform type selection"):
            reg.createTransform(name.upper(), 10, 10)
    assert reg.createTransform("Rigid", 10, 8, 4).numParameters() == 6
    assert reg.createTransform("Rigid", 10, 8).rotationCenter == [5.0, 4.0]


def test_bad_images_are_refused_and_left_untouched():
    fixed, moving = planes(5)
    saved = fixed.copy(), moving.copy()
    t = reg.createTransform("Translation", WIDTH, HEIGHT)
    with pytest.raises(RuntimeError, match="^image metric Normalized Mutual Information is not implemented"):
        reg.cost(fixed, moving, t, 4, [0.0, 0.0])
    with pytest.raises(RuntimeError, match="^Unsupported image type Float with 2 bytes per voxel"):
        reg.cost(fixed.astype(np.float16), moving, t, 1, [0.0, 0.0])
    np.testing.assert_array_equal(fixed, saved[0])
    np.testing.assert_array_equal(moving, saved[1])
