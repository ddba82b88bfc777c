"""Puncta detection steps (C++ only, through the test-only module) against NumPy, SciPy,
scikit-image and shapely."""
import math

import numpy as np
import pytest
from scipy import ndimage
from shapely.geometry import Point as ShapelyPoint
from shapely.geometry import Polygon as ShapelyPolygon
from skimage.morphology import local_maxima
from skimage.segmentation import watershed as sk_watershed

import _vorn_testing
from benchsupport import run_quick

puncta = _vorn_testing.puncta

TEN_TYPES = [np.uint8, np.uint16, np.uint32, np.uint64, np.float32, np.float64,
             np.int8, np.int16, np.int32, np.int64]


def points_of(mask):
    """(x, y, z) rows of the non-zero voxels of a (Z, Y, X) array, in raster order."""
    z, y, x = np.nonzero(mask)
    return np.stack([x, y, z], axis=1).astype(np.int32)


def texts(log):
    return [text for _, text in log]


# --- helpers -----------------------------------------------------------------------------------

def test_bounding_box_values_and_crop():
    assert puncta.pointsBoundingBox(np.array([[2, 5, 1], [4, 3, 1]], np.int32)) == ([2, 3, 1], [3, 3, 1])
    assert puncta.pointsBoundingBox(np.zeros((0, 3), np.int32)) == ([-1, -1, -1], [-1, -1, -1])

    rng = np.random.default_rng(1)
    image = rng.integers(0, 256, (5, 7, 9), dtype=np.uint8)
    image[2, 3, 4] = 0
    pts = np.array([[4, 3, 2], [1, 1, 1], [8, 6, 4], [5, 3, 2]], np.int32)
    np.testing.assert_array_equal(puncta.valuesAtPoints(pts, image),
                                  image[pts[:, 2], pts[:, 1], pts[:, 0]].astype(float))
    lo, size = puncta.pointsBoundingBox(pts)
    crop, log = puncta.cropPointsRegion(pts, image, lo, size)
    expected = np.zeros(size[::-1], np.uint8)
    expected[pts[:, 2] - lo[2], pts[:, 1] - lo[1], pts[:, 0] - lo[0]] = image[pts[:, 2], pts[:, 1], pts[:, 0]]
    np.testing.assert_array_equal(crop, expected)
    assert texts(log) == ["number of zero in region: 1"]
    # Rows outside the crop are skipped; a point outside the image is refused.
    crop, _ = puncta.cropPointsRegion(pts, image, [4, 3, 2], [2, 1, 1])
    np.testing.assert_array_equal(crop, [[[0, image[2, 3, 5]]]])
    with pytest.raises(RuntimeError, match="inside the image"):
        puncta.valuesAtPoints(np.array([[9, 0, 0]], np.int32), image)
    with pytest.raises(RuntimeError, match="Unsigned 1-byte"):
        puncta.valuesAtPoints(pts, image.astype(np.uint16))
    with pytest.raises(RuntimeError, match="three columns"):
        puncta.pointsBoundingBox(np.zeros((2, 2), np.int32))
    with pytest.raises(RuntimeError, match="not negative"):
        puncta.cropPointsRegion(pts, image, lo, [1, -1, 1])


@pytest.mark.parametrize("dtype", TEN_TYPES, ids=lambda t: np.dtype(t).name)
@pytest.mark.parametrize("mode", [0, 1])
def test_threshold_in_place_matches_numpy(dtype, mode):
    rng = np.random.default_rng(2)
    info = np.iinfo(dtype) if np.issubdtype(dtype, np.integer) else None
    low = 0 if info is None else max(int(info.min), -100)
    a = rng.integers(low, 100, (2, 3, 4, 5)).astype(dtype)
    a[0, 0, 0, 0] = 10
    a[0, 0, 0, 1] = 11
    got = puncta.thresholdInPlace(a, 10, 3, mode)
    selected = a <= 10 if mode == 0 else a < 10
    np.testing.assert_array_equal(got, np.where(selected, dtype(3), a))
    assert got[0, 0, 0, 0] == (3 if mode == 0 else 10) and got[0, 0, 0, 1] == 11
    np.testing.assert_array_equal(puncta.thresholdInPlace(a, 10, 3, 2), a)


