#!/usr/bin/python3
"""Speed of JPEG and PNG decoding and JPEG encoding from Python, side by side with OpenCV (one
thread) and Pillow on the same files, after checking that the decoded samples agree.

All three use the system's libjpeg-turbo, libpng and zlib, so the differences are what each does
around them (our planar layout needs a scatter of the decoded rows into channel planes; OpenCV and
Pillow keep pixels interleaved). Each row prints the median of several timed repeats after one
warm-up run and the ratio peer ms / vorn ms (above 1: vorn is faster). PNG readInfos walks the
chunks without inflating the image data; its row compares it with a full read of the same file.
Our writes go through the registry's safe replacement (a temporary file flushed to disk, then
renamed over the target); the peers write the target directly and do not flush it. OpenCV 4.6
encodes colour JPEGs 4:2:0 only, so its row compares our 4:2:0.

Run with PYTHONPATH pointing at the built module (build/python). --quick uses small images.
"""
import argparse
import os
import sys
import tempfile

import numpy as np

try:
    import _tessera as t
except ImportError:
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "build", "python"))
    import _tessera as t

import cv2
from PIL import Image
from benchtiming import median_ms


def planes(hwc):
    a = hwc if hwc.ndim == 3 else hwc[:, :, None]
    return np.ascontiguousarray(a.transpose(2, 0, 1)[:, None])


def check(name, got, expected, tolerance=0):
    diff = np.max(np.abs(got.astype(np.int64) - expected.astype(np.int64))) if got.size else 0
    if got.shape != expected.shape or diff > tolerance:
        raise SystemExit(f"{name}: results differ (shapes {got.shape} {expected.shape}, max difference {diff})")


def row(op, shape, dtype, vorn_ms, peer, peer_ms):
    print(f"{op:<30} {str(shape):<16} {dtype:<7} {vorn_ms:9.1f} {peer:<28} {peer_ms:9.1f} {peer_ms / vorn_ms:7.2f}",
          flush=True)


def photo(h, w, dtype):
    """A smooth picture with some grain, compressing about as a photograph does."""
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    rng = np.random.default_rng(0)
    a = np.stack([128 + 90 * np.sin(x / 97 + y / 211), 128 + 80 * np.cos(y / 71), 128 + 60 * np.sin((x + y) / 53)], -1)
    a += rng.normal(0, 6, a.shape).astype(np.float32)
    top = 65535 if dtype == np.uint16 else 255
    return np.clip(a * (top / 255), 0, top).astype(dtype)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small images and few repeats (smoke run)")
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    (h, w), repeats = ((300, 400), 2) if args.quick else ((3000, 4000), args.repeats)
    cv2.setNumThreads(1)
    shape = (h, w, 3)
    rgb = photo(h, w, np.uint8)
    rgb16 = photo(h, w, np.uint16)
    print(f"{'operation':<30} {'shape':<16} {'dtype':<7} {'vorn ms':>9} {'peer':<28} {'peer ms':>9} {'ratio':>7}")
    with tempfile.TemporaryDirectory() as d:
        files = {name: os.path.join(d, name) for name in ("base.jpg", "prog.jpg", "p8.png", "p16.png")}
        Image.fromarray(rgb).save(files["base.jpg"], quality=90)
        Image.fromarray(rgb).save(files["prog.jpg"], quality=90, progressive=True)
        cv2.imwrite(files["p8.png"], rgb[:, :, ::-1])
        cv2.imwrite(files["p16.png"], rgb16[:, :, ::-1])

        for name, label in (("base.jpg", "JPEG decode q90 baseline"), ("prog.jpg", "JPEG decode q90 progressive"),
                            ("p8.png", "PNG decode 8-bit"), ("p16.png", "PNG decode 16-bit")):
            path = files[name]
            bgr = cv2.imread(path, cv2.IMREAD_UNCHANGED)
            (ours,) = t.Kelp(path).data
            check(label + " (OpenCV)", ours, planes(bgr[:, :, ::-1]))
            vorn_ms = median_ms(lambda: t.Kelp(path), repeats)
            dtype = str(ours.dtype)
            row(label, shape, dtype, vorn_ms, "cv2.imread (1 thread)",
                median_ms(lambda: cv2.imread(path, cv2.IMREAD_UNCHANGED), repeats))
            if dtype == "uint8":
                check(label + " (Pillow)", ours, planes(np.asarray(Image.open(path))))
                row(label, shape, dtype, vorn_ms, "PIL open + load", median_ms(lambda: Image.open(path).load(), repeats))
            if name.endswith(".png"):
                infos_ms = median_ms(lambda: t.Kelp.readImgInfos(path), repeats)
                row("PNG readInfos vs full read", shape, dtype, infos_ms, "vorn full read", vorn_ms)

        img = t.Kelp(planes(rgb))
        paras = t.KelpWriteParameters()
        paras.jpegProgressive = False  # baseline, as the peers write by default
        out = os.path.join(d, "out.jpg")
        vorn_ms = median_ms(lambda: img.save(out, t.FileFormat.Jpeg, paras), repeats)
        with Image.open(out) as im:
            psnr = 10 * np.log10(255 ** 2 / np.mean((np.asarray(im).astype(np.float64) - rgb) ** 2))
            if im.mode != "RGB" or psnr < 33:  # a grainy picture; smooth ones pass 40 dB (tests)
                raise SystemExit(f"JPEG encode q95 4:4:4: Pillow reads {im.mode} at {psnr:.1f} dB")
        row("JPEG encode q95 4:4:4", shape, "uint8", vorn_ms, "PIL save subsampling 4:4:4",
            median_ms(lambda: Image.fromarray(rgb).save(out, quality=95, subsampling=0), repeats))
        paras.jpegChrominanceSubsampling = 420
        vorn420_ms = median_ms(lambda: img.save(out, t.FileFormat.Jpeg, paras), repeats)
        bgr = np.ascontiguousarray(rgb[:, :, ::-1])
        row("JPEG encode q95 4:2:0", shape, "uint8", vorn420_ms, "cv2.imwrite (its 4:2:0)",
            median_ms(lambda: cv2.imwrite(out, bgr, [cv2.IMWRITE_JPEG_QUALITY, 95]), repeats))
        paras.jpegChrominanceSubsampling = 444
        paras.jpegProgressive = True
        row("JPEG encode q95 4:4:4 progr.", shape, "uint8", median_ms(lambda: img.save(out, t.FileFormat.Jpeg, paras),
                                                                      repeats),
            "PIL save progressive 4:4:4",
            median_ms(lambda: Image.fromarray(rgb).save(out, quality=95, subsampling=0, progressive=True), repeats))


if __name__ == "__main__":
    main()
