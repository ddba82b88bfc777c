# Shared by the tests of the file formats: seeded random volumes over a dtype's whole range.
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
