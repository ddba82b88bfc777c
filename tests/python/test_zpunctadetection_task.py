"""ZPunctaDetection from Python: the input rows (voxel sizes, scenes, infos without unit), the task
file (keys in order and in micrometres, the read order and its failures), and runs on a tifffile-written
two-channel volume of Gaussian spots beside a dendrite channel with one soma and thin tubes: spots are
found where they were put, soma puncta lie in the soma region that scipy.ndimage grows, thresholds
found by a run are kept, the output files are the ones the settings name, and puncta on a traced
tube go to its tree's file."""
import json

import h5py
import numpy as np
import pytest
import scipy.ndimage
import tifffile

import _tessera as t
from tiffsupport import tiff_registry, write_imagej  # noqa: F401

KEYS = ["log_file", "input_file", "voxel_size_in_um_x", "voxel_size_in_um_y", "voxel_size_in_um_z",
        "puncta_channel", "t", "scene", "puncta_threshold", "soma_puncta_threshold", "split_size_threshold",
        "conf_radius", "conf_overlap_area", "overlap_rate_threshold", "seed_size_threshold",
        "use_multithreading", "dendrite_channel", "max_dendrite_tube_radius", "dendrite_threshold",
        "max_dist_to_branch", "ambiguous_factor", "swc_paths", "detected_puncta_filename",
        "detected_soma_puncta_filename"]

SHAPE = (10, 96, 128)  # z, y, x
SOMA = (5.0, 48.0, 96.0, 9.0)  # centre z, y, x and radius in voxels
# Spots (z, y, x) away from the soma, and two inside it.
SPOTS = [(3.3, 14.2, 12.7), (6.0, 20.6, 40.3), (4.6, 70.3, 22.2), (5.2, 80.7, 55.6), (3.8, 40.4, 60.1),
         (6.4, 12.5, 80.4), (4.1, 84.2, 120.3), (4.5, 48.4, 50.2)]
SOMA_SPOTS = [(4.7, 44.3, 93.6), (5.3, 52.6, 100.2)]


def spots_volume(spots, amplitude, sigma=(1.0, 1.2, 1.2)):
    z, y, x = np.indices(SHAPE, dtype=np.float64)
    out = np.zeros(SHAPE)
    for cz, cy, cx in spots:
        out += amplitude * np.exp(-0.5 * (((z - cz) / sigma[0]) ** 2 + ((y - cy) / sigma[1]) ** 2
                                          + ((x - cx) / sigma[2]) ** 2))
    return out


def dendrite_volume():
    """A ball (the soma) and two straight tubes one voxel thick at 4000, background 0."""
    z, y, x = np.indices(SHAPE, dtype=np.float64)
    cz, cy, cx, r = SOMA
    ball = (z - cz) ** 2 + (y - cy) ** 2 + (x - cx) ** 2 <= r * r
    tubes = np.zeros(SHAPE, bool)
    tubes[4:6, 47:49, 8:88] = True
    tubes[4:6, 8:40, 95:97] = True
    return np.where(ball | tubes, 4000, 0).astype(np.uint16), ball


@pytest.fixture(scope="module")
def volume(tmp_path_factory):
    folder = tmp_path_factory.mktemp("puncta")
    rng = np.random.default_rng(5)
    dendrite, ball = dendrite_volume()
    puncta = 200 + spots_volume(SPOTS, 3000) + spots_volume(SOMA_SPOTS, 1500) + np.where(ball, 800, 0)
    puncta = np.round(puncta + rng.normal(0, 5, SHAPE)).astype(np.uint16)
    path = write_imagej(folder / "cell.tif", np.stack([puncta, dendrite]))
    return folder, path, puncta, dendrite


def somata_by_scipy(dendrite, threshold=100):
    """A and B of a dendrite channel at voxel size 1 um: voxels at or above the threshold on the 8-bit
    scale, opened per plane by the ellipse of radius 2 (2.6 um), grown by 3 x 3 x 3 boxes."""
    low, high = float(dendrite.min()), float(dendrite.max())
    u8 = np.clip(np.round((dendrite - low) * 255.0 / (high - low)), 0, 255)
    mask = u8 >= threshold
    dy, dx = np.mgrid[-2:3, -2:3]
    ellipse = (dx * dx + dy * dy) / 4.0 <= 1.0
    opened = np.stack([scipy.ndimage.binary_opening(p, structure=ellipse) for p in mask])
    return [scipy.ndimage.binary_dilation(opened, structure=np.ones((3, 3, 3), bool)) for _ in range(2)]


def read_vornp(path):
    """Centres (x, y, z) of a .vornp file read with h5py: one row per punctum."""
    with h5py.File(path, "r") as f:
        summary = f["Summary"][()]
    return summary


