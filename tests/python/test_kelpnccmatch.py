"""The Python KelpNCCMatch: offsets of crops of a smooth noise field against
skimage.registration.phase_cross_correlation, NCC maps against the Pearson formula, the tuple
forms, keep-alive of both images, the weak result for small images and the messages."""
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.ndimage
import scipy.stats
from skimage.registration import phase_cross_correlation

import _tessera as t


def kelp(a):
    return t.Kelp(np.ascontiguousarray(a), layout="YX" if a.ndim == 2 else "CYX")


def offset_of(c):
    return (c.x, c.y, c.z)


@pytest.fixture(scope="module")
def tiles():
    """Two 1024 x 600 crops of one smooth uint16 field, the second starting 500 columns on."""
    field = scipy.ndimage.gaussian_filter(np.random.default_rng(3).standard_normal((1024, 1100)), 2.0)
    field = ((field - field.min()) / np.ptp(field) * 60000).astype(np.uint16)
    return field[:, 0:600].copy(), field[:, 500:1100].copy()


def test_searches_recover_the_offset_of_two_crops(tiles):
    fixed, moving = tiles
    # Phase correlation is cyclic: it sees the shift of two strips that overlap in most columns.
    shift, _, _ = phase_cross_correlation(fixed[:, 450:600], moving[:, 0:150])
    expected = (450 + int(shift[1]), int(shift[0]), 0)
    match = t.KelpNCCMatch(kelp(fixed), kelp(moving))
    results = {
        "one stage": match.computeMovingImgOffset(),
        "two stages": match.computeMovingImgOffsetMR(1, 1, 0),
        "refine": match.refineMovingImgOffset(t.ZVoxelCoordinate(496, 3, 0, 0, 0), 8, 8, 0),
        "refine two stages": match.refineMovingImgOffsetMR(t.ZVoxelCoordinate(496, 3, 0, 0, 0), 8, 8, 0, 1, 1, 0),
    }
    for name, result in results.items():
        assert offset_of(result[0]) == expected == (500, 0, 0), name
        assert result[1] > 0.99, name
        assert result[3] == 100 * 1024, name
        assert all(isinstance(v, float) for v in result[1:]), name
    assert len(results["one stage"]) == 4 and len(results["two stages"]) == 7
    assert results["two stages"][4] > 0.9 and results["two stages"][6] == 50 * 512


