#!/usr/bin/python3
"""Reads through the Java bridge: a region of an ND2 file served by the bridge's test stand-in
(tests/java, built with the tests), read through _tessera, against a plain Python subprocess that
starts the same stand-in with the same command line, sends the same commands (canRead, info, read)
and reads the same bytes with readinto into a new array. Both pay one JVM start; the
results are checked to agree before anything is timed.

    python3 benchmarks/python/javabridge_benchmark.py [--quick]

Prints operation, shape, dtype, vorn ms, peer ms, ratio (peer time / ours, above 1 means faster),
and the JVM start time (from the start of the child to its first answer)."""
import argparse
import importlib.util
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

import numpy as np
from benchtiming import median_ms

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "python"))

# The runtime folders are fixed when the module is imported: name the stand-in's folder first.
_spec = importlib.util.find_spec("_tessera")
if _spec is None:
    raise SystemExit("_tessera not found: put the build's python folder on PYTHONPATH")
JARS = pathlib.Path(_spec.origin).resolve().parent.parent / "tests" / "java" / "jars"
if not (JARS / "scifio-itk-bridge.jar").is_file():
    raise SystemExit(f"the Java bridge stand-in is not built (no {JARS}); it needs a JDK")
os.environ["KELP_JARS_DIR"] = str(JARS)
os.environ.pop("JAVA_TOOL_OPTIONS", None)

import _tessera as t  # noqa: E402
import standin  # noqa: E402

# The main class, as the build named it in the archive.
with zipfile.ZipFile(JARS / "scifio-itk-bridge.jar") as jar:
    MAIN_CLASS = next(n for n in jar.namelist() if n.endswith("/SCIFIOITKBridge.class"))[:-6].replace("/", ".")


class PlainPipe:
    """The peer: the stand-in driven by hand over subprocess pipes."""

    def __init__(self):
        java = os.path.join(os.environ["JAVA_HOME"], "bin", "java") if os.environ.get("JAVA_HOME") else "java"
        self.started = time.perf_counter()
        self.child = subprocess.Popen(
            [java, "-Xmx256m", "-Djava.awt.headless=true", "-cp",
             f"{JARS}/bioformats_package.jar:{JARS}/scifio-itk-bridge.jar", MAIN_CLASS, "waitForInput"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)

    def reply(self, command):
        self.child.stdin.write(command.encode() + b"\n")
        text = b""
        while not text.endswith(b"\n\n"):
            text += self.child.stdout.read(1 << 16)
        return text.decode()

    def read(self, path, block, out):
        self.child.stdin.write(("read\t" + path + "".join(f"\t{a}\t{n}" for a, n in block) + "\n").encode())
        view = memoryview(out).cast("B")
        got = 0
        while got < len(view):
            n = self.child.stdout.readinto(view[got:])
            if not n:
                raise SystemExit("the stand-in ended early")
            got += n

    def close(self):
        self.child.kill()
        self.child.wait()


def peer_read(path, block, shape):
    """The block in a new array, as a reader hands it out."""
    out = np.empty(shape, np.uint8)
    pipe = PlainPipe()
    try:
        if not pipe.reply("canRead\t" + path).startswith("true"):
            raise SystemExit("the stand-in can not read " + path)
        started = time.perf_counter() - pipe.started
        pipe.reply("info\t" + path)
        pipe.read(path, block, out)
        return out, started
    finally:
        pipe.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="small sizes, one repeat (a smoke run)")
    args = parser.parse_args()
    side = 2048 if args.quick else 16384  # one plane of side x side bytes: 4 MiB or 256 MiB
    repeats = 1 if args.quick else 5
    with tempfile.TemporaryDirectory() as d:
        path = standin.write_fixture(os.path.join(d, "big.nd2"), standin.info(side, side, 2, 1, 1))
        region = t.KelpRegion((0, 0, 1, 0, 0), (-1, -1, 2, -1, -1))
        block = [(0, side), (0, side), (1, 1), (0, 1), (0, 1)]
        ours = t.Kelp(path, region).data[0][0, 0]
        out, _ = peer_read(path, block, (side, side))
        if not np.array_equal(ours, out):
            raise SystemExit("the bridge's region and the plain pipe's bytes differ")
        expected = (np.arange(side)[None, :] + 3 * np.arange(side)[:, None] + 5).astype(np.uint8)
        if not np.array_equal(out, expected):
            raise SystemExit("the stand-in's voxels are not its formula")
        del ours, out

        starts = []
        vorn_ms = median_ms(lambda: t.Kelp(path, region), repeats)
        peer_ms = median_ms(lambda: starts.append(peer_read(path, block, (side, side))[1]), repeats)
        print(f"{'operation':<28} {'shape':<14} {'dtype':<6} {'vorn ms':>10} {'peer ms':>10} {'ratio':>7}")
        print(f"{'ND2 plane via Java bridge':<28} {str((side, side)):<14} {'uint8':<6} {vorn_ms:10.1f} "
              f"{peer_ms:10.1f} {peer_ms / vorn_ms:7.2f}")
        print(f"JVM start (child start to its first answer): {statistics.median(starts) * 1000:.1f} ms")
        mib = side * side / 2**20
        print(f"throughput including the JVM start: vorn {mib / vorn_ms * 1000:.0f} MiB/s, "
              f"peer {mib / peer_ms * 1000:.0f} MiB/s")


if __name__ == "__main__":
    main()
