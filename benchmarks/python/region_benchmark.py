#!/usr/bin/python3
"""Small reads of big files, side by side with their peers: 512 x 512 windows of tiled deflate TIFF
planes (20480 and 81920 voxels square) against tifffile with a zarr store, a ratio 16 read of the
20480 plane (no peer), a window of a 10,000-tile CZI mosaic against a copy from the tiles' kept
index, and windows of raw NRRD, Vaa3D, MetaImage and Leica files against copies of numpy.memmap
slices (np.lib.stride_tricks.as_strided for the Leica scenes), and NIfTI planes, windows and whole
volumes (.nii, and a .nii.gz volume inflated whole) against nibabel.

Every row checks that both sides give the same voxels, then prints the median of several timed
repeats (after one warm-up run; files stay in the page cache, and are read once they are old
enough for their parsed structure to be kept), the ratio peer ms / vorn ms (above
1: vorn is faster) and the peak memory our read added in a fresh child process (with the peer's for
the TIFF rows). Run with PYTHONPATH=build/python. --quick builds no fixture above 64 MB (a smoke run).
"""
import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np
from benchtiming import median_ms

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "python"))
from czifixtures import Tile, plane_dims, write_czi  # noqa: E402
from leicafixtures import channel, dimension, document, element  # noqa: E402
from tiledfixtures import expected_window, write_tiled_plane  # noqa: E402
from leica_benchmark import write_big_lif  # noqa: E402

import _tessera as t  # noqa: E402

# A fresh interpreter reads once and prints the growth of its peak resident memory in bytes.
CHILD = """
import json, sys
import numpy as np
job = json.loads(sys.argv[1])
if job["peer"]:
    import tifffile, zarr
else:
    import _tessera as t
def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key))
before = status("VmRSS:")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak (VmHWM) starts again from here
if job["peer"]:
    (x0, y0, _, _, _), (x1, y1, _, _, _) = job["region"]
    with tifffile.imread(job["path"], aszarr=True) as store:
        out = zarr.open(store, mode="r")[y0:y1, x0:x1]
else:
    img = t.Kelp(job["path"], t.KelpRegion(*map(tuple, job["region"])), 0, *job["ratios"])
after = status("VmHWM:")
print(after - before)
"""


def child_peak_mb(path, region, ratios=(1, 1, 1), peer=False):
    job = json.dumps({"path": path, "region": region, "ratios": list(ratios), "peer": peer})
    out = subprocess.run([sys.executable, "-c", CHILD, job], check=True, capture_output=True, text=True)
    return int(out.stdout.split()[-1]) / 2 ** 20


def settle():
    """Waits until the fixtures just written are past the window in which a changed file can keep
    its identity: until then each read parses them afresh (their structure is not cached), which the
    reads of a file that was not written a moment ago never pay."""
    time.sleep(0.15)


def check(name, got, expected):
    if got.shape != expected.shape or not np.array_equal(got, expected):
        raise SystemExit(f"{name}: results differ (shapes {got.shape} and {expected.shape})")


class Table:
    def __init__(self):
        print(f"{'read':<40} {'vorn ms':>9} {'vorn MB':>8}  {'peer':<24} {'peer ms':>9} {'peer MB':>8} {'ratio':>6}",
              flush=True)

    def row(self, read, vorn_ms, vorn_mb, peer="", peer_ms=None, peer_mb=None):
        cells = [f"{read:<40} {vorn_ms:9.2f} {vorn_mb:8.1f}  {peer:<24}"]
        cells.append(f"{peer_ms:9.2f}" if peer_ms is not None else f"{'-':>9}")
        cells.append(f"{peer_mb:8.1f}" if peer_mb is not None else f"{'-':>8}")
        cells.append(f"{peer_ms / vorn_ms:6.2f}" if peer_ms is not None else f"{'-':>6}")
        print(" ".join(cells), flush=True)


