"""TIFF region reads that cost what they return: a window of a tiled plane far larger than memory is
decoded tile by tile into the output, in a fresh child process whose peak memory is measured."""
import os
import subprocess
import sys

import numpy as np
import pytest

import _tessera as t
from tiffsupport import tiff_registry  # noqa: F401 (fixture)
from tiledfixtures import expected_window, write_tiled_plane

pytestmark = pytest.mark.usefixtures("tiff_registry")

CHILD = """
import resource, sys
import numpy as np
import _tessera as t
path, out, x0, y0, x1, y1 = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:])
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
window = t.Kelp(path, t.KelpRegion((x0, y0, 0, 0, 0), (x1, y1, 1, 1, 1))).data[0][0, 0]
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
np.save(out, window)
print((after - before) * 1024)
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
