"""Shared by the tests of the file formats: seeded random volumes over a dtype's whole range, arrays of
other libraries in the image's layout, and images whose last channel is flagged as alpha."""
import numpy as np

import _tessera as t


def volume(dtype, shape=(2, 3, 5, 7), seed=3):
    """A (C, Z, Y, X) array: integers over the dtype's whole range, floats spread around 0."""
    rng = np.random.default_rng(seed)
    if np.dtype(dtype).kind == "f":
        return (rng.standard_normal(shape) * 1000).astype(dtype)
    info = np.iinfo(dtype)
    return rng.integers(info.min, info.max, size=shape, dtype=dtype, endpoint=True)


def parameters(compression):
    """Write parameters with the given compression."""
    paras = t.KelpWriteParameters()
    paras.compression = compression
    return paras


def planes(hwc):
    """An (H, W[, C]) array of Pillow or OpenCV as our (C, Z, Y, X) one."""
    a = hwc if hwc.ndim == 3 else hwc[:, :, None]
    return np.ascontiguousarray(a.transpose(2, 0, 1)[:, None])


def image_with_alpha(czyx, alpha=True):
    """An image of the array whose last channel is (or is not) flagged as alpha."""
    img = t.Kelp(czyx)
    info = img.info
    info.lastChannelIsAlphaChannel = alpha
    img.info = info
    return img
