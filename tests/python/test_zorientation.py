"""The orientation primitives and the eight Exif orientations against NumPy's flips and rotations."""
import numpy as np
import pytest

from _vorn_testing import formats

SHAPES = [(1000, 37), (37, 1000), (64, 64), (33, 33), (1, 1), (1, 65), (65, 1), (2, 3)]

# Orientation -> the visual plane of a stored (rows, columns) plane, in NumPy's own terms.
ORIENTED = {
    1: lambda a: a,
    2: np.fliplr,
    3: lambda a: np.rot90(a, 2),
    4: np.flipud,
    5: lambda a: a.T,
    6: lambda a: np.rot90(a, -1),
    7: lambda a: np.rot90(a.T, 2),
    8: np.rot90,
}


def plane(shape, seed=3):
    return np.random.default_rng(seed).integers(0, 256, shape, dtype=np.uint8)


@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_primitives_equal_numpy(shape):
    a = plane(shape)
    np.testing.assert_array_equal(formats.flipRows(a, 1), np.flipud(a))
    np.testing.assert_array_equal(formats.flipRows(a, 0), np.fliplr(a))
    np.testing.assert_array_equal(formats.flipRows(a, 2), a)
    np.testing.assert_array_equal(formats.transposeBytes(a), a.T)


@pytest.mark.parametrize("orientation", range(1, 9))
@pytest.mark.parametrize("shape", [(1000, 37), (37, 1000), (33, 33), (2, 3)], ids=str)
def test_orientations_turn_every_plane(orientation, shape):
    stack = plane((3, 2) + shape)  # channels, z
    got = formats.orientPlanes(stack, orientation)
    want = np.stack([np.stack([ORIENTED[orientation](p) for p in planes]) for planes in stack])
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("orientation", [0, 9, 65535])
def test_values_outside_the_table_leave_the_planes(orientation):
    stack = plane((2, 1, 5, 7))
    np.testing.assert_array_equal(formats.orientPlanes(stack, orientation), stack)
