"""ZSectionsRegistration: the task object from Python (setters, argument types, task files, printed
form) and runs on a stack of sections made with scikit-image from one smooth image under known
incremental rigid steps, written with tifffile; every output section is checked against the fixed one
with scikit-image's phase correlation and a normalised cross-correlation."""
import json
import re

import numpy as np
import pytest
import scipy.ndimage
import tifffile
from skimage.filters import window
from skimage.registration import phase_cross_correlation
from skimage.transform import EuclideanTransform, warp

import _tessera as t
from sectionsfixtures import affine_matrix, affine_stack

KEYS = ["log_file", "input_files", "result_file", "fixed_slice_index", "reference_channel",
        "remove_background", "remove_high_foreground", "allow_flip", "bright_background", "metric",
        "transform", "optimizer", "use_multithreading", "num_scales", "num_neighbors"]

SIZE = 160
BIG = 320
# Incremental steps from section k to section k + 1: degrees about the image centre, and shifts in
# pixels; the directions alternate so that every section keeps its content inside the plane.
STEPS = [(4.0, 12.0, -10.0), (-3.0, -15.0, 14.0), (5.0, 18.0, -11.0), (-4.0, -10.0, 16.0), (3.0, 14.0, -13.0)]


def step_matrix(degrees, tx, ty, centre):
    a = np.deg2rad(degrees)
    c, s = np.cos(a), np.sin(a)
    r = np.array([[c, -s], [s, c]])
    m = np.eye(3)
    m[:2, :2] = r
    m[:2, 2] = centre - r @ centre + [tx, ty]
    return m


@pytest.fixture(scope="module")
def stack(tmp_path_factory):
    """Six uint16 sections of SIZE x SIZE cut from the centre of one smoothed-noise image, section k
    + 1 being section k moved by STEPS[k] (coordinates (x, y) = (column, row))."""
    rng = np.random.default_rng(7)
    big = scipy.ndimage.gaussian_filter(rng.normal(size=(BIG, BIG)), 5.0)
    big = 300.0 + 2500.0 * (big - big.min()) / (big.max() - big.min())
    centre = np.array([BIG / 2.0, BIG / 2.0])
    moves = [np.eye(3)]
    for step in STEPS:
        moves.append(step_matrix(*step, centre) @ moves[-1])
    cut = (BIG - SIZE) // 2
    sections = []
    for m in moves:
        # warp samples its input at inverse_map(output coordinates): the section shows the image
        # moved by m.
        moved = warp(big, EuclideanTransform(matrix=np.linalg.inv(m)), order=3, mode="edge", preserve_range=True)
        sections.append(moved[cut:cut + SIZE, cut:cut + SIZE])
    data = np.round(np.stack(sections)).astype(np.uint16)
    path = tmp_path_factory.mktemp("sections") / "stack.tif"
    tifffile.imwrite(path, data)
    return path, data, moves


def run_task(inputs, result, fixed, **options):
    task = t.ZSectionsRegistration()
    task.setInputOutput([str(p) for p in inputs], str(result), fixed)
    task.setNumScales(options.pop("scales", 3))
    for name, value in options.items():
        getattr(task, name)(value)
    task.run()
    return task


def ncc(a, b):
    a = a - a.mean()
    b = b - b.mean()
    return float((a * b).sum() / np.sqrt((a * a).sum() * (b * b).sum()))


def residual_shift(a, b):
    """Shift between two planes by phase correlation of their Hann-windowed, mean-free copies (the
    window keeps the plane's edges from pinning a smooth image's peak at 0)."""
    w = window("hann", a.shape)
    shift, _, _ = phase_cross_correlation((a - a.mean()) * w, (b - b.mean()) * w, upsample_factor=20,
                                          normalization=None)
    return float(np.hypot(*shift))


