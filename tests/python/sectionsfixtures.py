"""Stacks of sections under known affine maps, for the sections registration's tests and its
benchmark: neighbouring planes of a smooth random volume, each cut through a mild affine map of its
own, and our Affine transform's matrix from its parameters."""
import numpy as np
import scipy.ndimage


def affine_matrix(p, centre):
    """The 2-D affine transform's matrix from its parameters (tx, ty, angle, scaleX, scaleY, shearX,
    shearY): T(S c + t) R T(-S c) S Hx Hy, the rotation about the scaled centre."""
    tx, ty, angle, sx, sy, hx, hy = p

    def move(v):
        return np.array([[1.0, 0.0, v[0]], [0.0, 1.0, v[1]], [0.0, 0.0, 1.0]])
    c, s = np.cos(angle), np.sin(angle)
    rotation = np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])
    scaled = np.array([sx * centre[0], sy * centre[1]])
    shear = np.array([[1.0, hx, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]) @ np.array(
        [[1.0, 0.0, 0.0], [hy, 1.0, 0.0], [0.0, 0.0, 1.0]])
    return move(scaled + [tx, ty]) @ rotation @ move(-scaled) @ np.diag([sx, sy, 1.0]) @ shear


def affine_stack(seed, depth=6, size=128):
    """Neighbouring planes of a smooth random volume, each cut from its plane through a mild affine
    map of its own (angle within 3 degrees, scales 0.97 to 1.03, shears within 0.02, shifts within 6
    voxels), and the maps (section coordinates to plane coordinates)."""
    rng = np.random.default_rng(seed)
    pad = size // 4
    volume = scipy.ndimage.gaussian_filter(rng.normal(size=(depth, size + 2 * pad, size + 2 * pad)), (8, 4, 4))
    volume = 300 + 3000 * (volume - volume.min()) / np.ptp(volume)
    centre = np.array([size / 2.0, size / 2.0])
    sections, maps = [], []
    for k in range(depth):
        angle = np.deg2rad(rng.uniform(-3, 3))
        sx, sy = rng.uniform(0.97, 1.03, 2)
        hx, hy = rng.uniform(-0.02, 0.02, 2)
        tx, ty = rng.uniform(-6, 6, 2)
        m = np.array([[1.0, 0.0, pad], [0.0, 1.0, pad], [0.0, 0.0, 1.0]]) @ affine_matrix(
            [tx, ty, angle, sx, sy, hx, hy], centre)
        maps.append(m)
        rows = m[[1, 0]][:, [1, 0, 2]]  # (row, column) order for scipy
        sections.append(scipy.ndimage.affine_transform(volume[k], rows[:, :2], offset=rows[:, 2],
                                                       output_shape=(size, size), order=3, mode="nearest"))
    return np.round(np.stack(sections)).astype(np.uint16), maps
