# Huge tiled TIFF planes made without their array: a deflated tile pattern written tile by tile from a
# generator, so a test or benchmark can read windows of planes far larger than memory.
import zlib

import numpy as np
import tifffile


def tile_pattern(k, tile):
    """Tile k: row r holds (r + 3 (k mod 16)) mod 256, uint8."""
    column = ((np.arange(tile) + 3 * (k % 16)) % 256).astype(np.uint8)
    return np.ascontiguousarray(np.broadcast_to(column[:, None], (tile, tile)))


def write_tiled_plane(path, side, tile=512):
    """A side x side uint8 BigTIFF plane of deflated tiles; returns the path as text."""
    encoded = [zlib.compress(tile_pattern(k, tile).tobytes(), 6) for k in range(16)]
    count = ((side + tile - 1) // tile) ** 2
    tifffile.imwrite(path, (encoded[k % 16] for k in range(count)), shape=(side, side), dtype=np.uint8,
                     tile=(tile, tile), compression="zlib", bigtiff=True, photometric="minisblack", metadata=None)
    return str(path)


def expected_window(side, x0, y0, x1, y1, tile=512):
    """The voxels [y0:y1, x0:x1] of write_tiled_plane's plane."""
    across = (side + tile - 1) // tile
    y = np.arange(y0, y1)[:, None]
    x = np.arange(x0, x1)[None, :]
    k = (y // tile) * across + x // tile
    return ((y % tile + 3 * (k % 16)) % 256).astype(np.uint8)
