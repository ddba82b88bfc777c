"""Shared by the JPEG and PNG tests: arrays of other libraries in the image's layout, and images
whose last channel is flagged as alpha."""
import numpy as np

import _tessera as t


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