def test_threshold_in_place_compares_exactly_and_saturates():
    a = np.arange(256, dtype=np.uint8).reshape(1, 16, 16)
    for threshold in (256, 257, 258, 1000):
        assert not puncta.thresholdInPlace(a, threshold, 0, 0).any()
    np.testing.assert_array_equal(puncta.thresholdInPlace(a, -1, 0, 0)[0], a)
    np.testing.assert_array_equal(puncta.thresholdInPlace(a, 0, 7, 1)[0], a)
    # The stored value saturates instead of wrapping.
    assert (puncta.thresholdInPlace(a, 5, 300, 0)[0].ravel()[:6] == 255).all()
    assert (puncta.thresholdInPlace(a, 5, -4, 0)[0].ravel()[:6] == 0).all()
    f = np.array([[np.nan, 1.0, 2.0]], np.float32)
    got = puncta.thresholdInPlace(f, 1, 0, 0)[0, 0, 0]
    assert np.isnan(got[0]) and list(got[1:]) == [0.0, 2.0]


def gaussian_taps(sigma):
    g = np.exp(-((np.arange(3) - 1.0) ** 2) / (2 * sigma * sigma))
    return g / (g[0] + g[1] + g[2])


@pytest.mark.parametrize("sigmas", [(1.0, 1.0), (0.7, 1.6)])
@pytest.mark.parametrize("threads", [False, True])
def test_gaussian_smooth_plane_matches_scipy(sigmas, threads):
    rng = np.random.default_rng(3)
    plane = rng.integers(0, 256, (37, 53), dtype=np.uint8)
    got = puncta.gaussianSmoothPlane(plane, sigmas[0], sigmas[1], threads)[0]
    f = ndimage.convolve1d(plane.astype(float), gaussian_taps(sigmas[0]), axis=1, mode="constant", cval=0.0)
    f = ndimage.convolve1d(f, gaussian_taps(sigmas[1]), axis=0, mode="constant", cval=0.0)
    np.testing.assert_array_equal(got, np.clip(np.floor(f + 0.5), 0, 255).astype(np.uint8))
    np.testing.assert_allclose(gaussian_taps(1.0), [0.274069, 0.451863, 0.274069], atol=1e-6)


# --- watershed ---------------------------------------------------------------------------------

def region_sets(regions):
    return [set(map(tuple, r.tolist())) for r in regions]


@pytest.mark.parametrize("shape,seed", [((6, 9, 11), 6), ((5, 8, 8), 0), ((1, 20, 25), 3), ((4, 7, 9), 1)])
def test_watershed_of_low_crops_equals_scipy_components(shape, seed):
    rng = np.random.default_rng(sum(shape) + seed)
    crop = rng.integers(0, 12, shape).astype(np.uint8)
    crop[rng.random(shape) < 0.55] = 0
    regions, log = puncta.watershedSplit(crop, seed)
    structure = np.ones((3, 3, 3))  # on one plane: the 8 in-plane neighbours
    labels, count = ndimage.label(crop > 0, structure=structure)
    expected = [points_of(labels == k) for k in range(1, count + 1) if seed > 0 and (labels == k).sum() > seed]
    assert region_sets(regions) == region_sets(expected)
    # Rows in raster order of the voxels (the component's own order).
    for r, e in zip(regions, expected):
        np.testing.assert_array_equal(r, e)
    total = sum(len(r) for r in regions)
    assert texts(log)[-1] == f"number of voxels after watershed: {total} 0"


def bridged_cores(bridge):
    crop = np.zeros((3, 3, 13), np.uint8)
    crop[:, :, 0:3] = 200
    crop[:, :, 10:13] = 200
    crop[1, 1, 3:10] = bridge
    return crop


def test_watershed_splits_cores_joined_below_the_start_level():
    crop = bridged_cores(100)
    regions, log = puncta.watershedSplit(crop, 6)
    assert len(regions) == 2
    a, b = region_sets(regions)
    core_a = set(map(tuple, points_of(crop == 200)[points_of(crop == 200)[:, 0] < 5].tolist()))
    core_b = set(map(tuple, points_of(crop == 200)[points_of(crop == 200)[:, 0] > 5].tolist()))
    assert core_a <= a and core_b <= b
    # The bridge grows from core a in raster order; (9, 1, 1) touches both labels and becomes the
    # line voxel, appended last to the region of its first labelled neighbour ((10, 0, 0), core b).
    assert a == core_a | {(x, 1, 1) for x in range(3, 9)}
    assert regions[1][-1].tolist() == [9, 1, 1]
    assert texts(log)[-1] == "number of voxels after watershed: 61 1"
    # scikit-image's watershed with one marker per core separates the cores alike.
    markers = np.zeros(crop.shape, np.int32)
    markers[1, 1, 1] = 1
    markers[1, 1, 11] = 2
    sk = sk_watershed(-crop.astype(float), markers, mask=crop > 0)
    assert (sk[:, :, 0:3] == 1).all() and (sk[:, :, 10:13] == 2).all()


