"""The multi-resolution registration and the pre-smoothing of img/register against SciPy,
scikit-image and OpenCV's ECC alignment."""
import math

import cv2
import numpy as np
import pytest
import scipy.ndimage as ndi
from skimage.transform import EuclideanTransform, warp

import _vorn_testing

reg = _vorn_testing.register


def taps(sigma):
    i = np.arange(11)
    g = np.exp(-((i - 5.0) ** 2) / (2 * sigma * sigma))
    return g / g.sum()


@pytest.mark.parametrize("shape,sigmas,pad", [((64, 80), (2.5, 2.5), 0.0), ((37, 29), (1.0, 3.5), 0.0),
                                              ((3, 4), (2.5, 0.7), 1.5), ((1, 17), (2.0, 2.0), -2.0)],
                         ids=["callers", "anisotropic", "smaller-than-kernel", "one-row"])
def test_smoothing_equals_two_scipy_correlations(shape, sigmas, pad):
    rng = np.random.default_rng(sum(shape))
    plane = rng.normal(100, 30, shape)
    got = reg.smoothForRegistration(plane, sigmas[0], sigmas[1], pad, True)
    expected = ndi.correlate1d(plane, taps(sigmas[0]), axis=1, mode="constant", cval=pad)
    expected = ndi.correlate1d(expected, taps(sigmas[1]), axis=0, mode="constant", cval=pad)
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-12 * np.abs(plane).max())
    serial = reg.smoothForRegistration(plane, sigmas[0], sigmas[1], pad, False)
    assert serial.tobytes() == got.tobytes()


def scene(size=192, seed=3):
    """A smooth plane with features of about 20 voxels."""
    rng = np.random.default_rng(seed)
    return ndi.gaussian_filter(rng.random((size, size)), 6, mode="wrap") * 4000


TRUE_SHIFT = np.array([7.3, -4.1])
TRUE_DEGREES = 2.0


@pytest.fixture(scope="module")
def pair():
    """moving is the scene; fixed samples it at R (p - c) + c + t: the rigid map to recover."""
    moving = scene()
    h, w = moving.shape
    c = np.array([w * 0.5, h * 0.5])
    theta = math.radians(TRUE_DEGREES)
    r = np.array([[math.cos(theta), -math.sin(theta)], [math.sin(theta), math.cos(theta)]])
    m = EuclideanTransform(rotation=theta, translation=c + TRUE_SHIFT - r @ c)
    fixed = warp(moving, m, order=1, mode="edge", preserve_range=True)
    return fixed, moving


def errors(shift, degrees):
    return float(np.max(np.abs(np.asarray(shift) - TRUE_SHIFT))), abs(degrees - TRUE_DEGREES)


def ecc_errors(fixed, moving):
    h, w = fixed.shape
    c = np.array([w * 0.5, h * 0.5])
    criteria = (cv2.TERM_CRITERIA_EPS | cv2.TERM_CRITERIA_COUNT, 200, 1e-10)
    _, m = cv2.findTransformECC(fixed.astype(np.float32), moving.astype(np.float32), np.eye(2, 3, dtype=np.float32),
                                cv2.MOTION_EUCLIDEAN, criteria, None, 1)
    m = m.astype(float)
    # ECC's map is x -> A x + b about the origin; ours turns about c.
    return errors(m[:, 2] - c + m[:, :2] @ c, math.degrees(math.atan2(m[1, 0], m[0, 0])))


@pytest.mark.parametrize("levels", [1, 3])
def test_recovers_a_rotated_and_shifted_plane_as_well_as_ecc(pair, levels):
    fixed, moving = pair
    saved = fixed.copy(), moving.copy()
    t = reg.createTransform("Rigid", fixed.shape[1], fixed.shape[0])
    cost = reg.register(fixed, moving, t, "Mean Squared Differences", "LBFGS", levels)
    p = t.parameters
    shift_error, angle_error = errors(p[:2], math.degrees(p[2]))
    assert shift_error < 0.05 and angle_error < 0.02, (p, cost)
    ecc_shift, ecc_angle = ecc_errors(fixed, moving)
    assert shift_error <= max(ecc_shift, 0.005) and angle_error <= max(ecc_angle, 0.001), (p, ecc_shift, ecc_angle)
    # The images are read in place and never written.
    np.testing.assert_array_equal(fixed, saved[0])
    np.testing.assert_array_equal(moving, saved[1])


