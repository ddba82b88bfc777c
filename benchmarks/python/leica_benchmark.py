"""Leica LIF reads against NumPy: whole-scene and region reads of a packed (x, y, z, c) scene and of an
interleaved colour scene against a memmap with `as_strided(...).copy()`, and the infos of a LIF of
1,000 elements against `xml.etree.ElementTree` parsing its XML, on the same files in one run.

    PYTHONPATH=build/python:tests/python python3 benchmarks/python/leica_benchmark.py [--quick]

Prints operation, shape, dtype, vorn ms, peer ms and the ratio (peer time / ours, above 1 means
faster). Results are checked to agree before anything is timed."""
import argparse
import os
import struct
import sys
import tempfile
import xml.etree.ElementTree as ET

import numpy as np
from numpy.lib.stride_tricks import as_strided
from benchtiming import median_ms

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "python"))
from leicafixtures import channel, dimension, document, element  # noqa: E402

import _tessera as t  # noqa: E402


def write_big_lif(path, xml, size, fill):
    """A LIF whose one memory block of `size` bytes is written in pieces by `fill(offset, n)`."""
    data = xml.encode("utf-16-le")
    n = len(data) // 2
    head = struct.pack("<ii", 112, 2 * n + 5) + b"\x2a" + struct.pack("<i", n) + data
    ident = "MemBlock_0".encode("utf-16-le")
    m = len(ident) // 2
    head += struct.pack("<ii", 112, 2 * m + 14) + b"\x2a" + struct.pack("<q", size) + b"\x2a" + struct.pack("<i", m)
    head += ident
    with open(path, "wb") as f:
        f.write(head)
        offset = len(head)
        piece = 1 << 26
        for start in range(0, size, piece):
            f.write(fill(start, min(piece, size - start)))
    return offset


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="small sizes, one repeat (a smoke run)")
    args = parser.parse_args()
    repeats = 1 if args.quick else 5
    x, y, z, c = (256, 256, 8, 2) if args.quick else (2048, 2048, 128, 2)  # 2 GiB of uint16 at full size
    elements = 20 if args.quick else 1000
    rng = np.random.default_rng(1)
    noise = rng.integers(0, 65535, size=1 << 25, dtype=np.uint16).tobytes()

    def fill(start, n):
        reps = -(-n // len(noise))
        return (noise * reps)[:n]

    rows = []
    with tempfile.TemporaryDirectory() as d:
        # Packed scene: X fastest, then Y, Z, C; 2-byte voxels.
        b = 2
        chans = [channel(k * x * y * z * b, resolution=16) for k in range(c)]
        dims = [dimension(1, x, b), dimension(2, y, x * b), dimension(3, z, x * y * b)]
        size = x * y * z * c * b
        packed = os.path.join(d, "packed.lif")
        start = write_big_lif(packed, document([element("p", chans, dims, memory_size=size)]), size, fill)
        mm = np.memmap(packed, np.uint8, "r")

        def peer_packed(region):
            view = as_strided(mm[start:].view(np.uint8), shape=(c, z, y, x, b),
                              strides=(x * y * z * b, x * y * b, x * b, b, 1))
            (x0, y0, z0, c0), (x1, y1, z1, c1) = region
            return view[c0:c1, z0:z1, y0:y1, x0:x1].copy().view(np.uint16)[..., 0]

        # Interleaved colour: three 1-byte channels per pixel.
        cx, cy, cz = (256, 256, 4) if args.quick else (4096, 4096, 40)
        ichans = [channel(k) for k in range(3)]
        idims = [dimension(1, cx, 3), dimension(2, cy, 3 * cx), dimension(3, cz, 3 * cx * cy)]
        isize = 3 * cx * cy * cz
        colour = os.path.join(d, "colour.lif")
        istart = write_big_lif(colour, document([element("c", ichans, idims, memory_size=isize)]), isize, fill)
        imm = np.memmap(colour, np.uint8, "r")

        def peer_colour(region):
            view = as_strided(imm[istart:], shape=(3, cz, cy, cx), strides=(1, 3 * cx * cy, 3 * cx, 3))
            (x0, y0, z0, c0), (x1, y1, z1, c1) = region
            return view[c0:c1, z0:z1, y0:y1, x0:x1].copy()

        cases = [
            ("packed whole", packed, ((0, 0, 0, 0), (x, y, z, c)), peer_packed, "uint16"),
            ("packed region", packed, ((x // 4, y // 4, z // 4, 1), (x // 4 + 512 if not args.quick else x // 2,
                                                                      y // 4 + 512 if not args.quick else y // 2,
                                                                      z // 2, 2)), peer_packed, "uint16"),
            ("colour whole", colour, ((0, 0, 0, 0), (cx, cy, cz, 3)), peer_colour, "uint8"),
            ("colour region", colour, ((cx // 4, cy // 4, 1, 0), (cx // 2, cy // 2, 2, 2)), peer_colour, "uint8"),
        ]
        for name, path, region, peer, dtype in cases:
            (x0, y0, z0, c0), (x1, y1, z1, c1) = region
            kr = t.KelpRegion((x0, y0, z0, c0, 0), (x1, y1, z1, c1, 1))
            ours = lambda: t.Kelp(path, kr).data[0]  # noqa: E731
            theirs = lambda: peer(region)  # noqa: E731
            assert np.array_equal(ours(), theirs()), name
            rows.append((name, str(theirs().shape), dtype, median_ms(ours, repeats), median_ms(theirs, repeats)))
            del ours, theirs

        # Infos of many elements.
        small = [element(f"e{k}", [channel(0)], [dimension(1, 4, 1), dimension(2, 4, 4)], memory_size=16,
                         memory_id=f"M{k}") for k in range(elements)]
        xml = document([element("root", children=small)])
        many = os.path.join(d, "many.lif")
        data = xml.encode("utf-16-le")
        with open(many, "wb") as f:
            f.write(struct.pack("<ii", 112, len(data) + 5) + b"\x2a" + struct.pack("<i", len(data) // 2) + data)
        assert len(t.Kelp.readImgInfos(many)) == elements
        rows.append((f"infos of {elements}", f"({elements},)", "-", median_ms(lambda: t.Kelp.readImgInfos(many), repeats),
                     median_ms(lambda: ET.fromstring(xml), repeats)))
        del mm, imm

    print(f"{'operation':<18} {'shape':<22} {'dtype':<7} {'vorn ms':>9} {'peer ms':>9} {'ratio':>7}")
    for name, shape, dtype, ours_ms, peer_ms in rows:
        print(f"{name:<18} {shape:<22} {dtype:<7} {ours_ms:9.2f} {peer_ms:9.2f} {peer_ms / ours_ms:7.2f}")


if __name__ == "__main__":
    main()
