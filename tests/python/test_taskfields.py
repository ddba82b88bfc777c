"""The task classes' field tables from Python: each class's task file round trip and its key order,
settings a run refuses at its start (naming the setting, the value and the valid choices, before any
work is logged or any file written), task-file errors naming the file, the key and what was
expected, and each task key spelled once in its area's code."""
import json
import os
import pathlib
import re
import stat

import numpy as np
import pytest
import tifffile

import _tessera as t
from tiffsupport import tiff_registry  # noqa: F401

ROOT = pathlib.Path(__file__).resolve().parents[2]


def spots_file(tmp_path):
    """A two-channel 8 x 24 x 24 uint8 TIFF without voxel sizes (as NumPy writes it)."""
    path = tmp_path / "spots.tif"
    tifffile.imwrite(path, np.random.default_rng(1).integers(0, 50, (8, 2, 24, 24), dtype=np.uint8), imagej=True,
                     metadata={"axes": "ZCYX"})
    return str(path)


def stitch(tmp_path):
    task = t.ZStitchImage()
    task.setInputFilenames(["t10.tif", "t2.tif"], 1)
    task.setResultFilename("out.tif")
    task.setUseChannels([0, 2])
    task.setDownsampleBeforeStitching(2, 1, 3, t.ImgMergeMode.Max)
    task.setStartResolution(4, 5, 6)
    task.setConcatenateOnly()
    task.setMaxOverlapRate(0.5)
    task.setTileGridFromLayout(2, 2)
    task.set2ndInput(["b2.tif", "b1.tif"], 3, [1], [], 4, 5)
    task.setUseMultithreading(False)
    return task


def sections(tmp_path):
    task = t.ZSectionsRegistration()
    task.setInputOutput(["b.tif", "a.tif"], "out.tif", 2)
    task.setReferenceChannel(1)
    task.setAllowFlip(True)
    task.setMetric("Mean Differences")
    task.setTransform("Affine")
    task.setOptimizer("BFGS")
    task.setNumScales(3)
    task.setNumNeighbors(2)
    return task


def chromatic(tmp_path):
    task = t.ZChromaticShiftCorrection()
    task.setInputOutput("in.tif", "out.tif")
    task.setReferenceChannel(0)
    task.setTargetChannel(1)
    task.setMethod("63x_2z")
    task.setNumScales(2)
    task.setBrightBackground(True)
    return task


def puncta(tmp_path):
    task = t.ZPunctaDetection()
    task.setInputFile(spots_file(tmp_path), 1, 0, 0, 0.25, 0.25, 1.0)
    task.setResultPunctaFilename(str(tmp_path / "p.apo"))
    task.setSwcFiles(["a.swc", "b.swc"])
    task.setPunctaThreshold(40)
    task.setAmbiguousFactor(2.5)
    return task


# Each class's keys in the order its writer writes them (what the stitching writes depends on what is set).
CLASSES = {
    "stitch": (stitch, t.ZStitchImage, "img/stitch", [
        "log_file", "input_files", "input_files_scene", "result_file", "use_multithreading", "channels_to_use",
        "downsample_block_width", "downsample_block_height", "downsample_block_depth",
        "downsample_block_merge_mode", "merge_mode", "concatenate_only", "start_resolution_intv_X",
        "start_resolution_intv_Y", "start_resolution_intv_Z", "max_overlap_rate", "tile_grid", "input_2_files",
        "input_2_files_scene", "input_2_channels_to_use", "input_common_channel", "input_2_common_channel"]),
    "sections": (sections, t.ZSectionsRegistration, "img/register", [
        "log_file", "input_files", "result_file", "fixed_slice_index", "reference_channel", "remove_background",
        "remove_high_foreground", "allow_flip", "bright_background", "metric", "transform", "optimizer",
        "use_multithreading", "num_scales", "num_neighbors"]),
    "chromatic": (chromatic, t.ZChromaticShiftCorrection, "img/chromatic", [
        "log_file", "input_file", "result_file", "reference_channel", "target_channel", "remove_background",
        "remove_high_foreground", "bright_background", "method", "metric", "transform", "optimizer",
        "use_multithreading", "num_scales"]),
    "puncta": (puncta, t.ZPunctaDetection, "img/puncta", [
        "log_file", "input_file", "voxel_size_in_um_x", "voxel_size_in_um_y", "voxel_size_in_um_z",
        "puncta_channel", "t", "scene", "puncta_threshold", "soma_puncta_threshold", "split_size_threshold",
        "conf_radius", "conf_overlap_area", "overlap_rate_threshold", "seed_size_threshold", "use_multithreading",
        "dendrite_channel", "max_dendrite_tube_radius", "dendrite_threshold", "max_dist_to_branch",
        "ambiguous_factor", "swc_paths", "detected_puncta_filename", "detected_soma_puncta_filename"]),
}


