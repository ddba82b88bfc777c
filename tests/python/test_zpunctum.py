"""ZPunctum and ZPuncta: measurements against NumPy and SciPy, merges, the mixture split against
scikit-learn, and what Python objects share with the stored puncta."""
import math

import numpy as np
import pytest
from scipy.stats import chi2
from sklearn.mixture import GaussianMixture
from threadpoolctl import threadpool_limits

import _tessera as t


def expected_summary(locations, intensities, conf=0.95):
    """The punctum's summary from its voxels, written out in NumPy."""
    x = locations.astype(float)
    w = intensities.astype(float)
    n = len(w)
    with np.errstate(all="ignore"):
        mean = w.mean()
        variance = ((w - mean) ** 2).sum() / (n - 1) if n > 1 else math.nan
        total = w.sum()
        centre = (x * w[:, None]).sum(axis=0) / total
        d = x - centre
        c = (d * w[:, None]).T @ d * (1.0 / (total - 1.0) if total > 1.0 else 1.0 / total)
        radius = 0.5 if n == 1 else math.sqrt(chi2.ppf(conf, 3)) * math.sqrt(np.trace(c) / 3.0)
        score = 1.0
        if n >= 5:
            g = np.exp(-0.5 * np.einsum("ij,jk,ik->i", d, c, d))
            cov = np.cov(np.stack([w, g]), ddof=1)
            score = cov[0, 1] / math.sqrt(cov[0, 0] * cov[1, 1])
            if abs(score) > 1.0:
                score = math.copysign(1.0, score)
    return {"volSize": n, "mass": total, "meanIntensity": mean, "sDevOfIntensity": variance,
            "maxIntensity": w.max(), "x": centre[0], "y": centre[1], "z": centre[2], "radius": radius,
            "score": score}


def summary_of(p):
    return {key: getattr(p, key) for key in ("volSize", "mass", "meanIntensity", "sDevOfIntensity",
                                             "maxIntensity", "x", "y", "z", "radius", "score")}


def assert_summary(got, expected):
    assert got["volSize"] == expected["volSize"]
    for key, value in expected.items():
        np.testing.assert_allclose(got[key], value, rtol=1e-12, atol=1e-12, err_msg=key)


def voxel_rows():
    rng = np.random.default_rng(7)
    blob = rng.integers(0, 9, size=(50, 3)).astype(np.int32)
    planar = np.column_stack([rng.integers(0, 6, 12), rng.integers(0, 6, 12), np.full(12, 4)]).astype(np.int32)
    return [
        ("one", np.array([[3, 4, 5]], np.int32), np.array([7.0])),
        ("two", np.array([[0, 0, 0], [2, 1, 0]], np.int32), np.array([1.0, 3.0])),
        ("four", np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], np.int32), np.array([4.0, 1.0, 2.0, 3.0])),
        ("five", np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 1]], np.int32),
         np.array([1.0, 2.0, 3.0, 4.0, 5.0])),
        ("fifty", blob, rng.uniform(1.0, 255.0, 50)),
        ("planar", planar, rng.uniform(10.0, 20.0, 12)),
        ("one zero intensity", blob[:6], np.array([0.0, 5.0, 6.0, 7.0, 8.0, 9.0])),
        ("all zero intensity", blob[:6], np.zeros(6)),
        ("weights below one", blob[:5], np.full(5, 0.1)),
    ]


@pytest.mark.parametrize("name,locations,intensities", voxel_rows(), ids=[r[0] for r in voxel_rows()])
def test_punctum_from_voxels_equals_numpy(name, locations, intensities):
    p = t.ZPunctum(locations, intensities)
    assert_summary(summary_of(p), expected_summary(locations, intensities))
    p.updateFromVoxelsList(0.5)
    assert_summary(summary_of(p), expected_summary(locations, intensities, 0.5))
    assert p.containsSignal()
    np.testing.assert_array_equal(p.voxelLocations, locations)
    np.testing.assert_array_equal(p.voxelIntensities, intensities)


