"""ZChromaticShiftCorrection: the task object from Python (setters, task files, printed form), its
runs on tifffile-written 3-channel images (checks, presets, registration), checked against NumPy,
SciPy's centres of mass, scikit-image's phase correlation and a Keys cubic reference; and the channel
statistics of every voxel type against NumPy."""
import json
import math
import re

import numpy as np
import pytest
import scipy.ndimage as ndi
import tifffile
from skimage.filters import window
from skimage.registration import phase_cross_correlation

import _tessera as t
import _vorn_testing
from benchsupport import run_quick
from test_zimagetransform import CONSTANT, keys_reference
from tiffsupport import tiff_registry, write_imagej  # noqa: F401

W, H = 160, 128
PRESETS = {"40x_1z": (-0.481418, 0.702386), "40x_2z": (-1.29442, 1.44593), "40x_4z": (-2.56525, 2.57374),
           "63x_1z": (-0.440559, 2.27874), "63x_2z": (-0.891503, 4.75318), "63x_4z": (-2.137, 10.1926)}
BLOBS = [(24.0, 20.0), (60.0, 28.0), (36.0, 56.0), (70.0, 60.0), (48.0, 40.0)]


def blobs(depth, centres, sigma=3.0):
    """Gaussian blobs over a dark offset of 10, the same in every plane, (Z, Y, X) uint16."""
    ys, xs = np.mgrid[0:H, 0:W].astype(float)
    plane = np.full((H, W), 10.0)
    for cx, cy in centres:
        plane += 3000 * np.exp(-((xs - cx) ** 2 + (ys - cy) ** 2) / (2 * sigma ** 2))
    return np.repeat(np.rint(plane).astype(np.uint16)[None], depth, axis=0)


def texture(depth, seed):
    rng = np.random.default_rng(seed)
    smooth = ndi.gaussian_filter(rng.normal(size=(depth, H, W)), (0, 1.5, 1.5))
    return (500 + (smooth - smooth.min()) / np.ptp(smooth) * 20000).astype(np.uint16)


def run_task(tmp_path, path, configure, name="out.tif"):
    task = t.ZChromaticShiftCorrection()
    task.setInputOutput(path, str(tmp_path / name))
    task.setLogFile(str(tmp_path / "run.log"))
    configure(task)
    task.run()
    return t.Kelp(str(tmp_path / name)).data[0]


@pytest.fixture(params=[1, 8], ids=["2-D", "8 planes"])
def image(request, tmp_path, tiff_registry):
    depth = request.param
    czyx = np.stack([texture(depth, 1), texture(depth, 2), texture(depth, 3)])
    return czyx, write_imagej(tmp_path / "in.tif", czyx)


# ---------------------------------------------------------------------------------------------
# Checks of the run, in the order the run makes them

PRESET_CHOICES = (' (setMethod, task key "method"); one of Registration, 40x_1z, 40x_2z, 40x_4z, 63x_1z, '
                  "63x_2z, 63x_4z")

CASES = [
    ("new object", lambda s: None, "Wrong target channel: -1. Abort"),
    ("target 3", lambda s: s.setTargetChannel(3), "Wrong target channel: 3. Abort"),
    ("target = reference", lambda s: (s.setTargetChannel(1), s.setReferenceChannel(1)),
     "Wrong target channel: 1. Abort"),
    ("reference -1", lambda s: s.setTargetChannel(1), "Wrong reference channel: -1. Abort"),
    ("preset, reference -1", lambda s: (s.setTargetChannel(1), s.setMethod("40x_1z")), None),
    ("preset, reference = target", lambda s: (s.setTargetChannel(1), s.setReferenceChannel(1),
                                              s.setMethod("40x_2z")), None),
    ("40X_1z", lambda s: (s.setTargetChannel(0), s.setMethod("40X_1z")), "Unknown preset name: 40X_1z. Abort"
     + PRESET_CHOICES),
    ("registration", lambda s: (s.setTargetChannel(0), s.setMethod("registration")),
     "Unknown preset name: registration. Abort" + PRESET_CHOICES),
]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_run_checks(tmp_path, image, case):
    _, path = image
    _, configure, text = case
    out = tmp_path / "out.tif"
    out.write_bytes(b"old result")
    task = t.ZChromaticShiftCorrection()
    task.setInputOutput(path, str(out))
    task.setLogFile(str(tmp_path / "run.log"))
    configure(task)
    if text is None:
        task.run()
        assert out.read_bytes() != b"old result"
    else:
        with pytest.raises(t.ZException) as error:
            task.run()
        assert str(error.value) == text
        assert out.read_bytes() == b"old result"
    if "Unknown preset" in (text or ""):
        # An unknown method is refused before the run starts: no work is logged.
        assert not (tmp_path / "run.log").exists() or "Start" not in (tmp_path / "run.log").read_text()
        return
    log = (tmp_path / "run.log").read_text()
    assert "Start Chromatic Shift Correction" in log and f"Image Filename: {path}" in log
    if "preset" in case[0]:
        # Presets: the statistics ran, the registration lines did not.
        assert "Target Channel: " in log and "Metirc: " not in log
        assert ("Use 40x_1z preset: [-0.481418, 0.702386, 0]" in log) == (case[0] == "preset, reference -1")