def test_watershed_keeps_cores_joined_above_the_start_level_together():
    regions, _ = puncta.watershedSplit(bridged_cores(195), 6)
    assert len(regions) == 1 and len(regions[0]) == 61
    # A seed size of 0 removes every component.
    assert puncta.watershedSplit(bridged_cores(100), 0)[0] == []
    assert puncta.watershedSplit(np.zeros((2, 3, 3), np.uint8), 6)[0] == []


def test_watershed_of_one_plane_uses_eight_neighbours():
    crop = np.zeros((1, 9, 9), np.uint8)
    for i in range(8):
        crop[0, i, i] = 5  # a diagonal: one component under 8-connectivity
    regions, _ = puncta.watershedSplit(crop, 6)
    assert len(regions) == 1 and len(regions[0]) == 8
    with pytest.raises(RuntimeError, match="Unsigned 1-byte"):
        puncta.watershedSplit(crop.astype(np.uint16), 6)


# --- ellipse overlap ---------------------------------------------------------------------------

def scale_of(conf):
    return math.sqrt(-2.0 * math.log(1.0 - conf))


def shapely_rate(m1, c1, m2, c2, conf):
    s = scale_of(conf)
    e1 = ShapelyPolygon(puncta.ellipsePolygon(m1, c1, s))
    e2 = ShapelyPolygon(puncta.ellipsePolygon(m2, c2, s))
    if e2.contains(ShapelyPoint(m1[:2])) or e1.contains(ShapelyPoint(m2[:2])):
        return 1.0
    a = e1.intersection(e2).area
    return max(a / e2.area, a / e1.area)


def test_ellipse_polygon_has_201_points_on_the_ellipse():
    cov = np.array([[4.0, 1.0], [1.0, 2.0]])
    pts = puncta.ellipsePolygon(np.array([3.0, -1.0]), cov, 1.5)
    # 201 points, theta 0 and about 2 pi a rounding apart, so the correction closes the ring.
    assert pts.shape == (202, 2)
    np.testing.assert_array_equal(pts[0], pts[-1])
    np.testing.assert_allclose(pts[0], pts[-2], atol=1e-12)
    d = pts - [3.0, -1.0]
    # Mahalanobis radius 1.5 at every point.
    np.testing.assert_allclose(np.einsum("ij,jk,ik->i", d, np.linalg.inv(cov), d), 2.25, rtol=1e-12)


def test_ellipse_overlap_equals_shapely():
    rng = np.random.default_rng(5)
    for _ in range(60):
        m1 = rng.uniform(-2, 2, 2)
        m2 = rng.uniform(-2, 2, 2)
        a1 = rng.normal(size=(2, 2))
        a2 = rng.normal(size=(2, 2))
        c1 = a1 @ a1.T + 0.1 * np.eye(2)
        c2 = a2 @ a2.T + 0.1 * np.eye(2)
        conf = rng.uniform(0.3, 0.95)
        rate, _ = puncta.ellipseOverlapArea(m1, c1, m2, c2, conf)
        assert rate == pytest.approx(shapely_rate(m1, c1, m2, c2, conf), abs=1e-9)
        assert 0.0 <= rate <= 1.0


