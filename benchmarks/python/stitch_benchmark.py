#!/usr/bin/python3
"""Speed and peak memory of stitching runs, side by side with OpenCV and scikit-image.

Row "24 pairs matched": a 4 x 4 mosaic of 1024 x 1024 x 16 uint16 noise tiles overlapping by 10 %
of their width and height (known offsets) is written as uncompressed TIFF files. ZStitchImage
stitches it along a 4 x 4 layout grid; its matching time is the span between its log lines "using
maximum {} threads to stitch." and "merge summary:" (the tiles are read, matched and their offsets
recorded in between). OpenCV reads the same tiles with tifffile and runs cv2.phaseCorrelate on the
same strips (the overlap side of each pair, 15 % of the tile, averaged over z) in a thread pool of
as many threads as the run uses. Both sides must find every known offset (OpenCV in x and y).
OpenCV only matches, so vorn's memory in the row is its peak over the same span as its time (read
when "merge summary:" is logged); the line under the row gives the peak of vorn's whole run, which
also merges the 16 tiles into a 3.7k x 3.7k x 16 mosaic and writes it and its channel files.

Rows "stitched": whole runs on a 3 x 4 grid of 1024 x 1024 tiles and a 2 x 2 grid of 256 x 256 x 48
tiles cut at 10 % overlap from a smoothed noise texture, against the scikit-image script a user
would write: read every tile (tifffile), phase_cross_correlation of the nominal overlap strips (10 %) of
every neighbour pair in a thread pool of all cores, placement row by row and column by column from the
found shifts, the maximum of the tiles pasted into one canvas, the canvas written with tifffile.
ZStitchImage (layout grid, default settings, multithreading) does the same, writing its result as an
uncompressed Vaa3D raw file; its time is the whole run. Both mosaics must equal the texture (where
the baseline is exact). vorn does more than the baseline: it also writes the per-channel Vaa3D files
(the channel at full and at half resolution), and it syncs every file it writes to disk before
renaming it over the target (a write leaves the old file or the new one), which tifffile does not.

Each side runs in a fresh interpreter after one warm-up run (which fills the page cache) and prints
the median of its repeats (3 in the first row, 5 in the others) and the peak resident memory it adds
(VmHWM after a reset, over VmRSS); each row shows the ratio peer ms / vorn ms (above 1: vorn is
faster). Run with PYTHONPATH holding build/python. --quick uses small tiles (a smoke run).
"""
import argparse
import concurrent.futures
import datetime
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
import tifffile
from benchtiming import median_ms

here = os.path.dirname(__file__)
sys.path.insert(0, os.path.join(here, "..", "..", "build", "python"))
import _tessera as t  # noqa: E402

GRID = 4
STAMP = re.compile(r"^[IWE](\d{8}) (\d\d:\d\d:\d\d\.\d{6})")


def layout(size):
    step = size - size // 10
    return [(c * step, r * step) for r in range(GRID) for c in range(GRID)], step


def neighbours():
    right = [(k, k + 1) for k in range(GRID * GRID) if k % GRID != GRID - 1]
    down = [(k, k + GRID) for k in range(GRID * (GRID - 1))]
    return right, down


def make_tiles(folder, size, depth):
    positions, step = layout(size)
    extent = step * (GRID - 1) + size
    rng = np.random.default_rng(9)
    truth = rng.integers(0, 60000, (depth, extent, extent), dtype=np.uint16)
    for k, (x, y) in enumerate(positions):
        tifffile.imwrite(os.path.join(folder, f"tile{k + 1}.tif"), truth[:, y:y + size, x:x + size],
                         photometric="minisblack")


def files(folder):
    return [os.path.join(folder, f"tile{k + 1}.tif") for k in range(GRID * GRID)]


def stamp(line):
    m = STAMP.match(line)
    return datetime.datetime.strptime(m[1] + m[2], "%Y%m%d%H:%M:%S.%f")