def test_registration_logs_count_channels_from_one(tmp_path, image):
    _, path = image
    run_task(tmp_path, path, lambda s: (s.setTargetChannel(2), s.setReferenceChannel(0)))
    log = (tmp_path / "run.log").read_text()
    for line in ["Method: Registration", "Target Channel: 3 (start from 1)", "Reference Channel: 1 (start from 1)",
                 "Remove Background: 1", "Remove High Foreground: 1", "Multithreading: 1",
                 "Metirc: Normalized Cross-Correlation", "Transform: Translation", "Optimizer: LBFGS",
                 "Registering Channel 2 to Channel 0"]:
        assert line in log, line


def test_one_channel_and_time_series_are_refused(tmp_path, tiff_registry):
    one = write_imagej(tmp_path / "one.tif", np.ones((1, 2, 8, 8), np.uint16))
    series = str(tmp_path / "series.tif")
    tifffile.imwrite(series, np.ones((2, 1, 2, 8, 8), np.uint16), imagej=True, metadata={"axes": "TZCYX"})
    one_series = str(tmp_path / "one_series.tif")
    tifffile.imwrite(one_series, np.ones((2, 1, 1, 8, 8), np.uint16), imagej=True, metadata={"axes": "TZCYX"})
    for path, text in [(one, "Only one channel. Do not need correction"),
                       (one_series, "Only one channel. Do not need correction"),
                       (series, "Can not align time sequence image: {")]:
        task = t.ZChromaticShiftCorrection()
        task.setInputOutput(path, str(tmp_path / "out.tif"))
        task.setTargetChannel(0)
        with pytest.raises(t.ZException) as error:
            task.run()
        assert str(error.value).startswith(text)
    assert not (tmp_path / "out.tif").exists()


def test_bad_input_keeps_the_old_result(tmp_path, image):
    _, path = image
    out = tmp_path / "out.tif"
    out.write_bytes(b"old result")
    broken = tmp_path / "broken.tif"
    broken.write_bytes(b"II*\0garbage")
    for source, result in [(str(tmp_path / "missing.tif"), out), (str(broken), out),
                           (path, tmp_path / "no" / "folder" / "out.tif")]:
        task = t.ZChromaticShiftCorrection()
        task.setInputOutput(source, str(result))
        task.setTargetChannel(1)
        task.setMethod("40x_1z")
        with pytest.raises(t.ZException):
            task.run()
        assert out.read_bytes() == b"old result"
    assert not (tmp_path / "no").exists()


# ---------------------------------------------------------------------------------------------
# The task object

