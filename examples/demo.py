"""A short tour of _tessera: NumPy volume -> TIFF file -> images, whole and downsampled, without copies.

Run through scripts/demo.sh, or with PYTHONPATH pointing at the folder that holds the built module.
"""
import os
import tempfile
import time

import numpy as np

import _tessera as t


class Timer:
    def __init__(self, label):
        self.label = label

    def __enter__(self):
        self.start = time.perf_counter()
        return self

    def __exit__(self, *exc):
        print(f"  {self.label}: {(time.perf_counter() - self.start) * 1e3:.1f} ms")


def summary(img):
    i = img.info
    return (f"{i.width} x {i.height} x {i.depth} voxels, {i.numChannels} channels, {i.numTimes} time point(s), "
            f"{i.dataTypeString()}, voxel size {i.voxelSizeX:g} x {i.voxelSizeY:g} x {i.voxelSizeZ:g}")


def make_volume(channels=3, depth=32, height=256, width=320):
    z, y, x = np.meshgrid(np.arange(depth), np.arange(height), np.arange(width), indexing="ij")
    planes = [((x * (c + 1) + y * 3 + z * 7) % 4096).astype(np.uint16) for c in range(channels)]
    return np.stack(planes)  # (C, Z, Y, X), C-contiguous


def main():
    print(f"_tessera {t.__version__}")
    volume = make_volume()
    print(f"NumPy volume: shape (C, Z, Y, X) {volume.shape}, dtype {volume.dtype}, {volume.nbytes / 2**20:.1f} MiB")

    with Timer("wrap the array (zero-copy)"):
        img = t.Kelp(volume)
    print(f"  image: {summary(img)}")
    print(f"  img.data[0] shares memory with the array: {np.shares_memory(img.data[0], volume)}")

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "volume.tif")
        paras = t.KelpWriteParameters()
        paras.compression = t.Compression.ADOBE_DEFLATE
        print(f"\nWrite {os.path.basename(path)} (Deflate):")
        with Timer("save"):
            img.save(path, t.FileFormat.Tiff, paras)
        print(f"  file size {os.path.getsize(path) / 2**20:.2f} MiB")

        print("Read it back whole:")
        with Timer("read"):
            back = t.Kelp(path)
        (data,) = back.data
        print(f"  image: {summary(back)}")
        print(f"  data: shape {data.shape}, dtype {data.dtype}, equal to the original {np.array_equal(data, volume)}")
        arrays = back.to_arrays("numpy")
        print(f"  img.data and to_arrays() view the same voxels: {np.shares_memory(arrays[0], data)}")

        print("Read it back at ratio (4, 4, 2):")
        with Timer("read downsampled"):
            small = t.Kelp(path, xRatio=4, yRatio=4, zRatio=2)
        print(f"  image: {summary(small)}")
        print(f"  data: shape {small.data[0].shape}, dtype {small.data[0].dtype}")

        region = t.KelpRegion((64, 32, 8, 1, 0), (192, 160, 24, 2, 1))
        print("Read a region (channel 1, z 8..23, y 32..159, x 64..191):")
        with Timer("read region"):
            part = t.Kelp(path, region)
        print(f"  data: shape {part.data[0].shape}, equal to the NumPy slice "
              f"{np.array_equal(part.data[0], volume[1:2, 8:24, 32:160, 64:192])}")


if __name__ == "__main__":
    main()
