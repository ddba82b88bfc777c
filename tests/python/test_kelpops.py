import json

import cv2
import numpy as np
import pytest
import scipy.ndimage

import _tessera as t

INT_LIMITS = {np.dtype(d): (np.iinfo(d).min, np.iinfo(d).max) for d in
              (np.uint8, np.uint16, np.uint32, np.uint64, np.int8, np.int16, np.int32, np.int64)}


def voxels(img):
    return np.stack(img.data)  # (T, C, Z, Y, X)


def ramp(dtype, shape=(2, 3, 5, 7), seed=0):
    rng = np.random.default_rng(seed)
    lo, hi = INT_LIMITS.get(np.dtype(dtype), (-1000, 1000))
    return rng.integers(max(lo, -(2 ** 62)), min(hi, 2 ** 62), size=shape, endpoint=True).astype(dtype)


def saturate(exact, dtype):
    """Exact integer results (Python ints in an object array) clamped into dtype."""
    lo, hi = INT_LIMITS[np.dtype(dtype)]
    return np.array([min(max(int(v), lo), hi) for v in exact.ravel()], dtype=dtype).reshape(exact.shape)


def round_half_away(x):
    return np.sign(x) * np.floor(np.abs(x) + 0.5)


def trunc_div(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


# --- operators ---------------------------------------------------------------------------------

INT_OPS = {"+": lambda a, b: a + b, "-": lambda a, b: a - b, "*": lambda a, b: a * b, "/": trunc_div}
APPLY = {"+": lambda x, v: x + v, "-": lambda x, v: x - v, "*": lambda x, v: x * v, "/": lambda x, v: x / v}
APPLY_IN_PLACE = {"+": "__iadd__", "-": "__isub__", "*": "__imul__", "/": "__itruediv__"}


@pytest.mark.parametrize("dtype", sorted(INT_LIMITS, key=str))
@pytest.mark.parametrize("op", "+-*/")
@pytest.mark.parametrize("scalar", [7, -3, 300, 3000000000, -3000000000, 5000000000, 2 ** 63 + 5])
def test_integer_scalar_saturates_like_exact_arithmetic(dtype, op, scalar):
    a = ramp(dtype)
    img = t.Kelp(a.copy())
    expected = saturate(np.vectorize(lambda v: INT_OPS[op](int(v), scalar), otypes=[object])(a), dtype)
    result = APPLY[op](img, scalar)
    np.testing.assert_array_equal(voxels(result)[0], expected)
    np.testing.assert_array_equal(voxels(img)[0], a)  # the left operand stays
    same = getattr(img, APPLY_IN_PLACE[op])(scalar)
    assert same is img
    np.testing.assert_array_equal(voxels(img)[0], expected)


@pytest.mark.parametrize("dtype", [np.uint8, np.int16, np.uint16, np.int32])
@pytest.mark.parametrize("op", "+-*/")
@pytest.mark.parametrize("scalar", [0.5, -1.25, 2.5, 1e10])
def test_double_scalar_on_integer_images_rounds_half_away_and_clamps(dtype, op, scalar):
    a = ramp(dtype)
    lo, hi = INT_LIMITS[np.dtype(dtype)]
    exact = APPLY[op](a.astype(np.float64), scalar)
    expected = np.clip(round_half_away(exact), lo, hi).astype(dtype)
    np.testing.assert_array_equal(voxels(APPLY[op](t.Kelp(a), scalar))[0], expected)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("op", "+-*/")
def test_float_images(dtype, op):
    a = ramp(dtype) / 7
    b = ramp(np.float64, seed=1) + 0.25  # never 0
    for rhs, oracle in ((2.5, 2.5), (3, 3.0), (t.Kelp(b), b)):
        expected = APPLY[op](a.astype(np.float64), oracle).astype(dtype)
        np.testing.assert_allclose(voxels(APPLY[op](t.Kelp(a), rhs))[0], expected, rtol=1e-6)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16])
def test_image_addition_and_subtraction_agree_with_opencv(dtype):
    a = ramp(dtype, (1, 1, 64, 80), seed=2)
    b = ramp(dtype, (1, 1, 64, 80), seed=3)
    np.testing.assert_array_equal(voxels(t.Kelp(a) + t.Kelp(b))[0, 0, 0], cv2.add(a[0, 0], b[0, 0]))
    np.testing.assert_array_equal(voxels(t.Kelp(a) - t.Kelp(b))[0, 0, 0], cv2.subtract(a[0, 0], b[0, 0]))


@pytest.mark.parametrize("left,right", [(np.uint8, np.uint16), (np.int16, np.float32), (np.uint16, np.int8),
                                        (np.int32, np.uint32)])
