"""vorn files written by h5py alone, for the readers' tests of files the library did not write: the
image group's attributes as the library writes them, and "Data" datasets of which only the given
chunks are stored. python3 vornfixtures.py <folder> writes the sparse fixtures there."""
import os
import sys

import h5py
import numpy as np


def write_vorn(path, width, height, dtype=np.uint16, channels=1, times=1, depth=1, chunk=512, stored=(),
               channel_count=None, fill=None):
    """A vorn file of one level whose planes are chunked chunk x chunk with deflate. stored lists
    (t, c, z, y, x, array) windows written into the planes (every other chunk is left unstored);
    channel_count overrides the NumberOfChannels attribute."""
    dtype = np.dtype(dtype)
    with h5py.File(path, "w") as f:
        g = f.create_group("Img")
        a = g.attrs
        a.create("Version", 100, dtype="<i4")
        for name, value in (("NumberOfTimePoints", times),
                            ("NumberOfChannels", channels if channel_count is None else channel_count),
                            ("Width", width), ("Height", height), ("Depth", depth)):
            a.create(name, value, dtype="<u8")
        a["DataType"] = {"u": "uint", "i": "int", "f": "float"}[dtype.kind] + str(8 * dtype.itemsize)
        a.create("ValidBitCount", 8 * dtype.itemsize, dtype="<u8")
        a["VoxelSizeUnit"] = "none"
        for name in ("VoxelSizeX", "VoxelSizeY", "VoxelSizeZ"):
            a.create(name, 1.0, dtype="<f8")
        a.create("TimeStamps", np.zeros(times), dtype="<f8")
        a.create("ChannelNames", ["c%d" % c for c in range(channels)], dtype=h5py.string_dtype())
        a.create("ChannelColors", np.full((channels, 4), 255, np.uint8), dtype="<u1")
        a.create("Position", np.zeros(0), dtype="<f8")
        a.create("LastChannelIsAlphaChannel", 0, dtype="<i4")
        a.create("NumberOfResolutionLevels", 1, dtype="<u8")
        a.create("DownsamplingFactors", np.ones(1), dtype="<u8")
        planes = {}
        for t in range(times):
            for c in range(channels):
                for z in range(depth):
                    planes[t, c, z] = g.create_dataset(
                        "TimePoint%d/Channel%d/Z%d/Data" % (t, c, z), shape=(height, width),
                        dtype=dtype.newbyteorder("<"), chunks=(min(chunk, height), min(chunk, width)),
                        compression="gzip", compression_opts=6, fillvalue=fill)
        for t, c, z, y, x, window in stored:
            planes[t, c, z][y:y + window.shape[0], x:x + window.shape[1]] = window


def sparse_fixtures(folder):
    """sparse_40000.vorn: a 40000 x 40000 uint16 plane (3.2 GB) of which two chunks far apart are
    stored; channels_2_25.vorn: a small file whose NumberOfChannels says 2^25."""
    ramp = (np.arange(512)[None, :] * 3 + np.arange(512)[:, None]).astype(np.uint16)
    write_vorn(os.path.join(folder, "sparse_40000.vorn"), 40000, 40000,
               stored=[(0, 0, 0, 0, 0, ramp), (0, 0, 0, 39000, 39100, ramp[:3, :5] + 1)])
    write_vorn(os.path.join(folder, "channels_2_25.vorn"), 4, 4, channel_count=2 ** 25,
               stored=[(0, 0, 0, 0, 0, np.ones((4, 4), np.uint16))])
    write_vorn(os.path.join(folder, "good.vorn"), 4, 4, stored=[(0, 0, 0, 0, 0, np.ones((4, 4), np.uint16))])


if __name__ == "__main__":
    sparse_fixtures(sys.argv[1])