def test_task_text_and_files(tmp_path):
    text = repr(t.ZChromaticShiftCorrection())
    prefix = "<_tessera.ZChromaticShiftCorrection "
    assert text.startswith(prefix + "{") and text.endswith("}\n>")
    keys = ["log_file", "input_file", "result_file", "reference_channel", "target_channel", "remove_background",
            "remove_high_foreground", "bright_background", "method", "metric", "transform", "optimizer",
            "use_multithreading", "num_scales"]
    defaults = json.loads(text[len(prefix):-1], object_pairs_hook=lambda pairs: pairs)
    assert [k for k, _ in defaults] == keys
    assert dict(defaults) == {"log_file": "", "input_file": "", "result_file": "", "reference_channel": -1,
                              "target_channel": -1, "remove_background": True, "remove_high_foreground": True,
                              "bright_background": False, "method": "Registration",
                              "metric": "Normalized Cross-Correlation", "transform": "Translation",
                              "optimizer": "LBFGS", "use_multithreading": True, "num_scales": 1}
    task = t.ZChromaticShiftCorrection()
    task.setInputOutput("ïn.tif", "out.tif")
    task.setReferenceChannel(2)
    task.setTargetChannel(0)
    task.setRemoveBackground(False)
    task.setRemoveHighForeground(False)
    task.setBrightBackground(True)
    task.setMethod("63x_4z")
    task.setMetric("Normalized Mutual Information")
    task.setTransform("Rigid")
    task.setOptimizer("BFGS")
    task.setUseMultithreading(False)
    task.setNumScales(3)
    task.setLogFile("run.log")
    path = tmp_path / "task.json"
    task.saveTask(str(path))
    saved = json.loads(path.read_text(), object_pairs_hook=lambda pairs: pairs)
    assert [k for k, _ in saved] == keys
    loaded = t.ZChromaticShiftCorrection()
    loaded.loadTask(str(path))
    assert repr(loaded) == repr(task)
    # Without "num_scales": the JSON layer's error, every other field already stored.
    partial = dict(saved)
    del partial["num_scales"]
    path.write_text(json.dumps(partial))
    fresh = t.ZChromaticShiftCorrection()
    with pytest.raises(Exception, match="out of range"):
        fresh.loadTask(str(path))
    assert repr(fresh) == repr(task).replace('"num_scales" : 3', '"num_scales" : 1')
    for bad, match in [({"num_scales": -1}, '"num_scales"'), ({"target_channel": 2 ** 31}, ""),
                       ({"method": 3}, "not a string"), ({"bright_background": 1}, "not boolean")]:
        path.write_text(json.dumps(dict(saved, **bad)))
        with pytest.raises(Exception, match=match):
            t.ZChromaticShiftCorrection().loadTask(str(path))
    path.write_text("{ not json")
    with pytest.raises(Exception):
        t.ZChromaticShiftCorrection().loadTask(str(path))


def test_argument_types():
    task = t.ZChromaticShiftCorrection()
    task.setReferenceChannel(-1)
    for call in [lambda: task.setUseMultithreading(1), lambda: task.setRemoveBackground(0),
                 lambda: task.setBrightBackground(None), lambda: task.setNumScales(-1),
                 lambda: task.setTargetChannel(1.5)]:
        with pytest.raises(TypeError):
            call()
    task.setInputOutput(inputFile="a.tif", resultFile="b.tif")
    task.setNumScales(numScales=2)
    task.setRemoveHighForeground(v=False)
    assert '"num_scales" : 2' in repr(task) and '"input_file" : "a.tif"' in repr(task)


# ---------------------------------------------------------------------------------------------
# Presets

@pytest.mark.parametrize("name", sorted(PRESETS))
def test_preset_shift_is_measured_back(tmp_path, image, name):
    czyx, path = image
    result = run_task(tmp_path, path, lambda s: (s.setTargetChannel(1), s.setMethod(name)))
    assert result.dtype == np.uint16 and result.shape == czyx.shape
    np.testing.assert_array_equal(result[0], czyx[0])
    np.testing.assert_array_equal(result[2], czyx[2])
    sx, sy = PRESETS[name]
    # The input crop moved by the whole voxels of the shift against the result's crop: what is left
    # for the phase correlation is the fraction.
    ix, iy = round(sx), round(sy)
    m = 14
    for z in range(czyx.shape[1]):
        dy, dx = measured_shift(czyx[1, z, m + iy:H - m + iy, m + ix:W - m + ix], result[1, z, m:H - m, m:W - m])
        assert abs(dy + iy - sy) <= 0.02 and abs(dx + ix - sx) <= 0.02, (z, dx, dy)
    # Each plane is the Keys cubic of its own input plane at (x + sx, y + sy), the minimum outside.
    ys, xs = np.mgrid[0:H, 0:W].astype(float)
    fill = float(czyx[1].min())
    for z in range(czyx.shape[1]):
        want = keys_reference(czyx[1, z].astype(float), xs + sx, ys + sy, CONSTANT, fill)
        assert np.abs(result[1, z].astype(float) - np.clip(want, 0, 65535)).max() <= 1


@pytest.mark.parametrize("bright", [False, True], ids=["dark", "bright"])
def test_preset_fills_rows_moved_in_from_outside(tmp_path, image, bright):
    czyx, path = image
    result = run_task(tmp_path, path, lambda s: (s.setTargetChannel(0), s.setMethod("63x_4z"),
                                                 s.setBrightBackground(bright)))
    fill = czyx[0].max() if bright else czyx[0].min()
    assert np.all(result[0, :, -9:, :] == fill)
    assert not np.all(result[0, :, -10, :] == fill)


# ---------------------------------------------------------------------------------------------
# Registration