def detection(path, **options):
    task = t.ZPunctaDetection(str(path))
    task.setInputFile(str(path), 0, 0, 0, 1.0, 1.0, 1.0)
    for name, value in options.items():
        getattr(task, name)(value)
    return task


def saved(task, tmp_path):
    out = tmp_path / "task.json"
    task.saveTask(str(out))
    return json.loads(out.read_text())


# -- input and task file ------------------------------------------------------------------------

@pytest.mark.usefixtures("tiff_registry")
def test_input_rows(volume, tmp_path):
    _, path, _, _ = volume
    task = t.ZPunctaDetection()
    task.setInputFile(path, 0, 0, 0, 0.5)
    got = saved(task, tmp_path)
    assert (got["voxel_size_in_um_x"], got["voxel_size_in_um_y"], got["voxel_size_in_um_z"]) == (0.5, -1.0, -1.0)

    info = t.KelpInfo()
    info.voxelSizeUnit = t.VoxelSizeUnit.nm
    info.voxelSizeX, info.voxelSizeY, info.voxelSizeZ = 200.0, 250.0, 1000.0
    got = saved(t.ZPunctaDetection(path, info, 1), tmp_path)
    assert (got["voxel_size_in_um_x"], got["voxel_size_in_um_y"], got["voxel_size_in_um_z"]) == \
        pytest.approx((0.2, 0.25, 1.0), rel=1e-15)
    assert got["puncta_channel"] == 1

    with pytest.raises(t.ZException, match="no resolution info"):
        t.ZPunctaDetection(path, t.KelpInfo())
    with pytest.raises(t.ZException, match="invalid scene"):
        t.ZPunctaDetection(path, 0, 0, len(t.Kelp.readImgInfos(path)))
    with pytest.raises(TypeError):
        t.ZPunctaDetection(path, -1)
    # All sizes left at -1 keep the file's info; a plain ImageJ stack has no unit, so the task text
    # can not give micrometres.
    with pytest.raises(t.ZException, match="no resolution info"):
        t.ZPunctaDetection(path).saveTask(str(tmp_path / "no_unit.json"))


@pytest.mark.usefixtures("tiff_registry")
def test_task_file_keys_order_and_read_order(volume, tmp_path):
    _, path, _, _ = volume
    task = detection(path, setDendriteChannel=1, setSwcFiles=["a.swc", "b.swc"],
                     setResultPunctaFilename="p.apo", setAmbiguousFactor=1.5, setPunctaThreshold=40)
    got = saved(task, tmp_path)
    assert list(got) == KEYS
    assert got["swc_paths"] == ["a.swc", "b.swc"] and got["dendrite_channel"] == 1
    assert got["puncta_threshold"] == 40 and got["ambiguous_factor"] == 1.5
    assert repr(task).startswith("<_tessera.ZPunctaDetection {")

    loaded = t.ZPunctaDetection()
    loaded.loadTask(str(tmp_path / "task.json"))
    assert saved(loaded, tmp_path) == got

    bad = dict(got, puncta_channel=-1)
    (tmp_path / "bad.json").write_text(json.dumps(bad))
    with pytest.raises(Exception):
        t.ZPunctaDetection().loadTask(str(tmp_path / "bad.json"))

    ok = dict(got, dendrite_channel=-1)
    (tmp_path / "ok.json").write_text(json.dumps(ok))
    fine = t.ZPunctaDetection()
    fine.loadTask(str(tmp_path / "ok.json"))
    assert saved(fine, tmp_path)["dendrite_channel"] == -1

    # Without "ambiguous_factor" the load fails after the keys read before it.
    partial = {k: v for k, v in dict(got, puncta_threshold=77).items() if k != "ambiguous_factor"}
    (tmp_path / "partial.json").write_text(json.dumps(partial))
    target = t.ZPunctaDetection()
    with pytest.raises(Exception, match="out of range"):
        target.loadTask(str(tmp_path / "partial.json"))
    after = saved(target, tmp_path)
    assert after["puncta_threshold"] == 77 and after["input_file"] == path


# -- runs -----------------------------------------------------------------------------------------

def nearest(found, truth):
    """For every true (z, y, x), the distance to the nearest found centre (x, y, z rows)."""
    found = np.asarray(found)[:, [2, 1, 0]]
    return [float(np.min(np.linalg.norm(found - np.asarray(p), axis=1))) for p in truth]