def test_ncc_map_and_single_offsets():
    rng = np.random.default_rng(5)
    f = rng.integers(0, 1000, (40, 50)).astype(np.uint16)
    m = (f[5:30, 10:45] // 2 + rng.integers(0, 100, (25, 35))).astype(np.uint16)
    match = t.KelpNCCMatch(kelp(f), kelp(m))
    ncc, counts = match.computeNCC()
    ncc = ncc.to_arrays()[0][0, 0]
    counts = counts.to_arrays()[0][0, 0]
    assert ncc.shape == (40 + 25 - 1, 50 + 35 - 1)
    assert counts[24, 34] == 25 * 35
    # Map index (y, x) is offset (x - 34, y - 24): the crop's own offset (10, 5) scores best.
    assert np.unravel_index(np.argmax(np.where(counts >= 100, ncc, -1)), ncc.shape) == (5 + 24, 10 + 34)
    for ox, oy in [(10, 5), (-3, 2), (20, -10)]:
        fp = f[max(oy, 0) : min(40, oy + 25), max(ox, 0) : min(50, ox + 35)]
        mp = m[max(-oy, 0) : max(-oy, 0) + fp.shape[0], max(-ox, 0) : max(-ox, 0) + fp.shape[1]]
        expected = scipy.stats.pearsonr(fp.ravel().astype(float), mp.ravel().astype(float))[0]
        got = match.computeNCCOfOffset(t.ZVoxelCoordinate(ox, oy, 0, 0, 0))
        assert got == pytest.approx(expected, abs=1e-12)
        assert ncc[oy + 24, ox + 34] == pytest.approx(expected, abs=1e-9)


def test_channels_and_background_settings():
    rng = np.random.default_rng(6)
    img = rng.integers(0, 255, (3, 20, 30)).astype(np.uint8)
    k = kelp(img)
    match = t.KelpNCCMatch(k, k)
    match.useFixedImgChannels([0, 0, 1])
    with pytest.raises(t.ZException, match=r"^Wrong channel 3 for fixed img <"):
        match.useFixedImgChannels([3])
    with pytest.raises(t.ZException, match=r"^Wrong channel 3 for moving img <"):
        match.removeBackgroundForMovingImgChannels([3])
    # The set stays {0, 1}: the fixed side is the mean of channels 0 and 1, the moving side channel 0.
    mean01 = ((img[0].astype(int) + img[1]) // 2).astype(np.uint8)
    match.useMovingImgChannels([0])
    expected = scipy.stats.pearsonr(mean01.ravel().astype(float), img[0].ravel().astype(float))[0]
    assert match.computeNCCOfOffset(t.ZVoxelCoordinate(0, 0, 0, 0, 0)) == pytest.approx(expected, abs=1e-12)
    match.useAllFixedImgChannels()
    match.useAllMovingImgChannels()
    match.removeBackgroundForFixedImgChannels([1])
    match.removeBackgroundForMovingImgChannels([1])
    match.disableRemoveBackgroundForAllFixedImgChannels()
    match.disableRemoveBackgroundForAllMovingImgChannels()
    assert match.computeNCCOfOffset(t.ZVoxelCoordinate(0, 0, 0, 0, 0)) == pytest.approx(1.0, abs=1e-12)
    assert repr(match) == "<_tessera.KelpNCCMatch>"


def test_empty_images_and_invalid_offsets():
    img = kelp(np.ones((5, 5), np.uint8))
    match = t.KelpNCCMatch(t.Kelp(), img)
    for call in (
        match.computeMovingImgOffset,
        lambda: match.computeMovingImgOffsetMR(1, 1, 0),
        lambda: match.refineMovingImgOffset(t.ZVoxelCoordinate(0, 0, 0, 0, 0), 1, 1, 0),
        lambda: match.refineMovingImgOffsetMR(t.ZVoxelCoordinate(0, 0, 0, 0, 0), 1, 1, 0, 1, 1, 0),
    ):
        with pytest.raises(t.ZException, match="^computeMovingImgOffset: Can not match empty imgs$"):
            call()
    with pytest.raises(t.ZException, match="^computeNCC: Can not match empty imgs$"):
        match.computeNCC()
    with pytest.raises(t.ZException, match="^computeNCCOfOffset: Can not match empty imgs$"):
        match.computeNCCOfOffset(t.ZVoxelCoordinate(0, 0, 0, 0, 0))
    pair = t.KelpNCCMatch(img, img)
    with pytest.raises(t.ZException, match="^invalid offset$"):
        pair.refineMovingImgOffset(t.ZVoxelCoordinate(5, 0, 0, 0, 0), 1, 1, 0)
    with pytest.raises(TypeError):
        pair.refineMovingImgOffset(t.ZVoxelCoordinate(0, 0, 0, 0, 0), -1, 1, 0)
    # A time point beyond the image fails when the image is prepared: a view, or a crop when the
    # channel's background is removed.
    late = t.KelpNCCMatch(img, img, fixedT=1)
    for call in (late.computeNCC, late.computeMovingImgOffset, lambda: late.computeMovingImgOffsetMR(1, 1, 0)):
        with pytest.raises(t.ZException, match=r"^Invalid view of img, c:0, t:1, rgn:"):
            call()
    late.removeBackgroundForFixedImgChannels([0])
    with pytest.raises(t.ZException, match=r"^Try to crop img <.*> with invalid region <"):
        late.computeNCCOfOffset(t.ZVoxelCoordinate(0, 0, 0, 0, 0))


def run_child(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=300)


def test_matcher_keeps_both_images_alive():
    child = run_child(
        """
        import gc
        import numpy as np
        import _tessera as t
        rng = np.random.default_rng(1)
        a = rng.integers(0, 1000, (30, 40)).astype(np.uint16)
        match = t.KelpNCCMatch(t.Kelp(a.copy(), layout="YX"), t.Kelp(a.copy(), layout="YX"))
        gc.collect()
        ncc, counts = match.computeNCC()
        print(ncc.to_arrays()[0][0, 0, 29, 39], counts.to_arrays()[0][0, 0, 29, 39])
        """
    )
    assert child.returncode == 0, child.stderr
    value, count = map(float, child.stdout.split())
    assert value == pytest.approx(1.0, abs=1e-12) and count == 1200


def test_small_images_give_the_weak_result_with_one_warning():
    child = run_child(
        """
        import numpy as np
        import _tessera as t
        rng = np.random.default_rng(2)
        img = t.Kelp(rng.integers(0, 1000, (30, 40)).astype(np.uint16), layout="YX")
        r = t.KelpNCCMatch(img, img).computeMovingImgOffset()
        print(r[0].x, r[0].y, r[0].z, r[1], r[2], r[3])
        """
    )
    assert child.returncode == 0, child.stderr
    # Every offset overlaps in fewer than 10000 voxels: the map's first entry, score 0, its count.
    x, y, z, ncc, weighted, count = child.stdout.split()
    assert (int(x), int(y), int(z)) == (-39, -29, 0)
    assert float(weighted) == 0.0 and float(count) == 1.0
    warnings = [line for line in child.stderr.splitlines() if line.startswith("W") and "overlap" in line]
    assert len(warnings) == 1, child.stderr
    assert "(-39, -29, 0, 0, 0)" in warnings[0]


def test_searches_read_one_consistent_snapshot_while_another_thread_resizes():
    import threading

    rng = np.random.default_rng(8)
    source = rng.integers(0, 4000, (240, 240)).astype(np.uint16)
    moving = kelp(source[40:120, 60:150])
    maps = {}
    for shape in [(240, 240), (160, 160)]:
        fixed = kelp(source)
        if shape != (240, 240):
            fixed.resize(shape[1], shape[0], 1)
        maps[shape] = t.KelpNCCMatch(fixed, moving).computeNCC()[0].to_arrays()[0]
    fixed = kelp(source)
    match = t.KelpNCCMatch(fixed, moving)
    results = []
    worker = threading.Thread(target=lambda: results.extend(match.computeNCC()[0].to_arrays()[0] for _ in range(6)))
    worker.start()
    fixed.resize(160, 160, 1)
    worker.join()
    assert len(results) == 6
    for r in results:
        expected = maps[(240, 240)] if r.shape == maps[(240, 240)].shape else maps[(160, 160)]
        np.testing.assert_array_equal(r, expected)


def test_benchmark_smoke_run():
    import os

    script = os.path.join(os.path.dirname(__file__), "..", "..", "benchmarks", "python", "match_benchmark.py")
    result = subprocess.run([sys.executable, script, "--quick"], capture_output=True, text=True, env=os.environ,
                            timeout=600)
    assert result.returncode == 0, result.stderr
    assert "ratio" in result.stdout and "evaluateMetric 3" in result.stdout