def measured_shift(reference, moving):
    """(dy, dx) that moves `moving` onto `reference`, by phase correlation (upsample_factor 100) of the
    mean-free planes under a Hann window, which keeps the planes' edges out of the spectrum."""
    hann = window("hann", reference.shape)
    a, b = (p.astype(float) - p.mean() for p in (reference, moving))
    shift, _, _ = phase_cross_correlation(a * hann, b * hann, upsample_factor=100, normalization=None)
    return shift


def residual_shift(reference, corrected):
    return np.abs(measured_shift(reference, corrected)).max()


@pytest.mark.parametrize("depth", [1, 3], ids=["2-D", "3-D"])
def test_registration_recovers_a_shift(tmp_path, tiff_registry, depth):
    moved = [(cx + 1.6, cy - 2.3) for cx, cy in BLOBS]
    czyx = np.stack([blobs(depth, BLOBS), texture(depth, 7), blobs(depth, moved)])
    path = write_imagej(tmp_path / "in.tif", czyx)
    assert residual_shift(czyx[0, 0], czyx[2, 0]) > 2
    result = run_task(tmp_path, path, lambda s: (s.setTargetChannel(2), s.setReferenceChannel(0)))
    np.testing.assert_array_equal(result[:2], czyx[:2])
    for z in range(depth):
        assert residual_shift(czyx[0, z], result[2, z]) < 0.1


def blob_centres(plane):
    labels, n = ndi.label(plane > 200)
    centres = ndi.center_of_mass(np.maximum(plane.astype(float) - 10, 0), labels, range(1, n + 1))
    return sorted((x, y) for y, x in centres)


def test_rigid_registration_recovers_a_rotation(tmp_path, tiff_registry):
    a = math.radians(2.0)
    cx, cy = W / 2, H / 2
    rotated = [(cx + math.cos(a) * (x - cx) - math.sin(a) * (y - cy), cy + math.sin(a) * (x - cx) + math.cos(a) * (y - cy))
               for x, y in BLOBS]
    czyx = np.stack([blobs(1, BLOBS), blobs(1, rotated)])
    path = write_imagej(tmp_path / "in.tif", czyx)
    result = run_task(tmp_path, path, lambda s: (s.setTargetChannel(1), s.setReferenceChannel(0),
                                                 s.setTransform("Rigid")))
    want = blob_centres(czyx[0, 0])
    got = blob_centres(result[1, 0])
    assert len(got) == len(want) == len(BLOBS)
    assert max(math.dist(p, q) for p, q in zip(want, got)) < 0.1


@pytest.mark.parametrize("optimizer", ["LBFGS", "BFGS", "Steepest Descent", "Nonlinear Conjugate Gradient"])
def test_every_optimizer_runs(tmp_path, tiff_registry, optimizer):
    moved = [(cx + 1.0, cy + 0.5) for cx, cy in BLOBS]
    czyx = np.stack([blobs(1, BLOBS), blobs(1, moved)])
    path = write_imagej(tmp_path / "in.tif", czyx)
    result = run_task(tmp_path, path, lambda s: (s.setTargetChannel(1), s.setReferenceChannel(0),
                                                 s.setOptimizer(optimizer), s.setNumScales(0)))
    assert residual_shift(czyx[0, 0], result[1, 0]) < 0.25


def test_registration_failures_write_nothing(tmp_path, tiff_registry):
    constant = write_imagej(tmp_path / "constant.tif", np.stack([blobs(1, BLOBS), np.full((1, H, W), 7, np.uint16)]))
    nines = np.full((1, H, W), 9, np.uint16)
    nines[0, :3, :3] = 0
    bright = write_imagej(tmp_path / "bright.tif", np.stack([nines, blobs(1, BLOBS)]))
    textured = write_imagej(tmp_path / "textured.tif", np.stack([blobs(1, BLOBS), blobs(1, BLOBS[::-1][:3])]))
    skip = "Can not register channel 1 to channel 0: at least one image is empty. Abort"
    cases = [
        (constant, lambda s: None, skip),
        (bright, lambda s: (s.setBrightBackground(True), s.setRemoveBackground(False)), skip),
        (bright, lambda s: (s.setBrightBackground(True), s.setRemoveBackground(False), s.setOptimizer("BFGS")),
         skip),
        (textured, lambda s: s.setMetric("Normalized Mutual Information"),
         "image metric Normalized Mutual Information is not implemented"),
    ]
    out = tmp_path / "out.tif"
    for path, configure, text in cases:
        out.write_bytes(b"old result")
        log = tmp_path / "run.log"
        with pytest.raises(t.ZException) as error:
            run_task(tmp_path, path, lambda s: (s.setTargetChannel(1), s.setReferenceChannel(0), configure(s)))
        assert text in str(error.value)
        assert out.read_bytes() == b"old result"
        # Names were judged at the start; these failures come after the preparation.
        assert "Registering Channel 1 to Channel 0" in log.read_text()
        assert ("At least one image is empty, skip aligning." in log.read_text()) == (text == skip)


