#!/usr/bin/python3
"""Speed and peak memory of NCC matching and of the image-pair metrics, side by side with SciPy,
scikit-image and NumPy on the same data, after checking that the results agree.

Rows:
- KelpNCCMatch.computeNCC of a 2048 x 2048 uint16 pair (the full NCC map and overlap counts)
  against the same map from scipy.fft (all cores) with box sums from cumulative sums, and against
  skimage.feature.match_template (pad_input=True, an image-sized map);
- KelpNCCMatch.computeMovingImgOffsetMR(3, 3, 0) of two 2048 x 2048 tiles overlapping in 10 % of
  their width, against skimage.registration.phase_cross_correlation on the overlapping strips;
- evaluateMetric (kinds 0 to 3) of a 4096 x 4096 uint16 / float32 pair against NumPy.

Each row prints the median of several timed repeats after one warm-up run, the ratio peer ms /
vorn ms (above 1: vorn is faster) and the peak resident memory each side adds, measured in a
forked child. Run with PYTHONPATH holding build/python and build/tests/pymodule. --quick uses
small images (a smoke run).
"""
import argparse
import os
import subprocess
import sys

import numpy as np
from benchtiming import median_ms

here = os.path.dirname(__file__)
for sub in (("python",), ("tests", "pymodule")):
    sys.path.insert(0, os.path.join(here, "..", "..", "build", *sub))
import _tessera as t  # noqa: E402
import _vorn_testing  # noqa: E402

import scipy.fft  # noqa: E402
import scipy.ndimage  # noqa: E402
from skimage.feature import match_template  # noqa: E402
from skimage.registration import phase_cross_correlation  # noqa: E402

mt = _vorn_testing.match


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def peak_mb(case, size):
    """Peak resident memory that one run of `case` adds, measured in a fresh interpreter (MB): the
    data are made first, then the resident size is noted, then the case runs once."""
    out = subprocess.run([sys.executable, __file__, "--peak", case, str(size)], capture_output=True, text=True,
                         check=True)
    return float(out.stdout.split()[-1])


def high_water_mb():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM")) / 1024.0


def measure_peak(case, size):
    run = CASES[case](size)
    before = rss_mb()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the high-water mark restarts at the present resident size
    run()
    print(f"{max(high_water_mb() - before, 0.0):.0f}")


def row(op, shape, dtype, vorn_ms, vorn_mb, peer, peer_ms, peer_mb):
    print(f"{op:<30} {str(shape):<14} {dtype:<8} {vorn_ms:9.1f} {vorn_mb:7.0f} {peer:<36} {peer_ms:9.1f} "
          f"{peer_mb:7.0f} {peer_ms / vorn_ms:7.2f}", flush=True)


def field(shape, seed):
    a = scipy.ndimage.gaussian_filter(np.random.default_rng(seed).standard_normal(shape), 2.0)
    return ((a - a.min()) / np.ptp(a) * 60000).astype(np.uint16)


def box_sums(a, h, w):
    """Sums of a over every (h, w) window placement of the full correlation, by cumulative sums."""
    p = np.pad(a, ((h, h), (w, w)))
    c = p.cumsum(0).cumsum(1)
    c = np.pad(c, ((1, 0), (1, 0)))
    H, W = a.shape[0] + h - 1, a.shape[1] + w - 1
    i, j = np.arange(H)[:, None] + 1, np.arange(W)[None, :] + 1
    return c[i + h, j + w] - c[i, j + w] - c[i + h, j] + c[i, j]


def scipy_ncc(f, m):
    f = f.astype(np.float64)
    m = m.astype(np.float64)
    H, W = f.shape[0] + m.shape[0] - 1, f.shape[1] + m.shape[1] - 1
    shape = (scipy.fft.next_fast_len(H, True), scipy.fft.next_fast_len(W, True))
    x = scipy.fft.irfft2(scipy.fft.rfft2(f, shape, workers=-1) * scipy.fft.rfft2(m[::-1, ::-1], shape, workers=-1),
                         shape, workers=-1)[:H, :W]
    h, w = m.shape
    n = box_sums(np.ones_like(f), h, w)
    sf, sff = box_sums(f, h, w), box_sums(f * f, h, w)
    # The moving voxels inside each overlap: box sums of the reflected moving image.
    sm, smm = box_sums(m[::-1, ::-1], *f.shape), box_sums((m * m)[::-1, ::-1], *f.shape)
    cov = x - sf * sm / n
    v = np.maximum(sff - sf * sf / n, 0) * np.maximum(smm - sm * sm / n, 0)
    r = np.sqrt(v)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(r > 1e-8, np.clip(cov / r, -1, 1), 0.0), n


def ncc_pair(size):
    return field((size, size), 1), field((size, size), 2)


def ncc_matcher(f, m):
    return t.KelpNCCMatch(t.Kelp(f, layout="YX"), t.Kelp(m, layout="YX"))


def offset_tiles(size):
    overlap = size // 10
    whole = field((size, 2 * size - overlap), 3)
    fixed, moving = whole[:, :size].copy(), whole[:, size - overlap :].copy()
    return fixed, moving, (fixed[:, size - overlap :], moving[:, :overlap]), (size - overlap, 0, 0)