@pytest.mark.parametrize("fixed", [0, 3])
def test_every_section_lands_on_the_fixed_one(stack, tmp_path, fixed):
    path, data, moves = stack
    result = tmp_path / "out.tif"
    # The background rule (voxels below the median flattened) is for sparse fluorescence; this
    # smooth image registers on all its voxels.
    run_task([path], result, fixed, setRemoveBackground=False)
    # Our own reader: the result is LZW-compressed, which tifffile decodes only with imagecodecs.
    out = t.Kelp(str(result)).data[0][0].astype(np.float64)
    assert out.shape == data.shape
    np.testing.assert_array_equal(out[fixed], data[fixed])
    inner = np.s_[40:SIZE - 40, 40:SIZE - 40]  # covered by every warped section
    reference = data[fixed].astype(np.float64)
    for k in range(len(data)):
        # Chained in the other order, sections 2 to 5 from fixed 0 land 0.2 to 0.9 px off (NCC
        # down to 0.992).
        assert residual_shift(reference[inner], out[k][inner]) < 0.1, k
        assert ncc(reference[inner], out[k][inner]) > 0.999, k


def test_the_stack_tells_the_chain_orders_apart(stack):
    # Composing the steps in the opposite order moves the sections two or more steps from the fixed
    # one by 0.5 to 3 pixels at the centre, so the test above sees the order of a chain.
    _, _, moves = stack
    centre = np.array([BIG / 2.0, BIG / 2.0])
    steps = [step_matrix(*s, centre) for s in STEPS]
    offsets = []
    for k in range(2, len(moves)):
        reverse = np.eye(3)
        for m in steps[:k]:
            reverse = reverse @ m
        p = np.array([BIG / 2.0 + 30, BIG / 2.0 - 20, 1.0])
        offsets.append(np.hypot(*(moves[k] @ p - reverse @ p)[:2]))
    assert sum(0.5 < d < 3.0 for d in offsets) >= 2, offsets


def test_new_task_prints_its_json_and_round_trips(tmp_path):
    task = t.ZSectionsRegistration()
    text = repr(task)
    assert text.startswith("<_tessera.ZSectionsRegistration {")
    body = json.loads(text[len("<_tessera.ZSectionsRegistration "):-1])
    assert list(body) == KEYS
    assert (body["metric"], body["transform"], body["optimizer"]) == ("Log Absolute Differences", "Rigid", "LBFGS")
    assert (body["reference_channel"], body["num_scales"], body["num_neighbors"]) == (-1, 1, 1)

    task.setInputOutput(["b.tif", "a.tif"], "r.tif", 2)
    task.setReferenceChannel(-1)
    task.setRemoveBackground(False)
    task.setRemoveHighForeground(False)
    task.setAllowFlip(True)
    task.setBrightBackground(True)
    task.setMetric("Mean Squared Differences")
    task.setTransform("Similarity")
    task.setOptimizer("Steepest Descent")
    task.setUseMultithreading(False)
    task.setNumScales(4)
    task.setNumNeighbors(2)
    task.setLogFile(str(tmp_path / "log.txt"))
    task.saveTask(str(tmp_path / "task.json"))
    loaded = t.ZSectionsRegistration()
    loaded.loadTask(str(tmp_path / "task.json"))
    assert repr(loaded) == repr(task)
    assert json.loads(open(tmp_path / "task.json").read())["input_files"] == ["b.tif", "a.tif"]


def test_argument_types_are_strict():
    task = t.ZSectionsRegistration()
    for call in (lambda: task.setUseMultithreading(1), lambda: task.setRemoveBackground(0),
                 lambda: task.setAllowFlip(None), lambda: task.setNumScales(-1), lambda: task.setNumNeighbors(2.0),
                 lambda: task.setReferenceChannel(1.0), lambda: task.setInputOutput(["a"], "b", 1.5)):
        with pytest.raises(TypeError):
            call()
    task.setReferenceChannel(-1)
    task.setInputOutput(("a.tif",), "b.tif", fixedSliceIndex=-3)
    assert json.loads(repr(task)[len("<_tessera.ZSectionsRegistration "):-1])["fixed_slice_index"] == -3


