"""Seed files for the fuzz targets of the FreeImage-backed formats, NIfTI, NRRD and JPEG XR, the
puncta files, SWC and task files: python3 fuzzseeds_formats.py <target> <folder>, for target
freeimage, nifti, nrrd, jpegxr, puncta, vornp, swc, task or taskread (which needs the module of build/)."""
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
    put("return.pgm", bytes([3]) + b"P5\n3 # a\rb\n2 255\n" + bytes(6))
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
    put("unsigned.xbm", bytes([15]) + b"/* { */\n#define a_width 9\n#define a_height 2\nstatic unsigned char a_bits[] = {\r\n"
                                      b"0x01, 0x02, 0xff, 0x7f};\r\n")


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


def puncta():
    # The target's first byte picks the ending: 0 .apo, 1 .marker, 2 .txt, 3 .xyz, 4 .vornp.
    put("short.apo", b"\0#id, , name, comment, z, x, y\n1,,n,c,3,1,2,9,4.5,0.5,33,99,p1,p2,p3\n"
                     b"2,,m,,3.5e1,-1,nan,1,1,1,314.159,1,,,,255,0,7\n\n  # a comment\n")
    put("long.apo", b"\0" + b"".join(b"%d,,a,b,%d,%d,%d,1,2,3,%d,4,x,y,z,%d,%d,%d\n" % (i, i, 2 * i, 3 * i, i * 7, i, 255 - i, 9)
                                      for i in range(12)))
    put("points.marker", b"\1##x,y,z,radius,shape,name,comment, color_r,color_g,color_b\n"
                         b"10,20,30,2,0,a,b,255,0,0\n1.5,2.5,3.5,-1,1,,,0,255,17\n")
    put("table.txt", b"\2# x y z radius\n1 2 3 4\n5 6 7 8\n-1 0.5 1e3 2\n")
    put("two.xyz", b"\3 1, 2\n3, 4\n5 6\n")


def vornp():
    # The target builds the file from its input (vornp_fuzz.cpp): seeds are byte strings.
    for n in (16, 64, 256, 1024):
        put("random%d" % n, rng.integers(0, 256, n, dtype=np.uint8).tobytes())
    put("ones", b"\1" * 200)


def swc():
    put("tree.swc", b"# a tree\n1 1 0 0 0 5 -1\n2 3 1 0 0 1 1\n3 3 2 0 0 1 2\n4 4 0 1 0 2 1\n")
    put("forest.swc", b"5 2 1.5 2.5 3.5 0.5 7\n7 1 0 0 0 3 -1\n6 2 1 1 1 1 5\n\n10 2 0 0 0 1 10\n9 2 0 0 0 1 12\n")
    put("cycle.swc", b"1 2 0 0 0 1 2\n2 2 0 0 0 1 1\n3 2 0 0 0 1e3 -1\n")


def task():
    import json
    grid = {"info": {"width": 2, "height": 1, "depth": 1, "numChannels": 1, "numTimes": 1, "bytesPerVoxel": 4,
                     "voxelFormat": "Signed", "validBitCount": 32, "voxelSizeUnit": "um", "voxelSizeX": 0.5,
                     "voxelSizeY": 0.5, "voxelSizeZ": 2.0, "timeStamps": [0.0], "channelNames": ["a"],
                     "channelColors": [[255, 0, 0, 255]], "position": [], "lastChannelIsAlphaChannel": False},
            "data": [1, -1]}
    base = {"log_file": "/nonexistent/log.txt", "input_files": ["a.tif", "b.tif"], "input_files_scene": 0,
            "result_file": "r.vorn", "use_multithreading": True, "merge_mode": "Max",
            "start_resolution_intv_X": 4, "start_resolution_intv_Y": 4, "start_resolution_intv_Z": 1,
            "max_overlap_rate": 0.25}
    put("plain.json", json.dumps(base, indent=4).encode())
    put("grid.json", json.dumps(dict(base, tile_grid=grid, channels_to_use=[0, 2])).encode())
    put("lenient.json", b"{\n  // comments, NaN and trailing commas\n  \"log_file\": \"\\u00e9\",\n"
                        b"  \"max_overlap_rate\": NaN, \"x\": [Infinity, -Infinity, 1e308, -0.0, 18446744073709551615,],\n}\n")


def taskread():
    """Task files of the four task classes as their own saveTask writes them (the module of build/), each
    behind the byte that chooses the class in the target."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "python"))
    import _tessera as t
    import tifffile

    with tempfile.TemporaryDirectory() as scratch:
        image = os.path.join(scratch, "spots.tif")
        tifffile.imwrite(image, np.zeros((2, 2, 8, 8), np.uint8), imagej=True, metadata={"axes": "ZCYX"})
        stitch = t.ZStitchImage()
        blind = t.ZStitchImage()
        stitch.setInputFilenames(["t10.tif", "t2.tif"], 1)
        stitch.setUseChannels([0, 2])
        stitch.setDownsampleBeforeStitching(2, 1, 3, t.ImgMergeMode.Median)
        stitch.setConcatenateOnly()
        stitch.setTileGridFromLayout(2, 3)
        stitch.set2ndInput(["b.tif"], 2, [1], [0], 1, 0)
        conn = t.ZStitchImage()
        conn.setConnInfoFromConnTextFile("conn.txt")
        restitch = t.ZStitchImage()
        restitch.setRestitch()
        sections = t.ZSectionsRegistration()
        sections.setInputOutput(["a.tif", "b.tif"], "out.tif", 1)
        sections.setNumNeighbors(2)
        chromatic = t.ZChromaticShiftCorrection()
        chromatic.setInputOutput("in.tif", "out.tif")
        chromatic.setMethod("40x_1z")
        puncta = t.ZPunctaDetection()
        puncta.setInputFile(image, 1, 0, 0, 0.2, 0.2, 1.0)
        puncta.setSwcFiles(["a.swc"])
        puncta.setResultPunctaFilename("p.apo")
        for index, (name, task) in enumerate([("stitch", stitch), ("blind", blind), ("conn", conn),
                                              ("restitch", restitch), ("sections", sections),
                                              ("chromatic", chromatic), ("puncta", puncta)]):
            choice = {"sections": 1, "chromatic": 2, "puncta": 3}.get(name, 0)
            path = os.path.join(scratch, name + ".json")
            task.setLogFile("/nonexistent/%d.log" % index)
            task.saveTask(path)
            with open(path, "rb") as f:
                put(name + ".json", bytes([choice]) + f.read())


{"freeimage": freeimage, "nifti": nifti, "nrrd": nrrd, "jpegxr": jpegxr, "puncta": puncta, "swc": swc,
 "task": task, "taskread": taskread, "vornp": vornp}[target]()