@pytest.mark.parametrize("op", "+-*/")
def test_image_operands_of_other_types_keep_the_left_type(left, right, op):
    a = ramp(left, seed=4)
    b = ramp(right, seed=5)
    if np.dtype(right).kind == "f":
        exact = APPLY[op](a.astype(np.float64), b.astype(np.float64).astype(right).astype(np.float64))
        with np.errstate(divide="ignore", invalid="ignore"):
            expected = np.nan_to_num(np.clip(round_half_away(exact), *INT_LIMITS[np.dtype(left)]), nan=0).astype(left)
    else:
        lo, hi = INT_LIMITS[np.dtype(left)]

        def exact_op(x, y):
            if op == "/" and y == 0:
                return 0 if x == 0 else (lo if x < 0 else hi)
            return INT_OPS[op](x, y)

        expected = saturate(np.array([exact_op(int(x), int(y)) for x, y in zip(a.ravel(), b.ravel())],
                                     dtype=object).reshape(a.shape), left)
    result = APPLY[op](t.Kelp(a), t.Kelp(b))
    assert result.info.bytesPerVoxel == np.dtype(left).itemsize
    np.testing.assert_array_equal(voxels(result)[0], expected)


def test_u8_values_saturate_round_and_divide_by_zero():
    a = np.array([[[[0, 1, 3, 200]]]], dtype=np.uint8)
    img = t.Kelp(a)
    assert np.all(voxels(img + 300) == 255) and np.all(voxels(img - 300) == 0)
    np.testing.assert_array_equal(voxels(img * 0.5)[0, 0, 0, 0], [0, 1, 2, 100])
    b = np.array([[[[0, 0, 2, 3]]]], dtype=np.uint8)
    np.testing.assert_array_equal(voxels(img / t.Kelp(b))[0, 0, 0, 0], [0, 255, 1, 66])
    s = t.Kelp(np.array([[[[-5, 0, 7]]]], dtype=np.int16))
    assert np.all(voxels(s * 0) == 0)


def test_division_by_zero_raises_and_leaves_the_image():
    a = np.arange(6, dtype=np.uint16).reshape(1, 1, 2, 3)
    img = t.Kelp(a.copy())
    for zero in (0, 0.0, -0.0):
        with pytest.raises(t.ZException, match="^Can not divide img by zero$"):
            img / zero
        with pytest.raises(t.ZException, match="^Can not divide img by zero$"):
            img /= zero
    np.testing.assert_array_equal(voxels(img)[0], a)
    assert np.all(voxels(img + 0)[0] == a) and (img + 0) is not img


@pytest.mark.parametrize("op,word", [("+", "addition"), ("-", "subtraction"), ("*", "multiplies"),
                                     ("/", "divides")])
def test_mismatched_sizes(op, word):
    a = t.Kelp(np.ones((1, 1, 2, 3), np.uint8))
    b = t.Kelp(np.ones((1, 1, 2, 4), np.uint16))

    def json_of(img):
        return repr(img.info)[len("<_tessera.KelpInfo "):-1]

    expected = f"img {word} requires same size img as input: this <{json_of(a)}>, other <{json_of(b)}>"
    for call in (lambda: APPLY[op](a, b), lambda: getattr(a, APPLY_IN_PLACE[op])(b)):
        with pytest.raises(t.ZException) as error:
            call()
        assert str(error.value) == expected
    assert np.all(voxels(a) == 1)
    if op == "/":
        with pytest.raises(t.ZException) as error:
            a.secureDivideBy(b)
        assert str(error.value) == expected
        assert np.all(voxels(a) == 1)