@pytest.mark.usefixtures("tiff_registry")
def test_run_with_a_soma_finds_spots_and_soma_puncta(volume, tmp_path):
    _, path, _, dendrite = volume
    result, soma = tmp_path / "cell.puncta.vornp", tmp_path / "cell_soma.vornp"
    task = detection(path, setDendriteChannel=1, setResultPunctaFilename=str(result),
                     setResultSomaPunctaFilename=str(soma))
    log = tmp_path / "run.log"
    task.setLogFile(str(log))
    task.run()

    written = sorted(p.name for p in tmp_path.iterdir() if p.suffix == ".vornp")
    assert written == ["cell.puncta.vornp", "cell_filtered_puncta.vornp", "cell_soma.vornp",
                       "cell_soma_filtered_soma_puncta.vornp"]
    puncta = t.ZPuncta(str(result))
    centres = [(p.x, p.y, p.z) for p in puncta.data]
    assert max(nearest(centres, SPOTS)) < 0.5
    soma_puncta = t.ZPuncta(str(soma)).data
    assert len(soma_puncta) >= 1
    _, grown = somata_by_scipy(dendrite)
    for p in soma_puncta:
        xyz = np.asarray(p.voxelLocations)
        assert grown[xyz[:, 2], xyz[:, 1], xyz[:, 0]].all()

    # The thresholds the run found are stored and reused: a second save holds them.
    got = saved(task, tmp_path)
    assert got["puncta_threshold"] >= 3 and got["soma_puncta_threshold"] >= got["puncta_threshold"]
    text = log.read_text()
    assert "Start Soma Detection" in text and "Use Puncta Threshold in Soma Area: " in text
    assert "Max Dendrite Tube Radius: 2.6um" in text and "Saturate Intensity: 255" in text


@pytest.mark.usefixtures("tiff_registry")
def test_runs_that_write_nothing_or_find_no_soma(volume, tmp_path):
    folder, path, puncta, _ = volume
    task = detection(path, setPunctaThreshold=97)
    task.run()
    assert saved(task, tmp_path)["puncta_threshold"] == 97
    assert not [p for p in tmp_path.iterdir() if p.suffix not in (".json", ".tif")]

    # A dendrite channel without anything bright: no soma, empty soma files.
    empty = write_imagej(folder / "nosoma.tif", np.stack([puncta, np.zeros_like(puncta)]))
    soma = tmp_path / "soma.apo"
    log = tmp_path / "nosoma.log"
    task = detection(empty, setDendriteChannel=1, setResultSomaPunctaFilename=str(soma))
    task.setLogFile(str(log))
    task.run()
    assert "Can not detect any soma!" in log.read_text()
    assert len(t.ZPuncta(str(soma)).data) == 0 and (tmp_path / "soma_filtered_soma_puncta.vornp").exists()


@pytest.mark.usefixtures("tiff_registry")
@pytest.mark.parametrize("setter, value, text", [
    ("setDendriteChannel", 2, "Wrong dendrite channel: 2. Abort."),
    ("setDendriteChannel", -2, "Wrong dendrite channel: -2. Abort."),
    ("setDendriteThreshold", float("nan"), "Dendrite threshold is not a number"),
])
def test_bad_runs_fail_with_their_texts(volume, tmp_path, setter, value, text):
    _, path, _, _ = volume
    task = detection(path, setDendriteChannel=1)
    getattr(task, setter)(value)
    with pytest.raises(t.ZException, match=text.replace(".", r"\.")):
        task.run()


@pytest.mark.usefixtures("tiff_registry")
def test_bad_inputs_keep_old_results(volume, tmp_path):
    _, path, _, _ = volume
    bad = detection(path)
    bad.setInputFile(path, 5, 0, 0, 1.0, 1.0, 1.0)
    with pytest.raises(t.ZException, match=r"Wrong puncta channel: 5\. Abort\."):
        bad.run()
    # A dendrite channel with voxel sizes that are not all positive.
    task = t.ZPunctaDetection(path)
    task.setInputFile(path, 0, 0, 0, 0.5)
    task.setDendriteChannel(1)
    result = tmp_path / "old.apo"
    result.write_text("old\n")
    task.setResultPunctaFilename(str(result))
    with pytest.raises(t.ZException, match="Voxel Size not set"):
        task.run()
    assert result.read_text() == "old\n"
    task = detection(path, setSwcFiles=[str(tmp_path / "missing.swc")], setResultPunctaFilename=str(result))
    with pytest.raises(t.ZException):
        task.run()
    assert result.read_text() == "old\n"


@pytest.mark.usefixtures("tiff_registry")
@pytest.mark.parametrize("setter, value, soma_found", [
    ("setDendriteThreshold", 300.0, False),   # above the 8-bit range: no voxel
    ("setDendriteThreshold", -5.0, True),     # below it: every voxel
    ("setMaxDendriteTubeRadiusInUm", 0.1, True),  # an element one voxel wide
])
def test_dendrite_settings_beyond_the_usual_range_run(volume, tmp_path, setter, value, soma_found):
    _, path, _, _ = volume
    log = tmp_path / "run.log"
    task = detection(path, setDendriteChannel=1, setPunctaThreshold=60)
    getattr(task, setter)(value)
    task.setLogFile(str(log))
    task.run()
    assert ("Can not detect any soma!" in log.read_text()) != soma_found