def test_every_optimizer_and_metric_name_runs():
    fixed = scene(64, 5)
    moving = np.roll(fixed, 2, axis=1)
    for optimizer in ["LBFGS", "BFGS", "Steepest Descent", "Nonlinear Conjugate Gradient"]:
        for metric in ["Mean Squared Differences", "Normalized Cross-Correlation", "Log Absolute Differences"]:
            t = reg.createTransform("Translation", 64, 64)
            reg.register(fixed, moving, t, metric, optimizer, 2)
            assert abs(t.parameters[0] - 2) < 0.1 and abs(t.parameters[1]) < 0.1, (optimizer, metric, t.parameters)


def test_huge_level_counts_from_python_end_at_the_one_voxel_level():
    fixed = scene(100, 9)[:60]
    moving = np.roll(fixed, 3, axis=1)
    results = []
    for levels in [8, 40, 2**64 - 1]:
        t = reg.createTransform("Translation", 100, 60)
        results.append((reg.register(fixed, moving, t, numScales=levels), t.parameters))
    assert results[1] == results[0] and results[2] == results[0]


def test_the_signed_mean_difference_is_minimised_as_it_stands():
    """Kind 0 is no alignment measure: the solve moves towards brighter moving voxels."""
    fixed = scene(64, 6)
    t = reg.createTransform("Translation", 64, 64)
    start = reg.cost(fixed, fixed, t, 0, [0.0, 0.0], gradient=False)[0]
    end = reg.register(fixed, fixed, t, "Mean Differences")
    assert start == 0.0 and end < 0.0


BAD = [
    ("empty-fixed", lambda f, m: (np.zeros((0, 5)), m), {}, r"^Check failed: m_fixedImg && m_movingImg"),
    ("empty-moving", lambda f, m: (f, np.zeros((4, 0))), {}, r"^Check failed: m_fixedImg && m_movingImg"),
    ("two-time-points", lambda f, m: (np.stack([f[None, None], f[None, None]]), m), {},
     r"^Check failed: .*numTimes == 1"),
    ("two-channels", lambda f, m: (np.stack([f, f])[:, None], m), {}, r"^Check failed: .*numChannels == 1"),
    ("float16", lambda f, m: (f, m.astype(np.float16)), {}, r"^Unsupported image type Float with 2 bytes per voxel"),
    ("metric-name", lambda f, m: (f, m), {"metric": "mean squared differences"},
     r"^Check failed: .*impossible metric type selection"),
    ("optimizer-name", lambda f, m: (f, m), {"optimizer": "lbfgs"},
     r"^Check failed: .*impossible optimizer type selection"),
    ("nmi", lambda f, m: (f, m), {"metric": "Normalized Mutual Information"},
     r"^image metric Normalized Mutual Information is not implemented"),
]


@pytest.mark.parametrize("make,options,message", [b[1:] for b in BAD], ids=[b[0] for b in BAD])
def test_bad_input_is_refused_and_the_images_are_untouched(make, options, message):
    f0 = scene(32, 1)
    m0 = np.roll(f0, 1, axis=0)
    fixed, moving = make(f0, m0)
    saved = fixed.copy(), moving.copy()
    t = reg.createTransform("Translation", 32, 32)
    with pytest.raises(RuntimeError, match=message):
        reg.register(fixed, moving, t, **options)
    np.testing.assert_array_equal(fixed, saved[0])
    np.testing.assert_array_equal(moving, saved[1])
    assert t.parameters == [0.0, 0.0]


def test_benchmark_smoke_run():
    import os
    import subprocess
    import sys

    script = os.path.join(os.path.dirname(__file__), "..", "..", "benchmarks", "python", "register_benchmark.py")
    result = subprocess.run([sys.executable, script, "--quick"], capture_output=True, text=True, env=os.environ,
                            timeout=600)
    assert result.returncode == 0, result.stderr
    assert "ratio" in result.stdout and "findTransformECC" in result.stdout