def test_ellipse_overlap_rows():
    eye = np.eye(2)
    r = scale_of(0.8)
    lens = 2 * r * r * math.acos(1.5 / r) - 1.5 * math.sqrt(4 * r * r - 9)
    rate, _ = puncta.ellipseOverlapArea(np.zeros(2), eye, np.array([3.0, 0.0]), eye, 0.8)
    assert rate == pytest.approx(lens / (math.pi * r * r), abs=1e-3)
    assert rate == pytest.approx(0.0777, abs=1e-3)
    assert puncta.ellipseOverlapArea(np.zeros(2), eye, np.array([1.5, 0.0]), eye, 0.8)[0] == 1.0
    assert puncta.ellipseOverlapArea(np.ones(2), eye, np.ones(2), eye, 0.8)[0] == 1.0
    assert puncta.ellipseOverlapArea(np.zeros(2), 100 * eye, np.array([5.0, 0.0]), 0.01 * eye, 0.8)[0] == 1.0
    assert puncta.ellipseOverlapArea(np.zeros(2), eye, np.array([30.0, 0.0]), eye, 0.8)[0] == 0.0
    # Three-dimensional models use their x-y part.
    cov3 = np.diag([1.0, 1.0, 50.0])
    rate3, _ = puncta.ellipseOverlapArea(np.zeros(3), cov3, np.array([3.0, 0.0, 40.0]), cov3, 0.8)
    assert rate3 == pytest.approx(rate, abs=1e-12)


@pytest.mark.parametrize("case", ["conf0", "conf1", "nan", "inf", "negative", "singular"])
def test_ellipse_overlap_of_degenerate_models_is_zero(case):
    m, c, conf = np.zeros(2), np.eye(2), 0.8
    if case == "conf0":
        conf = 0.0
    elif case == "conf1":
        conf = 1.0
    elif case == "nan":
        c = np.array([[1.0, np.nan], [np.nan, 1.0]])
    elif case == "inf":
        c = np.array([[np.inf, 0.0], [0.0, 1.0]])
    elif case == "negative":
        c = np.array([[1.0, 0.0], [0.0, -1.0]])
    else:
        c = np.array([[1.0, 1.0], [1.0, 1.0]])
    assert puncta.ellipseOverlapArea(m, c, np.array([0.5, 0.0]), np.eye(2), conf)[0] == 0.0
    assert puncta.ellipseOverlapArea(np.array([0.5, 0.0]), np.eye(2), m, c, conf)[0] == 0.0


@pytest.mark.parametrize("conf", [1.5, -0.1, float("nan")])
def test_ellipse_overlap_refuses_conf_outside_zero_one(conf):
    with pytest.raises(ValueError, match="Probability argument"):
        puncta.ellipseOverlapArea(np.zeros(2), np.eye(2), np.ones(2), np.eye(2), conf)


# --- mixture split -----------------------------------------------------------------------------

def test_initial_center_count_rows():
    image = np.full((3, 10, 30), 100, np.uint8)
    pts = points_of(np.ones_like(image))
    values = image[pts[:, 2], pts[:, 1], pts[:, 0]].astype(float)
    peaks = np.zeros_like(image)
    assert puncta.initialCenterCount(image, pts, values, peaks) == 1
    peaks[1, 5, :15] = 1
    assert puncta.initialCenterCount(image, pts, values, peaks) == 12
    peaks[1, 5, :15] = 0
    peaks[1, 5, :4] = 1
    assert puncta.initialCenterCount(image, pts, values, peaks) == 4
    # Eleven saturated peak voxels count one each.
    peaks[:] = 0
    image[1, 2, :11] = 255
    peaks[1, 2, :11] = 1
    values = image[pts[:, 2], pts[:, 1], pts[:, 0]].astype(float)
    assert puncta.initialCenterCount(image, pts, values, peaks) == 11
    # Twelve are replaced by the plateau's distance-map maxima: a one-voxel line has none (all its
    # voxels lie on the border), leaving no centre, which counts as one.
    image[1, 2, 11] = 255
    peaks[1, 2, 11] = 1
    values = image[pts[:, 2], pts[:, 1], pts[:, 0]].astype(float)
    assert puncta.initialCenterCount(image, pts, values, peaks) == 1


