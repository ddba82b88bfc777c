"""Connected components, regional maxima, thresholds and threshold masks of the C++ library against
SciPy, scikit-image and NumPy (through the test-only module)."""
import math
import os
import subprocess
import sys

import numpy as np
import pytest
import scipy.ndimage as ndi
import skimage.filters
import skimage.measure
import skimage.morphology

import _vorn_testing

seg = _vorn_testing.segment

INTEGER_DTYPES = [np.uint8, np.uint16, np.uint32, np.uint64, np.int8, np.int16, np.int32, np.int64]
DTYPES = INTEGER_DTYPES + [np.float32, np.float64]
# The neighbourhood rank of each connectivity: 1 face, 2 face and edge, 3 all neighbours.
RANK = {4: 1, 6: 1, 8: 2, 18: 2, 26: 3}


def structure(ndim, conn):
    """SciPy's structuring element of a connectivity; 4 and 8 on volumes stay in the x-y plane."""
    if ndim == 3 and conn in (4, 8):
        s = np.zeros((3, 3, 3), bool)
        s[1] = ndi.generate_binary_structure(2, RANK[conn])
        return s
    return ndi.generate_binary_structure(ndim, RANK[conn])


def type_minimum(dtype):
    return np.iinfo(dtype).min if np.issubdtype(dtype, np.signedinteger) else 0


LABEL_CASES = [((45, 60), 4), ((45, 60), 8), ((9, 24, 31), 6), ((9, 24, 31), 18), ((9, 24, 31), 26),
               ((9, 24, 31), 4), ((9, 24, 31), 8)]


@pytest.mark.parametrize("density", [0.25, 0.55], ids=lambda d: f"density{d}")
@pytest.mark.parametrize("shape,conn", LABEL_CASES, ids=[f"{len(s)}d-conn{c}" for s, c in LABEL_CASES])
def test_components_match_scipy_and_skimage(shape, conn, density):
    rng = np.random.default_rng(len(shape) * 100 + conn)
    # Voxels of 2 are background as much as 0 is.
    m = np.where(rng.random(shape) < density, 1, rng.integers(0, 2, shape) * 2).astype(np.uint8)
    expected, count = ndi.label(m == 1, structure(len(shape), conn))
    components, used, after = seg.connected_components(m, conn)
    labels, label_count = seg.label_image(m, conn)
    assert used == conn
    assert len(components) == count == label_count
    np.testing.assert_array_equal(labels.reshape(shape), expected)
    for k, indices in enumerate(components):
        np.testing.assert_array_equal(indices, np.flatnonzero(expected == k + 1))
    # The ones of the 8-bit mask are cleared, the twos kept.
    np.testing.assert_array_equal(after.reshape(shape), np.where(m == 1, 0, m))
    if not (len(shape) == 3 and conn in (4, 8)):
        np.testing.assert_array_equal(labels.reshape(shape), skimage.measure.label(m == 1, connectivity=RANK[conn]))


@pytest.mark.parametrize("dtype", [np.uint16, np.int8, np.float32], ids=lambda d: np.dtype(d).name)
def test_components_of_other_mask_types(dtype):
    rng = np.random.default_rng(5)
    m = rng.integers(0, 3, (6, 20, 25)).astype(dtype)
    expected, count = ndi.label(m == 1, structure(3, 18))
    labels, label_count = seg.label_image(m, 18)
    assert label_count == count
    np.testing.assert_array_equal(labels[0], expected)
    # Removing the components of at most 3 voxels leaves the others, numbered in order.
    sizes = np.bincount(expected.ravel())[1:]
    kept = np.flatnonzero(sizes > 3) + 1
    relabelled = np.zeros(count + 1, np.int64)
    relabelled[kept] = np.arange(1, len(kept) + 1)
    labels, label_count = seg.label_image(m, 18, max_size=3)
    assert label_count == len(kept)
    np.testing.assert_array_equal(labels[0], relabelled[expected])


def smooth_levels(shape, levels, seed):
    """Box-smoothed noise cut into a few levels, so that plateaus of several voxels occur."""
    rng = np.random.default_rng(seed)
    a = ndi.uniform_filter(rng.random(shape), 3)
    lo, hi = a.min(), a.max()
    return np.minimum(np.floor((a - lo) / (hi - lo) * levels), levels - 1).astype(np.int64)


MAXIMA_CASES = [((40, 50), 4), ((40, 50), 8), ((12, 26, 30), 6), ((12, 26, 30), 18), ((12, 26, 30), 26)]