def peak_at_line(log, key, peaks, finished):
    """Polls the log until it holds `key` (or the run has finished), then appends the peak resident
    memory so far (VmHWM)."""
    seen = ""
    with open(log, errors="replace") as text:
        while key not in seen and not finished.is_set():
            seen = seen[-len(key):] + text.read()
            time.sleep(0.0005)
    peaks.append(status_mb("VmHWM"))


def vorn_side(folder, size, depth, repeats, before):
    log = os.path.join(folder, "stitch.log")
    spans = []
    matching_peaks, run_peaks = [], []

    def run():
        task = t.ZStitchImage()
        task.setInputFilenames(files(folder))
        task.setResultFilename(os.path.join(folder, "out.tif"))
        task.setTileGridFromLayout(GRID, GRID)
        open(log, "w").close()
        task.setLogFile(log)
        # The peak memory of the matching (the span timed) is the one when "merge summary:" is
        # logged; the peak of the whole run holds the merge and the writes of the mosaic.
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
        finished = threading.Event()
        watcher = threading.Thread(target=peak_at_line, args=(log, "merge summary:", matching_peaks, finished))
        watcher.start()
        try:
            task.run()
        finally:
            finished.set()
            watcher.join()
        run_peaks.append(status_mb("VmHWM"))
        lines = open(log).read().splitlines()
        start = next(line for line in lines if "threads to stitch." in line)
        end = next(line for line in lines if "merge summary:" in line)
        spans.append((stamp(end) - stamp(start)).total_seconds() * 1000.0)
        threads = int(re.search(r"using maximum (\d+) threads", start)[1])
        offsets = {(int(a), int(b)): (int(x), int(y)) for a, b, x, y in re.findall(
            r"img (\d+) -- img (\d+), .*offset: \((-?\d+), (-?\d+),", "\n".join(lines))}
        _, step = layout(size)
        right, down = neighbours()
        for a, b in right:
            assert offsets[(a + 1, b + 1)] == (step, 0), (a, b, offsets[(a + 1, b + 1)])
        for a, b in down:
            assert offsets[(a + 1, b + 1)] == (0, step), (a, b, offsets[(a + 1, b + 1)])
        return threads

    threads = run()
    spans.clear()
    for _ in range(repeats):
        run()
    return float(np.median(spans)), threads, max(matching_peaks) - before, max(run_peaks) - before


def opencv_side(folder, size, depth, repeats, threads):
    import cv2

    cv2.setNumThreads(1)
    _, step = layout(size)
    strip = int(np.ceil(size * 0.15))
    right, down = neighbours()
    names = files(folder)

    def match(pair, horizontal):
        fixed = tifffile.imread(names[pair[0]]).astype(np.float32).mean(axis=0)
        moving = tifffile.imread(names[pair[1]]).astype(np.float32).mean(axis=0)
        if horizontal:
            a, b = fixed[:, size - strip:], moving[:, :strip]
        else:
            a, b = fixed[size - strip:, :], moving[:strip, :]
        (dx, dy), _ = cv2.phaseCorrelate(np.ascontiguousarray(a), np.ascontiguousarray(b))
        # b(u) = a(u - shift): the moving strip starts at step, the fixed one at size - strip.
        shift = size - strip - step
        expected = (shift, 0) if horizontal else (0, shift)
        assert (round(dx), round(dy)) == expected, (pair, (dx, dy), expected)

    jobs = [(p, True) for p in right] + [(p, False) for p in down]

    def run():
        with concurrent.futures.ThreadPoolExecutor(max_workers=threads) as pool:
            list(pool.map(lambda job: match(*job), jobs))

    return median_ms(run, repeats)


# The whole-run rows: grid rows, columns, tile size, depth.
GRID_RUNS = [("3 x 4 stitched", 3, 4, 1024, 1), ("2 x 2 stitched", 2, 2, 256, 48)]
QUICK_GRID_RUNS = [("3 x 4 stitched", 3, 4, 200, 1), ("2 x 2 stitched", 2, 2, 128, 8)]


def grid_step(size):
    return size - int(round(size * 0.1))


