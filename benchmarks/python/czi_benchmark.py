"""CZI reads against Pillow and NumPy: the whole scene of a mosaic of tiles stored as JPEG (RGB),
raw voxels and JPEG XR, against Pillow decoding the same JPEG payloads (NumPy reading the raw ones,
the JPEG XR file reader decoding the JPEG XR ones) one tile after the other and NumPy pasting
them; and a small region of a file of many tiles, where every read parses the file and renders
all its segments, against NumPy reading that region from the file. The files are written by the
CZI fixture writer of the tests.

    PYTHONPATH=build/python:tests/python python3 benchmarks/python/czi_benchmark.py [--quick]

Prints operation, shape, dtype, vorn ms, peer ms and the ratio (peer time / ours, above 1 means
faster); the JPEG mosaic is also read with the process bound to one core (the tile-by-tile
speed). Results are checked to agree before anything is timed."""
import argparse
import io
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image
from benchtiming import median_ms

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "python"))
from czifixtures import Tile, jpeg_bytes, jxr_bytes, plane_dims, write_czi  # noqa: E402

import _tessera as t  # noqa: E402


def slide(h, w, channels, seed=1):
    """Smooth structure with noise, as a slide scan looks to a codec."""
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    base = 128 + 60 * np.sin(x / 37.0) * np.cos(y / 23.0)
    noise = np.random.default_rng(seed).normal(0, 6, (h, w, channels)).astype(np.float32)
    out = np.clip(base[..., None] + noise + np.arange(channels) * 20, 0, 255).astype(np.uint8)
    return out if channels > 1 else out[..., 0]


def mosaic(folder, name, grid, tile, payload, pixel_type, compression, channels):
    a = slide(grid * tile, grid * tile, channels)
    tiles, payloads = [], []
    for y in range(0, grid * tile, tile):
        for x in range(0, grid * tile, tile):
            part = np.ascontiguousarray(a[y:y + tile, x:x + tile])
            data = payload(part)
            payloads.append((x, y, data))
            tiles.append(Tile(plane_dims(x, y, tile, tile, c=0), data, pixel_type=pixel_type,
                              compression=compression))
    path, _ = write_czi(os.path.join(folder, name), tiles)
    return path, payloads, a


def paste_all(payloads, shape, dtype, decode):
    out = np.zeros(shape, dtype)
    for x, y, data in payloads:
        part = decode(data)
        out[y:y + part.shape[0], x:x + part.shape[1]] = part
    return out