def test_task_files_refuse_what_does_not_fit(tmp_path):
    task = t.ZSectionsRegistration()
    task.setInputOutput(["a.tif"], "b.tif", 2 ** 31)
    path = tmp_path / "task.json"
    task.saveTask(str(path))
    assert json.loads(open(path).read())["fixed_slice_index"] == 2 ** 31
    with pytest.raises(Exception, match="not exact"):
        t.ZSectionsRegistration().loadTask(str(path))
    body = json.loads(open(path).read())
    body["fixed_slice_index"] = 3.0
    body["num_neighbors"] = -1
    path.write_text(json.dumps(body))
    with pytest.raises(t.ZException, match='"num_neighbors" is -1'):
        t.ZSectionsRegistration().loadTask(str(path))
    del body["log_file"]
    path.write_text(json.dumps(body))
    with pytest.raises(Exception, match="out of range"):
        t.ZSectionsRegistration().loadTask(str(path))


def test_run_failures_reach_python(stack, tmp_path):
    path, _, _ = stack
    result = tmp_path / "out.tif"
    result.write_bytes(b"old")
    with pytest.raises(IndexError, match="^invalid map<K, T> key$"):
        run_task([path], result, 0, scales=1, setNumNeighbors=0)
    with pytest.raises(t.ZException, match=r"^Wrong fixed image index: 6\. Abort$"):
        run_task([path], result, 6)
    with pytest.raises(t.ZException, match="^unknown transform 'Rigid3D' .*; one of YTranslation, Translation, Rigid"):
        run_task([path], result, 0, setTransform="Rigid3D")
    with pytest.raises(t.ZException, match="does not exist"):
        run_task([tmp_path / "missing.tif"], result, 0)
    assert result.read_bytes() == b"old"