@pytest.mark.parametrize("args,volSize,mass,text", [
    ((), 33, 8415.0, "(-1, -1, -1, 2)"),
    ((0.0, 0.0, 0.0, 1.0), 4, 1020.0, "(0, 0, 0, 1)"),
    ((1.0, 2.0, 3.0, 4.0), 268, 68340.0, "(1, 2, 3, 4)"),
    ((0.5, 0.25, 1e-05, -1.0), 0, 0.0, "(0.5, 0.25, 1e-05, -1)"),
    ((1.0, 1.0, 1.0, math.nan), 0, 0.0, "(1, 1, 1, nan)"),
], ids=["default", "unit radius", "radius 4", "negative radius", "nan radius"])
def test_punctum_from_centre_and_radius(args, volSize, mass, text):
    p = t.ZPunctum(*args)
    assert (p.volSize, p.mass) == (volSize, mass)
    assert repr(p) == f"<_tessera.ZPunctum Puncta (): {text}>"
    assert (p.maxIntensity, p.meanIntensity, p.sDevOfIntensity, p.score) == (255.0, 255.0, 0.0, 1.0)
    assert (p.color.r, p.color.g, p.color.b, p.color.a) == (0, 255, 255, 255)
    assert not p.containsSignal() and p.voxelLocations.size == 0 and p.split(2) == []


def test_invalid_records_raise():
    p = t.ZPunctum(np.array([[0, 0, 0], [1, 1, 1]], np.int32), np.array([1.0, 2.0]))
    before = summary_of(p)
    p.voxelIntensities = np.array([1.0, 2.0, 3.0])
    with pytest.raises(t.ZException, match=r"^Check failed: m_voxelIntensities\.size\(\) == "
                                           r"m_voxelLocations\.rows\(\) "):
        p.updateFromVoxelsList()
    assert summary_of(p) == before
    with pytest.raises(t.ZException, match="^Check failed: m_voxelIntensities.size"):
        t.ZPunctum(np.zeros((3, 3), np.int32), np.ones(2))
    with pytest.raises(t.ZException, match="^Check failed: "):
        p.voxelLocations = np.zeros((4, 2), np.int32)
    with pytest.raises(t.ZException, match="^Check failed: !punctumList.empty()"):
        t.ZPunctum.merge([])
    with pytest.raises(TypeError):
        p.split(-1)
    p.voxelIntensities = np.array([1.0, 2.0])
    with pytest.raises(ValueError):  # a confidence outside [0, 1]
        p.updateFromVoxelsList(1.5)
    assert summary_of(p) == before
    # No voxels: nothing changes.
    empty = t.ZPunctum(2.0, 3.0, 4.0, 5.0)
    empty.updateFromVoxelsList()
    assert (empty.x, empty.radius, empty.volSize) == (2.0, 5.0, 523)


def summary_merge(a, b):
    """The merge of two summaries (the branch without voxels)."""
    volSize = a.volSize + b.volSize
    x = (a.x * a.volSize + b.volSize * b.x) / volSize
    mass = a.mass + b.mass
    return {"volSize": volSize, "x": x, "mass": mass, "meanIntensity": mass / volSize, "score": 1.0,
            "maxIntensity": max(a.maxIntensity, b.maxIntensity),
            "sDevOfIntensity": max(a.sDevOfIntensity, b.sDevOfIntensity),
            "radius": (volSize / 4.188790204786391) ** (1.0 / 3.0)}


def make(kind):
    if kind == "voxels A":
        return t.ZPunctum(np.array([[0, 0, 0], [1, 0, 0], [0, 2, 1]], np.int32), np.array([5.0, 6.0, 7.0]))
    if kind == "voxels B":
        return t.ZPunctum(np.array([[4, 4, 4], [5, 4, 3], [4, 6, 2], [6, 6, 6]], np.int32),
                          np.array([9.0, 1.0, 2.0, 3.0]))
    p = t.ZPunctum(4.0 if kind == "summary B" else 0.0, 1.0, 2.0, 1.0)
    p.volSize = 3 if kind == "summary B" else 1
    p.mass = 30.0
    p.sDevOfIntensity = 2.0 if kind == "summary B" else 1.0
    p.maxIntensity = 10.0
    return p


