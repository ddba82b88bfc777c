"""ROI masks: ZROIUtils and the rasteriser against a NumPy reference of the centre rule on the
supersampled grid (the same majority and trim), its spline geometry against SciPy's CubicSpline and
dense sampling, and the binding's conversions and messages."""
import math
import os
import subprocess
import sys

import numpy as np
import pytest
import scipy.interpolate

import _tessera as t
import _vorn_testing
import hostilesupport

seg = _vorn_testing.segment
ROI = t.ZROIUtils
TYPES = {"Rect": 0, "Ellipse": 1, "Polygon": 2, "Spline": 3, "Line": 4}


class Reference:
    """The centre rule on an s-times finer grid of a frame holding every shape (origin clamped to 0
    like the library's, so the subpixel grids coincide), then the majority and the trim."""

    def __init__(self, points, s, line_width):
        box = np.concatenate(points)
        grow = line_width / 2 + 2
        self.s = s
        self.x0 = max(math.floor(box[:, 0].min() - grow), 0)
        self.y0 = max(math.floor(box[:, 1].min() - grow), 0)
        self.w = (math.ceil(box[:, 0].max() + grow) - self.x0 + 1) * s
        self.h = (math.ceil(box[:, 1].max() + grow) - self.y0 + 1) * s
        self.bits = np.zeros((max(self.h, 0), max(self.w, 0)), bool)

    def grid(self, p):
        return (p[:, 0] - self.x0) * self.s, (p[:, 1] - self.y0) * self.s

    def span(self, row, a, b, value):
        lo, hi = (min(max(math.ceil(v - 0.5), 0), self.w) for v in (a, b))
        self.bits[row, lo:hi] = value

    def rows(self, lo, hi, first=math.ceil):
        return range(max(first(lo - 0.5), 0), min(math.ceil(hi - 0.5), self.h))

    def rect(self, p, value):
        u, v = self.grid(p[:2])
        for r in self.rows(v.min(), v.max()):
            self.span(r, u.min(), u.max(), value)

    def ellipse(self, p, value):
        u, v = self.grid(p[:2])
        rx, ry = (u.max() - u.min()) * 0.5, (v.max() - v.min()) * 0.5
        if rx <= 0 or ry <= 0:
            return
        cu, cv = (u.min() + u.max()) * 0.5, (v.min() + v.max()) * 0.5
        for r in self.rows(v.min(), v.max()):
            k = (r + 0.5 - cv) / ry
            if abs(k) <= 1:
                w = rx * math.sqrt(max(1 - k * k, 0))
                self.span(r, cu - w, cu + w, value)

    def polygon(self, p, value):
        u, v = self.grid(p)
        if len(u) >= 2 and u[0] == u[-1] and v[0] == v[-1]:
            u, v = u[:-1], v[:-1]
        if len(u) < 3:
            return
        ua, va, ub, vb = u, v, np.roll(u, -1), np.roll(v, -1)
        for r in self.rows(v.min(), v.max(), math.floor):
            yc = r + 0.5
            crossing = ((va <= yc) & (yc < vb)) | ((vb <= yc) & (yc < va))
            a, b = (ua[crossing], va[crossing]), (ub[crossing], vb[crossing])
            x = np.sort((yc - a[1]) / (b[1] - a[1]) * (b[0] - a[0]) + a[0])
            for a, b in zip(x[0::2], x[1::2]):
                self.span(r, a, b, value)

    def line(self, p, width):
        u, v = self.grid(p)
        half = width * self.s * 0.5
        cols = np.arange(max(math.floor(u.min() - half - 0.5), 0), min(math.ceil(u.max() + half - 0.5), self.w))
        rows = np.arange(max(math.floor(v.min() - half - 0.5), 0), min(math.ceil(v.max() + half - 0.5), self.h))
        cx, cy = np.meshgrid(cols + 0.5, rows + 0.5)
        inside = np.zeros(cx.shape, bool)
        for k in range(1, len(u)):
            px, py, dx, dy = u[k - 1], v[k - 1], u[k] - u[k - 1], v[k] - v[k - 1]
            len2 = dx * dx + dy * dy
            tt = np.zeros(cx.shape) if len2 <= 0 else np.clip(((cx - px) * dx + (cy - py) * dy) / len2, 0, 1)
            ex, ey = cx - (px + tt * dx), cy - (py + tt * dy)
            inside |= half * half >= ex * ex + ey * ey
        self.bits[np.ix_(rows, cols)] |= inside

    def result(self):
        s = self.s
        counts = self.bits.reshape(self.h // s, s, self.w // s, s).sum(axis=(1, 3))
        mask = (counts >= (s * s + 1) // 2).astype(np.uint8)
        ys, xs = np.nonzero(mask)
        if len(ys) == 0:
            return np.zeros((0, 0), np.uint8), 0, 0
        return mask[ys.min():ys.max() + 1, xs.min():xs.max() + 1], self.x0 + xs.min(), self.y0 + ys.min()


def reference(shapes, s=5, line_width=2.0):
    """shapes: (points, type name, isAdd); splines are filled as the library's outline."""
    lines = [sh for sh in shapes if sh[1] == "Line"]
    if len(shapes) == 1 and lines:
        ref = Reference([shapes[0][0]], s, line_width)
        ref.line(shapes[0][0], line_width)
        return ref.result()
    kept = []
    for p, kind, add in shapes:
        if kind == "Spline":
            p, kind = seg.spline_outline(p, 0.25 / s), "Polygon"
        if kind != "Line":
            kept.append((p, kind, add))
    if not any(add for _, _, add in kept):
        return np.zeros((0, 0), np.uint8), 0, 0
    ref = Reference([p for p, _, _ in kept], s, line_width)
    for p, kind, add in kept:
        {"Rect": ref.rect, "Ellipse": ref.ellipse, "Polygon": ref.polygon}[kind](p, add)
    return ref.result()


def library(shapes, s=5, line_width=2.0):
    if s == 5 and line_width == 2.0:
        mask, x, y = ROI.shapeToMask([(p, kind, add) for p, kind, add in shapes])
        data = mask.data[0].reshape(mask.info.height, mask.info.width) if mask.info.width else np.zeros((0, 0))
        return data, x, y
    return seg.rasterize_roi([(p, TYPES[kind], add) for p, kind, add in shapes], s, line_width)


def expect_same(shapes, s=5, line_width=2.0):
    got, x, y = library(shapes, s, line_width)
    want, wx, wy = reference(shapes, s, line_width)
    np.testing.assert_array_equal(got, want)
    assert (x, y) == (wx, wy)
    return want


def random_shape(rng, kind):
    if kind in ("Rect", "Ellipse"):
        return rng.uniform(-4, 45, (2, 2))
    if kind == "Polygon":
        p = rng.uniform(-3, 45, (rng.integers(3, 12), 2))
        return np.vstack([p, p[:1]])
    if kind == "Spline":
        p = rng.uniform(0, 40, (rng.integers(3, 9), 2))
        return np.vstack([p, p[:1]]) if rng.random() < 0.5 else p
    return rng.uniform(-2, 40, (rng.integers(2, 7), 2))


@pytest.mark.parametrize("kind", ["Rect", "Ellipse", "Polygon", "Spline", "Line"])
def test_single_shapes_match_the_reference(kind):
    rng = np.random.default_rng(TYPES[kind])
    for _ in range(12):
        expect_same([(random_shape(rng, kind), kind, True)])


@pytest.mark.parametrize("seed", range(6))
def test_shape_lists_with_clearing_shapes_match_the_reference(seed):
    rng = np.random.default_rng(100 + seed)
    kinds = list(TYPES)
    for _ in range(6):
        shapes = [(random_shape(rng, k), k, bool(rng.random() < 0.6))
                  for k in rng.choice(kinds, rng.integers(2, 5))]
        shapes[0] = (shapes[0][0], shapes[0][1], True)
        expect_same(shapes)


@pytest.mark.parametrize("s, line_width", [(1, 2.0), (3, 1.5), (4, 2.0), (8, 3.0)],
                         ids=["s1", "s3", "s4", "s8"])
def test_other_supersampling_and_line_widths(s, line_width):
    rng = np.random.default_rng(s)
    for kind in TYPES:
        expect_same([(random_shape(rng, kind), kind, True)], s, line_width)
    expect_same([(random_shape(rng, "Polygon"), "Polygon", True), (random_shape(rng, "Ellipse"), "Ellipse", False)],
                s, line_width)


def test_long_line_of_many_segments():
    rng = np.random.default_rng(9)
    walk = np.cumsum(rng.normal(0, 6, (400, 2)), axis=0) + 150
    mask = expect_same([(walk, "Line", True)])
    assert mask.sum() > 1000


def test_worked_masks():
    # Pixels set in columns 10 to 19 and rows 5 to 9.
    mask, x, y = ROI.rectToMask(np.array([[10.0, 5.0], [20.0, 10.0]]))
    assert (mask.info.width, mask.info.height, x, y) == (10, 5, 10, 5)
    assert mask.data[0].dtype == np.uint8 and set(np.unique(mask.data[0])) == {1}
    # The lone horizontal line: 11 x 1, its cap holding 20 of the eleventh pixel's 25 subpixels.
    mask, x, y = ROI.shapeToMask([(np.array([[0.0, 0.0], [10.0, 0.0]]), "Line", False)])
    assert (mask.info.width, mask.info.height, x, y) == (11, 1, 0, 0)
    # A Line among other shapes is ignored.
    mask, x, y = ROI.shapeToMask([(np.array([[0.0, 0.0], [30.0, 30.0]]), "Line", True),
                                  (np.array([[2.0, 3.0], [5.0, 5.0]]), "Rect", True)])
    assert (mask.info.width, mask.info.height, x, y) == (3, 2, 2, 3)
    # Nothing set, nothing to show.
    mask, x, y = ROI.shapeToMask([])
    assert mask.info.width == 0 and (x, y) == (0, 0)
    mask, x, y = ROI.splineToMask(np.array([[1.0, 1.0], [7.0, 4.0]]))
    assert mask.info.width == 0 and (x, y) == (0, 0)


def test_arrays_are_read_through_their_strides():
    corners = np.array([[3.0, 4.0], [12.0, 9.0]])
    expected = ROI.ellipseToMask(corners)[0].data[0]
    fortran = np.asfortranarray(corners)
    strided = np.zeros((2, 5))[:, ::2][:, :2]
    strided[:] = corners
    readonly = corners.copy()
    readonly.flags.writeable = False
    for a in (fortran, strided, readonly):
        mask, x, y = ROI.ellipseToMask(a)
        np.testing.assert_array_equal(mask.data[0], expected)
        assert (x, y) == (3, 4)


ERRORS = [
    (lambda: ROI.rectToMask(np.zeros((2, 2), np.int64)), TypeError, "incompatible function arguments"),
    (lambda: ROI.rectToMask([[0.0, 0.0], [1.0, 1.0]]), TypeError, "incompatible function arguments"),
    (lambda: ROI.rectToMask(np.zeros((2, 3))), TypeError, "^rect must have shape \\(N, 2\\)$"),
    (lambda: ROI.splineToMask(np.zeros(4)), TypeError, "^spline must have shape \\(N, 2\\)$"),
    (lambda: ROI.rectToMask(np.zeros((3, 2))), ValueError, "^Rect requires exactly 2 points$"),
    (lambda: ROI.ellipseToMask(np.zeros((1, 2))), ValueError, "^Ellipse requires exactly 2 points$"),
    (lambda: ROI.polygonToMask(np.zeros((3, 2))), ValueError,
     "^Polygon must be closed \\(first point == last point\\)$"),
    (lambda: ROI.polygonToMask(np.array([[0.0, 0], [4, 0], [4, 4], [0, 1]])), ValueError, "must be closed"),
    (lambda: ROI.splineToMask(np.zeros((1, 2))), ValueError, "^Spline requires at least 2 points$"),
    (lambda: ROI.shapeToMask([(np.zeros((1, 2)), "Line", True)]), ValueError,
     "^shape 'Line' requires at least 2 points$"),
    (lambda: ROI.shapeToMask([(np.zeros((2, 3)), "Rect", True)]), TypeError, "^points must have shape \\(N, 2\\)$"),
    (lambda: ROI.shapeToMask([(np.zeros((2, 2)), "rect", True)]), ValueError, "^Unsupported ROI shape type: rect$"),
    (lambda: ROI.shapeToMask([(np.zeros((2, 2)), "Rect", 1)]), RuntimeError, "^bad cast$"),
    (lambda: ROI.shapeToMask([(np.zeros((2, 2)), b"Rect", True)]), RuntimeError, "^bad cast$"),
    (lambda: ROI.shapeToMask([[np.zeros((2, 2)), "Rect", True]]), RuntimeError, "^bad cast$"),
    (lambda: ROI.shapeToMask([(np.zeros((2, 2)), "Rect")]), TypeError,
     "^shapeToMask expects entries of the form \\(points, type, isAdd\\)$"),
    (lambda: ROI.shapeToMask([(["a", "b"], "Rect", True)]), ValueError, "could not convert"),
    (lambda: ROI.shapeToMask(5), TypeError, "incompatible function arguments"),
    (lambda: ROI(), TypeError, "No constructor defined"),
]


@pytest.mark.parametrize("call, error, text", ERRORS, ids=[f"error{i}" for i in range(len(ERRORS))])
def test_conversion_and_count_errors(call, error, text):
    with pytest.raises(error, match=text):
        call()


def test_conversions_inside_shape_lists():
    # Integer arrays and lists convert inside shapeToMask, and tuple subclasses are entries.
    class Entry(tuple):
        pass

    as_int = ROI.shapeToMask([(np.array([[1, 2], [6, 8]], np.int64), "Rect", True)])
    as_list = ROI.shapeToMask(iter([Entry(([[1, 2], [6, 8]], "Rect", True))]))
    as_float = ROI.rectToMask(np.array([[1.0, 2.0], [6.0, 8.0]]))
    for got in (as_int, as_list):
        np.testing.assert_array_equal(got[0].data[0], as_float[0].data[0])
        assert got[1:] == as_float[1:] == (1, 2)
    assert repr(ROI).startswith("<class '_tessera.ZROIUtils'>") or "ZROIUtils" in repr(ROI)


def test_huge_and_non_finite_shapes():
    with pytest.raises(t.ZException, match="^ZROIMaskRasterizer: a mask of 1000001 x 1000001 pixels"):
        ROI.rectToMask(np.array([[0.0, 0.0], [1e6, 1e6]]))
    for points in ([[0.0, 0.0], [np.inf, 5.0]], [[0.0, 0.0], [1e19, 5.0]], [[0.0, 0.0], [429496729.0, 1.0]]):
        mask, x, y = ROI.rectToMask(np.array(points))
        assert mask.info.width == 0 and (x, y) == (0, 0)
    # A clearing spline of enormous extent around a rectangle clears it, and costs nothing.
    ring = np.array([[-1e15, 3], [4, -1e15], [1e15, 5], [4, 1e15], [-1e15, 3]])
    mask, _, _ = ROI.shapeToMask([(np.array([[0.0, 0], [8, 8]]), "Rect", True), (ring, "Spline", False)])
    assert mask.info.width == 0


MEMORY_CHILD = """
import resource
import numpy as np
import _tessera as t

def mapped():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

# 1 GiB of address space beyond what is mapped: the 5 GB working mask of a 40000 x 40000 pixel
# rectangle (within physical memory, so not refused beforehand) cannot be allocated.
resource.setrlimit(resource.RLIMIT_AS, (mapped() + (1 << 30), resource.getrlimit(resource.RLIMIT_AS)[1]))
try:
    t.ZROIUtils.rectToMask(np.array([[0.0, 0.0], [40000.0, 40000.0]]))
    print("allocated")
except MemoryError:
    print("MemoryError")
mask, x, y = t.ZROIUtils.rectToMask(np.array([[0.0, 0.0], [10.0, 10.0]]))
print(mask.info.width, mask.info.height, x, y)
"""


def test_failed_mask_allocation_is_a_memory_error_and_the_module_goes_on():
    total = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    if total < 8 << 30:
        pytest.skip("the mask must fit into physical memory to reach its allocation")
    # Under the address sanitizer a failed allocation aborts unless the allocator may return null,
    # as the system allocator does.
    env = hostilesupport.child_env()
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":allocator_may_return_null=1"
    result = subprocess.run([sys.executable, "-c", MEMORY_CHILD], capture_output=True, text=True, env=env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:2] == ["MemoryError", "10 10 0 0"]


# ------------------------------------------------------------------------------------------------
# Spline geometry


def chord_knots(p):
    return np.concatenate([[0.0], np.cumsum(np.hypot(*np.diff(p, axis=0).T))])


@pytest.mark.parametrize("closed", [False, True], ids=["natural", "periodic"])
def test_spline_knot_derivatives_match_scipy(closed):
    rng = np.random.default_rng(int(closed))
    # A closed list of 3 points (2 segments) is never built into a curve, and its system is not the
    # periodic one.
    for n in (4, 7, 20, 50) if closed else (2, 3, 4, 7, 20, 50):
        p = rng.uniform(-10, 10, (n, 2))
        if closed:
            p[-1] = p[0]
        knots = chord_knots(p)
        cs = scipy.interpolate.CubicSpline(knots, p, bc_type="periodic" if closed else "natural")
        inner = (knots[:-1] + knots[1:]) / 2
        for order in (0, 1, 2):
            got = seg.natural_spline(p, knots, not closed, np.concatenate([knots, inner]), order)
            scale = max(1.0, np.abs(cs(knots, order)).max())
            np.testing.assert_allclose(got, cs(np.concatenate([knots, inner]), order), rtol=1e-12, atol=1e-12 * scale,
                                       err_msg=f"n {n} order {order}")
        # The Bezier chain: its end points are the points, its inner control points a third of
        # each knot interval along the tangents.
        if n >= (4 if closed else 3):
            chain = seg.spline_to_beziers(p)
            h = np.diff(knots)[:, None]
            d = cs(knots, 1)
            np.testing.assert_array_equal(chain[:, 0], p[:-1])
            np.testing.assert_array_equal(chain[:, 3], p[1:])
            np.testing.assert_allclose(chain[:, 1], p[:-1] + h * d[:-1] / 3, rtol=1e-11, atol=1e-11)
            np.testing.assert_allclose(chain[:, 2], p[1:] - h * d[1:] / 3, rtol=1e-11, atol=1e-11)


def bezier_samples(c, n=100_001):
    s = np.linspace(0, 1, n)[:, None]
    return (1 - s) ** 3 * c[0] + 3 * (1 - s) ** 2 * s * c[1] + 3 * (1 - s) * s ** 2 * c[2] + s ** 3 * c[3]


def distance_to_polyline(q, poly):
    a, b = poly[:-1], poly[1:]
    d = b - a
    len2 = np.maximum((d * d).sum(1), 1e-300)
    best = np.full(len(q), np.inf)
    for chunk in range(0, len(q), 5000):
        qq = q[chunk:chunk + 5000, None, :]
        tt = np.clip(((qq - a) * d).sum(2) / len2, 0, 1)
        best[chunk:chunk + 5000] = np.sqrt((((a + tt[..., None] * d) - qq) ** 2).sum(2)).min(1)
    return best


def test_bezier_boxes_and_flattening_hold_against_dense_samples():
    rng = np.random.default_rng(7)
    for _ in range(25):
        c = rng.uniform(-20, 20, (4, 2))
        samples = bezier_samples(c)
        lo_x, lo_y, hi_x, hi_y = seg.bezier_bounds(c)
        # Exact: never smaller than the samples, and no larger than the extrema within 1e-9.
        assert lo_x <= samples[:, 0].min() and hi_x >= samples[:, 0].max()
        assert lo_y <= samples[:, 1].min() and hi_y >= samples[:, 1].max()
        assert np.allclose([lo_x, lo_y, hi_x, hi_y], [*samples.min(0), *samples.max(0)], atol=1e-6)
        outline = np.vstack([c[:1], seg.flatten_bezier(c, 0.05)])
        np.testing.assert_array_equal(outline[-1], c[3])
        assert distance_to_polyline(samples[::10], outline).max() <= 0.05 + 1e-9


def test_benchmark_smoke_run():
    script = os.path.join(os.path.dirname(__file__), "..", "..", "benchmarks", "python", "segment_masks_benchmark.py")
    result = subprocess.run([sys.executable, script, "--quick"], capture_output=True, text=True, env=os.environ)
    assert result.returncode == 0, result.stderr
    assert "ratio" in result.stdout
