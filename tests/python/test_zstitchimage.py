"""ZStitchImage: the task object from Python (setters, task files, printed form, argument types) and
stitching runs of a tifffile-written 3 x 3 mosaic cut with overlap and jitter from a smoothed-noise
ground truth, checked against the ground truth, scikit-image's phase correlation and a NumPy reader of
the per-channel Vaa3D raw files; restitch runs of a CZI mosaic (czifixtures.py) whose stored tile
positions are off."""
import json
import os
import re
import struct
import subprocess
import sys
import time

import numpy as np
import pytest
import scipy.ndimage
import tifffile
from PIL import Image
from skimage.registration import phase_cross_correlation

import _tessera as t
import hostilesupport
from czifixtures import Tile, overlapping_mosaic_tiles, plane_dims, write_czi
from opencounter import OpenCounter
from tiffsupport import tiff_registry, write_imagej  # noqa: F401

T = 200        # tile width and height
STEP = 180     # 10 % overlap
JITTER = 5
MATCH = re.compile(r"img (\d+) -- img (\d+), img \d+ position hint: .*, offset: "
                   r"\((-?\d+), (-?\d+), (-?\d+), (-?\d+), (-?\d+)\), NCC: ")


def read_v3draw(path):
    """The voxels of a Vaa3D raw file (24-byte signature, byte order, 2-byte voxel size, four
    32-bit sizes x, y, z, c), shaped (C, Z, Y, X)."""
    raw = open(path, "rb").read()
    endian = ">" if raw[24:25] in (b"B", b"b") else "<"
    (bpv,) = struct.unpack(endian + "H", raw[25:27])
    sizes = struct.unpack(endian + "4I", raw[27:43])
    return np.frombuffer(raw[43:], np.dtype(f"{endian}u{bpv}")).reshape(sizes[::-1])


@pytest.fixture(scope="module")
def mosaic(tmp_path_factory):
    """Nine tiles (row-major tile1.tif ... tile9.tif, 2 channels, 4 planes, uint16) and where each
    lies in the ground truth (x, y)."""
    folder = tmp_path_factory.mktemp("mosaic")
    rng = np.random.default_rng(44)
    size = 2 * STEP + T + 4 * JITTER
    noise = rng.normal(size=(2, 4, size, size))
    truth = scipy.ndimage.gaussian_filter(noise, (0, 0.7, 2.5, 2.5))
    truth = ((truth - truth.min()) / np.ptp(truth) * 60000 + 1000).astype(np.uint16)
    positions, files = [], []
    for k in range(9):
        row, col = divmod(k, 3)
        x = 2 * JITTER + col * STEP + int(rng.integers(-JITTER, JITTER + 1))
        y = 2 * JITTER + row * STEP + int(rng.integers(-JITTER, JITTER + 1))
        positions.append((x, y))
        files.append(write_imagej(folder / f"tile{k + 1}.tif", truth[:, :, y:y + T, x:x + T]))
    conn = folder / "conn.txt"
    lines = [f"{k + 1} {k + 2} Right" for k in range(9) if k % 3 != 2]
    lines += [f"{k + 1} {k + 4} Down" for k in range(6)]
    conn.write_text("# img1 img2 position\n" + "\n".join(lines) + "\n")
    matrix = folder / "grid.txt"
    matrix.write_text("1 2 3\n4 5 6\n7 8 9\n")
    picture = np.zeros((3 * 12 + 4, 3 * 12 + 4), np.uint8)
    for r in range(3):
        for c in range(3):
            picture[4 + 12 * r:12 + 12 * r, 4 + 12 * c:12 + 12 * c] = 255
    Image.fromarray(picture).save(folder / "selection.png")
    return {"folder": folder, "truth": truth, "positions": positions, "files": files,
            "conn": str(conn), "matrix": str(matrix), "selection": str(folder / "selection.png")}


def covered_equal(result, truth, positions, channels=slice(None)):
    """Every voxel of the result that a tile covers equals the ground truth there."""
    x0 = min(p[0] for p in positions)
    y0 = min(p[1] for p in positions)
    width = max(p[0] for p in positions) + T - x0
    height = max(p[1] for p in positions) + T - y0
    assert result.shape[-2:] == (height, width)
    for x, y in positions:
        np.testing.assert_array_equal(result[channels, :, y - y0:y - y0 + T, x - x0:x - x0 + T],
                                      truth[channels, :, y:y + T, x:x + T])


def logged_offsets(log):
    return {(int(m[1]), int(m[2])): tuple(int(v) for v in m.groups()[2:]) for m in MATCH.finditer(log)}


def stitch(mosaic, out, configure, mode=t.ImgMergeMode.Max, multithreading=True):
    task = t.ZStitchImage()
    task.setInputFilenames(mosaic["files"])
    task.setResultFilename(str(out))
    task.setMergeMode(mode)
    task.setUseMultithreading(multithreading)
    task.setLogFile(str(out) + ".log")
    configure(task)
    task.run()
    return t.Kelp(str(out)).data[0], open(str(out) + ".log").read()


CONFIGS = {
    "blind": lambda task, m: task.setBlindStitching(),
    "layout": lambda task, m: task.setTileGridFromLayout(3, 3),
    "matrix": lambda task, m: task.setTileGridFromMatrixFile(m["matrix"]),
    "selection": lambda task, m: task.setTileGridFromTileSelectionImage(m["selection"]),
    "connections": lambda task, m: task.setConnInfoFromConnTextFile(m["conn"]),
}


@pytest.mark.parametrize("config", CONFIGS)
def test_configurations_rebuild_the_ground_truth(tmp_path, tiff_registry, mosaic, config):
    result, log = stitch(mosaic, tmp_path / "out.tif", lambda task: CONFIGS[config](task, mosaic))
    covered_equal(result, mosaic["truth"], mosaic["positions"])
    offsets = logged_offsets(log)
    pos = mosaic["positions"]
    neighbours = [(k, k + 1) for k in range(9) if k % 3 != 2] + [(k, k + 3) for k in range(6)]
    for f, m in neighbours:
        assert offsets[(f + 1, m + 1)][:3] == (pos[m][0] - pos[f][0], pos[m][1] - pos[f][1], 0)
    assert LOOP not in log
    if config != "blind":
        assert len(offsets) == 12
        assert "using maximum " in log and " threads to stitch." in log


def test_offsets_agree_with_phase_correlation(tmp_path, tiff_registry, mosaic):
    _, log = stitch(mosaic, tmp_path / "out.tif", lambda task: task.setTileGridFromLayout(3, 3))
    offsets = logged_offsets(log)
    tiles = [tifffile.imread(f)[:, 0] for f in mosaic["files"]]  # (Z, Y, X) of channel 0
    width = 40
    ones = np.ones((4, T, width), bool)
    for (f, m), offset in offsets.items():
        fixed, moving = tiles[f - 1], tiles[m - 1]
        right = m - f == 1
        if right:
            strips = fixed[:, :, T - width:], moving[:, :, :width]
        else:
            strips = (np.swapaxes(fixed[:, T - width:, :], 1, 2), np.swapaxes(moving[:, :width, :], 1, 2))
        shift = phase_cross_correlation(*strips, reference_mask=ones, moving_mask=ones, overlap_ratio=0.1)
        shift = np.asarray(shift[0] if isinstance(shift, tuple) else shift).round().astype(int)
        along, across = T - width + shift[2], shift[1]
        assert offset[:3] == ((along, across, 0) if right else (across, along, 0)), (f, m)