def region(x0, y0, x1, y1, z0=0, z1=1, c0=0, c1=1):
    return [[x0, y0, z0, c0, 0], [x1, y1, z1, c1, 1]]


def read(path, r, ratios=(1, 1, 1)):
    return t.Kelp(path, t.KelpRegion(*map(tuple, r)), 0, *ratios).data[0]


def tiff_rows(table, folder, quick, repeats):
    import tifffile
    import zarr
    for side in (4096, 8192) if quick else (20480, 81920):
        path = write_tiled_plane(os.path.join(folder, f"tiled{side}.tif"), side)
        settle()
        x0, y0 = side // 2 + 100, side // 3 + 77  # across tile borders
        r = region(x0, y0, x0 + 512, y0 + 512)
        ours = read(path, r)[0, 0]
        check(f"tiff {side}", ours, expected_window(side, x0, y0, x0 + 512, y0 + 512))

        def peer():
            with tifffile.imread(path, aszarr=True) as store:
                return zarr.open(store, mode="r")[y0:y0 + 512, x0:x0 + 512]
        check(f"tiff {side} peer", peer(), ours)
        table.row(f"512² region, tiled deflate {side}²", median_ms(lambda: read(path, r), repeats),
                  child_peak_mb(path, r), "tifffile + zarr store", median_ms(peer, repeats),
                  child_peak_mb(path, r, peer=True))
        if side == (4096 if quick else 20480):
            whole = region(0, 0, side, side)
            ratio = read(path, whole, (16, 16, 1))
            check("ratio 16 shape", np.array(ratio.shape), np.array([1, 1, side // 16, side // 16]))
            table.row(f"ratio 16 read, tiled {side}² (MB: output {ratio.nbytes / 2 ** 20:.1f})",
                      median_ms(lambda: read(path, whole, (16, 16, 1)), max(1, repeats // 3)),
                      child_peak_mb(path, whole, (16, 16, 1)))


def czi_row(table, folder, quick, repeats):
    grid, tile = (30, 62) if quick else (100, 62)
    rng = np.random.default_rng(3)
    tiles, index = [], {}
    for gy in range(grid):
        for gx in range(grid):
            part = rng.integers(0, 256, (tile, tile), dtype=np.uint8)
            tiles.append(Tile(plane_dims(gx * tile, gy * tile, tile, tile, c=0), part.tobytes()))
    path, layout = write_czi(os.path.join(folder, "mosaic.czi"), tiles)
    settle()
    # The peer keeps where each tile's voxels lie: after the segment header, the sub-block's fixed
    # part (256 bytes here) and its metadata (none).
    mm = np.memmap(path, np.uint8, "r")
    starts = [p + 32 + 256 for p in layout["subblocks"]]
    x0 = y0 = grid * tile // 3
    r = region(x0, y0, x0 + 512, y0 + 512)
    ours = read(path, r)[0, 0]
    whole = read(path, region(0, 0, grid * tile, grid * tile))[0, 0]
    check("czi", ours, whole[y0:y0 + 512, x0:x0 + 512])

    def peer():
        out = np.empty((512, 512), np.uint8)
        for gy in range(y0 // tile, (y0 + 511) // tile + 1):
            for gx in range(x0 // tile, (x0 + 511) // tile + 1):
                k = gy * grid + gx
                block = mm[starts[k]:starts[k] + tile * tile].reshape(tile, tile)
                ty0, tx0 = gy * tile, gx * tile
                ya, yb = max(y0, ty0), min(y0 + 512, ty0 + tile)
                xa, xb = max(x0, tx0), min(x0 + 512, tx0 + tile)
                out[ya - y0:yb - y0, xa - x0:xb - x0] = block[ya - ty0:yb - ty0, xa - tx0:xb - tx0]
        return out
    check("czi peer", peer(), ours)
    table.row(f"512² region, CZI of {grid * grid} tiles", median_ms(lambda: read(path, r), repeats),
              child_peak_mb(path, r), "memmap, index kept", median_ms(peer, repeats))


def raw_rows(table, folder, quick, repeats):
    x, y, z = (1024, 1024, 8) if quick else (4096, 4096, 8)
    a = (np.arange(x * y * z, dtype=np.uint64) * 2654435761 % 65521).astype(np.uint16).reshape(z, y, x)
    tile = region(x // 3, y // 3, x // 3 + 512, y // 3 + 512, z // 2, z // 2 + 1)
    plane = region(0, 0, x, y, z // 2, z // 2 + 1)

    def row(name, path, r, offset, data=None):
        settle()
        mm = lambda: np.memmap(data or path, np.uint16, "r", offset, (z, y, x))  # noqa: E731
        (x0, y0, z0, _, _), (x1, y1, z1, _, _) = r
        peer = lambda: np.array(mm()[z0:z1, y0:y1, x0:x1])  # noqa: E731
        check(name, read(path, r)[0], peer())
        table.row(name, median_ms(lambda: read(path, r), repeats), child_peak_mb(path, r), "np.memmap copy",
                  median_ms(peer, repeats))

    nrrd = os.path.join(folder, "a.nrrd")
    with open(nrrd, "wb") as f:
        f.write(f"NRRD0004\ntype: uint16\ndimension: 3\nsizes: {x} {y} {z}\nencoding: raw\nendian: little\n\n"
                .encode())
        offset = f.tell()
        a.tofile(f)
    row("NRRD raw 512² tile", nrrd, tile, offset)

    v3d = os.path.join(folder, "a.v3draw")
    with open(v3d, "wb") as f:
        f.write(b"raw_image_stack_by_hpengL" + struct.pack("<H4I", 2, x, y, z, 1))
        a.tofile(f)
    row("Vaa3D plane", v3d, plane, 43)
    row("Vaa3D 512² tile", v3d, tile, 43)

    mhd = os.path.join(folder, "a.mhd")
    with open(mhd, "w") as f:
        f.write(f"ObjectType = Image\nNDims = 3\nBinaryData = True\nBinaryDataByteOrderMSB = False\n"
                f"DimSize = {x} {y} {z}\nElementType = MET_USHORT\nElementDataFile = a.raw\n")
    a.tofile(os.path.join(folder, "a.raw"))
    row("MetaImage 512² tile", mhd, tile, 0, os.path.join(folder, "a.raw"))


def nifti_rows(table, folder, quick, repeats):
    try:
        import nibabel as nib
    except ImportError:
        print("NIfTI rows skipped: nibabel is not installed")
        return
    x, y, z = (1024, 1024, 8) if quick else (4096, 4096, 64)  # 16 MiB, 2 GiB
    a = (np.arange(x * y * z, dtype=np.uint64) * 2654435761 % 65521).astype(np.uint16).reshape(z, y, x)
    path = os.path.join(folder, "a.nii")
    # nibabel's arrays are (x, y, z), ours (z, y, x): the same bytes.
    nib.save(nib.Nifti1Image(a.T, np.eye(4)), path)
    del a

    def row(name, file, r, repeats):
        settle()
        (x0, y0, z0, _, _), (x1, y1, z1, _, _) = r
        # nibabel's read of the box, copied out of its memory map as our read copies it out of the file.
        peer = lambda: np.array(nib.load(file).dataobj[x0:x1, y0:y1, z0:z1])  # noqa: E731
        check(name, read(file, r)[0], peer().T)
        table.row(name, median_ms(lambda: read(file, r), repeats), child_peak_mb(file, r), "nibabel",
                  median_ms(peer, repeats))

    row("NIfTI 512² tile (.nii)", path, region(x // 3, y // 3, x // 3 + 512, y // 3 + 512, z // 2, z // 2 + 1),
        repeats)
    row("NIfTI plane (.nii)", path, region(0, 0, x, y, z // 2, z // 2 + 1), repeats)
    row(f"NIfTI whole {x * y * z * 2 / 2 ** 20:.0f} MiB (.nii)", path, region(0, 0, x, y, 0, z),
        max(1, repeats // 3))
    gz = os.path.join(folder, "b.nii.gz")
    zs = min(z, 8)
    b = (np.arange(1024 * 1024 * zs, dtype=np.uint64) % 251).astype(np.uint16).reshape(zs, 1024, 1024)
    nib.save(nib.Nifti1Image(b.T, np.eye(4)), gz)
    row(f"NIfTI whole {b.nbytes / 2 ** 20:.0f} MiB (.nii.gz)", gz, region(0, 0, 1024, 1024, 0, zs),
        max(1, repeats // 3))


def leica_rows(table, folder, quick, repeats):
    x, y, z, c = (1024, 1024, 4, 2) if quick else (2048, 2048, 8, 3)
    b = 2
    chans = [channel(k * x * y * z * b, resolution=16) for k in range(c)]
    dims = [dimension(1, x, b), dimension(2, y, x * b), dimension(3, z, x * y * b)]
    size = x * y * z * c * b
    fill = lambda start, n: (np.arange(start, start + n, dtype=np.uint64) % 251).astype(np.uint8).tobytes()  # noqa
    packed = os.path.join(folder, "packed.lif")
    start = write_big_lif(packed, document([element("p", chans, dims, memory_size=size)]), size, fill)
    r = region(x // 4, y // 4, x // 4 + 512, y // 4 + 512, z // 2, z // 2 + 1, 0, c)
    settle()

    def peer_packed():
        mm = np.memmap(packed, np.uint16, "r", start, (c, z, y, x))
        return np.array(mm[:, z // 2:z // 2 + 1, y // 4:y // 4 + 512, x // 4:x // 4 + 512])
    check("leica packed", read(packed, r), peer_packed())
    table.row("Leica packed 512² region", median_ms(lambda: read(packed, r), repeats), child_peak_mb(packed, r),
              "memmap copy", median_ms(peer_packed, repeats))

    ichans = [channel(k, resolution=8) for k in range(3)]
    idims = [dimension(1, x, 3), dimension(2, y, 3 * x), dimension(3, z, 3 * x * y)]
    isize = 3 * x * y * z
    colour = os.path.join(folder, "colour.lif")
    istart = write_big_lif(colour, document([element("c", ichans, idims, memory_size=isize)]), isize, fill)
    ir = region(x // 4, y // 4, x // 4 + 512, y // 4 + 512, z // 2, z // 2 + 1, 0, 3)
    settle()

    def peer_colour():
        mm = np.memmap(colour, np.uint8, "r", istart, (isize,))
        offset = (z // 2) * 3 * x * y + (y // 4) * 3 * x + (x // 4) * 3
        view = np.lib.stride_tricks.as_strided(mm[offset:], (3, 1, 512, 512), (1, 3 * x * y, 3 * x, 3))
        return view.copy()
    check("leica colour", read(colour, ir), peer_colour())
    table.row("Leica colour 512² region", median_ms(lambda: read(colour, ir), repeats), child_peak_mb(colour, ir),
              "memmap + as_strided", median_ms(peer_colour, repeats))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small fixtures, few repeats (smoke run)")
    parser.add_argument("--repeats", type=int, default=9)
    parser.add_argument("--folder", default="/dev/shm" if os.path.isdir("/dev/shm") else None)
    args = parser.parse_args()
    repeats = 2 if args.quick else args.repeats
    print(f"{os.cpu_count()} cores; MB: peak memory a read adds in a fresh process")
    table = Table()
    with tempfile.TemporaryDirectory(dir=args.folder) as folder:
        tiff_rows(table, folder, args.quick, repeats)
        czi_row(table, folder, args.quick, repeats)
        raw_rows(table, folder, args.quick, repeats)
        nifti_rows(table, folder, args.quick, repeats)
        leica_rows(table, folder, args.quick, repeats)


if __name__ == "__main__":
    main()
