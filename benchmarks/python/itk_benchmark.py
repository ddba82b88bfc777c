"""Reads of NIfTI volumes against nibabel (whose dataobj slices lazily) and of raw NRRD volumes
against a NumPy memmap of the data file (nibabel reads no NRRD): one plane, one 512 x 512 tile and
the whole volume, each result a contiguous (z, y, x) array, on the same files in one run.

    python3 benchmarks/python/itk_benchmark.py [--quick]

Prints operation, shape, dtype, vorn ms, nibabel ms and the ratio (nibabel time / ours, above 1
means faster). Results are checked to agree before anything is timed."""
import argparse
import os
import tempfile

import nibabel as nib
import numpy as np

import _tessera as t
from benchtiming import median_ms


def write_nrrd(path, a):
    header = ("NRRD0004\ntype: uint16\ndimension: 3\nsizes: {} {} {}\nendian: little\nencoding: raw\n"
              "data file: {}\n\n").format(a.shape[2], a.shape[1], a.shape[0], os.path.basename(path) + ".raw")
    with open(path, "w") as f:
        f.write(header)
    a.tofile(path + ".raw")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="small sizes, one repeat (a smoke run)")
    args = parser.parse_args()
    planes, height, width = (4, 256, 512) if args.quick else (128, 2048, 4096)
    repeats = 1 if args.quick else 5
    rng = np.random.default_rng(1)
    a = rng.integers(0, 65535, size=(planes, height, width), dtype=np.uint16)
    with tempfile.TemporaryDirectory() as d:
        nii = os.path.join(d, "v.nii")
        nrrd = os.path.join(d, "v.nrrd")
        nib.save(nib.Nifti1Image(a.transpose(2, 1, 0), np.eye(4), dtype=np.uint16), nii)
        write_nrrd(nrrd, a)
        z = planes // 2
        edge = min(512, height // 2, width // 2)
        tile = (slice(height // 4, height // 4 + edge), slice(width // 4, width // 4 + edge))
        cases = [
            ("plane", t.KelpRegion((0, 0, z, 0, 0), (-1, -1, z + 1, -1, -1)), lambda img: img.dataobj[:, :, z].T,
             a[z]),
            ("tile 512", t.KelpRegion((tile[1].start, tile[0].start, z, 0, 0), (tile[1].stop, tile[0].stop, z + 1, -1, -1)),
             lambda img: img.dataobj[tile[1], tile[0], z].T, a[z][tile]),
            ("whole", t.KelpRegion(), lambda img: np.array(np.asarray(img.dataobj).T), a),
        ]
        memmap_cases = [lambda m: np.array(m[z]), lambda m: np.array(m[z][tile]), lambda m: np.array(m)]
        print(f"{'operation':<18} {'shape':<16} {'dtype':<7} {'vorn ms':>9} {'peer ms':>11} {'ratio':>7}  peer")
        for file_kind, path in (("nii", nii), ("nrrd", nrrd)):
            for k, (name, region, peer, expected) in enumerate(cases):
                ours = lambda: t.Kelp(path, region).data[0]  # noqa: E731
                if file_kind == "nii":
                    theirs = lambda: peer(nib.load(path))  # noqa: E731
                else:
                    copy = memmap_cases[k]
                    theirs = lambda: copy(np.memmap(path + ".raw", np.uint16, "r", shape=a.shape))  # noqa: E731
                got = ours().reshape(expected.shape)
                assert np.array_equal(got, expected), (file_kind, name)
                assert np.array_equal(np.asarray(theirs()).reshape(expected.shape), expected), (file_kind, name)
                vorn_ms = median_ms(ours, repeats)
                peer_ms = median_ms(theirs, repeats)
                print(f"{file_kind + ' ' + name:<18} {str(expected.shape):<16} {'uint16':<7} {vorn_ms:9.2f} "
                      f"{peer_ms:11.2f} {peer_ms / vorn_ms:7.2f}  {'nibabel' if file_kind == 'nii' else 'np.memmap'}")


if __name__ == "__main__":
    main()
