"""The cross-correlation toolbox and the image-pair metrics against SciPy, OpenCV and NumPy:
NCC maps against the Pearson formula over scipy.signal.correlate sums, direct box sums against
correlate(method='direct'), interior values against cv2.matchTemplate, single offsets against
scipy.stats.pearsonr, metrics against NumPy."""
import cv2
import numpy as np
import pytest
import scipy.ndimage
import scipy.signal
import scipy.stats

import _vorn_testing

mt = _vorn_testing.match


def as3d(a):
    return a if a.ndim == 3 else a[np.newaxis]


def pearson_maps(f, m):
    """NCC and overlap-count maps of every offset from correlate sums (map index k = offset k - (M - 1)),
    over the voxels finite in both images."""
    f = as3d(f).astype(np.float64)
    m = as3d(m).astype(np.float64)
    c = lambda a, b: scipy.signal.correlate(a, b, "full", method="direct")  # noqa: E731
    of, om = np.isfinite(f).astype(np.float64), np.isfinite(m).astype(np.float64)
    f, m = np.where(of > 0, f, 0.0), np.where(om > 0, m, 0.0)
    n = np.rint(c(of, om))
    x, sf, sm = c(f, m), c(f, om), c(of, m)
    sff, smm = c(f * f, om), c(of, m * m)
    with np.errstate(divide="ignore", invalid="ignore"):
        cov = x - sf * sm / n
        vf = np.maximum(sff - sf * sf / n, 0)
        vm = np.maximum(smm - sm * sm / n, 0)
        root = np.sqrt(vf * vm)
        ncc = np.where((n > 0) & (root > 1e-8), np.clip(cov / root, -1, 1), 0.0)
    return ncc, n


rng = np.random.default_rng(33)

PAIRS = {
    "u8_i16_plane": (rng.integers(0, 255, (21, 30)).astype(np.uint8), rng.integers(-300, 300, (9, 12)).astype(np.int16)),
    "f32_f64_volume": (rng.random((6, 9, 11)).astype(np.float32), rng.random((4, 5, 7))),
    "u16_moving_wider": (rng.integers(0, 4000, (8, 10)).astype(np.uint16), rng.integers(0, 4000, (5, 17)).astype(np.uint16)),
    "i64_u32_smooth": (
        np.cumsum(rng.integers(-5, 6, (25, 25)), axis=1).astype(np.int64),
        np.cumsum(rng.integers(-5, 6, (10, 14)), axis=0).astype(np.uint32) + 100,
    ),
}


@pytest.mark.parametrize("name", PAIRS)
def test_ncc_map_equals_the_pearson_formula_over_correlate_sums(name):
    f, m = PAIRS[name]
    ncc, counts = mt.normXCorr(f, m)
    ref, n = pearson_maps(f, m)
    assert ncc.shape == ref.shape
    np.testing.assert_array_equal(counts, n)
    big = n >= 16
    np.testing.assert_allclose(ncc[big], ref[big], rtol=0, atol=1e-9)
    assert np.all(np.abs(ncc) <= 1.0)