@pytest.mark.parametrize("cells,saturated,one", [
    ([], 0, False),
    ([(1, 5, 3)], 0, True),
    ([(1, 5, 3), (1, 5, 4), (2, 6, 5)], 0, True),
    ([(1, 5, 3), (1, 5, 5)], 0, False),
    ([(0, 2, 3), (2, 2, 3)], 0, False),
    ([(1, 2, x) for x in range(11)], 11, True),
    ([(1, 2, x) for x in range(12)], 12, False),
], ids=["none", "one voxel", "diagonal chain", "gap in x", "gap in z", "11 saturated", "12 saturated"])
def test_peaks_form_one_plateau_rows(cells, saturated, one):
    image = np.full((3, 10, 30), 100, np.uint8)
    peaks = np.zeros_like(image)
    for z, y, x in cells:
        peaks[z, y, x] = 1
    for z, y, x in cells[:saturated]:
        image[z, y, x] = 255
    pts = points_of(np.ones_like(image))
    values = image[pts[:, 2], pts[:, 1], pts[:, 0]].astype(float)
    assert puncta.peaksFormOnePlateau(pts, values, peaks) == one
    # The same in the frame of a larger image: the mask's frame is origin away.
    assert puncta.peaksFormOnePlateau(pts + [2, 3, 1], values, peaks, origin=[2, 3, 1]) == one


def test_split_component_of_one_spot_with_a_two_voxel_peak_fits_no_mixture():
    """A spot centred between two voxels has a peak plateau of two: one punctum of all its voxels,
    without the mixture."""
    image = gaussian_spots((7, 16, 16), [(7.5, 8.0, 3.0)], sigma=1.2, amplitude=180.0)
    out = run_split(image, 30)
    lines = texts(out["log"])
    assert "      Initial number of centers: 2" in lines
    assert "        The peaks are one plateau, skip vbgmm, save to punctum." in lines
    assert not any("after vbgmm" in line for line in lines)
    assert len(out["puncta"]) == 1
    p = out["puncta"][0]
    assert f"  Voxel Number of Connected Component 1 : {int(p['volSize'])}" in lines
    assert math.dist((p["x"], p["y"], p["z"]), (7.5, 8.0, 3.0)) < 0.05


def test_initial_center_count_of_two_saturated_disks():
    image = np.zeros((3, 15, 30), np.uint8)
    yy, xx = np.mgrid[0:15, 0:30]
    disks = ((xx - 7) ** 2 + (yy - 7) ** 2 <= 9) | ((xx - 21) ** 2 + (yy - 7) ** 2 <= 9)
    image[1][disks] = 255
    image[0][disks] = 90
    pts = points_of(image > 0)
    values = image[pts[:, 2], pts[:, 1], pts[:, 0]].astype(float)
    peaks = np.zeros_like(image)
    peaks[1][disks] = 1  # 58 saturated peak voxels
    plateau = (image >= 255).max(axis=0)
    lo = pts.min(axis=0)
    flat = plateau[lo[1]:, lo[0]:][: pts[:, 1].max() - lo[1] + 1, : pts[:, 0].max() - lo[0] + 1]
    dist = ndimage.distance_transform_edt(flat) ** 2 - ndimage.distance_transform_edt(~flat) ** 2
    expected = ndimage.label(local_maxima(dist), structure=np.ones((3, 3)))[1]
    assert expected == 2
    assert puncta.initialCenterCount(image, pts, values, peaks) == 2
    # The peaks mask's frame is origin away from the points'.
    shifted = pts + [5, 6, 7]
    big = np.zeros((12, 25, 40), np.uint8)
    big[7:10, 6:21, 5:35] = image
    assert puncta.initialCenterCount(big, shifted, values, peaks, 255.0, [5, 6, 7]) == 2
    with pytest.raises(RuntimeError, match="one intensity per point"):
        puncta.initialCenterCount(image, pts, values[:-1], peaks)
    with pytest.raises(RuntimeError, match="inside the peaks mask"):
        puncta.initialCenterCount(image, pts, values, peaks, 255.0, [30, 0, 0])


def gaussian_spots(shape, centres, sigma=1.3, amplitude=200.0):
    z, y, x = np.indices(shape, dtype=float)
    out = np.zeros(shape)
    for cx, cy, cz in centres:
        out += amplitude * np.exp(-((x - cx) ** 2 + (y - cy) ** 2 + (z - cz) ** 2) / (2 * sigma * sigma))
    return np.clip(np.round(out), 0, 255).astype(np.uint8)


def closest(found, truth):
    return [min(math.dist(t, f) for f in found) for t in truth]


