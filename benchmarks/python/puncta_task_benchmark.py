#!/usr/bin/python3
"""Phases of one whole-volume run of the puncta detection task (ZPunctaDetection) on a two-channel
uint16 volume written with tifffile: 5000 Gaussian spots in the puncta channel (--quick: 60), and a
dendrite channel with somata (bright balls) and thin tubes. The phases are taken from the run's log
file: intensity ranges and trees, soma detection, thresholds, detection, output files; the recall of
the spots (true centres with a detected centre within 2 voxels) is printed with them. No peer runs
the whole task: the detection alone is compared with scikit-image in puncta_detection_benchmark, the
soma detection with SciPy in soma_benchmark.
Run with PYTHONPATH holding the module (build/python).
"""
import argparse
import os
import re
import sys
import tempfile
import time

import numpy as np
import tifffile
from scipy.spatial import cKDTree

try:
    import _tessera as t
except ImportError:
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "build", "python"))
    import _tessera as t

STAMP = re.compile(r"^I\d{4}(\d{2})(\d{2}) (\d{2}):(\d{2}):(\d{2}\.\d+)")
MARKS = [("Start Soma Detection", "ranges and trees"), ("End Soma Detection", "soma detection"),
         ("Saturate Intensity: ", "thresholds"), ("End Detect Puncta", "detection")]


def make_volume(shape, count, rng):
    depth, height, width = shape
    truth = np.column_stack([rng.uniform(5, width - 6, count), rng.uniform(5, height - 6, count),
                             rng.uniform(3, depth - 4, count)])
    puncta = np.full(shape, 200.0)
    r = 4
    for x, y, z in truth:
        x0, y0, z0 = int(x) - r, int(y) - r, int(z) - r
        zz, yy, xx = np.mgrid[max(z0, 0):min(z0 + 2 * r + 1, depth), max(y0, 0):min(y0 + 2 * r + 1, height),
                              max(x0, 0):min(x0 + 2 * r + 1, width)]
        puncta[zz, yy, xx] += 3000.0 * np.exp(-((xx - x) ** 2 + (yy - y) ** 2 + (zz - z) ** 2) / (2 * 1.2 ** 2))
    dendrite = np.zeros(shape, np.uint16)
    zz, yy, xx = np.indices(shape)
    for k in range(max(1, width // 256)):
        cx, cy = (k + 0.5) * width / max(1, width // 256), height / 2
        dendrite[(xx - cx) ** 2 + (yy - cy) ** 2 + ((zz - depth / 2) * 4) ** 2 <= 30 ** 2] = 4000
    dendrite[:, height // 2 - 1:height // 2 + 1, :] = 4000
    return np.round(puncta).astype(np.uint16), dendrite, truth


def phases(log_text, seconds):
    """Seconds per phase from the glog stamps of the run's log file, counted from its first line;
    what follows the last mark (the output files) takes the rest of the run's wall time."""
    first = None
    times = {}
    for line in log_text.splitlines():
        m = STAMP.match(line)
        if not m:
            continue
        stamp = int(m.group(3)) * 3600 + int(m.group(4)) * 60 + float(m.group(5))
        first = stamp if first is None else first
        text = line.split("] ", 1)[-1]
        for mark, _ in MARKS:
            # Whole lines, but for the one that carries a value ("End Detect Puncta in Soma" is not
            # "End Detect Puncta").
            hit = text.startswith(mark) if mark.endswith(": ") else text == mark
            if hit and mark not in times:
                times[mark] = stamp
    out = []
    previous = first
    for mark, name in MARKS:
        if mark in times:
            out.append((name, times[mark] - previous))
            previous = times[mark]
    out.append(("output files", seconds - sum(s for _, s in out)))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a small volume, for a smoke run")
    args = parser.parse_args()
    shape, count = ((12, 192, 256), 60) if args.quick else ((64, 1024, 1024), 5000)
    rng = np.random.default_rng(3)
    puncta, dendrite, truth = make_volume(shape, count, rng)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "cell.tif")
        tifffile.imwrite(path, np.stack([puncta, dendrite], axis=1), imagej=True, metadata={"axes": "ZCYX"})
        log = os.path.join(folder, "run.log")
        result = os.path.join(folder, "cell_puncta.vornp")
        task = t.ZPunctaDetection(path)
        task.setInputFile(path, 0, 0, 0, 0.5, 0.5, 1.0)
        task.setDendriteChannel(1)
        # Fixed thresholds on the 8-bit scale: the automatic one follows the spots' peaks.
        task.setPunctaThreshold(40)
        task.setSomaPunctaThreshold(40)
        task.setResultPunctaFilename(result)
        task.setResultSomaPunctaFilename(os.path.join(folder, "cell_soma.vornp"))
        task.setLogFile(log)
        started = time.time()
        task.run()
        ended = time.time()
        found = t.ZPuncta(result).data + t.ZPuncta(os.path.join(folder, "cell_soma.vornp")).data
        centres = np.array([(p.x, p.y, p.z) for p in found]) if found else np.zeros((0, 3))
        hit = cKDTree(centres).query(truth, distance_upper_bound=2.0)[0] < 2.0 if len(centres) else []
        with open(log, encoding="utf-8", errors="replace") as f:
            rows = phases(f.read(), ended - started)
    print(f"puncta detection task, {shape[2]}x{shape[1]}x{shape[0]} x 2 channels uint16, {count} spots, "
          f"all cores: {ended - started:.2f} s, recall {np.mean(hit):.3f}")
    for name, seconds in rows:
        print(f"  {name:18s} {seconds:8.2f} s")


if __name__ == "__main__":
    main()