@pytest.mark.parametrize("mode", [t.ImgMergeMode.First, t.ImgMergeMode.Mean], ids=lambda m: m.name)
def test_merge_modes_keep_the_ground_truth(tmp_path, tiff_registry, mosaic, mode):
    result, _ = stitch(mosaic, tmp_path / "out.tif", lambda task: task.setConnInfoFromConnTextFile(mosaic["conn"]),
                       mode=mode, multithreading=False)
    covered_equal(result, mosaic["truth"], mosaic["positions"])


@pytest.mark.parametrize("multithreading", [True, False], ids=["parallel", "serial"])
def test_per_channel_files_hold_full_and_half_resolution(tmp_path, tiff_registry, mosaic, multithreading):
    result, log = stitch(mosaic, tmp_path / "a.b.tif", lambda task: task.setTileGridFromLayout(3, 3),
                         multithreading=multithreading)
    # Written in the order ch1, ch1_downsampled, ch2, ..., whatever is written beside them.
    names = ["a_ch1.v3draw", "a_ch1_downsampled.v3draw", "a_ch2.v3draw", "a_ch2_downsampled.v3draw"]
    times = [(tmp_path / n).stat().st_mtime_ns for n in names]
    assert times == sorted(times)
    for ch in (1, 2):
        full = read_v3draw(tmp_path / f"a_ch{ch}.v3draw")
        np.testing.assert_array_equal(full[0], result[ch - 1])
        half = read_v3draw(tmp_path / f"a_ch{ch}_downsampled.v3draw")
        z, y, x = result[ch - 1].shape
        assert half.shape == (1, z, (y + 1) // 2, (x + 1) // 2)
        block = result[ch - 1][:, :2, :2].astype(np.uint64)
        assert half[0, 0, 0, 0] == block[0].sum() // 4
    assert not (tmp_path / "a.b_ch1.v3draw").exists()
    assert f"{tmp_path / 'a.b.tif'} saved." in log


@pytest.mark.parametrize("fault", ["full-disk", "ch1-is-a-folder"])
@pytest.mark.parametrize("multithreading", [True, False], ids=["parallel", "serial"])
def test_a_failed_channel_file_leaves_the_old_files(tmp_path, tiff_registry, mosaic, fault, multithreading):
    """A channel's two files are written together and put in place in their order: when the full
    file fails, in its write (past RLIMIT_FSIZE, as on a full disk) or in its rename (a folder holds
    its name), neither it nor any later channel file replaces the old one, and no temporary file
    is left."""
    names = ["out.v3draw", "out_ch1.v3draw", "out_ch1_downsampled.v3draw", "out_ch2.v3draw",
             "out_ch2_downsampled.v3draw"]
    for name in names:
        (tmp_path / name).write_bytes(b"old")
    out = tmp_path / "out.v3draw"
    if fault == "ch1-is-a-folder":
        (tmp_path / "out_ch1.v3draw").unlink()
        (tmp_path / "out_ch1.v3draw").mkdir()
        with pytest.raises(t.ZException, match="Can not remove existing file .*out_ch1.v3draw"):
            stitch(mosaic, out, lambda task: task.setTileGridFromLayout(3, 3), multithreading=multithreading)
        kept = names[2:]
    else:
        # The result and each full-resolution channel file hold more than 1 MiB, each half less.
        prepare = ("task = t.ZStitchImage()\ntask.setInputFilenames(%r)\ntask.setResultFilename(target)\n"
                   "task.setUseMultithreading(%r)\ntask.setTileGridFromLayout(3, 3)"
                   % ([str(f) for f in mosaic["files"]], multithreading))
        done = hostilesupport.save_past_file_size_limit(prepare, "task.run()", out, 1 << 20)
        assert done.startswith("refused ") and "File write failed" in done, done
        kept = names
    for name in kept:
        assert (tmp_path / name).read_bytes() == b"old", name
    assert not [n for n in os.listdir(tmp_path) if n.startswith("~$")]


def test_second_set_stacks_its_channels_after_the_first(tmp_path, tiff_registry, mosaic):
    folder = tmp_path / "second"
    folder.mkdir()
    truth = mosaic["truth"]
    files2 = []
    for k, (x, y) in enumerate(mosaic["positions"]):
        files2.append(write_imagej(folder / f"s{k + 1}.tif", truth[1:, :, y:y + T, x:x + T]))

    def configure(task):
        task.setConnInfoFromConnTextFile(mosaic["conn"])
        task.set2ndInput(files2, 0, [], [], 1, 0)
        task.setMaxOverlapRate(1.0)

    result, log = stitch(mosaic, tmp_path / "out.tif", configure)
    assert result.shape[0] == 3
    covered_equal(result[:2], truth, mosaic["positions"])
    covered_equal(result[2:], truth[1:], mosaic["positions"])
    offsets = logged_offsets(log)
    assert offsets[(1, 10)] == (0, 0, 0, 2, 0)


@pytest.mark.parametrize("axis", ["time", "depth"])
def test_one_file_splits_into_tiles(tmp_path, tiff_registry, mosaic, axis):
    truth = mosaic["truth"][0]
    x0, y0 = 10, 10
    offsets = [(0, 0), (174, 3), (2, 176), (176, 178)]
    parts = [truth[:, y0 + dy:y0 + dy + T, x0 + dx:x0 + dx + T] for dx, dy in offsets]  # (Z, Y, X) each
    path = str(tmp_path / "one.tif")
    if axis == "time":
        tifffile.imwrite(path, np.stack(parts), imagej=True, metadata={"axes": "TZYX"})
    else:
        parts = [part[:3] for part in parts]  # 12 planes, 3 a tile
        tifffile.imwrite(path, np.concatenate(parts), imagej=True, metadata={"axes": "ZYX"})
    conn = tmp_path / "conn.txt"
    conn.write_text("1 2 Right\n3 4 Right\n1 3 Down\n2 4 Down\n")
    task = t.ZStitchImage()
    task.setInputFilenames([path])
    task.setResultFilename(str(tmp_path / "out.tif"))
    task.setConnInfoFromConnTextFile(str(conn))
    task.setStartResolution(0, 0, 0)
    task.setLogFile(str(tmp_path / "log.txt"))
    task.run()
    log = open(tmp_path / "log.txt").read()
    assert f"trying to split the input image by {'time points' if axis == 'time' else 'depth'}" in log
    result = t.Kelp(str(tmp_path / "out.tif")).data[0][0]
    for (dx, dy), part in zip(offsets, parts):
        np.testing.assert_array_equal(result[:, dy:dy + T, dx:dx + T], part)


def test_reversed_pairs_give_one_answer_serial_and_parallel(tmp_path, tiff_registry, mosaic):
    conn = tmp_path / "conn.txt"
    conn.write_text("1 2 Right\n2 1 Down\n")
    files = mosaic["files"][:2]
    outputs = []
    for run in range(21):
        task = t.ZStitchImage()
        task.setInputFilenames(files)
        task.setResultFilename(str(tmp_path / f"out{run}.tif"))
        task.setConnInfoFromConnTextFile(str(conn))
        task.setUseMultithreading(run > 0)
        task.setStartResolution(0, 0, 0)
        task.setLogFile(str(tmp_path / f"log{run}.txt"))
        task.run()
        outputs.append((t.Kelp(str(tmp_path / f"out{run}.tif")).data[0],
                        logged_offsets(open(tmp_path / f"log{run}.txt").read())))
    assert list(outputs[0][1]) == [(1, 2)]
    for result, offsets in outputs[1:]:
        assert offsets == outputs[0][1]
        np.testing.assert_array_equal(result, outputs[0][0])


# ---------------------------------------------------------------------------------------------
# Default runs on tiles cut from a known texture: the source exactly, or a clear error


def texture(shape, seed, dtype=np.uint16, sigma=2.5):
    """Seeded white noise smoothed by a Gaussian of sigma on x and y (0.7 on z)."""
    noise = np.random.default_rng(seed).normal(size=shape)
    field = scipy.ndimage.gaussian_filter(noise, [0.7] * (len(shape) - 2) + [sigma, sigma])
    return ((field - field.min()) / np.ptp(field) * 60000 + 1000).astype(dtype)


def cut_grid(folder, rows, cols, size, overlap, depth=1, seed=1, dtype=np.uint16, gap=None, sigma=2.5):
    """Tiles tile1.tif ... (row by row) of size x size (x depth) cut at the step size - overlap x size
    (or size + gap) from one texture, and the texture they cover."""
    step = size + gap if gap is not None else size - int(round(size * overlap))
    shape = ((depth,) if depth > 1 else ()) + ((rows - 1) * step + size, (cols - 1) * step + size)
    truth = texture(shape, seed, dtype, sigma)
    files = []
    for r in range(rows):
        for c in range(cols):
            files.append(str(folder / f"tile{len(files) + 1}.tif"))
            tifffile.imwrite(files[-1], truth[..., r * step:r * step + size, c * step:c * step + size],
                             photometric="minisblack")
    return truth, files


def default_run(files, out, rows, cols, configure=None):
    task = t.ZStitchImage()
    task.setInputFilenames(files)
    task.setResultFilename(str(out))
    task.setTileGridFromLayout(rows, cols)
    task.setLogFile(str(out) + ".log")
    if configure:
        configure(task)
    task.run()
    result = np.asarray(t.Kelp(str(out)).data[0])[0]  # (Z, Y, X) of channel 0
    return (result[0] if result.shape[0] == 1 else result), open(str(out) + ".log").read()


LOOP = "disagree around a loop of good pairs"
# (rows, cols, tile size, overlap, depth): at most 15 % (the default overlap rate) the source comes
# back exactly; beyond it no offset of the search fits and the run fails without writing.
DEFAULT_CASES = [
    (2, 2, 300, 0.05, 1), (2, 2, 300, 0.1, 1), (2, 2, 300, 0.15, 1), (2, 2, 300, 0.2, 1), (2, 2, 300, 0.3, 1),
    (2, 2, 400, 0.1, 1), (2, 2, 512, 0.1, 1), (2, 2, 600, 0.1, 1), (2, 2, 1024, 0.05, 1), (2, 2, 2048, 0.1, 1),
    (2, 2, 2048, 0.3, 1), (3, 4, 256, 0.1, 1), (3, 4, 320, 0.3, 1), (2, 2, 256, 0.1, 16), (2, 2, 300, 0.25, 8),
]


@pytest.mark.parametrize("case", DEFAULT_CASES, ids=lambda c: "{}x{}_{}px_{}pct_z{}".format(c[0], c[1], c[2],
                                                                                          int(c[3] * 100), c[4]))
def test_default_runs_give_the_source_or_fail(tmp_path, tiff_registry, case):
    rows, cols, size, overlap, depth = case
    truth, files = cut_grid(tmp_path, rows, cols, size, overlap, depth)
    out = tmp_path / "out.tif"
    if overlap <= 0.15:
        result, log = default_run(files, out, rows, cols)
        assert result.shape[-2:] == truth.shape[-2:]
        np.testing.assert_array_equal(result, truth)
        assert "weak match" not in log and "not used to place the tiles" not in log
        assert LOOP not in log
    else:
        # The message names the setting that bounds the search.
        with pytest.raises(t.ZException, match=r"No pair of tiles matched well enough to place them .*the maximum "
                                               r"overlap rate \(0\.15\) lets the search look"):
            default_run(files, out, rows, cols)
        assert not out.exists() and not list(tmp_path.glob("out_ch*"))


def write_2x2_cuts(tmp_path, picture, step, size):
    """Tiles of size x size cut row by row from the picture every `step` pixels, as TIFF files."""
    files = []
    for r in range(2):
        for c in range(2):
            files.append(str(tmp_path / f"tile{len(files) + 1}.tif"))
            tifffile.imwrite(files[-1], picture[r * step:r * step + size, c * step:c * step + size],
                             photometric="minisblack")
    return files


# 2 x 2 grids cut from a binary silhouette (the horse of scikit-image, inverted, scaled up by an
# integer factor; zoom, cut corner x and y, tile size, overlap): the coarse stage's best offset
# lies near a wrong one, which scores NCC 1 or close over a smaller overlap at full size, and the
# true offset's coarse peak comes second or third. Default runs used to place a tile there.
SILHOUETTE_CASES = [(3, 451, 72, 369, 0.1), (2, 312, 103, 192, 0.08), (2, 326, 53, 220, 0.12), (2, 143, 25, 309, 0.1)]


@pytest.mark.parametrize("case", SILHOUETTE_CASES, ids=lambda c: "zoom{}_{}_{}_{}px_{}pct".format(
    c[0], c[1], c[2], c[3], int(c[4] * 100)))
def test_silhouette_cuts_find_the_true_coarse_peak(tmp_path, tiff_registry, case):
    from skimage.data import horse
    zoom, x0, y0, size, overlap = case
    picture = np.kron(~horse(), np.ones((zoom, zoom), bool)).astype(np.uint8) * 200 + 20
    step = size - int(round(size * overlap))
    truth = picture[y0:y0 + step + size, x0:x0 + step + size]
    files = write_2x2_cuts(tmp_path, truth, step, size)
    result, log = default_run(files, tmp_path / "out.tif", 2, 2)
    np.testing.assert_array_equal(result, truth)
    offsets = logged_offsets(log)
    for pair, expected in {(1, 2): (step, 0), (3, 4): (step, 0), (1, 3): (0, step), (2, 4): (0, step)}.items():
        placed = f"img {pair[0]} -- img {pair[1]}: " not in log  # no refusal line for the pair
        if placed:
            assert offsets[pair][:2] == expected, pair


OUTSIDE = "the best lies outside the searched range; not used to place the tiles"
CHANCE = "is not significant for the smoothness of the overlap"
# 2 x 2 grids on smooth textures (sigma, tile size, overlap or gap, the refusals the log must show):
# shifted copies of a smooth field correlate highly by chance over small overlaps, and a true
# overlap beyond the search's range can draw the refinement past it. Default runs used to write a
# mosaic of the wrong size for each of them, several without any warning.
SMOOTH_CASES = [
    (6, 300, 0.2, None, {CHANCE}), (10, 300, 0.2, None, {OUTSIDE, CHANCE}), (10, 300, 0.3, None, {CHANCE}),
    (10, 1024, 0.2, None, {CHANCE}), (10, 1024, 0.3, None, {CHANCE}), (6, 1024, 0, 0, {CHANCE}),
    (6, 300, 0, 10, {CHANCE}),
]


@pytest.mark.parametrize("case", SMOOTH_CASES, ids=lambda c: "sigma{}_{}px_{}".format(
    c[0], c[1], f"{int(c[2] * 100)}pct" if c[3] is None else f"gap{c[3]}"))
def test_chance_matches_on_smooth_textures_place_no_tile(tmp_path, tiff_registry, case):
    sigma, size, overlap, gap, reasons = case
    truth, files = cut_grid(tmp_path, 2, 2, size, overlap, gap=gap, sigma=sigma)
    out = tmp_path / "out.tif"
    try:
        result, log = default_run(files, out, 2, 2)
    except t.ZException as e:
        assert "No pair of tiles matched well enough" in str(e)
        assert not out.exists() and not list(tmp_path.glob("out_ch*"))
        log = open(str(out) + ".log").read()
    else:
        np.testing.assert_array_equal(result, truth)
    refused = [line for line in log.splitlines() if "not used to place the tiles" in line]
    for reason in reasons:
        assert any(reason in line for line in refused), reason


def test_good_pairs_that_do_not_close_their_loop_warn_naming_the_tiles(tmp_path, tiff_registry):
    """Tiles overlapping by 20 % of a brick wall: at the default overlap rate every pair is taken at a
    wrong offset of high NCC, the run writes a mosaic of the wrong size, and around the square the
    four offsets disagree by (5, 42) voxels."""
    from skimage import data
    size, step = 300, 240
    wall = data.brick().astype(np.float64) / 255
    extent = step + size
    wall = scipy.ndimage.zoom(wall, extent / min(wall.shape) * 1.001, order=1)
    y0, x0 = (wall.shape[0] - extent) // 2, (wall.shape[1] - extent) // 2
    picture = np.round(wall[y0:y0 + extent, x0:x0 + extent] * 255).clip(0, 255).astype(np.uint8)
    files = write_2x2_cuts(tmp_path, picture, step, size)
    result, log = default_run(files, tmp_path / "out.tif", 2, 2)
    assert result.shape != picture.shape
    assert "not used to place the tiles" not in log and len(logged_offsets(log)) == 4
    warnings = [line for line in log.splitlines() if line.startswith("W") and LOOP in line]
    assert len(warnings) == 1, log
    for k in range(1, 5):
        assert f"{k} ({tmp_path / f'tile{k}.tif'})" in warnings[0]
    assert "maximum overlap rate (0.15)" in warnings[0]
    # The disagreement named is the one of the logged offsets around the square, well beyond a
    # voxel per pair.
    o = {pair: np.array(offset[:3]) for pair, offset in logged_offsets(log).items()}
    around = o[(1, 2)] + o[(2, 4)] - o[(3, 4)] - o[(1, 3)]
    named = np.array([int(v) for v in re.search(r"by \((-?\d+), (-?\d+), (-?\d+)\) voxels", warnings[0]).groups()])
    np.testing.assert_array_equal(np.abs(named), np.abs(around))
    assert np.abs(around).max() > 4


# The range rule judges what the search looked at: a narrower moving tile inside the fixed one at
# rate 1 (the refinement ends past the strip, by the overlap's own extent) is used, and a blind
# stitch refuses an overlap beyond the limit on both x and y as a hinted one does on its axis.
@pytest.mark.parametrize("case", ["rate1_inside", "blind_beyond"])
def test_the_range_rule_follows_the_search(tmp_path, tiff_registry, case):
    truth = texture((1, 1, 200, 400), seed=3)[0, 0]
    if case == "rate1_inside":
        tiles = [truth[:, :200], truth[:, 99:199]]
    else:
        tiles = [truth[:, :200], truth[:, 168:368]]
    files = []
    for k, tile in enumerate(tiles):
        files.append(str(tmp_path / f"t{k + 1}.tif"))
        tifffile.imwrite(files[-1], tile, photometric="minisblack")
    out = tmp_path / "out.tif"
    task = t.ZStitchImage()
    task.setInputFilenames(files)
    task.setResultFilename(str(out))
    task.setLogFile(str(tmp_path / "run.log"))
    if case == "rate1_inside":
        conn = tmp_path / "conn.txt"
        conn.write_text("1 2 Right\n")
        task.setConnInfoFromConnTextFile(str(conn))
        task.setMaxOverlapRate(1.0)
        task.run()
        np.testing.assert_array_equal(np.asarray(t.Kelp(str(out)).data[0])[0, 0], tiles[0])
        assert "not used to place the tiles" not in (tmp_path / "run.log").read_text()
    else:
        task.setBlindStitching()
        task.setMaxOverlapRate(0.15)
        with pytest.raises(t.ZException, match="No pair of tiles matched well enough"):
            task.run()
        assert not out.exists()
        assert "on x and y, more than the 30 and 30 the search allows" in (tmp_path / "run.log").read_text()


# A mosaic that does not fit the memory: the merge writes the result tile by tile, the channel files
# plane by plane from the tiles. _vorn_testing runs the task in its own copy of the library, where
# SystemMemoryOverride reaches the merge; the same task run by _tessera builds the mosaic whole.
# (rows, cols, tile size, overlap, channels, planes): every mosaic extent is even, so NumPy's 2 x 2
# block sums give the half files.
SHRUNK_CASES = [(2, 2, 300, 30, 1, 1), (2, 2, 256, 26, 2, 4)]


@pytest.mark.parametrize("case", SHRUNK_CASES, ids=lambda c: "{}x{}_{}px_c{}_z{}".format(*c[:3], *c[4:]))
def test_channel_files_of_a_mosaic_saved_tile_by_tile_equal_the_whole_run(tmp_path, tiff_registry, case):
    import _vorn_testing as vt
    rows, cols, size, overlap, channels, depth = case
    step = size - overlap
    height, width = (rows - 1) * step + size, (cols - 1) * step + size
    truth = texture((channels, depth, height, width), seed=5)
    # Each tile brighter than the one before (matching is blind to that): the overlaps differ, and
    # only the maximum of the covering tiles gives the reference.
    expected = np.zeros_like(truth)
    files = []
    for k in range(rows * cols):
        y, x = divmod(k, cols)
        y, x = y * step, x * step
        tile = truth[:, :, y:y + size, x:x + size] + np.uint16(40 * k)
        files.append(write_imagej(tmp_path / f"tile{k + 1}.tif", tile))
        np.maximum(expected[:, :, y:y + size, x:x + size], tile, out=expected[:, :, y:y + size, x:x + size])

    def run(name, shrunk):
        folder = tmp_path / name
        folder.mkdir()
        task = t.ZStitchImage()
        task.setInputFilenames(files)
        task.setResultFilename(str(folder / "out.tif"))
        task.setTileGridFromLayout(rows, cols)
        task.setLogFile(str(folder / "run.log"))
        if shrunk:
            path = str(folder / "task.json")
            task.saveTask(path)
            # Below three times the mosaic: the merge cannot build it whole.
            with vt.stitch.SystemMemoryOverride(3 * expected.nbytes - 1):
                vt.stitch.run_stitch_task(path)
        else:
            task.run()
        result = np.asarray(t.Kelp(str(folder / "out.tif")).data[0])
        files_of = [(read_v3draw(folder / f"out_ch{c}.v3draw")[0],
                     read_v3draw(folder / f"out_ch{c}_downsampled.v3draw")[0]) for c in range(1, channels + 1)]
        return result, files_of

    whole, whole_files = run("whole", False)
    tiled, tiled_files = run("tiled", True)
    np.testing.assert_array_equal(whole, expected)
    np.testing.assert_array_equal(tiled, expected)
    # The result written plane by plane from the tiles is the whole write's file, byte for byte: a
    # page per plane, the channels as separate LZW strips (tifffile reads the tags; it decodes LZW
    # only with imagecodecs).
    assert (tmp_path / "tiled" / "out.tif").read_bytes() == (tmp_path / "whole" / "out.tif").read_bytes()
    with tifffile.TiffFile(tmp_path / "tiled" / "out.tif") as tif:
        assert [p.shape for p in tif.pages] == [(channels, height, width) if channels > 1 else (height, width)] * depth
        assert {p.compression for p in tif.pages} == {tifffile.COMPRESSION.LZW}
    for c in range(channels):
        full, half = tiled_files[c]
        np.testing.assert_array_equal(full, whole_files[c][0])
        np.testing.assert_array_equal(half, whole_files[c][1])
        np.testing.assert_array_equal(full, tiled[c])
        sums = tiled[c].astype(np.uint64).reshape(depth, height // 2, 2, width // 2, 2).sum(axis=(2, 4))
        np.testing.assert_array_equal(half, sums // 4)


@pytest.mark.parametrize("layout", ["abutting", "gaps"])
def test_tiles_without_overlap_fail_without_writing(tmp_path, tiff_registry, layout):
    _, files = cut_grid(tmp_path, 2, 2, 300, 0, gap=0 if layout == "abutting" else 40)
    out = tmp_path / "out.tif"
    out.write_bytes(b"old result")
    with pytest.raises(t.ZException, match="No pair of tiles matched well enough"):
        default_run(files, out, 2, 2)
    assert out.read_bytes() == b"old result"


def blank_centre(tmp_path, size=256, overlap=0.1):
    """A 3 x 3 grid whose centre tile is blank (0): its pairs have NCC 0. The expected mosaic shows 0
    where no other tile covers the centre tile's place (the merge keeps the largest value)."""
    truth, files = cut_grid(tmp_path, 3, 3, size, overlap)
    tifffile.imwrite(files[4], np.zeros((size, size), np.uint16), photometric="minisblack")
    step = size - int(round(size * overlap))
    covered = np.zeros(truth.shape, bool)
    for k in (0, 1, 2, 3, 5, 6, 7, 8):
        r, c = divmod(k, 3)
        covered[r * step:r * step + size, c * step:c * step + size] = True
    return truth, np.where(covered, truth, 0), files


def test_a_blank_tile_is_placed_at_its_grid_position_with_a_warning(tmp_path, tiff_registry):
    truth, expected, files = blank_centre(tmp_path)
    result, log = default_run(files, tmp_path / "out.tif", 3, 3)
    assert result.shape == truth.shape
    np.testing.assert_array_equal(result, expected)
    warnings = [line for line in log.splitlines() if line.startswith("W") and "no good match" in line]
    assert len(warnings) == 1 and "tile 5 (" in warnings[0] and "tile5.tif" in warnings[0]
    assert log.count("not used to place the tiles") == 4


def test_a_blank_tile_without_a_grid_fails_naming_it(tmp_path, tiff_registry):
    _, _, files = blank_centre(tmp_path)
    out = tmp_path / "out.tif"
    with pytest.raises(t.ZException, match=r"Tile 5 \(.*tile5\.tif\) matches no other tile well enough.*"
                                           r"no grid position"):
        default_run(files, out, 3, 3, lambda task: task.setBlindStitching())
    assert not out.exists()


def test_a_nan_patch_in_an_overlap_costs_only_its_voxels(tmp_path, tiff_registry):
    """A 2 x 2 float32 mosaic with a 10 x 10 NaN patch in the overlap of tiles 1 and 2: every run
    places all four tiles exactly (the merge's maximum ignores the NaN of one tile)."""
    truth, files = cut_grid(tmp_path, 2, 2, 300, 0.1, dtype=np.float32)
    tile = tifffile.imread(files[0])
    tile[100:110, 280:290] = np.nan
    tifffile.imwrite(files[0], tile, photometric="minisblack")
    for run in range(5):
        result, log = default_run(files, tmp_path / f"out{run}.tif", 2, 2)
        np.testing.assert_array_equal(result, truth)
        assert "not used to place the tiles" not in log


def test_tiles_are_opened_once_per_use_and_the_result_never_read_back(tmp_path, tiff_registry):
    """Inotify counts the opens of every file of the folder: a tile is opened for its info once and
    for each read (two pairs and the merge in a 2 x 2 grid), the result is never read back for the
    channel files."""
    _, files = cut_grid(tmp_path, 2, 2, 256, 0.1)
    time.sleep(0.2)  # older than the structure cache's 0.1 s
    counter = OpenCounter(tmp_path)
    try:
        # What one info read and one read of a tile open.
        t.Kelp.readImgInfo(t.KelpSource(files[0]))
        info = counter.counts()["tile1.tif"]
        counter.clear()
        t.Kelp(t.KelpSource(files[0]))
        read = counter.counts()["tile1.tif"]
        counter.clear()
        task = t.ZStitchImage()
        task.setInputFilenames(files)
        task.setResultFilename(str(tmp_path / "out.tif"))
        task.setTileGridFromLayout(2, 2)
        task.setUseMultithreading(False)
        task.run()
        opens = counter.counts()
    finally:
        counter.close()
    assert opens.get("out.tif", 0) == 0
    for k in range(4):
        assert opens[f"tile{k + 1}.tif"] <= info + 3 * read, (opens, info, read)


@pytest.mark.parametrize("kind, tile", [("fifo", 0), ("fifo", 3), ("folder", 2)],
                         ids=["fifo_first", "fifo_last", "folder"])
def test_a_tile_that_is_not_a_regular_file_is_refused_naming_it(tmp_path, kind, tile):
    """The run is a child's under a watchdog: a reader that opened the FIFO would wait for a writer
    for ever. It fails naming the tile and writes nothing."""
    _, files = cut_grid(tmp_path, 2, 2, 128, 0.1)
    os.remove(files[tile])
    if kind == "fifo":
        os.mkfifo(files[tile])
    else:
        os.mkdir(files[tile])
    out = tmp_path / "out.tif"
    outcome = hostilesupport.run_guarded(
        "[task := t.ZStitchImage(), task.setInputFilenames(args[0]), task.setResultFilename(args[1]), "
        "task.setTileGridFromLayout(2, 2), task.run()]", files, str(out), timeout=120)
    assert outcome.kind == "refused", outcome
    assert re.search(re.escape(os.path.basename(files[tile])) + r".* is not a regular file", outcome.text), outcome
    assert not out.exists() and not list(tmp_path.glob("out_ch*"))


# ---------------------------------------------------------------------------------------------
# Bad input


def test_bad_tasks_fail_with_their_texts(tmp_path, tiff_registry, mosaic):
    files = mosaic["files"]
    out = tmp_path / "out.tif"
    out.write_bytes(b"old result")
    conn_self = tmp_path / "self.txt"
    conn_self.write_text("1 1 Right\n")
    conn_two = tmp_path / "two.txt"
    conn_two.write_text("1 2 Right\n")
    small = write_imagej(tmp_path / "small.tif", np.zeros((1, 3, 8, 8), np.uint8))
    cases = [
        (lambda s: s.setResultFilename(str(tmp_path / "missing" / "out.tif")),
         "Please make sure the output folder exists."),
        (lambda s: s.setResultFilename(""), "Please make sure the output folder exists."),
        (lambda s: s.setInputFilenames([]), "No input image."),
        (lambda s: (s.setRestitch(), s.set2ndInput(files[2:4], 0, [], [], 0, 0)),
         "restitch and two sets of input stacks are not compatible."),
        (lambda s: (s.setRestitch(), s.setConcatenateOnly()), "restitch and concatenate-only are not compatible."),
        (lambda s: s.setInputFilenames([files[0], small]), "Image type of "),
        (lambda s: (s.setInputFilenames(files[:1]), s.setTileGridFromLayout(1, 3)),
         "do not know how to split the input image to 3 parts."),
        (lambda s: (s.setInputFilenames(files[:1]), s.setTileGridFromLayout(1, 2),
                    s.set2ndInput([small], 0, [], [], 0, 0)),
         "can not split 2nd stack input in the same way"),
        (lambda s: s.setInputFilenames(files[:1]), "Need at least two images to do stitching."),
        (lambda s: s.setDownsampleBeforeStitching(2, 0, 1),
         'downsample block height 0 is out of range (setDownsampleBeforeStitching, task key "downsample_block_height"); '
         "expected at least 1"),
        (lambda s: (s.setInputFilenames(files[:5]), s.setTileGridFromLayout(1, 7)),
         "number of inputs 5 does not match number of stacks 7 to stitch."),
        (lambda s: (s.setConnInfoFromConnTextFile(str(conn_two)), s.set2ndInput(files[:3], 0, [], [], 0, 0),
                    s.setInputFilenames(files[:3])),
         "number of inputs 3 does not match number of stacks 2 to stitch."),
        (lambda s: s.setConcatenateOnly(), "Can not get offset without position hint"),
        (lambda s: s.setMaxOverlapRate(0.005), "max overlap rate 0.005 is out of range (setMaxOverlapRate"),
        (lambda s: (s.setMaxOverlapRate(1.5), s.setConcatenateOnly(), s.setTileGridFromLayout(1, 2)),
         "max overlap rate 1.5 is out of range (setMaxOverlapRate"),
        (lambda s: s.setConnInfoFromConnTextFile(str(conn_self)), "Can not parse line (1 1 Right)"),
        (lambda s: (s.setInputFilenames(files[:1]), s.set2ndInput(files[1:2], 0, [], [], 0, 0)),
         "Merge Imgs error: no Input Img"),
    ]
    for configure, text in cases:
        task = t.ZStitchImage()
        task.setInputFilenames(files[:2])
        task.setResultFilename(str(out))
        configure(task)
        with pytest.raises(t.ZException) as error:
            task.run()
        assert str(error.value).startswith(text), (text, str(error.value))
        assert out.read_bytes() == b"old result"


# ---------------------------------------------------------------------------------------------
# Tile configuration files from strangers: each read runs in a child process under 1 GiB more
# address space than it starts with and a CPU limit, and ends in a grid or a ZException.

CONFIG_CHILD = """
import resource, sys
import _tessera as t

def mapped():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

resource.setrlimit(resource.RLIMIT_AS, (mapped() + (1 << 30), resource.getrlimit(resource.RLIMIT_AS)[1]))
resource.setrlimit(resource.RLIMIT_CPU, (60, resource.getrlimit(resource.RLIMIT_CPU)[1]))
kind, path = sys.argv[1], sys.argv[2]
task = t.ZStitchImage()
try:
    if kind == "matrix":
        task.setTileGridFromMatrixFile(path)
    elif kind == "selection":
        task.setTileGridFromTileSelectionImage(path)
    else:
        task.setConnInfoFromConnTextFile(path)
        task.setInputFilenames(["a.tif"])
        task.setResultFilename(path + ".out.tif")
        task.run()
    print("ok", "tile_grid" if '"tile_grid"' in repr(task) else "no grid")
except t.ZException as error:
    # One line whatever the file held: a message quoting it may hold any line separator.
    print("ZException:", " ".join(str(error).splitlines()))
"""


def read_config_in_child(kind, path):
    env = hostilesupport.child_env()
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":allocator_may_return_null=1"
    result = subprocess.run([sys.executable, "-c", CONFIG_CHILD, kind, str(path)], capture_output=True, text=True,
                            errors="replace",
                            env=env, timeout=600)
    assert result.returncode == 0, (kind, path, result.returncode, result.stderr[-2000:])
    return result.stdout.strip().splitlines()[-1]


def hostile_configs(folder):
    """(kind, file, what the read ends with) of damaged and crafted configuration files."""
    rng = np.random.default_rng(12)
    cases = []

    def put(name, data):
        path = folder / name
        path.write_bytes(data)
        return path

    # 10^4 columns, then 10^5 lines of one number: 200 kB describing a table of 10^9 cells.
    padded = put("padded.txt", b" ".join(b"1" for _ in range(10000)) + b"\n" + b"7\n" * 100000)
    cases.append(("matrix", padded, r"ZException: Error while reading file .*padded.txt: its lines make a table of 3 rows "
                                    r"of 10000 numbers, more than twice the 10002 numbers it holds"))
    cases.append(("matrix", put("ragged.txt", b"1 2\n3\n"), "ok tile_grid"))
    cases.append(("matrix", put("words.txt", b"nan inf -inf 1e999 x 3.7\n-2 1.#INF\n"), "ok tile_grid"))
    cases.append(("matrix", put("long.txt", b"9" * 5_000_000 + b"\n"), "ok tile_grid"))
    cases.append(("conn", put("longline.txt", b"1 " + b"9" * 5_000_000 + b" Right\n"),
                  "ZException: error: result_out_of_range when converting"))
    # Read whole, its pairs send the run on to the (missing) input.
    cases.append(("conn", put("separators.txt", b",;" * 2_000_000 + b"\n1 2 Down\n"),
                  "ZException: file a.tif does not exist"))
    for k in range(6):
        noise = bytes(rng.integers(0, 256, int(rng.integers(1, 4000)), dtype=np.uint8))
        cases.append(("matrix", put(f"noise{k}.txt", noise), "(ok|ZException)"))
        cases.append(("conn", put(f"noise{k}.conn", noise), "ZException"))
        cases.append(("selection", put(f"noise{k}.png", b"\x89PNG\r\n\x1a\n" + noise), "ZException"))
    # A 16384 x 16384 picture of 3 x 2 blocks, 2.3 MB once compressed: read in its own type it needs
    # its 256 MiB, not 2 GiB of doubles.
    picture = np.zeros((16384, 16384), np.uint8)
    for r in range(2):
        for c in range(3):
            picture[1000 + 7000 * r:6000 + 7000 * r, 1000 + 5000 * c:4500 + 5000 * c] = 255 if (r + c) % 2 else 128
    Image.fromarray(picture).save(folder / "large.png", optimize=False)
    cases.append(("selection", folder / "large.png", "ok tile_grid"))
    for kind in ("matrix", "conn", "selection"):
        fifo = folder / f"{kind}.fifo"
        os.mkfifo(fifo)
        cases.append((kind, fifo, "ZException: .*(is not a regular file|not supported)"))
    return cases


def test_configuration_files_from_strangers_end_in_a_grid_or_an_error(tmp_path, tiff_registry):
    for kind, path, expected in hostile_configs(tmp_path):
        line = read_config_in_child(kind, path)
        assert re.match(expected, line), (kind, path.name, line)


def test_large_selection_picture_is_parsed(tmp_path):
    picture = np.zeros((4000, 6000), np.uint16)
    for r in range(2):
        for c in range(3):
            picture[300 + 1800 * r:1800 + 1800 * r, 200 + 1900 * c:1900 + 1900 * c] = 60000 if (r, c) == (1, 2) else 30000
    Image.fromarray(picture).save(tmp_path / "sel16.png")
    task = t.ZStitchImage()
    task.setTileGridFromTileSelectionImage(str(tmp_path / "sel16.png"))
    grid = json.loads(repr(task)[len("<_tessera.ZStitchImage "):-1])["tile_grid"]
    assert (grid["info"]["width"], grid["info"]["height"]) == (3, 2)
    assert grid["data"] == [0, 0, 0, 0, 0, 1]


# ---------------------------------------------------------------------------------------------
# Restitch of a CZI mosaic

CZI_TILE = 200     # 10 % overlap: step 180; the search radius is ceil(200 x 0.15 / 5) = 6
RESTITCH = re.compile(r"tile (\d+) \(.*?\) -- tile (\d+) \(.*?\), tile \d+ initial offset: "
                      r"\((-?\d+), (-?\d+), (-?\d+), (-?\d+), (-?\d+)\), final offset: "
                      r"\((-?\d+), (-?\d+), (-?\d+), (-?\d+), (-?\d+)\), NCC: ")


@pytest.fixture(scope="module")
def czi_mosaic(tmp_path_factory):
    """A 3 x 3 mosaic of two uint16 channels of 4 planes cut from a smoothed-noise truth, stored
    positions off by up to the search radius, in a file named with capitals."""
    folder = tmp_path_factory.mktemp("czi")
    rng = np.random.default_rng(48)
    size = 2 * 180 + CZI_TILE
    truth = scipy.ndimage.gaussian_filter(rng.normal(size=(2, 4, size, size)), (0, 0.7, 2.5, 2.5))
    truth = ((truth - truth.min()) / np.ptp(truth) * 60000 + 1000).astype(np.uint16)
    tiles, positions = overlapping_mosaic_tiles(truth, 3, 3, CZI_TILE, 0.1, error=3, seed=5)
    # Read at once: a file changed less than 0.1 s ago is parsed by every read (its structure is not
    # cached yet), which the parallel matching must survive.
    path, _ = write_czi(folder / "mosaic.CZI", tiles)
    return {"path": path, "truth": truth, "positions": positions}


def restitch(path, out, multithreading=True, scene=0):
    task = t.ZStitchImage()
    task.setInputFilenames([path], scene)
    task.setResultFilename(str(out))
    task.setRestitch()
    task.setUseMultithreading(multithreading)
    task.setStartResolution(0, 0, 0)
    task.setLogFile(str(out) + ".log")
    task.run()
    return t.Kelp(str(out)).data[0], open(str(out) + ".log").read()


@pytest.mark.parametrize("multithreading", [True, False], ids=["parallel", "serial"])
def test_restitch_rebuilds_the_ground_truth(tmp_path, tiff_registry, czi_mosaic, multithreading):
    result, log = restitch(czi_mosaic["path"], tmp_path / "out.tif", multithreading)
    truth = czi_mosaic["truth"]
    assert result.shape == truth.shape
    np.testing.assert_array_equal(result, truth)
    # Tiles are numbered in the file's region order; every pair is refined to a true offset: the 12
    # face pairs, and the diagonal ones when the fit kept them.
    pairs = {(int(m[1]), int(m[2])): tuple(int(v) for v in m.groups()[7:10]) for m in RESTITCH.finditer(log)}
    face = {(180, 0, 0), (-180, 0, 0), (0, 180, 0), (0, -180, 0)}
    diagonal = {(a, b, 0) for a in (180, -180) for b in (180, -180)}
    assert all(offset in face | diagonal for offset in pairs.values()), pairs
    assert sum(offset in face for offset in pairs.values()) == 12
    assert len(pairs) in (12, 20)
    assert "radius: 6, 6, 1" in log
    if multithreading:
        assert " threads to stitch 9 regions." in log
    # Per channel, full size and 2 x 2 Mean-downsampled, written in the order ch1, ch1_downsampled, ch2, ...
    names = ["out_ch1.v3draw", "out_ch1_downsampled.v3draw", "out_ch2.v3draw", "out_ch2_downsampled.v3draw"]
    times = [(tmp_path / n).stat().st_mtime_ns for n in names]
    assert times == sorted(times)
    for ch in (1, 2):
        np.testing.assert_array_equal(read_v3draw(tmp_path / f"out_ch{ch}.v3draw")[0], result[ch - 1])
        half = read_v3draw(tmp_path / f"out_ch{ch}_downsampled.v3draw")[0]
        blocks = truth[ch - 1].astype(np.uint64).reshape(4, 280, 2, 280, 2).sum(axis=(2, 4)) // 4
        np.testing.assert_array_equal(half, blocks)
    assert f"{tmp_path / 'out.tif'} saved." in log


def test_restitch_refuses_bad_input(tmp_path, tiff_registry, czi_mosaic):
    tif = write_imagej(tmp_path / "a.tif", np.zeros((1, 1, 8, 8), np.uint8))
    apart, _ = write_czi(tmp_path / "apart.czi", [Tile(plane_dims(0, 0, 8, 8), bytes(64)),
                                                  Tile(plane_dims(20, 0, 8, 8), bytes(64))])
    single, _ = write_czi(tmp_path / "single.czi", [Tile(plane_dims(0, 0, 8, 8), bytes(64))])
    out = tmp_path / "out.tif"
    out.write_bytes(b"old result")
    cases = [
        ([tif], 0, "restitching requires single czi file as input"),
        ([czi_mosaic["path"], czi_mosaic["path"]], 0, "restitching requires single czi file as input"),
        ([czi_mosaic["path"]], 1, "invalid scene"),
        ([apart], 0, "Can not do restitching because images are not connected. Abort."),
        ([single], 0, "Can not do restitching because images are not connected. Abort."),
    ]
    for inputs, scene, text in cases:
        task = t.ZStitchImage()
        task.setInputFilenames(inputs, scene)
        task.setResultFilename(str(out))
        task.setRestitch()
        with pytest.raises(t.ZException) as error:
            task.run()
        assert str(error.value) == text, (inputs, str(error.value))
        assert out.read_bytes() == b"old result"
        assert not list(tmp_path.glob("out_ch*"))


# ---------------------------------------------------------------------------------------------
# The task object


def test_new_task_prints_its_task_text():
    text = repr(t.ZStitchImage())
    assert text.startswith("<_tessera.ZStitchImage {") and text.endswith("}\n>")
    task = json.loads(text[len("<_tessera.ZStitchImage "):-1])
    assert list(task) == ["log_file", "input_files", "input_files_scene", "result_file", "use_multithreading",
                          "merge_mode", "start_resolution_intv_X", "start_resolution_intv_Y",
                          "start_resolution_intv_Z", "max_overlap_rate"]
    assert task["max_overlap_rate"] == 0.15 and task["merge_mode"] == "Max"


def test_task_file_round_trip(tmp_path):
    task = t.ZStitchImage()
    task.setInputFilenames(["t10.tif", "t2.tif", "t1.tif"], scene=2)
    task.setDownsampleBeforeStitching(2, 2, 1)
    task.setTileGridFromLayout(2, 3)
    task.setLogFile("run.log")
    path = str(tmp_path / "task.json")
    task.saveTask(path)
    saved = json.load(open(path))
    assert saved["input_files"] == ["t1.tif", "t2.tif", "t10.tif"]
    assert saved["downsample_block_merge_mode"] == "Mean"
    loaded = t.ZStitchImage()
    loaded.loadTask(path)
    assert repr(loaded) == repr(task)
    del saved["log_file"]
    json.dump(saved, open(path, "w"))
    with pytest.raises(Exception, match="out of range"):
        t.ZStitchImage().loadTask(path)


def test_configuration_setters_replace_each_other(tmp_path):
    task = t.ZStitchImage()
    task.setTileGridFromLayout(2, 3)
    assert '"tile_grid"' in repr(task)
    task.setBlindStitching()
    assert '"tile_grid"' not in repr(task)
    task.setRestitch()
    task.setTileGrid(t.Kelp(np.array([[[[1, 2]]]], np.int32)))
    assert '"restitch"' not in repr(task) and '"tile_grid"' in repr(task)
    task.setConnInfoFromConnTextFile("conn.txt")
    assert '"tile_grid"' not in repr(task) and '"conn_text_file"' in repr(task)


def test_selection_picture_from_pillow(tmp_path):
    # 3 x 2 blocks: the first and the last selected (255), the others not (128), background 0.
    picture = np.zeros((2 * 10 + 3, 3 * 10 + 4), np.uint8)
    for r in range(2):
        for c in range(3):
            picture[3 + 10 * r:10 + 10 * r, 3 + 10 * c:10 + 10 * c] = 255 if (r, c) in ((0, 0), (1, 2)) else 128
    Image.fromarray(picture).save(tmp_path / "sel.png")
    task = t.ZStitchImage()
    task.setTileGridFromTileSelectionImage(str(tmp_path / "sel.png"))
    grid = json.loads(repr(task)[len("<_tessera.ZStitchImage "):-1])["tile_grid"]
    assert (grid["info"]["width"], grid["info"]["height"]) == (3, 2)
    assert grid["data"] == [1, 0, 0, 0, 0, 2]
    Image.fromarray(np.full((6, 6), 7, np.uint8)).save(tmp_path / "flat.png")
    with pytest.raises(t.ZException, match="can not find any block in conn image"):
        task.setTileGridFromTileSelectionImage(str(tmp_path / "flat.png"))
    assert '"tile_grid"' not in repr(task)


@pytest.mark.parametrize("call", [
    lambda s: s.setUseMultithreading(1),
    lambda s: s.setUseMultithreading(None),
    lambda s: s.setInputFilenames(["a"], -1),
    lambda s: s.setInputFilenames(["a"], 1.0),
    lambda s: s.setStartResolution(1, -2, 1),
    lambda s: s.setUseChannels([0, -1]),
    lambda s: s.setTileGridFromLayout(2.0, 3),
    lambda s: s.set2ndInput(["a"], 0, [], [], -1, 0),
])
def test_arguments_of_the_wrong_kind_raise_type_error(call):
    with pytest.raises(TypeError):
        call(t.ZStitchImage())


def test_run_works_on_the_task_as_it_was_when_it_started(tmp_path, tiff_registry, mosaic):
    import threading

    task = t.ZStitchImage()
    task.setInputFilenames(mosaic["files"])
    task.setResultFilename(str(tmp_path / "out.tif"))
    task.setStartResolution(0, 0, 0)
    task.setTileGridFromLayout(3, 3)
    failures = []

    def run():
        try:
            task.run()
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append(error)

    worker = threading.Thread(target=run)
    worker.start()
    calls = 0
    while worker.is_alive():
        # Without the snapshot these would make the running task fail ("No input image.").
        task.setInputFilenames([])
        task.setBlindStitching()
        calls += 1
    worker.join()
    assert not failures and calls > 0
    covered_equal(t.Kelp(str(tmp_path / "out.tif")).data[0], mosaic["truth"], mosaic["positions"])