def test_vbgmm_split_of_two_overlapping_spots():
    truth = [(6.3, 8.0, 4.2), (12.6, 8.4, 4.0)]
    image = gaussian_spots((9, 16, 20), truth)
    region = image > 15
    pts = points_of(region)
    values = image[pts[:, 2], pts[:, 1], pts[:, 0]].astype(float)
    found, log = puncta.vbgmmSplit(pts, values, 2, image, offset=[100, 200, 300], useMultithreading=False)
    assert len(found) == 2
    centres = [(p["x"] - 100, p["y"] - 200, p["z"] - 300) for p in found]
    assert max(closest(centres, truth)) < 0.5
    assert sum(p["volSize"] for p in found) == len(pts)
    lines = texts(log)
    assert "      Number of components after vbgmm: 2" in lines
    assert "      Number of components after merging vbgmm models: 2" in lines
    assert f"      Total number of voxels: {len(pts)}" in lines
    assert "      Data is 2D" not in lines
    assert all(level == "INFO" for level, _ in log)


def test_vbgmm_split_pairs_labels_with_the_points_the_mixture_kept():
    truth = [(6.3, 8.0, 4.2), (12.6, 8.4, 4.0)]
    image = gaussian_spots((9, 16, 20), truth)
    pts = points_of(image > 15)
    values = image[pts[:, 2], pts[:, 1], pts[:, 0]].astype(float)
    dropped = np.arange(0, len(pts), 7)
    values[dropped] = 0.0
    found, log = puncta.vbgmmSplit(pts, values, 2, image, useMultithreading=False)
    assert len(found) == 2
    assert max(closest([(p["x"], p["y"], p["z"]) for p in found], truth)) < 0.5
    # Every voxel of a punctum is a kept point with its own intensity; the dropped ones are in none.
    kept = {tuple(p): v for p, v, keep in zip(pts.tolist(), values, values > 0) if keep}
    got = [(tuple(r), v) for p in found for r, v in zip(p["locations"].tolist(), p["intensities"])]
    assert len(got) == len(kept) and all(kept[r] == v for r, v in got)
    assert ("ERROR", "voxel number doesn't match") in log


def test_vbgmm_split_of_one_spot_gives_one_punctum():
    truth = [(7.2, 6.6, 3.9)]
    image = gaussian_spots((8, 14, 14), truth, sigma=1.5)
    pts = points_of(image > 15)
    values = image[pts[:, 2], pts[:, 1], pts[:, 0]].astype(float)
    found, _ = puncta.vbgmmSplit(pts, values, 3, image)
    assert len(found) == 1
    assert math.dist((found[0]["x"], found[0]["y"], found[0]["z"]), truth[0]) < 0.5


def test_vbgmm_split_of_a_planar_region_is_two_dimensional():
    truth = [(5.4, 7.0, 2.0), (11.8, 7.3, 2.0)]
    image = gaussian_spots((5, 15, 18), truth)
    plane = np.zeros_like(image)
    plane[2] = image[2]
    pts = points_of(plane > 15)
    values = plane[pts[:, 2], pts[:, 1], pts[:, 0]].astype(float)
    found, log = puncta.vbgmmSplit(pts, values, 2, plane)
    assert "      Data is 2D" in texts(log)
    assert len(found) == 2
    assert max(closest([(p["x"], p["y"], p["z"]) for p in found], truth)) < 0.5


def test_vbgmm_split_refuses_bad_input_before_appending():
    image = np.zeros((2, 4, 4), np.uint8)
    pts = np.array([[0, 0, 0], [1, 1, 1]], np.int32)
    with pytest.raises(RuntimeError, match="at least two centres"):
        puncta.vbgmmSplit(pts, np.ones(2), 1, image)
    with pytest.raises(RuntimeError, match="one intensity per point"):
        puncta.vbgmmSplit(pts, np.ones(3), 2, image)
    with pytest.raises(RuntimeError, match="inside the crop"):
        puncta.vbgmmSplit(pts + 4, np.ones(2), 2, image)
    with pytest.raises(RuntimeError, match="Unsigned 1-byte"):
        puncta.vbgmmSplit(pts, np.ones(2), 2, image.astype(np.float32))
    with pytest.raises(RuntimeError, match="with rows"):
        puncta.vbgmmSplit(np.zeros((0, 3), np.int32), np.ones(0), 2, image)


# --- detection in one image --------------------------------------------------------------------

def run_split(image, threshold, detection=None, **kwargs):
    return puncta.splitComponent(image, image.copy() if detection is None else detection, threshold, **kwargs)


