"""The 2-D affine maps of the registration benchmarks: our Affine transform's matrix from its
parameters, the error of a map against the true one, and Powell's search over SciPy affine warps
(the baseline a user would write)."""
import math

import numpy as np
import scipy.ndimage
import scipy.optimize


def affine_matrix(p, centre):
    """Our Affine transform's map (fixed to moving coordinates, x, y) from its parameters tx, ty,
    angle, scaleX, scaleY, shearX, shearY: T(S c + t) R T(-S c) S Hx Hy."""
    tx, ty, angle, sx, sy, hx, hy = p

    def move(v):
        return np.array([[1.0, 0.0, v[0]], [0.0, 1.0, v[1]], [0.0, 0.0, 1.0]])
    c, s = math.cos(angle), math.sin(angle)
    scaled = np.array([sx * centre[0], sy * centre[1]])
    return (move(scaled + [tx, ty]) @ np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]]) @ move(-scaled)
            @ np.diag([sx, sy, 1.0]) @ np.array([[1.0, hx, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]])
            @ np.array([[1.0, 0.0, 0.0], [hy, 1.0, 0.0], [0.0, 0.0, 1.0]]))


def inner_points(size):
    """A 9 x 9 grid of (x, y, 1) columns over the inner plane (an eighth in from each edge)."""
    grid = np.linspace(size / 8, size - size / 8, 9)
    return np.array([[x, y, 1.0] for x in grid for y in grid]).T


def map_error(found, truth, size):
    """The largest distance between two maps over the inner plane, in voxels."""
    return float(np.abs((found - truth) @ inner_points(size))[:2].max())


def powell_affine(fixed, moving):
    """Powell's search for the affine map (fixed to moving coordinates) that minimises the mean
    squared difference of fixed and moving warped by it (scipy.ndimage.affine_transform, linear)
    over the inner plane, from the identity; both planes mapped to [0, 1] by the fixed one's range."""
    size = fixed.shape[0]
    inner = np.s_[size // 8:size - size // 8, size // 8:size - size // 8]
    lo, hi = fixed.min(), fixed.max()
    a, b = (fixed - lo) / (hi - lo), (moving - lo) / (hi - lo)

    def cost(q):
        # q holds the map's rows in (x, y) order; SciPy works in (row, column).
        warped = scipy.ndimage.affine_transform(b, np.array([[q[4], q[3]], [q[1], q[0]]]), offset=(q[5], q[2]),
                                                order=1, mode="nearest")
        return float(np.mean((warped[inner] - a[inner]) ** 2))
    step = 2.0 / size  # first directions of about a voxel's motion each
    q = scipy.optimize.minimize(cost, [1.0, 0.0, 0.0, 0.0, 1.0, 0.0], method="Powell",
                                options={"xtol": 1e-4, "ftol": 1e-9,
                                         "direc": np.diag([step, step, 1.0, step, step, 1.0])}).x
    return np.array([[q[0], q[1], q[2]], [q[3], q[4], q[5]], [0.0, 0.0, 1.0]])