def keys_of(path):
    return [k for k, _ in json.loads(pathlib.Path(path).read_text(), object_pairs_hook=lambda pairs: pairs)]


@pytest.mark.usefixtures("tiff_registry")
@pytest.mark.parametrize("name", CLASSES)
def test_round_trip_keeps_every_field_in_the_write_order(tmp_path, name):
    make, cls, _, keys = CLASSES[name]
    task = make(tmp_path)
    task.setLogFile("run.log")
    path = tmp_path / "task.json"
    task.saveTask(str(path))
    assert keys_of(path) == keys
    loaded = cls()
    loaded.loadTask(str(path))
    assert repr(loaded) == repr(task)
    again = tmp_path / "again.json"
    loaded.saveTask(str(again))
    assert again.read_bytes() == path.read_bytes()


@pytest.mark.parametrize("name", CLASSES)
def test_every_task_key_is_spelled_once_in_its_area(name):
    _, _, area, keys = CLASSES[name]
    def code(path):  # comments may name keys
        return re.sub(r"//.*", "", path.read_text())

    for key in keys:
        folder = ROOT / "img/runtime" if key == "log_file" else ROOT / area
        found = [(p.name, n) for p in folder.iterdir() if p.suffix in (".h", ".cpp")
                 for n in [code(p).count(f'"{key}"')] if n]
        assert sum(n for _, n in found) == 1, (key, found)


def refused(tmp_path, cls, configure, message):
    """Runs a task that a setting makes wrong: the run raises ZException matching message, and neither a
    result file nor a line of work is written."""
    log = tmp_path / "run.log"
    task = cls()
    task.setLogFile(str(log))
    configure(task)
    with pytest.raises(t.ZException, match=message):
        task.run()
    assert not (tmp_path / "out.tif").exists() and not (tmp_path / "out.apo").exists()
    assert not log.exists() or "Start" not in log.read_text()


def two_tiles(tmp_path):
    for name in ("a.tif", "b.tif"):
        tifffile.imwrite(tmp_path / name, np.zeros((16, 16), np.uint16))
    return [str(tmp_path / "a.tif"), str(tmp_path / "b.tif")]


