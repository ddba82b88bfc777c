#!/usr/bin/python3
"""Speed of the real FFT of img/transform (fft then ifft of a double image at its own size) on its
two engines, side by side with numpy.fft (one thread) and scipy.fft (workers = threads), after
checking that the spectra agree with NumPy's and that the round trip returns the image.

Rows: a 512 x 512 x 128 volume and 2048 x 2048 and 4096 x 4096 planes, at one thread and on every
core. "vendor" is the FFTW3 engine, "fallback" the engine on Eigen's FFT module. Each row prints
the first call apart ("first ms": it makes the plans; FFTW's are kept in a cache, pocketfft's in
SciPy's) and the median of the warm repeats of r2c + c2r, and the ratio peer ms / vorn ms (above 1:
vorn is faster). vorn is timed inside C++, without the copies between arrays and images. --quick
uses small sizes (a smoke run).
Run with PYTHONPATH holding the test-only module (build/tests/pymodule).
"""
import argparse
import os
import statistics
import sys
import time

import numpy as np
import scipy.fft

try:
    import _vorn_testing
except ImportError:
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "build", "tests", "pymodule"))
    import _vorn_testing

tr = _vorn_testing.transform
ENGINES = (("vendor", True), ("fallback", False))


def row(op, shape, first_ms, vorn_ms, peer, peer_first_ms, peer_ms):
    print(f"{op:<22} {str(shape):<16} {'float64':<8} {first_ms:9.1f} {vorn_ms:9.1f}  {peer:<22} {peer_first_ms:9.1f} "
          f"{peer_ms:9.1f} {peer_ms / vorn_ms:7.2f}", flush=True)


def timed(run, repeats):
    """(first call ms, median ms of the repeats after it)."""
    times = []
    for _ in range(repeats + 1):
        start = time.perf_counter()
        run()
        times.append((time.perf_counter() - start) * 1000.0)
    return times[0], statistics.median(times[1:])


def check(name, got, expected, tolerance):
    worst = float(np.abs(got - expected).max())
    if got.shape != expected.shape or worst > tolerance:
        raise SystemExit(f"{name}: results differ (shapes {got.shape} {expected.shape}, max {worst})")


def size(shape):
    """(nz, ny, nx) of a (Y, X) or (Z, Y, X) shape."""
    return (1,) * (3 - len(shape)) + tuple(shape)


def benchmark(shape, threads, repeats, peers):
    rng = np.random.default_rng(0)
    image = rng.normal(0, 1, shape)
    nz, ny, nx = size(shape)
    norm = float(np.linalg.norm(image))
    reference = np.fft.rfftn(image.reshape(nz, ny, nx))
    for name, vendor in ENGINES:
        check(f"fft {name} {shape}", tr.fft(image, nx, ny, nz, vendor=vendor, threads=threads), reference, 1e-12 * norm)
    del reference
    numpy_run = lambda: np.fft.irfftn(np.fft.rfftn(image), s=image.shape)  # noqa: E731
    scipy_run = lambda: scipy.fft.irfftn(scipy.fft.rfftn(image, workers=threads), s=image.shape,  # noqa: E731
                                         workers=threads)
    peer_times = {"numpy.fft 1t": timed(numpy_run, peers), f"scipy.fft {threads}t": timed(scipy_run, repeats)}
    for name, vendor in ENGINES:
        forward, inverse, back = tr.timeRoundTrip(image, nx, ny, nz, vendor, threads, repeats + 1)
        check(f"round trip {name} {shape}", back.reshape(shape), image, 1e-12 * max(1.0, float(np.abs(image).max())))
        totals = [f + i for f, i in zip(forward, inverse)]
        first, warm = totals[0], statistics.median(totals[1:])
        for peer, (peer_first, peer_warm) in peer_times.items():
            row(f"r2c+c2r {name} {threads}t", shape, first, warm, peer, peer_first, peer_warm)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small sizes and few repeats (smoke run)")
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)),
                        help="the many-thread setting (default: every core this process may use)")
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    if args.quick:
        shapes, repeats, peers = [(16, 32, 24), (64, 60), (128, 90)], 2, 1
    else:
        shapes, repeats, peers = [(128, 512, 512), (2048, 2048), (4096, 4096)], args.repeats, 3
    print(f"{os.cpu_count()} cores; vorn and scipy.fft on 1 and {args.threads} threads, numpy.fft on one")
    print(f"{'operation':<22} {'shape':<16} {'dtype':<8} {'first ms':>9} {'vorn ms':>9}  {'peer':<22} {'first ms':>9} "
          f"{'peer ms':>9} {'ratio':>7}")
    for shape in shapes:
        for threads in sorted({1, args.threads}):
            benchmark(shape, threads, repeats, peers)


if __name__ == "__main__":
    main()