def test_split_component_finds_isolated_and_touching_spots():
    truth_single = [(6.2, 6.4, 3.1), (20.5, 7.7, 4.0), (34.0, 22.3, 3.6), (8.8, 28.1, 4.4)]
    truth_pair = [(22.0, 24.0, 4.0), (26.5, 24.2, 4.1)]
    image = gaussian_spots((9, 36, 44), truth_single + truth_pair, sigma=1.2)
    out = run_split(image, 30, b=0.25, s=0.5, c=0.2)
    centres = [(p["x"], p["y"], p["z"]) for p in out["puncta"]]
    assert len(centres) == 6
    assert max(closest(centres, truth_single + truth_pair)) < 0.5
    lines = texts(out["log"])
    # The touching pair is one component that the watershed cuts in two.
    assert lines.count("    Number of Watershed Components: 2") == 1
    assert "Detected 6 Puncta." in lines and "Number of Puncta After Filtering: 6" in lines
    assert out["progress"] == pytest.approx(0.75)
    assert out["filtered"] == []


def test_split_component_on_several_threads_equals_one_thread():
    """Components split at once, more than one batch of them, give the puncta and the log lines of
    one component after another (no piece here needs the mixture, whose starts are random)."""
    centres = [(8.0 * i + 4, 8.0 * j + 4, 3.0) for i in range(18) for j in range(18)]
    centres += [(16.0 * i + 4, 150.0, 3.0) for i in range(9)] + [(16.0 * i + 9, 150.0, 3.0) for i in range(9)]
    image = gaussian_spots((7, 156, 148), centres, sigma=1.2, amplitude=180.0)
    runs = [run_split(image, 30, s=0.5, b=0.25, c=0.2, useMultithreading=parallel) for parallel in (False, True)]
    lines = texts(runs[0]["log"])
    assert lines.count("  Start Watershed Split") > 300
    assert lines.count("    Number of Watershed Components: 2") == 9
    assert not any("after vbgmm" in line for line in lines)
    assert runs[1]["log"] == runs[0]["log"]
    assert runs[1]["progress"] == runs[0]["progress"]
    for key in ("puncta", "filtered"):
        assert len(runs[1][key]) == len(runs[0][key])
        for p, q in zip(runs[0][key], runs[1][key]):
            assert (p["x"], p["y"], p["z"], p["volSize"]) == (q["x"], q["y"], q["z"], q["volSize"])
            np.testing.assert_array_equal(p["locations"], q["locations"])


def test_split_component_of_a_saturated_plateau():
    image = gaussian_spots((9, 24, 24), [(11.5, 12.0, 4.0)], sigma=2.5, amplitude=600.0)
    out = run_split(image, 40)
    assert len(out["puncta"]) == 1
    p = out["puncta"][0]
    assert math.dist((p["x"], p["y"], p["z"]), (11.5, 12.0, 4.0)) < 0.5
    assert p["maxIntensity"] == 255.0


def line_image(length):
    image = np.zeros((1, 9, 40), np.uint8)
    image[0, 4, 5:5 + length] = 255
    return image


@pytest.mark.parametrize("length,watershed", [(19, False), (20, True)])
def test_split_component_splits_from_the_split_size(length, watershed):
    out = run_split(line_image(length), 75)
    lines = texts(out["log"])
    assert f"  Voxel Number of Connected Component 1 : {length}" in lines
    assert ("  Start Watershed Split" in lines) == watershed
    assert ("  No split for this Connected Component, save to punctum." in lines) == (not watershed)
    assert len(out["puncta"]) == 1 and out["puncta"][0]["volSize"] == length


@pytest.mark.parametrize("shape,intensity,kept", [("plus", 120, False), ("plus", 126, True), ("2x3", 120, True)])
def test_split_component_filters_small_dim_puncta(shape, intensity, kept):
    detection = np.zeros((1, 7, 9), np.uint8)
    cells = [(2, 1), (1, 2), (2, 2), (3, 2), (2, 3)] if shape == "plus" else [(y, x) for y in (2, 3) for x in (2, 3, 4)]
    for y, x in cells:
        detection[0, y, x] = 255
    image = np.where(detection > 0, intensity, 0).astype(np.uint8)
    out = run_split(image, 100, detection=detection)
    assert len(out["puncta"]) + len(out["filtered"]) == 1
    assert (len(out["puncta"]) == 1) == kept
    assert (out["puncta"] or out["filtered"])[0]["volSize"] == len(cells)


