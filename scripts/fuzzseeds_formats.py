"""Seed files for the fuzz targets of the FreeImage-backed formats, NIfTI, NRRD and JPEG XR:
python3 fuzzseeds_formats.py <target> <folder>, for target freeimage, nifti, nrrd or jpegxr."""
import gzip
import io
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np

target, folder = sys.argv[1], sys.argv[2]
rng = np.random.default_rng(5)


def put(name, data):
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def freeimage():
    import cv2
    from PIL import Image
    # The target's first byte picks the format: bmp gif tga pgm ppm pbm pfm hdr psd pcx j2k jp2 sgi dds
    # wbmp xbm.
    def pil(choice, name, image, fmt, **options):
        buffer = io.BytesIO()
        image.save(buffer, fmt, **options)
        put(name, bytes([choice]) + buffer.getvalue())
    rgb = Image.fromarray(rng.integers(0, 255, (9, 13, 3), dtype=np.uint8))
    rgba = Image.fromarray(rng.integers(0, 255, (9, 13, 4), dtype=np.uint8), "RGBA")
    grey = Image.fromarray(rng.integers(0, 255, (9, 13), dtype=np.uint8), "L")
    palette = grey.convert("P")
    pil(0, "rgb.bmp", rgb, "BMP")
    pil(0, "rgba.bmp", rgba, "BMP")
    pil(0, "palette.bmp", palette, "BMP")
    pil(0, "mono.bmp", grey.convert("1"), "BMP")
    pil(1, "one.gif", palette, "GIF")
    frames = [Image.fromarray(rng.integers(0, 255, (9, 13), dtype=np.uint8), "L").convert("P") for _ in range(3)]
    pil(1, "frames.gif", frames[0], "GIF", save_all=True, append_images=frames[1:], duration=40)
    pil(2, "rgb.tga", rgb, "TGA")
    pil(2, "rle.tga", rgba, "TGA", compression="tga_rle")
    pil(2, "palette.tga", palette, "TGA")
    pil(3, "grey.pgm", grey, "PPM")
    pil(4, "rgb.ppm", rgb, "PPM")
    pil(5, "mono.pbm", grey.convert("1"), "PPM")
    put("ascii.pgm", bytes([3]) + b"P2\n# c\n3 2\n255\n1 2 3\n4 5 6\n")
    put("ascii.ppm", bytes([4]) + b"P3\n2 1\n65535\n1 2 3 4 5 6\n")
    put("ascii.pbm", bytes([5]) + b"P1\n3 2\n1 0 1\n0 1 0\n")
    put("grey16.pgm", bytes([3]) + cv2.imencode(".pgm", rng.integers(0, 65535, (5, 7), dtype=np.uint16))[1].tobytes())
    for name, a in [("grey.pfm", rng.standard_normal((5, 7)).astype(np.float32)),
                    ("rgb.pfm", rng.standard_normal((5, 7, 3)).astype(np.float32))]:
        put(name, bytes([6]) + cv2.imencode(".pfm", a)[1].tobytes())
    put("a.hdr", bytes([7]) + cv2.imencode(".hdr", np.abs(rng.standard_normal((9, 13, 3))).astype(np.float32))[1].tobytes())
    psd = (b"8BPS" + struct.pack(">H6sHIIHH", 1, b"", 3, 2, 3, 8, 3) + struct.pack(">III", 0, 0, 0) +
           struct.pack(">H", 0) + bytes(range(18)))
    put("raw.psd", bytes([8]) + psd)
    pil(9, "rgb.pcx", rgb, "PCX")
    pil(9, "palette.pcx", palette, "PCX")
    pil(10, "rgb.j2k", rgb, "JPEG2000", no_jp2=True)
    pil(11, "rgb.jp2", rgb, "JPEG2000")
    pil(12, "rgb.sgi", rgb, "SGI")
    pil(13, "rgba.dds", rgba, "DDS")
    put("mono.wbmp", bytes([14, 0, 0, 13, 9]) + bytes(2 * 9))
    pil(15, "mono.xbm", grey.convert("1"), "XBM")


def nifti():
    import nibabel as nib
    for name, a in [("u8", rng.integers(0, 255, (4, 3, 2), dtype=np.uint8)),
                    ("i16", rng.integers(-999, 999, (3, 2, 2, 2), dtype=np.int16)),
                    ("f32", rng.standard_normal((2, 3)).astype(np.float32))]:
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "a.nii")
            nib.save(nib.Nifti1Image(a, np.diag([0.5, 0.75, 2.0, 1.0])), path)
            single = open(path, "rb").read()
            nib.save(nib.Nifti1Pair(a, np.eye(4)), os.path.join(d, "p.img"))
            pair = open(os.path.join(d, "p.hdr"), "rb").read()[:348] + open(os.path.join(d, "p.img"), "rb").read()
        put(name + ".nii", b"\0" + single)
        put(name + ".nii.gz", b"\1" + single)
        put(name + ".pair", b"\2" + pair)


def nrrd():
    def header(encoding, extra=""):
        return ("NRRD0004\n# seed\ntype: uint16\ndimension: 3\nsizes: 2 2 2\nendian: little\nencoding: %s\n%s"
                % (encoding, extra)).encode()
    data = bytes(range(16))
    put("raw.nrrd", header("raw") + b"\n" + data)
    put("gzip.nrrd", header("gzip") + b"\n" + gzip.compress(data, mtime=0))
    put("ascii.nrrd", header("ascii") + b"\n" + b" ".join(b"%d" % v for v in range(8)))
    put("hex.nrrd", header("hex") + b"\n" + data.hex().encode())
    put("skip.nrrd", header("raw", "byte skip: -1\nline skip: 1\n") + b"\nline\n" + data)
    put("detached.nhdr", header("raw", "data file: data.raw\n"))
    put("list.nhdr", header("raw", "data file: LIST\ndata.raw\n"))
    put("pattern.nhdr", header("raw", "kinds: vector domain domain\ndata file: data%d.raw 1 2 1\n"))


def jpegxr():
    import tifffile
    with tempfile.TemporaryDirectory() as d:
        for name, a, fmt in [("grey8", rng.integers(0, 255, (20, 30), dtype=np.uint8), 0),
                             ("grey16", rng.integers(0, 65535, (20, 18), dtype=np.uint16), 0),
                             ("rgb", rng.integers(0, 255, (17, 33, 3), dtype=np.uint8), 0),
                             ("rgba", rng.integers(0, 255, (16, 16, 4), dtype=np.uint8), 0)]:
            tif = os.path.join(d, name + ".tif")
            tifffile.imwrite(tif, a, photometric="minisblack" if a.ndim == 2 else "rgb", metadata=None,
                             extrasamples=[2] if a.ndim == 3 and a.shape[2] == 4 else None)
            for quality in ("1", "0.7"):
                out = os.path.join(d, name + quality + ".jxr")
                done = subprocess.run(["JxrEncApp", "-i", tif, "-o", out, "-q", quality], capture_output=True)
                if done.returncode == 0:
                    put(name + quality + ".jxr", open(out, "rb").read())


{"freeimage": freeimage, "nifti": nifti, "nrrd": nrrd, "jpegxr": jpegxr}[target]()