def make_grid(folder, rows, cols, size, depth):
    """Tiles tile1.tif ... row by row, cut from a smoothed noise texture (truth.npy)."""
    import scipy.ndimage

    step = grid_step(size)
    shape = (depth, (rows - 1) * step + size, (cols - 1) * step + size)
    noise = np.random.default_rng(5).normal(size=shape)
    field = scipy.ndimage.gaussian_filter(noise, (0.7 if depth > 1 else 0, 2.5, 2.5))
    truth = ((field - field.min()) / np.ptp(field) * 60000 + 1000).astype(np.uint16)
    np.save(os.path.join(folder, "truth.npy"), truth)
    for r in range(rows):
        for c in range(cols):
            tifffile.imwrite(os.path.join(folder, f"tile{r * cols + c + 1}.tif"),
                             truth[:, r * step:r * step + size, c * step:c * step + size], photometric="minisblack")


def grid_files(folder, rows, cols):
    return [os.path.join(folder, f"tile{k + 1}.tif") for k in range(rows * cols)]


def grid_vorn_side(folder, rows, cols, size, depth, repeats):
    # Uncompressed, as the baseline writes its TIFF (the task's TIFF result would be LZW-compressed).
    out = os.path.join(folder, "vorn.v3draw")

    def run():
        task = t.ZStitchImage()
        task.setInputFilenames(grid_files(folder, rows, cols))
        task.setResultFilename(out)
        task.setTileGridFromLayout(rows, cols)
        task.run()

    ms = median_ms(run, repeats)
    truth = np.load(os.path.join(folder, "truth.npy"))
    assert np.array_equal(np.asarray(t.Kelp(out).data[0])[0], truth), "the mosaic is not the texture"
    return ms


def grid_skimage_side(folder, rows, cols, size, depth, repeats):
    from skimage.registration import phase_cross_correlation

    strip = size - grid_step(size)  # the nominal overlap, which the script's user knows
    names = grid_files(folder, rows, cols)
    out = os.path.join(folder, "skimage.tif")
    workers = os.cpu_count()

    def shift(tiles, a, b, axis):
        # The overlap strips: the fixed tile's last `strip` voxels on the axis, the moving tile's first.
        fixed = np.take(tiles[a], range(size - strip, size), axis=axis).astype(np.float32)
        moving = np.take(tiles[b], range(strip), axis=axis).astype(np.float32)
        found = phase_cross_correlation(fixed, moving)[0].round().astype(int)
        found[axis] += size - strip
        return found  # (z, y, x) of the moving tile in the fixed tile's frame

    def run():
        with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
            tiles = list(pool.map(tifffile.imread, names))
            tiles = [tile[np.newaxis] if tile.ndim == 2 else tile for tile in tiles]
            right = {(k, k + 1): pool.submit(shift, tiles, k, k + 1, 2) for k in range(rows * cols) if k % cols != cols - 1}
            down = {(k, k + cols): pool.submit(shift, tiles, k, k + cols, 1) for k in range(rows * cols - cols)}
            offsets = {key: f.result() for key, f in {**right, **down}.items()}
        position = {0: np.zeros(3, int)}
        for k in range(1, rows * cols):
            a = k - 1 if k % cols else k - cols
            position[k] = position[a] + offsets[(a, k)]
        low = np.min(list(position.values()), axis=0)
        shape = np.max([position[k] - low + tiles[k].shape for k in position], axis=0)
        canvas = np.zeros(shape, tiles[0].dtype)
        for k, tile in enumerate(tiles):
            z, y, x = position[k] - low
            view = canvas[z:z + tile.shape[0], y:y + tile.shape[1], x:x + tile.shape[2]]
            np.maximum(view, tile, out=view)
        tifffile.imwrite(out, canvas, photometric="minisblack")

    ms = median_ms(run, repeats)
    truth = np.load(os.path.join(folder, "truth.npy"))
    assert np.array_equal(tifffile.imread(out).reshape(truth.shape), truth), "the baseline is not the texture"
    return ms