@pytest.mark.parametrize("first,second", [
    ("voxels A", "voxels B"), ("voxels B", "voxels A"),
    ("voxels A", "summary B"), ("summary B", "voxels A"),
    ("summary A", "summary B"), ("summary B", "summary A"),
], ids=lambda v: v.replace(" ", "-"))
def test_merge_with_and_merge(first, second):
    a, b = make(first), make(second)
    a.name, a.color = "kept", t.col4(1, 2, 3, 4)
    merged = t.ZPunctum.merge([a, b])
    if a.containsSignal() and b.containsSignal():
        locations = np.vstack([a.voxelLocations, b.voxelLocations])
        intensities = np.concatenate([a.voxelIntensities, b.voxelIntensities])
        expected = expected_summary(locations, intensities)
        np.testing.assert_array_equal(merged.voxelLocations, locations)
    elif a.containsSignal():
        expected = summary_of(a)  # mergeWith leaves a punctum with signal unchanged
    else:
        expected = summary_merge(a, b)
    a.mergeWith(b)
    got = summary_of(a)
    for key, value in expected.items():
        np.testing.assert_allclose(got[key], value, rtol=1e-12, err_msg=key)
    assert (a.name, a.color.r, a.color.a) == ("kept", 1, 4)
    if not a.containsSignal() or not make(second).containsSignal():
        # The static merge merges summaries as soon as one punctum has no voxels.
        for key, value in summary_merge(make(first), make(second)).items():
            np.testing.assert_allclose(getattr(merged, key), value, rtol=1e-12, err_msg=key)
        assert merged.voxelLocations.size == 0
    else:
        assert_summary(summary_of(merged), expected)


def test_merge_of_one_and_the_summary_example():
    a = make("summary A")
    alone = t.ZPunctum.merge([a])
    assert (alone.volSize, alone.score) == (1, 1.0)
    assert alone.radius == pytest.approx((1 / 4.188790204786391) ** (1 / 3), rel=1e-12)
    p10, p30 = t.ZPunctum(0.0, 0.0, 0.0, 1.0), t.ZPunctum(4.0, 0.0, 0.0, 1.0)
    p10.volSize, p30.volSize = 10, 30
    merged = t.ZPunctum.merge([p10, p30])
    assert (merged.volSize, merged.x) == (40, 3.0)
    assert merged.radius == pytest.approx((40 / 4.188790204786391) ** (1 / 3), rel=1e-12)
    voxels = make("voxels B")
    again = t.ZPunctum.merge([voxels], 0.5)
    assert_summary(summary_of(again), expected_summary(voxels.voxelLocations, voxels.voxelIntensities, 0.5))


def test_split_of_two_blobs_matches_sklearn():
    rng = np.random.default_rng(3)
    centres = np.array([[5.0, 5.0, 5.0], [15.0, 9.0, 6.0]])
    grid = np.stack(np.meshgrid(np.arange(21), np.arange(15), np.arange(12), indexing="ij"), -1).reshape(-1, 3)
    density = sum(np.exp(-((grid - c) ** 2).sum(1) / (2 * 1.5 ** 2)) for c in centres)
    keep = density > 0.02
    locations = grid[keep].astype(np.int32)
    intensities = np.round(200.0 * density[keep]) + rng.integers(0, 2, keep.sum())
    p = t.ZPunctum(locations, intensities)
    parts = p.split(2)
    assert len(parts) == 2
    assert sum(q.volSize for q in parts) == np.count_nonzero(intensities)
    with threadpool_limits(limits=1):
        repeated = np.repeat(locations.astype(float), intensities.astype(int), axis=0)
        gm = GaussianMixture(2, covariance_type="full", random_state=0, tol=1e-5, max_iter=200).fit(repeated)
    ours = sorted((q.x, q.y, q.z) for q in parts)
    theirs = sorted(map(tuple, gm.means_))
    np.testing.assert_allclose(ours, theirs, atol=0.5)
    np.testing.assert_allclose(ours, sorted(map(tuple, centres)), atol=0.5)
    for q in parts:  # each part is measured from its own voxels
        assert_summary(summary_of(q), expected_summary(q.voxelLocations, q.voxelIntensities))
    # The punctum itself is unchanged.
    np.testing.assert_array_equal(p.voxelLocations, locations)


