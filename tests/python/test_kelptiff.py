"""TIFF reads that cost what they return: a window of a tiled plane far larger than memory is decoded
tile by tile into the output (in a fresh child process whose peak memory is measured), and a ratio
read zooms band by band with the bits of the zoom of the whole read."""
import os
import subprocess
import sys

import numpy as np
import pytest
import tifffile

import _tessera as t
from tiffsupport import tiff_registry  # noqa: F401 (fixture)
from tiledfixtures import expected_window, write_tiled_plane

pytestmark = pytest.mark.usefixtures("tiff_registry")

CHILD = """
import sys
import numpy as np
import _tessera as t
path, out, x0, y0, x1, y1 = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:])
def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key))
before = status("VmRSS:")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak (VmHWM) starts again from here
window = t.Kelp(path, t.KelpRegion((x0, y0, 0, 0, 0), (x1, y1, 1, 1, 1))).data[0][0, 0]
after = status("VmHWM:")
np.save(out, window)
print(after - before)
"""


def test_a_window_of_a_65536_square_tiled_plane_reads_in_little_memory(tmp_path):
    side = 65536  # 4 GiB of voxels, 21 MB of deflated tiles
    path = write_tiled_plane(tmp_path / "huge.tif", side)
    (info,) = t.Kelp.readImgInfos(path)
    assert (info.width, info.height) == (side, side)
    for x0, y0, x1, y1 in [(40000, 30001, 40700, 30600), (0, 65000, 512, 65536), (65535, 0, 65536, 3)]:
        out = str(tmp_path / "window.npy")
        child = subprocess.run([sys.executable, "-c", CHILD, path, out, str(x0), str(y0), str(x1), str(y1)],
                               check=True, capture_output=True, text=True, env=os.environ.copy())
        grown = int(child.stdout.split()[-1])
        # The output, a tile per worker and the directory; the whole plane would be 4 GiB.
        assert grown < 64 * 2 ** 20, f"the read grew the child's peak memory by {grown} bytes"
        assert np.array_equal(np.load(out), expected_window(side, x0, y0, x1, y1))


@pytest.mark.parametrize("dtype,tile,ratios", [(np.uint8, (256, 256), (2, 2)), (np.uint16, None, (3, 16))])
def test_a_ratio_read_by_bands_equals_the_zoom_of_the_whole_read(tmp_path, dtype, tile, ratios):
    # Rows enough for several bands of rows (8 MiB of source rows each).
    height, width = 8192, 2048
    rows = (np.arange(height, dtype=np.uint64)[:, None] * 131 + np.arange(width, dtype=np.uint64)[None] * 7)
    a = (rows % 65521 % np.iinfo(dtype).max).astype(dtype)
    path = str(tmp_path / "r.tif")
    tifffile.imwrite(path, a, tile=tile, rowsperstrip=None if tile else 64, compression="zlib",
                     photometric="minisblack", metadata=None)
    xr, yr = ratios
    banded = t.Kelp(path, xRatio=xr, yRatio=yr)
    whole = t.Kelp(path).zoom(1.0 / xr, 1.0 / yr, 1.0)
    assert banded.data[0].shape == whole.data[0].shape == (1, 1, -(-height // yr), -(-width // xr))
    assert np.array_equal(banded.data[0], whole.data[0])
    assert banded.info.voxelSizeX == whole.info.voxelSizeX and banded.info.voxelSizeY == whole.info.voxelSizeY