def status_mb(key):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(key):
                return int(line.split()[1]) / 1024.0
    return 0.0


def side_main(side, folder, size, depth, repeats, threads, rows=0, cols=0):
    # The peak resident memory from here on (Linux resets it on "5" to clear_refs), over what is
    # resident now: the side's work, not the imports before it.
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")
    before = status_mb("VmRSS")
    if side == "vorn":
        ms, threads, mb, run_mb = vorn_side(folder, size, depth, repeats, before)
        print(f"{ms} {mb} {threads} {run_mb}")
        return
    if side == "opencv":
        ms = opencv_side(folder, size, depth, repeats, threads)
    elif side == "vorn-grid":
        ms = grid_vorn_side(folder, rows, cols, size, depth, repeats)
    else:
        ms = grid_skimage_side(folder, rows, cols, size, depth, repeats)
    print(f"{ms} {status_mb('VmHWM') - before} {threads} 0")


def run_side(side, folder, size, depth, repeats, threads=0, rows=0, cols=0):
    out = subprocess.run([sys.executable, __file__, "--side", side, folder, str(size), str(depth), str(repeats),
                          str(threads), str(rows), str(cols)], capture_output=True, text=True, check=True)
    ms, mb, threads, run_mb = out.stdout.split()[-4:]
    return float(ms), float(mb), int(threads), float(run_mb)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small tiles, one repeat (a smoke run)")
    parser.add_argument("--size", type=int, default=1024, help="tile width and height (default 1024)")
    parser.add_argument("--side", nargs=8, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.side:
        side, folder, size, depth, repeats, threads, rows, cols = args.side
        side_main(side, folder, int(size), int(depth), int(repeats), int(threads), int(rows), int(cols))
        return
    size, depth, repeats = (200, 4, 1) if args.quick else (args.size, 16, 3)
    # The grid runs are short and their peer's disk writes noisy: more repeats steady their medians.
    grid_repeats = 1 if args.quick else 5
    print(f"{'operation':<24} {'tile':<16} {'threads':>7} {'vorn ms':>9} {'vorn MB':>8} {'peer':>8} {'peer ms':>9} "
          f"{'peer MB':>8} {'ratio':>7}", flush=True)
    with tempfile.TemporaryDirectory() as folder:
        make_tiles(folder, size, depth)
        vorn_ms, vorn_mb, limit, run_mb = run_side("vorn", folder, size, depth, repeats)
        threads = min(limit, os.cpu_count())
        cv_ms, cv_mb, _, _ = run_side("opencv", folder, size, depth, repeats, threads)
        print(f"{'24 pairs matched':<24} {str((depth, size, size)):<16} {threads:>7} {vorn_ms:9.1f} {vorn_mb:8.0f} "
              f"{'opencv':>8} {cv_ms:9.1f} {cv_mb:8.0f} {cv_ms / vorn_ms:7.2f}", flush=True)
        print(f"{'':<24} (vorn's whole run, with the merge and the writes of the mosaic: {run_mb:.0f} MB)", flush=True)
    for name, rows, cols, tile, tile_depth in QUICK_GRID_RUNS if args.quick else GRID_RUNS:
        with tempfile.TemporaryDirectory() as folder:
            make_grid(folder, rows, cols, tile, tile_depth)
            vorn_ms, vorn_mb, _, _ = run_side("vorn-grid", folder, tile, tile_depth, grid_repeats, 0, rows, cols)
            sk_ms, sk_mb, _, _ = run_side("skimage-grid", folder, tile, tile_depth, grid_repeats, 0, rows, cols)
            print(f"{name:<24} {str((tile_depth, tile, tile)):<16} {os.cpu_count():>7} {vorn_ms:9.1f} {vorn_mb:8.0f} "
                  f"{'skimage':>8} {sk_ms:9.1f} {sk_mb:8.0f} {sk_ms / vorn_ms:7.2f}", flush=True)


if __name__ == "__main__":
    main()