@pytest.mark.parametrize("shape,conn", MAXIMA_CASES, ids=[f"{len(s)}d-conn{c}" for s, c in MAXIMA_CASES])
@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
def test_maxima_match_skimage(dtype, shape, conn):
    q = smooth_levels(shape, 14, seed=conn)
    m = type_minimum(dtype)
    if np.issubdtype(dtype, np.signedinteger):
        a = q - 7  # 0 and negative values are ordinary values there
    else:
        a = q
    a = a.astype(dtype)
    # Some voxels at the minimum, which never belong to a maximum.
    a[np.random.default_rng(1).random(shape) < 0.03] = m
    expected = skimage.morphology.local_maxima(a.astype(np.float64), connectivity=RANK[conn], allow_borders=True)
    expected &= a != m
    got = seg.regional_maxima(a, conn)
    np.testing.assert_array_equal(got.reshape(shape), expected.astype(np.uint8))
    np.testing.assert_array_equal(seg.regional_maxima(a, conn, progress=True), got)


def triangle_reference(values, n, lo, width, one_bin):
    """The triangle bin selection over a histogram of plateau values, as the lower edge of a bin."""
    h = np.bincount(((values - lo) // width).astype(np.int64), minlength=n).astype(np.uint64)
    nonzero = np.flatnonzero(h[:n - 1])
    first = int(nonzero[0]) if len(nonzero) else n - 1
    last = n - 1
    while last > first and h[last] == 0:
        last -= 1
    if first == last:
        return one_bin
    peak = first + int(np.argmax(h[first:last]))
    end = last - 1
    while end > peak and h[end] == 0:
        end -= 1
    for k in range(end - 1, peak - 1, -1):
        if 0 < h[k] < h[end]:
            end = k
    if end == peak:
        return lo + (first - 1) * width
    length = end - peak + 1
    with np.errstate(divide="ignore", invalid="ignore"):
        s = (length - 1.0) / (float(h[peak]) - float(h[end]))
        heights = (h[peak:end + 1].astype(np.float64) - float(h[end])) * s
    best, best_value = 0, heights[0]
    for k in range(1, length):
        if heights[k] > 0 and k + heights[k] < best_value:
            best, best_value = k, k + heights[k]
    return lo + (peak + best) * width


@pytest.mark.parametrize("shape", [(60, 70), (10, 30, 36)], ids=["2d", "3d"])
@pytest.mark.parametrize("dtype,levels", [(np.uint8, 120), (np.uint16, 3000)], ids=["uint8", "uint16"])
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_triangle_matches_numpy_reference(dtype, levels, shape, seed):
    a = smooth_levels(shape, levels, seed).astype(dtype)
    # One value per plateau of the regional maxima (connectivity 18, 8 on a plane), at its first voxel.
    rank = 2
    peaks = skimage.morphology.local_maxima(a, connectivity=rank, allow_borders=True) & (a != 0)
    plateaus, count = ndi.label(peaks, ndi.generate_binary_structure(a.ndim, rank))
    firsts = ndi.minimum(np.arange(a.size).reshape(shape), plateaus, np.arange(1, count + 1)).astype(np.int64)
    values = a.ravel()[firsts].astype(np.int64)
    n = 256 if dtype == np.uint8 else 65536
    expected = max(triangle_reference(values, n, 0, 1, 0), 0)
    assert seg.triangle_threshold(a) == expected
    assert seg.triangle_threshold(a, progress=True) == expected


def isodata_reference(a, n, lo, width):
    """The intermeans split from the middle of the occupied bins, and the two class means."""
    # The top of the range counts in the last bin.
    index = np.minimum(((a.ravel().astype(np.float64) - lo) // width).astype(np.int64), n - 1)
    h = np.bincount(index, minlength=n)
    occupied = np.flatnonzero(h)
    j, i = int(occupied[0]), int(occupied[-1])
    weighted = h * np.arange(n)
    s = (j + i) // 2
    while True:
        lower = math.fsum(weighted[j:s + 1]) / h[j:s + 1].sum()
        upper = math.fsum(weighted[s + 1:i + 1]) / h[s + 1:i + 1].sum()
        following = int((upper + lower) * 0.5)
        if following == s:
            break
        s = following
    return lo + s * width, lo + lower * width, lo + upper * width


@pytest.mark.parametrize("dtype,centres,spread", [(np.uint8, (60, 180), 10), (np.uint16, (9000, 40000), 3000)],
                         ids=["uint8", "uint16"])
def test_isodata_matches_skimage_on_bimodal_data(dtype, centres, spread):
    rng = np.random.default_rng(3)
    a = np.concatenate([rng.normal(c, spread, 50000) for c in centres])
    a = np.clip(np.round(a), 0, np.iinfo(dtype).max).astype(dtype).reshape(100, 1000)
    threshold, lower, upper = seg.isodata_threshold(a)
    assert threshold == skimage.filters.threshold_isodata(a)
    n = 256 if dtype == np.uint8 else 65536
    expected = isodata_reference(a, n, 0, 1)
    assert (threshold, lower, upper) == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("dtype", [np.int16, np.float32, np.float64, np.int8], ids=lambda d: np.dtype(d).name)
def test_isodata_matches_numpy_rederivation(dtype):
    rng = np.random.default_rng(11)
    if np.issubdtype(dtype, np.floating):
        a = np.clip(np.concatenate([rng.normal(0.3, 0.05, 20000), rng.normal(0.7, 0.1, 20000)]), 0, 1)
        n, lo, width = 65536, 0.0, 1.0 / 65536
    elif dtype == np.int8:
        a = np.concatenate([rng.normal(-60, 15, 20000), rng.normal(40, 20, 20000)])
        n, lo, width = 256, -128.0, 1.0
    else:
        a = np.concatenate([rng.normal(-9000, 2000, 20000), rng.normal(12000, 4000, 20000)])
        n, lo, width = 65536, -32768.0, 1.0
    if not np.issubdtype(dtype, np.floating):
        info = np.iinfo(dtype)
        a = np.clip(np.round(a), info.min, info.max)
    a = a.astype(dtype).reshape(40, 1000)
    threshold, lower, upper = seg.isodata_threshold(a)
    ref_threshold, ref_lower, ref_upper = isodata_reference(a, n, lo, width)
    if np.issubdtype(dtype, np.floating):
        assert threshold == np.dtype(dtype).type(ref_threshold)
    else:
        assert threshold == ref_threshold
    assert (lower, upper) == pytest.approx((ref_lower, ref_upper), rel=1e-12, abs=1e-12)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.int16], ids=lambda d: np.dtype(d).name)
def test_background_matches_numpy(dtype):
    rng = np.random.default_rng(4)
    base = 0 if np.dtype(dtype).kind == "u" else -500
    a = (rng.poisson(20, (50, 80)) + rng.integers(0, 3, (50, 80)) * 30 + base).astype(dtype)
    lo = type_minimum(dtype)
    h = np.bincount((a.ravel().astype(np.int64) - lo))
    occupied = np.flatnonzero(h)
    j, i = occupied[0], occupied[-1]
    fullest = j + int(np.argmax(h[j:j + (i - j + 1) // 2]))
    assert seg.background_threshold(a) == lo + fullest + 1


THRESHOLDS = [0, 5, -1, 37, 255, 256, -129, 65535, 99.9, -2.5, 0.5, 1e10, -1e10, 2.0 ** 40, math.nan, math.inf,
              -math.inf]


def special_values(dtype):
    if np.issubdtype(dtype, np.floating):
        return np.array([math.nan, math.inf, -math.inf, -0.0, 0.5, 99.9, -2.5, 1e10], dtype)
    info = np.iinfo(dtype)
    # 64-bit extremes would be compared inexactly by NumPy (in float64): keep to 2^53 there.
    lo, hi = max(int(info.min), -2 ** 53), min(int(info.max), 2 ** 53)
    values = [lo, hi, 0, -1 if lo < 0 else 1, 99, 100, 255, 256, -2, -3]
    return np.array([min(max(v, lo), hi) for v in values], dtype)


@pytest.mark.parametrize("mode", [0, 1], ids=["at_least", "above"])
@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
def test_threshold_mask_matches_numpy(dtype, mode):
    rng = np.random.default_rng(8)
    if np.issubdtype(dtype, np.floating):
        values = rng.normal(0, 300, 200).astype(dtype)
    else:
        info = np.iinfo(dtype)
        values = rng.integers(max(int(info.min), -1000), min(int(info.max), 1000) + 1, 200).astype(dtype)
    a = np.concatenate([values, special_values(dtype)]).reshape(2, 1, -1)
    # Every value and threshold here is a double, so float64 compares them exactly (NumPy would
    # round a Python float to float32 or even float16 against narrower arrays).
    exact = a.astype(np.float64)
    for threshold in THRESHOLDS:
        expected = (exact >= threshold) if mode == 0 else (exact > threshold)
        kinds = ["double"]
        if isinstance(threshold, int):
            kinds += ["int32", "int64"]
        for kind in kinds:
            got = seg.threshold_mask(a, threshold, mode, kind)
            np.testing.assert_array_equal(got.reshape(a.shape), expected.astype(np.uint8),
                                          err_msg=f"threshold {threshold} as {kind}")


def test_errors_reach_python_as_runtime_errors():
    with pytest.raises(RuntimeError, match="invalid conn input: 5"):
        seg.regional_maxima(np.zeros((0, 3), np.uint8), 5)
    with pytest.raises(RuntimeError, match="Invalid view of img"):
        seg.connected_components(np.zeros((0, 3), np.uint8), 8)
    with pytest.raises(RuntimeError, match="triangleThreshold needs one channel"):
        seg.triangle_threshold(np.zeros((3, 3), np.uint8), -1)


def test_benchmark_smoke_run():
    script = os.path.join(os.path.dirname(__file__), "..", "..", "benchmarks", "python", "segment_benchmark.py")
    result = subprocess.run([sys.executable, script, "--quick"], capture_output=True, text=True, env=os.environ)
    assert result.returncode == 0, result.stderr
    assert "ratio" in result.stdout
