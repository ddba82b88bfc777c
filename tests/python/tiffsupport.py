# Shared by the file tests: TIFF fixtures made with tifffile, and a skip for builds whose format
# registry has no TIFF format.
import numpy as np
import pytest
import tifffile

import _tessera as t


def write_imagej(path, czyx):
    """Writes a (C, Z, Y, X) array as an ImageJ hyperstack and returns the path as text."""
    tifffile.imwrite(path, np.ascontiguousarray(np.swapaxes(czyx, 0, 1)), imagej=True,
                     metadata={"axes": "ZCYX"})
    return str(path)


def uncompressed():
    paras = t.KelpWriteParameters()
    paras.compression = t.Compression.NONE  # tifffile decodes LZW (the default) only with imagecodecs
    return paras


@pytest.fixture
def tiff_registry(tmp_path):
    probe = write_imagej(tmp_path / "probe.tif", np.zeros((1, 1, 2, 2), np.uint8))
    try:
        t.Kelp.readImgInfos(probe)
    except t.ZException as error:
        if "is not supported" in str(error):
            pytest.skip("this build has no TIFF format")
        raise