def test_printed_form_without_a_task_text():
    assert repr(t.ZPunctaDetection()) == ('<_tessera.ZPunctaDetection (no task text: no resolution info: no input file '
                                          'set (setInputFile, task key "input_file"))>')


def write_swc(path, rows):
    path.write_text("".join(f"{i + 1} {kind} {x} {y} {z} {r} {parent}\n"
                            for i, (kind, x, y, z, r, parent) in enumerate(rows)))
    return str(path)


@pytest.mark.usefixtures("tiff_registry")
def test_trees_get_their_puncta_files_and_colliding_names_are_refused(volume, tmp_path):
    _, path, _, _ = volume
    # Tree 1 follows the tube along x at y 48 from the soma; tree 2 the tube along y at x 96.
    tree1 = write_swc(tmp_path / "n1.swc", [(1, 96, 48, 5, 9, -1), (3, 80, 48, 4.5, 1, 1), (3, 50, 48, 4.5, 1, 2),
                                           (3, 10, 48, 4.5, 1, 3)])
    tree2 = write_swc(tmp_path / "n2.v2.swc", [(1, 96, 48, 5, 9, -1), (3, 96, 30, 4.5, 1, 1),
                                               (3, 96, 10, 4.5, 1, 2)])
    task = detection(path, setDendriteChannel=1, setSwcFiles=[tree1, tree2], setPunctaThreshold=60)
    task.run()
    for name in ["n1_puncta.vornp", "n1_soma_puncta.vornp", "n2_puncta.vornp", "n2_soma_puncta.vornp"]:
        assert (tmp_path / name).exists(), name
    on_tube = [(p.x, p.y, p.z) for p in t.ZPuncta(str(tmp_path / "n1_puncta.vornp")).data]
    assert min(nearest(on_tube, [(4.5, 48.4, 50.2)])) < 0.5
    assert all(abs(p.x - 96) < 3 for p in t.ZPuncta(str(tmp_path / "n2_puncta.vornp")).data)

    # n.1.swc and n.2.swc would both write n_puncta.vornp: refused before any file is written.
    clash = tmp_path / "clash"
    clash.mkdir()
    a = write_swc(clash / "n.1.swc", [(1, 96, 48, 5, 9, -1)])
    b = write_swc(clash / "n.2.swc", [(1, 96, 48, 5, 9, -1)])
    result = clash / "cell.apo"
    task = detection(path, setDendriteChannel=1, setSwcFiles=[a, b], setResultPunctaFilename=str(result))
    with pytest.raises(t.ZException, match=r"n_puncta\.vornp would hold both the puncta of .*n\.1\.swc and "
                                           r"the puncta of .*n\.2\.swc"):
        task.run()
    assert sorted(p.name for p in clash.iterdir()) == ["n.1.swc", "n.2.swc"]


def test_task_benchmark_quick_run_finds_its_spots():
    from benchsupport import run_quick
    out = run_quick("puncta_task_benchmark.py")
    assert "recall 1.000" in out and "soma detection" in out


@pytest.mark.usefixtures("tiff_registry")
def test_puncta_two_trees_claim_alike_go_to_the_ambiguous_file(volume, tmp_path):
    _, path, _, _ = volume
    # Two equal traces beside the tube, 2 voxels off it: the punctum on the tube lies within reach of
    # both trees' branches but inside neither (a punctum inside a branch costs 0 on both), so its
    # paths cost the same and a factor of 2 makes it ambiguous; the file is named after the first
    # SWC file and neither tree's file holds it.
    rows = [(1, 96, 48, 5, 9, -1), (3, 80, 50.5, 4.5, 0.5, 1), (3, 50, 50.5, 4.5, 0.5, 2), (3, 10, 50.5, 4.5, 0.5, 3)]
    first = write_swc(tmp_path / "first.swc", rows)
    second = write_swc(tmp_path / "second.swc", rows)
    task = detection(path, setDendriteChannel=1, setSwcFiles=[first, second], setPunctaThreshold=60,
                     setAmbiguousFactor=2.0)
    task.run()
    ambiguous = t.ZPuncta(str(tmp_path / "first_ambiguous_puncta.vornp")).data
    assert min(nearest([(p.x, p.y, p.z) for p in ambiguous], [(4.5, 48.4, 50.2)])) < 0.5
    for name in ["first_puncta.vornp", "second_puncta.vornp"]:
        assert all(abs(p.y - 48) > 3 for p in t.ZPuncta(str(tmp_path / name)).data), name