BAD = [
    ("sections transform", t.ZSectionsRegistration, lambda s, d: s.setTransform("Foo"),
     r"^unknown transform 'Foo' \(setTransform, task key \"transform\"\); one of YTranslation, Translation, Rigid, "
     r"Similarity, Affine$"),
    ("sections metric", t.ZSectionsRegistration, lambda s, d: s.setMetric("Mutual"),
     r"^unknown metric 'Mutual' .*; one of Mean Differences, "),
    ("sections optimizer", t.ZSectionsRegistration, lambda s, d: s.setOptimizer("Newton"),
     r"^unknown optimizer 'Newton' .*; one of LBFGS, BFGS, Steepest Descent, Nonlinear Conjugate Gradient$"),
    ("sections scales", t.ZSectionsRegistration, lambda s, d: s.setNumScales(2 ** 40),
     r"^num scales 1099511627776 is out of range \(setNumScales, task key \"num_scales\"\); expected from 0 to "
     r"2147483647$"),
    ("sections fixed slice", t.ZSectionsRegistration, lambda s, d: s.setInputOutput([d + "/a.tif"], d + "/out.tif",
                                                                                     -2 ** 31 - 1),
     r"^fixed slice index -2147483649 is out of range \(setInputOutput, "),
    ("sections no input", t.ZSectionsRegistration, lambda s, d: s.setInputOutput([], d + "/out.tif", 0),
     r"^no input files set \(setInputOutput, task key \"input_files\"\)$"),
    ("chromatic no input", t.ZChromaticShiftCorrection, lambda s, d: s.setInputOutput("", d + "/out.tif"),
     r"^no input file set \(setInputOutput, task key \"input_file\"\)$"),
    ("chromatic no result", t.ZChromaticShiftCorrection, lambda s, d: s.setInputOutput(d + "/a.tif", ""),
     r"^no result file set \(setInputOutput, task key \"result_file\"\)$"),
    ("chromatic method", t.ZChromaticShiftCorrection, lambda s, d: s.setMethod("40X"),
     r"^Unknown preset name: 40X\. Abort \(setMethod, task key \"method\"\); one of Registration, 40x_1z, "),
    ("chromatic transform", t.ZChromaticShiftCorrection, lambda s, d: s.setTransform("Affine"),
     r"^unknown transform 'Affine' .*; one of Translation, Rigid$"),
    ("chromatic metric", t.ZChromaticShiftCorrection, lambda s, d: s.setMetric("Mean Differences"),
     r"^unknown metric 'Mean Differences' .*; one of Normalized Cross-Correlation, Normalized Mutual Information$"),
    ("chromatic scales", t.ZChromaticShiftCorrection, lambda s, d: s.setNumScales(2 ** 31),
     r"^num scales 2147483648 is out of range"),
    ("chromatic channel", t.ZChromaticShiftCorrection, lambda s, d: s.setTargetChannel(2 ** 40),
     r"^target channel 1099511627776 is out of range \(setTargetChannel, .*expected from -2147483648 to 2147483647$"),
    ("stitch overlap", t.ZStitchImage, lambda s, d: s.setMaxOverlapRate(float("nan")),
     r"^max overlap rate nan is out of range \(setMaxOverlapRate, task key \"max_overlap_rate\"\); expected from "
     r"0\.01 to 1$"),
    ("stitch block", t.ZStitchImage, lambda s, d: s.setDownsampleBeforeStitching(1, 1, 0),
     r"^downsample block depth 0 is out of range"),
]


@pytest.mark.usefixtures("tiff_registry")
@pytest.mark.parametrize("case", BAD, ids=[c[0] for c in BAD])
def test_bad_settings_are_refused_at_the_start_of_run(tmp_path, case):
    _, cls, configure, message = case
    files = two_tiles(tmp_path)
    d = str(tmp_path)

    def setup(task):
        if cls is t.ZSectionsRegistration:
            task.setInputOutput(files, d + "/out.tif", 0)
        elif cls is t.ZChromaticShiftCorrection:
            task.setInputOutput(files[0], d + "/out.tif")
            task.setTargetChannel(0)
        else:
            task.setInputFilenames(files)
            task.setResultFilename(d + "/out.tif")
        configure(task, d)
    refused(tmp_path, cls, setup, message)


@pytest.mark.usefixtures("tiff_registry")
def test_puncta_settings_are_refused_at_the_start_of_run(tmp_path):
    path = spots_file(tmp_path)
    # A TIFF written by NumPy has no voxel sizes: the message says how to give them.
    refused(tmp_path, lambda: t.ZPunctaDetection(path), lambda s: None,
            r"^no resolution info in '.*spots\.tif': give the voxel sizes in micrometres, setInputFile\(filename, "
            r"punctaChannel, t, scene, voxelSizeInUmX, voxelSizeInUmY, voxelSizeInUmZ\)")

    def sized(configure):
        def run(task):
            task.setInputFile(path, 0, 0, 0, 0.5, 0.5, 1.0)
            configure(task)
        return run
    refused(tmp_path, t.ZPunctaDetection, sized(lambda s: s.setResultPunctaFilename(str(tmp_path / "x.csv"))),
            r"^no puncta writer for '.*x\.csv' \(setResultPunctaFilename, task key \"detected_puncta_filename\"\); "
            r"one of \.vornp, \.apo, \.txt$")
    refused(tmp_path, t.ZPunctaDetection, sized(lambda s: s.setResultSomaPunctaFilename(str(tmp_path / "x"))),
            r"^no puncta writer for '.*x' \(setResultSomaPunctaFilename, ")
    refused(tmp_path, t.ZPunctaDetection, sized(lambda s: s.setSeedSizeThreshold(2 ** 31)),
            r"^seed size threshold 2147483648 is out of range \(setSeedSizeThreshold, ")
    refused(tmp_path, t.ZPunctaDetection, lambda s: None, r"^no input file set \(setInputFile, task key")
    # Upper-case endings name the same writers.
    task = t.ZPunctaDetection()
    task.setInputFile(path, 0, 0, 0, 0.5, 0.5, 1.0)
    task.setResultPunctaFilename(str(tmp_path / "p.APO"))
    task.run()
    assert (tmp_path / "p.APO").exists()