def one_core_ms(path, repeats):
    """The whole-scene read in a child process bound to one core (oneTBB then runs one thread)."""
    if not shutil.which("taskset"):
        return None
    code = ("import sys, time, statistics, _tessera as t\n"
            "p, n = sys.argv[1], int(sys.argv[2])\n"
            "t.Kelp(p)\n"
            "ts = []\n"
            "for _ in range(n):\n"
            "    s = time.perf_counter(); t.Kelp(p); ts.append((time.perf_counter() - s) * 1000)\n"
            "print(statistics.median(ts))\n")
    out = subprocess.run(["taskset", "-c", "0", sys.executable, "-c", code, path, str(repeats)], check=True,
                         capture_output=True, text=True, env=os.environ)
    return float(out.stdout.split()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="small sizes, one repeat (a smoke run)")
    args = parser.parse_args()
    repeats = 1 if args.quick else 5
    grid, tile = (3, 256) if args.quick else (10, 1024)
    many, small = (1000, 32) if args.quick else (10000, 64)
    rows = []
    with tempfile.TemporaryDirectory() as d:
        # JPEG RGB tiles (stored as Bgr24, delivered red first) against Pillow's decode of the same bytes.
        path, payloads, _ = mosaic(d, "jpeg.czi", grid, tile, jpeg_bytes, 3, 1, 3)
        shape = (grid * tile, grid * tile, 3)
        pillow = lambda data: np.asarray(Image.open(io.BytesIO(data)))  # noqa: E731
        peer = paste_all(payloads, shape, np.uint8, pillow)
        ours = t.Kelp(path).data[0][:, 0]
        assert np.array_equal(ours, np.moveaxis(peer, -1, 0)), "JPEG mosaic differs from Pillow's decode"
        vorn_ms = median_ms(lambda: t.Kelp(path), repeats)
        peer_ms = median_ms(lambda: paste_all(payloads, shape, np.uint8, pillow), repeats)
        rows.append(("whole scene, JPEG tiles", shape, "uint8", vorn_ms, peer_ms))
        single = one_core_ms(path, repeats)
        if single is not None:
            rows.append(("whole scene, JPEG tiles, 1 core", shape, "uint8", single, peer_ms))

        # Raw tiles against NumPy reading the same bytes.
        path, payloads, a = mosaic(d, "raw.czi", grid, tile, lambda p: p.tobytes(), 0, 0, 1)
        shape = a.shape
        raw = lambda data: np.frombuffer(data, np.uint8).reshape(tile, tile)  # noqa: E731
        with open(path, "rb") as f:
            blob = f.read()
        offsets = [(x, y, blob.index(data)) for x, y, data in payloads]

        def numpy_raw():
            with open(path, "rb") as f:
                mm = f.read()
            return paste_all([(x, y, mm[o:o + tile * tile]) for x, y, o in offsets], shape, np.uint8, raw)
        assert np.array_equal(t.Kelp(path).data[0][0, 0], numpy_raw()), "raw mosaic differs"
        rows.append(("whole scene, raw tiles", shape, "uint8", median_ms(lambda: t.Kelp(path), repeats),
                     median_ms(numpy_raw, repeats)))

        # JPEG XR tiles (lossy, 0.9) against the JPEG XR file reader decoding each stream in turn.
        path, payloads, _ = mosaic(d, "jxr.czi", grid, tile, lambda p: jxr_bytes(p, 0.9, folder=d), 0, 4, 1)
        files = []
        for k, (x, y, data) in enumerate(payloads):
            name = os.path.join(d, f"tile{k}.jxr")
            with open(name, "wb") as f:
                f.write(data)
            files.append((x, y, name))

        def file_reader():
            return paste_all(files, shape, np.uint8, lambda name: t.Kelp(name).data[0][0, 0])
        assert np.array_equal(t.Kelp(path).data[0][0, 0], file_reader()), "JPEG XR mosaic differs"
        rows.append(("whole scene, JPEG XR tiles", shape, "uint8", median_ms(lambda: t.Kelp(path), repeats),
                     median_ms(file_reader, repeats)))

        # A small region of a file of many small raw tiles.
        side = int(np.ceil(np.sqrt(many)))
        b = np.random.default_rng(3).integers(0, 255, (small, small), dtype=np.uint8)
        tiles = [Tile(plane_dims((k % side) * small, (k // side) * small, small, small, c=0), b.tobytes(),
                      metadata=b"<METADATA><Tags/></METADATA>") for k in range(many)]
        path, layout = write_czi(os.path.join(d, "many.czi"), tiles)
        k = many // 2
        x0, y0 = (k % side) * small, (k // side) * small
        region = t.KelpRegion((x0 + 1, y0 + 1, 0, 0, 0), (x0 + small - 1, y0 + small - 1, 1, 1, 1))
        # The tile's voxels follow its sub-block header (256 bytes) and metadata in the file.
        data_at = layout["subblocks"][k] + 32 + 256 + len(tiles[k].metadata)

        def numpy_region():
            mm = np.memmap(path, np.uint8, "r", offset=data_at, shape=(small, small))
            return np.array(mm[1:-1, 1:-1])
        assert np.array_equal(t.Kelp(path, region).data[0][0, 0], numpy_region()), "region differs"
        rows.append((f"region of a {many}-tile file", (small - 2, small - 2), "uint8",
                     median_ms(lambda: t.Kelp(path, region), repeats), median_ms(numpy_region, repeats)))

    print(f"{'operation':36} {'shape':>18} {'dtype':>7} {'vorn ms':>10} {'peer ms':>10} {'ratio':>7}")
    for op, shape, dtype, ours, peer in rows:
        print(f"{op:36} {str(shape):>18} {dtype:>7} {ours:10.2f} {peer:10.2f} {peer / ours:7.2f}")


if __name__ == "__main__":
    main()