def check_box_of_the_map(f, m, ref, n):
    """normXCorrPart over a box of the map equals that box of the reference; returns the box."""
    d, h, w = ref.shape
    box = (w // 4, w - 1, h // 3, h, 0, d)
    x0, x1, y0, y1, z0, z1 = box
    part, counts = mt.normXCorrPart(f, m, *box)
    np.testing.assert_array_equal(counts, n[z0:z1, y0:y1, x0:x1])
    big = counts >= 16
    np.testing.assert_allclose(part[big], ref[z0:z1, y0:y1, x0:x1][big], rtol=0, atol=1e-9)
    return box


@pytest.mark.parametrize("name", PAIRS)
def test_box_of_the_map_by_direct_sums(name):
    f, m = PAIRS[name]
    box = check_box_of_the_map(f, m, *pearson_maps(f, m))
    x0, x1, y0, y1, z0, z1 = box
    sums = mt.xCorrPart(f, m, *box)
    direct = scipy.signal.correlate(as3d(f).astype(np.float64), as3d(m).astype(np.float64), "full", method="direct")
    np.testing.assert_allclose(sums, direct[z0:z1, y0:y1, x0:x1], rtol=1e-12, atol=1e-12)


def with_holes(a, seed):
    """a as floats with a NaN patch, a few scattered NaN and one infinity."""
    a = a.astype(np.float64 if a.dtype == np.float64 else np.float32).copy()
    r = np.random.default_rng(seed)
    flat = a.reshape(-1)
    flat[r.choice(flat.size, max(1, flat.size // 40), replace=False)] = np.nan
    flat[r.integers(flat.size)] = np.inf
    a[..., 1:4, 2:5] = np.nan
    return a


@pytest.mark.parametrize("holes", ["fixed", "moving", "both"])
@pytest.mark.parametrize("name", ["f32_f64_volume", "u16_moving_wider", "i64_u32_smooth"])
def test_nan_voxels_take_no_part_in_the_maps(name, holes):
    """Non-finite voxels are masked: every offset counts and correlates only the voxels finite in
    both images, in the full map (FFT sums) and in a box of it (direct sums)."""
    f, m = PAIRS[name]
    if holes in ("fixed", "both"):
        f = with_holes(f, 1)
    if holes in ("moving", "both"):
        m = with_holes(m, 2)
    ref, n = pearson_maps(f, m)
    ncc, counts = mt.normXCorr(f, m)
    np.testing.assert_array_equal(counts, n)
    assert np.all(np.isfinite(ncc)) and np.all(np.abs(ncc) <= 1.0)
    assert np.all(ncc[n == 0] == 0)
    big = n >= 16
    np.testing.assert_allclose(ncc[big], ref[big], rtol=0, atol=1e-8)
    check_box_of_the_map(f, m, ref, n)


def test_a_nan_patch_costs_only_its_voxels():
    """Two crops of one smooth field, a NaN patch in the overlap: the true offset keeps an NCC of 1
    over the rest of the overlap (it was NaN without the mask)."""
    field = scipy.ndimage.gaussian_filter(rng.normal(size=(90, 140)), 3).astype(np.float32)
    fixed, moving = field[:, :80].copy(), field[:, 60:].copy()
    fixed[40:50, 65:75] = np.nan
    ncc, counts = mt.normXCorr(fixed, moving)
    k = (0, 89, 60 + 79)  # map index of the offset (60, 0, 0)
    assert counts[k] == 90 * 20 - 100
    assert ncc[k] == pytest.approx(1.0, abs=1e-9)
    assert np.unravel_index(np.argmax(np.where(counts >= 500, ncc, -1)), ncc.shape) == k


def test_xcorr_fft_is_the_full_convolution():
    f, m = PAIRS["f32_f64_volume"]
    conv = scipy.signal.convolve(as3d(f).astype(np.float64), as3d(m), "full", method="direct")
    np.testing.assert_allclose(mt.xCorrFFT(f, m), conv, rtol=0, atol=1e-9 * np.abs(conv).max())


def test_interior_equals_opencv_match_template():
    f = rng.random((120, 140)).astype(np.float32) * 1000
    m = f[30:70, 50:95] + rng.random((40, 45)).astype(np.float32) * 200
    h, w = m.shape
    ccorr = cv2.matchTemplate(f, m, cv2.TM_CCORR_NORMED)
    ccoeff = cv2.matchTemplate(f, m, cv2.TM_CCOEFF_NORMED)
    # Offsets 0 .. F - M (the moving image wholly inside) are map indices M - 1 .. F - 1.
    box = (w - 1, f.shape[1], h - 1, f.shape[0], 0, 1)
    x = mt.xCorrPart(f, m, *box)[0]
    sff = scipy.signal.correlate(f.astype(np.float64) ** 2, np.ones((h, w)), "valid")
    smm = np.sum(m.astype(np.float64) ** 2)
    np.testing.assert_allclose(x / np.sqrt(sff * smm), ccorr, atol=1e-4)
    ncc, _ = mt.normXCorr(f, m)
    interior = ncc[0, h - 1 :, w - 1 :][: ccoeff.shape[0], : ccoeff.shape[1]]
    np.testing.assert_allclose(interior, ccoeff, atol=1e-4)
    assert np.unravel_index(np.argmax(interior), interior.shape) == (30, 50)


@pytest.mark.parametrize(
    "offset", [(0, 0, 0), (-3, 5, 0), (20, -7, 0), (-38, 0, 0)], ids=["zero", "left_down", "right_up", "one_column"]
)
@pytest.mark.parametrize("types", [(np.uint16, np.uint16), (np.uint8, np.float32)], ids=["same", "mixed"])
def test_ncc_of_offset_equals_pearsonr(offset, types):
    f = rng.integers(0, 200, (30, 40)).astype(types[0])
    m = (f[2:, 1:] * 0.5 + rng.integers(0, 50, (28, 39))).astype(types[1])
    ox, oy, _ = offset
    fp = f[max(oy, 0) : min(30, oy + 28), max(ox, 0) : min(40, ox + 39)]
    mp = m[max(-oy, 0) : max(-oy, 0) + fp.shape[0], max(-ox, 0) : max(-ox, 0) + fp.shape[1]]
    expected = scipy.stats.pearsonr(fp.ravel().astype(np.float64), mp.ravel().astype(np.float64))[0]
    assert mt.getNCCOfOffset(f, m, *offset) == pytest.approx(expected, abs=1e-12)


def test_ncc_of_offset_without_overlap_names_the_offset():
    f = np.zeros((4, 10), np.uint8)
    with pytest.raises(RuntimeError, match=r"Trying to crop overlap region of non-overlap img1 .* with offset: \(10, 0, 0, 0, 0\)"):
        mt.getNCCOfOffset(f, f, 10, 0, 0)


def numpy_metric(kind, f, m):
    f = f.astype(np.float64).ravel()
    m = m.astype(np.float64).ravel()
    d = f - m
    if kind == 0:
        return d.mean()
    if kind == 1:
        return (d * d).mean()
    if kind == 2:
        return np.log(np.abs(d) + 1).mean()
    return -np.corrcoef(f, m)[0, 1]


METRIC_PAIRS = {
    "u8_i8": (np.uint8, np.int8),
    "u16_f32": (np.uint16, np.float32),
    "i32_f64": (np.int32, np.float64),
    "u64_i64": (np.uint64, np.int64),
    "f64_u16": (np.float64, np.uint16),
}


@pytest.mark.parametrize("parallel", [False, True], ids=["serial", "parallel"])
@pytest.mark.parametrize("kind", [0, 1, 2, 3], ids=["meanDiff", "meanSquared", "logAbs", "ncc"])
@pytest.mark.parametrize("pair", METRIC_PAIRS)
def test_metrics_equal_numpy(pair, kind, parallel):
    tf, tm = METRIC_PAIRS[pair]
    f = rng.integers(0, 120, (3, 70, 90)).astype(tf)
    m = (f.astype(np.float64) * 0.3 + rng.integers(0, 7, f.shape)).astype(tm)
    expected = numpy_metric(kind, f, m)
    assert mt.evaluateMetric(kind, f, m, parallel) == pytest.approx(expected, rel=1e-10, abs=1e-12)


def test_normalized_mutual_information_is_refused():
    a = np.ones((4, 4), np.float32)
    with pytest.raises(RuntimeError, match="^image metric Normalized Mutual Information is not implemented$"):
        mt.evaluateMetric(4, a, a)


def test_background_level_of_no_background_leaves_a_signed_image():
    # One occupied histogram bin: the level is the type's minimum, which no real level equals.
    img = np.full((5, 7), 100, np.int8)
    np.testing.assert_array_equal(mt.removeBackground(img)[0, 0], img)