def write_task(tmp_path, text):
    path = tmp_path / "task.json"
    path.write_bytes(text if isinstance(text, bytes) else text.encode())
    return str(path)


def saved(tmp_path, task):
    path = tmp_path / "saved.json"
    task.saveTask(str(path))
    return json.loads(path.read_text())


FILE_ERRORS = [
    ("not JSON", lambda body: "{ not json", r"not JSON|syntax error at line 1, column 3"),
    ("empty", lambda body: "", r"the file is empty; expected a JSON object with \"log_file\" and the task's keys"),
    ("top level array", lambda body: "[1]", r"value is not an object"),
    ("no log_file", lambda body: json.dumps({k: v for k, v in body.items() if k != "log_file"}),
     r"key \"log_file\" is missing \(out of range\); expected a string$"),
    ("wrong type", lambda body: json.dumps(dict(body, num_scales="3")),
     r"key \"num_scales\" is the string \"3\" \(not a number\); expected a count from 0 to 2147483647$"),
    ("missing key", lambda body: json.dumps({k: v for k, v in body.items() if k != "metric"}),
     r"key \"metric\" is missing \(out of range\); expected a string$"),
    ("list of the wrong kind", lambda body: json.dumps(dict(body, input_files=["a", 2])),
     r"key \"input_files\" is an array \(value is not a string\); expected an array of strings$"),
    ("inexact", lambda body: json.dumps(dict(body, fixed_slice_index=3.5)),
     r"key \"fixed_slice_index\" is 3\.5E0 \(not exact\); expected an integer from -2147483648 to 2147483647$"),
]


@pytest.mark.parametrize("case", FILE_ERRORS, ids=[c[0] for c in FILE_ERRORS])
def test_task_file_errors_name_the_file_key_and_expectation(tmp_path, case):
    _, text, message = case
    body = saved(tmp_path, sections(tmp_path))
    path = write_task(tmp_path, text(body))
    with pytest.raises(RuntimeError, match="^Task file '" + re.escape(path) + "': .*" + message) as error:
        t.ZSectionsRegistration().loadTask(path)
    assert "[" not in str(error.value).split(": ", 1)[1] or "array" in message  # no source positions


def test_negative_counts_and_unknown_names_are_library_errors(tmp_path):
    body = saved(tmp_path, sections(tmp_path))
    path = write_task(tmp_path, json.dumps(dict(body, num_neighbors=-1)))
    with pytest.raises(t.ZException, match=r"^Task file '.*': key \"num_neighbors\" is -1; expected a count from 0 "):
        t.ZSectionsRegistration().loadTask(path)
    body = saved(tmp_path, stitch(tmp_path))
    path = write_task(tmp_path, json.dumps(dict(body, merge_mode="max")))
    with pytest.raises(t.ZException, match=r"^Task file '.*': key \"merge_mode\": invalid enum string: max; expected "
                                           r"one of Max, Min, Mean, Median, First, Interpolation$"):
        t.ZStitchImage().loadTask(path)


@pytest.mark.parametrize("kind", ["fifo", "folder"])
def test_task_files_that_are_not_regular_files_are_refused(tmp_path, kind):
    path = tmp_path / "task.json"
    if kind == "fifo":
        os.mkfifo(path)
        assert stat.S_ISFIFO(os.stat(path).st_mode)
    else:
        path.mkdir()
    with pytest.raises(t.ZException, match="is not a regular file"):
        t.ZChromaticShiftCorrection().loadTask(str(path))