@pytest.mark.parametrize("bad", [math.nan, math.inf], ids=["nan", "inf"])
@pytest.mark.parametrize("source", ["voxels", "vornp"])
def test_split_of_intensities_that_are_not_finite_gives_no_parts(tmp_path, bad, source):
    # One NaN intensity (as a .vornp file may hold) crashed the mixture; such weights are refused
    # as NaN coordinates are: the mixture has no class, the split no part.
    import h5py
    locations = np.array([[x, y, 0] for x in range(4) for y in range(3)], np.int32)
    intensities = np.arange(1.0, 13.0)
    intensities[5] = bad
    if source == "voxels":
        p = t.ZPunctum(locations, intensities)
    else:
        path = str(tmp_path / "bad.vornp")
        t.ZPuncta([t.ZPunctum(locations, np.arange(1.0, 13.0))]).save(path)
        with h5py.File(path, "r+") as f:
            f["Puncta/Punctum1/VoxelIntensities"][5] = bad
        p = t.ZPuncta(path).data[0]
        assert math.isnan(p.voxelIntensities[5]) or math.isinf(p.voxelIntensities[5])
    assert p.split(2) == []


def test_arrays_share_the_punctum_and_outlive_setters():
    p = t.ZPunctum(np.array([[1, 2, 3], [4, 5, 6]], np.int32), np.array([1.0, 2.0]))
    locations, intensities = p.voxelLocations, p.voxelIntensities
    assert locations.shape == (2, 3) and locations.dtype == np.int32 and locations.flags.f_contiguous
    locations[1, 2] = 60
    intensities[0] = 10.0
    np.testing.assert_array_equal(p.voxelLocations, [[1, 2, 3], [4, 5, 60]])
    assert p.voxelIntensities[0] == 10.0
    p.voxelLocations = np.zeros((5, 3), np.int32)
    p.voxelIntensities = np.ones(5)
    p.mergeWith(t.ZPunctum(np.ones((1, 3), np.int32), np.ones(1)))
    del p
    # The old arrays keep their data.
    np.testing.assert_array_equal(locations, [[1, 2, 3], [4, 5, 60]])
    np.testing.assert_array_equal(intensities, [10.0, 2.0])
    q = t.ZPunctum()
    color = q.color
    color.g = 7
    assert q.color.g == 7
    q.color = t.col4(9, 9, 9, 9)
    assert color.r == 9  # the colour read refers to the punctum's own


def test_puncta_data_items_refer_to_the_stored_puncta():
    p = t.ZPunctum(1.0, 2.0, 3.0, 4.0)
    puncta = t.ZPuncta([p, t.ZPunctum()])
    assert repr(puncta) == "<_tessera.ZPuncta 2 puncta>" and len(puncta.data) == 2
    items = puncta.data
    items[0].x = 10.0
    assert puncta.data[0].x == 10.0 and p.x == 1.0
    items.append(t.ZPunctum())
    assert len(puncta.data) == 2
    locations = items[1].voxelLocations
    # Assigning a shorter list: the items read before still work, and are no longer stored.
    puncta.data = [t.ZPunctum(7.0, 7.0, 7.0, 1.0)]
    assert repr(puncta) == "<_tessera.ZPuncta 1 puncta>"
    assert items[0].x == 10.0 and items[1].volSize == 33 and locations.size == 0
    items[0].x = 11.0
    assert puncta.data[0].x == 7.0
    del puncta
    assert items[0].x == 11.0
    with pytest.raises(TypeError):
        t.ZPuncta(puncta=[p])


def test_puncta_from_an_unknown_file_type():
    with pytest.raises(t.ZException, match=r"^Can not load puncta points.bmp: Not supported puncta format$"):
        t.ZPuncta("points.bmp")