def metric_pair(size):
    rng = np.random.default_rng(4)
    f = rng.integers(0, 4096, (size, size)).astype(np.uint16)
    return f, (f * 0.5 + rng.random((size, size)) * 100).astype(np.float32)


def metric_case(kind, peer):
    def make(size):
        f, m = metric_pair(size)
        return (lambda: numpy_metric(kind, f, m)) if peer else (lambda: mt.evaluateMetric(kind, f, m))

    return make


def ncc_vorn(size):
    return ncc_matcher(*ncc_pair(size)).computeNCC


def ncc_scipy(size):
    f, m = ncc_pair(size)
    return lambda: scipy_ncc(f, m)


def ncc_skimage(size):
    f, m = ncc_pair(size)
    return lambda: match_template(f, m, pad_input=True)


def offset_vorn(size):
    fixed, moving, _, _ = offset_tiles(size)
    match = ncc_matcher(fixed, moving)
    return lambda: match.computeMovingImgOffsetMR(3, 3, 0)


def offset_peer(size):
    strips = offset_tiles(size)[2]
    return lambda: phase_cross_correlation(*strips)


CASES = {"ncc-vorn": ncc_vorn, "ncc-scipy": ncc_scipy, "ncc-skimage": ncc_skimage, "offset-vorn": offset_vorn,
         "offset-peer": offset_peer}
for _kind in range(4):
    CASES[f"metric{_kind}-vorn"] = metric_case(_kind, False)
    CASES[f"metric{_kind}-peer"] = metric_case(_kind, True)


# Quick runs measure the peak memory of the first row only (each measurement starts an interpreter).
PEAKS = {"all": True}


def timed(case, size, repeats):
    peak = peak_mb(case, size) if PEAKS["all"] or case == "ncc-vorn" else float("nan")
    return median_ms(CASES[case](size), repeats), peak


def bench_ncc(size, repeats):
    f, m = ncc_pair(size)
    ncc = ncc_matcher(f, m).computeNCC()[0].to_arrays()[0][0, 0]
    ref, n = scipy_ncc(f, m)
    good = n >= 1000
    if not np.allclose(ncc[good], ref[good], atol=1e-6):
        raise SystemExit("computeNCC: the map differs from the scipy.fft reference")
    vorn = timed("ncc-vorn", size, repeats)
    row("computeNCC", f.shape, "uint16", *vorn, "scipy.fft map (workers=-1)", *timed("ncc-scipy", size, repeats))
    row("computeNCC", f.shape, "uint16", *vorn, "skimage match_template(pad_input)",
        *timed("ncc-skimage", size, repeats))


def bench_offset(size, repeats):
    fixed, moving, strips, truth = offset_tiles(size)
    found = ncc_matcher(fixed, moving).computeMovingImgOffsetMR(3, 3, 0)[0]
    shift = phase_cross_correlation(*strips)[0]
    if (found.x, found.y, found.z) != truth or tuple(int(s) for s in shift) != (0, 0):
        raise SystemExit(f"computeMovingImgOffsetMR: {found} and phase correlation {shift} against {truth}")
    row("computeMovingImgOffsetMR(3,3,0)", fixed.shape, "uint16", *timed("offset-vorn", size, repeats),
        "phase_cross_correlation on strips", *timed("offset-peer", size, repeats))


def numpy_metric(kind, f, m):
    f = f.astype(np.float64).ravel()
    m = m.astype(np.float64).ravel()
    if kind == 3:
        return -np.corrcoef(f, m)[0, 1]
    d = f - m
    return [d.mean(), (d * d).mean(), np.log(np.abs(d) + 1).mean()][kind]


def bench_metrics(size, repeats):
    f, m = metric_pair(size)
    for kind, name in enumerate(["mean differences", "mean squared differences", "log absolute differences",
                                 "normalized cross-correlation"]):
        got, expected = mt.evaluateMetric(kind, f, m), numpy_metric(kind, f, m)
        if not np.isclose(got, expected, rtol=1e-9, atol=1e-12):
            raise SystemExit(f"evaluateMetric {name}: {got} against NumPy {expected}")
        row(f"evaluateMetric {kind}", f.shape, "u16/f32", *timed(f"metric{kind}-vorn", size, repeats),
            f"NumPy ({name})", *timed(f"metric{kind}-peer", size, repeats))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small images, one repeat (a smoke run)")
    parser.add_argument("--peak", nargs=2, metavar=("CASE", "SIZE"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.peak:
        measure_peak(args.peak[0], int(args.peak[1]))
        return
    repeats = 1 if args.quick else 5
    PEAKS["all"] = not args.quick
    print(f"{'operation':<30} {'shape':<14} {'dtype':<8} {'vorn ms':>9} {'vorn MB':>7} {'peer':<36} "
          f"{'peer ms':>9} {'peer MB':>7} {'ratio':>7}")
    bench_ncc(128 if args.quick else 2048, repeats)
    # The coarse stage needs 10000 overlapping voxels of 4 x 4 blocks: 1280 is about the least size.
    bench_offset(1280 if args.quick else 2048, repeats)
    bench_metrics(256 if args.quick else 4096, repeats)


if __name__ == "__main__":
    main()