def test_chosen_reference_channel_is_saved(tmp_path):
    rng = np.random.default_rng(3)
    plane = scipy.ndimage.gaussian_filter(rng.normal(size=(2, 48, 48)), 3.0)
    plane = (1000 + 4000 * (plane - plane.min()) / np.ptp(plane)).astype(np.uint16)
    data = np.stack([plane // 4, plane, plane // 2], axis=1)  # (Z, C, Y, X): channel 1 brightest
    path = tmp_path / "three.tif"
    tifffile.imwrite(path, data, imagej=True, metadata={"axes": "ZCYX"})
    task = run_task([path], tmp_path / "out.tif", 0, scales=1, setTransform="Translation")
    task.saveTask(str(tmp_path / "task.json"))
    assert json.loads(open(tmp_path / "task.json").read())["reference_channel"] == 1


def test_nan_voxels_take_no_part_and_a_cost_without_voxels_fails(tmp_path):
    # Float sections, each moved by (2, -1.5) from the one before; a 4 x 4 NaN patch in section 1 is
    # masked out of the metric. NaN on every 8th column and the last leaves the smoothed section
    # without a number: the pair's cost is NaN from the start and the run fails naming it.
    rng = np.random.default_rng(2)
    big = scipy.ndimage.gaussian_filter(rng.normal(size=(96, 96)), 3.0)
    sections = np.stack([scipy.ndimage.shift(big, (-1.5 * k, 2.0 * k), order=3, mode="nearest")
                         for k in range(3)]).astype(np.float32)
    sections[1, 40:44, 50:54] = np.nan
    path = tmp_path / "nan.tif"
    tifffile.imwrite(path, sections, photometric="minisblack")
    log = tmp_path / "run.log"
    run_task([path], tmp_path / "out.tif", 0, scales=1, setTransform="Translation", setRemoveBackground=False,
             setLogFile=str(log))
    found = re.findall(r"Final Parameters: \[(.*)\]", log.read_text())
    assert len(found) == 2
    for text in found:
        tx, ty = (float(v) for v in text.split(", "))
        assert abs(tx - 2.0) < 0.05 and abs(ty + 1.5) < 0.05, text
    sections[1, :, ::8] = np.nan
    sections[1, :, -1] = np.nan
    tifffile.imwrite(path, sections, photometric="minisblack")
    with pytest.raises(t.ZException, match=r"^Registration of pair \(0, 1\) failed: the cost at the start of the "
                                           r"solve of level 0 is nan, which is not finite$"):
        run_task([path], tmp_path / "out2.tif", 0, scales=1, setTransform="Translation", setRemoveBackground=False)
    assert not (tmp_path / "out2.tif").exists()


def pair_parameters(log):
    """The registered parameters of each pair, in pair order, from a run's log."""
    blocks = log.read_text().split("Registering Image ")[1:]
    return [[float(v) for v in re.findall(r"Final Parameters: \[(.*)\]", b)[-1].split(", ")] for b in blocks]


@pytest.mark.parametrize("seed", range(12))
def test_affine_stacks_register_within_a_voxel_or_are_refused(tmp_path, seed):
    # Each pair maps section k to section k + 1; chained from section 0 they must agree with the true
    # maps within a voxel over the inner plane. Before the solver worked in scaled variables, seed
    # 11's third pair ran off to scales of 0.65 and a shear of 0.75 and every later section was lost.
    size = 128
    stack, maps = affine_stack(seed, size=size)
    path = tmp_path / "affine.tif"
    tifffile.imwrite(path, stack, photometric="minisblack")
    log = tmp_path / "run.log"
    try:
        run_task([path], tmp_path / "out.tif", 0, scales=1, setTransform="Affine", setRemoveBackground=False,
                 setLogFile=str(log))
    except t.ZException as error:
        assert re.match(r"Registration of pair \(\d+, \d+\) failed", str(error)), error
        assert not (tmp_path / "out.tif").exists()
        return
    grid = np.linspace(16, size - 16, 9)
    points = np.array([[x, y, 1.0] for x in grid for y in grid]).T
    chained = np.eye(3)
    for k, p in enumerate(pair_parameters(log), start=1):
        chained = affine_matrix(p, (size / 2.0, size / 2.0)) @ chained
        truth = np.linalg.inv(maps[k]) @ maps[0]
        assert np.abs((chained - truth) @ points)[:2].max() < 1.0, (seed, k, p)


SCALING_PAIRS = {
    "affine stretch": ("Affine", [1.5, -2.0, 0.0, 1.08, 0.94, 0.0, 0.0]),
    "affine enlargement": ("Affine", [-1.0, 2.0, 0.03, 1.1, 1.1, 0.0, 0.0]),
    "similarity": ("Similarity", [-1.0, 2.0, 0.03, 1.1, 1.1, 0.0, 0.0]),
}


@pytest.mark.parametrize("transform, p", SCALING_PAIRS.values(), ids=SCALING_PAIRS.keys())
def test_scaling_pairs_are_not_biased_by_the_smoothing(tmp_path, transform, p):
    # Section 1 is section 0's plane cut through a map that scales by up to 10 %. Smoothing both
    # planes by one isotropic kernel does not commute with scaling: the optimum lay 0.010 to 0.017
    # voxel off the true map over the inner plane. Refined with the fixed plane smoothed by the
    # kernel as the map carries it, it lies within 0.003.
    size = 128
    rng = np.random.default_rng(3)
    plane = scipy.ndimage.gaussian_filter(rng.normal(size=(2 * size, 2 * size)), 4.0)
    plane = 300 + 3000 * (plane - plane.min()) / np.ptp(plane)
    centre = (size / 2.0, size / 2.0)
    pad = np.array([[1.0, 0.0, size / 2], [0.0, 1.0, size / 2], [0.0, 0.0, 1.0]])
    maps = [pad, pad @ affine_matrix(p, centre)]
    sections = []
    for m in maps:
        rows = m[[1, 0]][:, [1, 0, 2]]  # (row, column) order for scipy
        sections.append(scipy.ndimage.affine_transform(plane, rows[:, :2], offset=rows[:, 2],
                                                       output_shape=(size, size), order=3, mode="nearest"))
    path = tmp_path / "pair.tif"
    tifffile.imwrite(path, np.round(np.stack(sections)).astype(np.uint16), photometric="minisblack")
    log = tmp_path / "run.log"
    run_task([path], tmp_path / "out.tif", 0, scales=1, setTransform=transform, setRemoveBackground=False,
             setLogFile=str(log))
    assert "  Refinement on the fixed image smoothed through the map" in log.read_text()
    (q,) = pair_parameters(log)
    if transform == "Similarity":  # tx, ty, angle, scale
        q = [*q, q[3], 0.0, 0.0]
    grid = np.linspace(16, size - 16, 9)
    points = np.array([[x, y, 1.0] for x in grid for y in grid]).T
    truth = np.linalg.inv(maps[1]) @ maps[0]
    assert np.abs((affine_matrix(q, centre) - truth) @ points)[:2].max() < 0.005, q


def test_a_pair_that_stretches_beyond_the_limit_is_refused(tmp_path):
    # Section 1 is section 0 enlarged 1.4 times about the centre: the affine registration finds the
    # stretch, which lies beyond the factor 1.25 that a pair may have, and the run writes nothing.
    rng = np.random.default_rng(4)
    plane = scipy.ndimage.gaussian_filter(rng.normal(size=(128, 128)), 4.0)
    centre = np.array([64.0, 64.0])
    scaled = scipy.ndimage.affine_transform(plane, np.eye(2) / 1.4, offset=centre - centre / 1.4, order=3,
                                            mode="nearest")
    stack = np.stack([plane, scaled])
    path = tmp_path / "stretched.tif"
    tifffile.imwrite(path, np.round(300 + 3000 * (stack - stack.min()) / np.ptp(stack)).astype(np.uint16),
                     photometric="minisblack")
    with pytest.raises(t.ZException, match=r"^Registration of pair \(0, 1\) failed: the transform found scales by "
                                           r"\S+ and \S+, beyond the factor 1.25 a registration accepts$"):
        run_task([path], tmp_path / "out.tif", 0, scales=2, setTransform="Affine", setRemoveBackground=False)
    assert not (tmp_path / "out.tif").exists()


def test_translation_stack_of_twenty_sections_does_not_drift(tmp_path):
    # Twenty crops of one smooth image, each moved from the one before by (+-2, 1.5) voxels: the
    # chained pair translations stay within 0.05 voxel per pair of the true path.
    size, depth = 128, 20
    rng = np.random.default_rng(5)
    big = scipy.ndimage.gaussian_filter(rng.normal(size=(2 * size, 2 * size)), 4.0)
    big = 200 + 3000 * (big - big.min()) / np.ptp(big)
    steps = np.array([[2.0 * (-1) ** k, 1.5] for k in range(depth - 1)])
    path_of = np.vstack([[0.0, 0.0], np.cumsum(steps, axis=0)])
    cut = size // 2
    sections = [scipy.ndimage.shift(big, (dy, dx), order=3, mode="nearest")[cut:cut + size, cut:cut + size]
                for dx, dy in path_of]
    path = tmp_path / "translation.tif"
    tifffile.imwrite(path, np.round(np.stack(sections)).astype(np.uint16), photometric="minisblack")
    log = tmp_path / "run.log"
    run_task([path], tmp_path / "out.tif", 0, scales=1, setTransform="Translation", setLogFile=str(log))
    found = np.cumsum(np.array(pair_parameters(log)), axis=0)
    drift = np.abs(found - path_of[1:]).max(axis=1) / np.arange(1, depth)
    assert drift.max() < 0.05, drift