def test_split_component_threshold_255_and_above_finds_nothing():
    image = gaussian_spots((4, 10, 10), [(5.0, 5.0, 2.0)], amplitude=255.0)
    for threshold in (255, 256, 258):
        out = run_split(image, threshold, b=0.1, s=0.3)
        assert out["puncta"] == [] and out["filtered"] == []
        lines = texts(out["log"])
        assert "Detected 0 Puncta." in lines and "Number of Puncta After Filtering: 0" in lines
        assert out["progress"] == pytest.approx(0.4)


def test_split_component_refuses_images_that_are_not_8_bit():
    image = np.zeros((2, 5, 5), np.uint8)
    with pytest.raises(RuntimeError, match="detection image"):
        puncta.splitComponent(image, image.astype(np.uint16), 10)
    with pytest.raises(RuntimeError, match="intensity image"):
        puncta.splitComponent(image.astype(np.float32), image, 10)


def test_benchmark_smoke_run():
    out = run_quick("puncta_detection_benchmark.py")
    assert "scikit-image ms / vorn ms" in out and "vorn splitComponent" in out


def reference_watershed(crop, seed):
    """The descending-level watershed written out plainly over flat indices (raster order)."""
    depth, height, width = crop.shape
    w = crop.astype(np.int64).ravel().copy()
    offsets = [(dz, dy, dx) for dz in (-1, 0, 1) for dy in (-1, 0, 1) for dx in (-1, 0, 1) if (dz, dy, dx) != (0, 0, 0)]

    def neighbours(v):
        z, r = divmod(v, height * width)
        y, x = divmod(r, width)
        for dz, dy, dx in offsets:
            if 0 <= z + dz < depth and 0 <= y + dy < height and 0 <= x + dx < width:
                yield ((z + dz) * height + y + dy) * width + x + dx

    def components(level):
        labels, count = ndimage.label((w >= level).reshape(crop.shape), structure=np.ones((3, 3, 3)))
        flat = labels.ravel()
        comps = [np.flatnonzero(flat == k).tolist() for k in range(1, count + 1)]
        return [c for c in comps if seed > 0 and len(c) > seed]

    u = None
    lines = []
    comps = []
    for level in range(max(int(w.max()) - 10, 1), 0, -1):
        comps = components(level)
        split = False
        if u is not None:
            for comp in comps:
                found = {u[v] for v in comp if u[v]}
                pending = [v for v in comp if not u[v]]
                if len(found) < 2:
                    continue
                split = True
                while pending:
                    rest = []
                    for v in pending:
                        near = {u[q] for q in neighbours(v) if u[q]}
                        if not near:
                            rest.append(v)
                            continue
                        if len(near) > 1:
                            w[v] = 0
                            lines.append(v)
                        u[v] = min(near)
                    assert len(rest) < len(pending)
                    pending = rest
        if split:
            comps = components(level)
        u = np.zeros(w.size, np.int64)
        for k, comp in enumerate(comps):
            u[comp] = k + 1
    for v in lines:
        for q in neighbours(v):
            if u[q]:
                comps[u[q] - 1].append(v)
                u[v] = u[q]
                break
    out = []
    for comp in comps:
        z, r = np.divmod(np.array(comp, np.int64), height * width)
        y, x = np.divmod(r, width)
        out.append(np.stack([x, y, z], axis=1).astype(np.int32))
    return out, len(lines)


@pytest.mark.parametrize("case", [0, 1, 2, 3])
def test_watershed_equals_a_plain_rendering_on_blobby_crops(case):
    """Four spots per crop: 2 to 4 regions and 3 to 67 line voxels."""
    rng = np.random.default_rng(40 + case)
    shape = (5, 9, 12)
    centres = [(rng.uniform(0, 12), rng.uniform(0, 9), rng.uniform(0, 5)) for _ in range(4)]
    crop = gaussian_spots(shape, centres, sigma=1.4, amplitude=rng.uniform(80, 240))
    crop[crop < 20] = 0
    expected, line_count = reference_watershed(crop, 3)
    regions, log = puncta.watershedSplit(crop, 3)
    assert len(regions) == len(expected)
    for r, e in zip(regions, expected):
        np.testing.assert_array_equal(r, e)
    assert texts(log)[-1].endswith(f" {line_count}")