def test_no_reflected_operators_and_foreign_operands():
    img = t.Kelp(np.ones((1, 1, 2, 2), np.uint8))
    for expression in (lambda: 3 + img, lambda: 2.0 * img, lambda: 1 / img, lambda: img + "a", lambda: img * None,
                       lambda: img + [1], lambda: img // 2, lambda: -img, lambda: img + 10 ** 400):
        with pytest.raises(TypeError):
            expression()
    assert img.__add__("a") is NotImplemented
    with pytest.raises(TypeError):
        img += "a"


def test_operand_routing():
    big = t.Kelp(np.full((1, 1, 1, 1), 2 ** 62, np.uint64))
    # An exact int keeps all its bits; a float, bool or NumPy scalar goes through a double.
    assert voxels(big + 1)[0, 0, 0, 0, 0] == 2 ** 62 + 1
    assert voxels(big + (2 ** 63 + 1))[0, 0, 0, 0, 0] == 2 ** 62 + 2 ** 63 + 1
    assert voxels(big + 2 ** 63 + 2 ** 63)[0, 0, 0, 0, 0] == 2 ** 64 - 1
    assert voxels(big - 5000000000)[0, 0, 0, 0, 0] == 2 ** 62 - 5000000000
    assert voxels(big + True)[0, 0, 0, 0, 0] == 2 ** 62  # 2**62 + 1.0 rounds back to 2**62
    assert voxels(big + np.int64(1))[0, 0, 0, 0, 0] == 2 ** 62
    assert voxels(big - 2 ** 70)[0, 0, 0, 0, 0] == 0
    zero = t.Kelp(np.zeros((1, 1, 1, 1), np.uint64))
    assert voxels(zero + np.uint64(2 ** 63 + 1))[0, 0, 0, 0, 0] == 2 ** 63  # lost its lowest bit
    assert voxels(zero + (2 ** 63 + 1))[0, 0, 0, 0, 0] == 2 ** 63 + 1
    # bool and NumPy integers are doubles: 3 * 0.5 rounds, while an int divides exactly.
    three = t.Kelp(np.full((1, 1, 1, 1), 3, np.uint8))
    assert voxels(three / 2)[0, 0, 0, 0, 0] == 1
    assert voxels(three / np.int32(2))[0, 0, 0, 0, 0] == 2
    assert voxels(three / 2.0)[0, 0, 0, 0, 0] == 2
    assert voxels(three * True)[0, 0, 0, 0, 0] == 3
    assert voxels(three + np.float32(1.5))[0, 0, 0, 0, 0] == 5

    class MyInt(int):
        pass

    assert voxels(three / MyInt(2))[0, 0, 0, 0, 0] == 2


def test_in_place_operators_keep_identity_and_exported_arrays_see_new_values():
    a = np.zeros((1, 2, 3, 4), np.uint16)
    img = t.Kelp(a)
    alias = img
    view = img.data[0]
    img += 1
    assert img is alias
    img *= t.Kelp(np.full((1, 2, 3, 4), 5, np.uint8))
    img -= 2.0
    img /= 3
    assert np.all(view == 1) and np.all(a == 1) and np.all(voxels(alias) == 1)
    img += t.Kelp(np.full((1, 2, 3, 4), 70000, np.uint32))
    assert np.all(a == 65535)
    img += img
    img -= img
    assert np.all(a == 0)


# --- processing methods ------------------------------------------------------------------------

def scipy_linear(a, shape):
    factors = [n / o for n, o in zip(shape, a.shape)]
    return scipy.ndimage.zoom(a.astype(np.float64), factors, order=1, grid_mode=True, mode="nearest")


@pytest.mark.parametrize("size", [(13, 9, 3), (4, 3, 3), (20, 5, 3), (7, 6, 5), (5, 4, 2)])
def test_resize_linear_agrees_with_scipy(size):
    a = ramp(np.float64, (2, 3, 6, 7), seed=6)
    img = t.Kelp(a)
    copy = img.resize(*size, interpolant=t.Interpolant.Linear, antialiasing=False)
    w, h, d = size
    expected = scipy_linear(a, (2, d, h, w))
    assert expected.shape == (2, d, h, w)
    np.testing.assert_allclose(voxels(img)[0], expected, rtol=1e-12, atol=1e-9)
    np.testing.assert_array_equal(voxels(copy), voxels(img))
    copy.data[0][...] = 0  # the returned object is a separate image
    assert not np.all(voxels(img) == 0)


def test_zoom_linear_on_uint16_agrees_with_scipy():
    a = ramp(np.uint16, (1, 2, 16, 24), seed=7)
    img = t.Kelp(a)
    result = img.zoom(0.5, 0.25, 1.0, t.Interpolant.Linear, False)
    assert (img.info.width, img.info.height, img.info.depth) == (12, 4, 2)
    expected = scipy_linear(a, (1, 2, 4, 12))
    assert np.max(np.abs(voxels(img)[0].astype(np.float64) - expected)) <= 0.5 + 1e-9
    np.testing.assert_array_equal(voxels(result), voxels(img))
    assert result.info.voxelSizeX == pytest.approx(2 * t.KelpInfo().voxelSizeX)


def test_unchanged_resampling_keeps_buffers():
    a = ramp(np.uint8, (1, 2, 3, 4))
    img = t.Kelp(a)
    view = img.data[0]
    for call in (lambda: img.resize(4, 3, 2), lambda: img.zoom(1.0, 1.0),
                 lambda: img.blockDownsample(1, 1, 1, t.ImgMergeMode.Max)):
        copy = call()
        assert img._owners[0] is a and np.shares_memory(img.data[0], view)
        np.testing.assert_array_equal(voxels(copy)[0], a)
        assert not np.shares_memory(copy.data[0], a)


def test_resampling_gives_new_buffers_and_old_arrays_keep_old_data():
    a = ramp(np.uint8, (1, 1, 4, 4))
    img = t.Kelp(a.copy())
    view = img.data[0]
    img.resize(8, 8, 1, t.Interpolant.Nearest)
    np.testing.assert_array_equal(view, a)
    assert img.data[0].shape == (1, 1, 8, 8)
    img += 1
    np.testing.assert_array_equal(view, a)


def block_reduce(a, b, reduce):
    """Blocks of b = (bz, by, bx) over (C, Z, Y, X), far-edge blocks partial, via pad + reshape."""
    c, z, y, x = a.shape
    pads = [(0, 0)] + [(0, -n % k) for n, k in zip((z, y, x), b)]
    p = np.pad(a.astype(np.float64), pads, constant_values=np.nan)
    r = p.reshape(c, p.shape[1] // b[0], b[0], p.shape[2] // b[1], b[1], p.shape[3] // b[2], b[2])
    return reduce(r, axis=(2, 4, 6))


@pytest.mark.parametrize("dtype", [np.uint16, np.int16, np.float32])
@pytest.mark.parametrize("mode,reduce", [(t.ImgMergeMode.Max, np.nanmax), (t.ImgMergeMode.Min, np.nanmin),
                                         (t.ImgMergeMode.Mean, np.nanmean)])
@pytest.mark.parametrize("blocks", [(2, 2, 1), (3, 2, 2), (2, 1, 3)])
def test_block_downsample_agrees_with_numpy(dtype, mode, reduce, blocks):
    a = ramp(dtype, (2, 4, 6, 8), seed=8)
    img = t.Kelp(a)
    size_x = img.info.voxelSizeX
    copy = img.blockDownsample(*blocks, mode)
    expected = block_reduce(a, blocks[::-1], reduce)
    if np.dtype(dtype).kind != "f":
        expected = np.trunc(expected)
    np.testing.assert_allclose(voxels(img)[0], expected.astype(dtype), rtol=1e-6)
    np.testing.assert_array_equal(voxels(copy), voxels(img))
    assert img.info.voxelSizeX == pytest.approx(size_x * blocks[0])


def test_block_downsample_of_width_five():
    a = ramp(np.uint8, (1, 1, 4, 5))
    img = t.Kelp(a)
    sx, sy, sz = img.info.voxelSizeX, img.info.voxelSizeY, img.info.voxelSizeZ
    img.blockDownsample(2, 2, 1, t.ImgMergeMode.Max)
    assert (img.info.width, img.info.height) == (3, 2)
    np.testing.assert_array_equal(voxels(img)[0], block_reduce(a, (1, 2, 2), np.nanmax).astype(np.uint8))
    assert (img.info.voxelSizeX, img.info.voxelSizeY, img.info.voxelSizeZ) == (2 * sx, 2 * sy, sz)


def test_secure_divide_by():
    a = np.array([[[[6, 7, 0, 9]]]], dtype=np.uint8)
    img = t.Kelp(a.copy())
    copy = img.secureDivideBy(t.Kelp(np.array([[[[2, 0, 0, 4]]]], dtype=np.uint16)))
    np.testing.assert_array_equal(voxels(img)[0, 0, 0, 0], [3, 0, 0, 2])
    np.testing.assert_array_equal(voxels(copy), voxels(img))
    copy += 1
    np.testing.assert_array_equal(voxels(img)[0, 0, 0, 0], [3, 0, 0, 2])


def test_argument_errors():
    img = t.Kelp(np.ones((1, 1, 4, 4), np.uint8))
    for call in (lambda: img.resize(-1, 2, 1), lambda: img.resize(2.0, 2, 1), lambda: img.resize(2, 2, 1, antialiasing=1),
                 lambda: img.zoom("a", 1.0), lambda: img.zoom(None, 1.0), lambda: img.secureDivideBy(3),
                 lambda: img.blockDownsample(2, 2, 1), lambda: img.blockDownsample(-2, 2, 1, t.ImgMergeMode.Max)):
        with pytest.raises(TypeError):
            call()
    for call in (lambda: img.resize(0, 2, 1), lambda: img.zoom(0.0, 1.0), lambda: img.zoom(-1.0, 1.0),
                 lambda: img.zoom(float("nan"), 1.0), lambda: img.blockDownsample(0, 1, 1, t.ImgMergeMode.Max)):
        with pytest.raises(t.ZException):
            call()
    np.testing.assert_array_equal(voxels(img)[0], np.ones((1, 1, 4, 4)))
    assert img.zoom(2, 1).info.width == 8  # an int scale converts


def test_docs_and_repr():
    assert t.Kelp.zoom.__doc__.splitlines()[-1] == (
        "Zoom the image by (scaleX, scaleY, scaleZ) using the specified interpolant.")
    assert t.Kelp.secureDivideBy.__doc__.rstrip().endswith("guarding against division pitfalls.")
    img = t.Kelp(np.ones((1, 1, 2, 3), np.uint8))
    assert repr(img) == "<_tessera.Kelp " + repr(img.info)[len("<_tessera.KelpInfo "):]