def final_parameters(log_path):
    """The registered parameters of the last level, from the run's log."""
    found = re.findall(r"Final Parameters: \[(.*)\]", log_path.read_text())
    return [float(v) for v in found[-1].split(", ")]


NAN_PATCHES = {"none": [], "target": [(1, 60, 80)], "both": [(1, 60, 80), (0, 30, 40)]}


@pytest.mark.parametrize("depth", [1, 3], ids=["2-D", "3-D"])
@pytest.mark.parametrize("patches", sorted(NAN_PATCHES))
def test_nan_voxels_take_no_part_in_the_registration(tmp_path, tiff_registry, depth, patches):
    # Float channels, the target moved by (1.5, -1.0); 4 x 4 NaN patches in the target (and the
    # reference) take no part in the metric, so the shift found is that of the channels without them.
    reference = texture(depth, 4).astype(np.float32)
    target = ndi.shift(reference.astype(float), (0, -1.0, 1.5), order=3, mode="nearest").astype(np.float32)
    czyx = np.stack([reference, target])
    for c, y, x in NAN_PATCHES[patches]:
        czyx[c, :, y:y + 4, x:x + 4] = np.nan
    path = write_imagej(tmp_path / "in.tif", czyx)
    result = run_task(tmp_path, path, lambda s: (s.setTargetChannel(1), s.setReferenceChannel(0)))
    tx, ty = final_parameters(tmp_path / "run.log")[:2]
    assert abs(tx - 1.5) < 0.05 and abs(ty + 1.0) < 0.05, (tx, ty)
    np.testing.assert_array_equal(result[0], czyx[0])
    # The cubic output reads NaN only within two voxels of a patch.
    assert np.isnan(result[1]).sum() <= depth * 8 * 8 * (patches != "none")


def test_a_cost_without_voxels_to_compare_fails_the_run(tmp_path, tiff_registry):
    # NaN on every 8th column and the last: the smoothing (11 taps) leaves no number in the target,
    # so the cost has no voxel to compare from the start.
    reference = texture(1, 4).astype(np.float32)
    target = reference.copy()
    target[:, :, ::8] = np.nan
    target[:, :, -1] = np.nan
    path = write_imagej(tmp_path / "in.tif", np.stack([reference, target]))
    out = tmp_path / "out.tif"
    out.write_bytes(b"old result")
    with pytest.raises(t.ZException, match=r"^Registration of channel 1 to channel 0 failed: the cost at the start "
                                           r"of the solve of level 0 is nan, which is not finite$"):
        run_task(tmp_path, path, lambda s: (s.setTargetChannel(1), s.setReferenceChannel(0)))
    assert out.read_bytes() == b"old result"


# ---------------------------------------------------------------------------------------------
# Channel statistics

DTYPES = [np.uint8, np.uint16, np.uint32, np.uint64, np.float32, np.float64, np.int8, np.int16, np.int32,
          np.int64]


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
def test_statistics_match_numpy(dtype):
    rng = np.random.default_rng(5)
    info = np.iinfo(dtype) if np.issubdtype(dtype, np.integer) else None
    low = max(info.min, -100) if info else -50.0
    high = min(info.max, 120) if info else 200.0
    channels = rng.uniform(low, high, size=(4, 3, 17, 23))
    channels[1] = np.abs(channels[1])
    channels[2] = np.minimum(channels[2], 0)
    channels[3] = 0
    channels[3, 1, 2, 3] = 42
    a = channels.astype(dtype)
    if info is None:
        a[0, 0, 0, :2] = [np.nan, -0.0]
    rows, _ = _vorn_testing.chromatic.channelStatistics(a)
    assert len(rows) == 4
    for c, (mn, mx, med, sd) in enumerate(rows):
        v = a[c].ravel()
        fg = v[v > 0]
        assert mn == np.nanmin(v) and mx == np.nanmax(v), c
        if fg.size == 0:
            assert (med, sd) == (0, 0)
        elif fg.size == 1:
            assert med == fg[0] and math.isnan(sd)
        else:
            assert med == np.median(fg.astype(np.float64)), c
            np.testing.assert_allclose(sd, np.std(fg.astype(np.float64), ddof=1), rtol=1e-12)


def test_benchmark_smoke_run():
    out = run_quick("chromatic_benchmark.py")
    assert "channel statistics" in out and "register Translation" in out
