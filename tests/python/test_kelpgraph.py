"""The region graph of the puncta assignment (through the test-only module) against SciPy's Dijkstra
on the same edge list built in NumPy, and its failures."""
import itertools
import math
import re

import numpy as np
import pytest
import scipy.sparse
import scipy.sparse.csgraph

import _vorn_testing

KelpGraph = _vorn_testing.puncta.KelpGraph

DBL_MAX = 1.7976931348623157e308
DTYPES = [np.uint8, np.uint16, np.uint32, np.uint64, np.int8, np.int16, np.int32, np.int64, np.float32, np.float64]


def option_offsets(option):
    """The (dx, dy, dz) offsets of a neighbourhood option in raster order (dz slowest), centre left out."""
    even = option & ~1
    out = []
    for dz, dy, dx in itertools.product((-1, 0, 1), repeat=3):
        rank = abs(dx) + abs(dy) + abs(dz)
        if rank == 0:
            continue
        planar = even in (4, 8)
        if planar and dz != 0:
            continue
        if even in (4, 6) and rank > 1 or even == 18 and rank > 2:
            continue
        out.append((dx, dy, dz))
    return out


def half(option):
    """Of each opposite pair the offset listed first: (dz, dy, dx) below (0, 0, 0) in raster order."""
    return [o for o in option_offsets(option) if (o[2], o[1], o[0]) < (0, 0, 0)]


def sigmoid_rule(thr, s):
    sig = lambda v: 1.0 / (1.0 + np.exp((v - thr) / s))  # noqa: E731
    return lambda a, b, length: (sig(a) + sig(b) + 0.00001) * length


def oracle(box, offsets, rule, sizes=(1.0, 1.0, 1.0)):
    """(rows, cols, weights) of the undirected edges of a (Z, Y, X) box, each once from the voxel whose
    offset is listed, with the rule's weight rule(value there, value at the neighbour, length)."""
    d, h, w = box.shape
    index = np.arange(box.size).reshape(box.shape)
    values = box.astype(np.float64)
    rows, cols, weights = [], [], []
    for dx, dy, dz in offsets:
        length = math.sqrt((dx * sizes[0]) ** 2 + (dy * sizes[1]) ** 2 + (dz * sizes[2]) ** 2)
        src = tuple(slice(max(0, -o), n - max(0, o)) for o, n in zip((dz, dy, dx), (d, h, w)))
        dst = tuple(slice(max(0, o), n - max(0, -o)) for o, n in zip((dz, dy, dx), (d, h, w)))
        rows.append(index[src].ravel())
        cols.append(index[dst].ravel())
        weights.append(rule(values[src].ravel(), values[dst].ravel(), length))
    return np.concatenate(rows), np.concatenate(cols), np.concatenate(weights)


def scipy_distances(box, offsets, rule, start, sizes=(1.0, 1.0, 1.0)):
    rows, cols, weights = oracle(box, offsets, rule, sizes)
    n = box.size
    graph = scipy.sparse.csr_matrix((np.concatenate([weights, weights]),
                                     (np.concatenate([rows, cols]), np.concatenate([cols, rows]))), shape=(n, n))
    dist = scipy.sparse.csgraph.dijkstra(graph, directed=True, indices=start)
    return np.where(np.isinf(dist), DBL_MAX, dist)


def box_index(box_shape, x, y, z):
    return x + box_shape[2] * (y + box_shape[1] * z)


# (name, image shape (Z, Y, X), region start, region end, connectivity or None, start (x, y, z))
ORACLE_CASES = [
    ("plane", (1, 17, 23), (0, 0, 0), (-1, -1, -1), None, (5, 7, 0)),
    ("plane-sub", (1, 30, 40), (6, 4, 0), (31, 19, 1), None, (6, 18, 0)),
    ("plane-4", (1, 12, 9), (0, 0, 0), (-1, -1, -1), 4, (8, 11, 0)),
    ("plane-conn26", (1, 10, 12), (0, 0, 0), (-1, -1, -1), 26, (3, 3, 0)),
    ("volume", (7, 9, 11), (0, 0, 0), (-1, -1, -1), None, (5, 4, 3)),
    ("volume-sub", (12, 20, 18), (3, 5, 2), (14, 17, 9), None, (3, 16, 8)),
    ("volume-6", (6, 7, 8), (0, 0, 0), (-1, -1, -1), 6, (0, 0, 0)),
    ("volume-18", (6, 7, 8), (0, 0, 0), (-1, -1, -1), 19, (7, 6, 5)),
    ("volume-x-rows", (5, 6, 30), (4, 1, 1), (29, 5, 4), 27, (10, 2, 2)),
]


@pytest.mark.parametrize("case", ORACLE_CASES, ids=[c[0] for c in ORACLE_CASES])
def test_sigmoid_distances_equal_scipy(case):
    name, shape, start, end, conn, origin = case
    rng = np.random.default_rng(sum(map(ord, name)))
    img = rng.integers(0, 256, shape, dtype=np.uint8)
    g = KelpGraph(img, start + (0, 0), end + (-1, -1))
    if conn is not None:
        g.set_connectivity(conn)
    option = conn if conn is not None else (8 if g.region[1][2] - g.region[0][2] == 1 else 26)
    thr, s = 117.0, max(1.0, 180.0 - 60.0) / 9.2
    g.build("sigmoid", [thr, s])
    dist = g.shortest_path(origin + (0, 0))
    (x0, y0, z0, _, _), (x1, y1, z1, _, _) = g.region
    box = img[z0:z1, y0:y1, x0:x1]
    offsets = [o for o in half(option) if box.shape[0] > 1 or o[2] == 0]
    expected = scipy_distances(box, offsets, sigmoid_rule(thr, s),
                               box_index(box.shape, origin[0] - x0, origin[1] - y0, origin[2] - z0))
    assert dist.shape == (box.size,)
    np.testing.assert_allclose(dist, expected, rtol=1e-12, atol=0)


@pytest.mark.parametrize("option,size", [(4, 2), (5, 2), (6, 3), (7, 3), (8, 4), (9, 4), (18, 9), (19, 9), (26, 13),
                                         (27, 13)])
def test_half_neighbourhood_keeps_the_first_of_each_pair(option, size):
    g = KelpGraph(np.zeros((3, 3, 3), np.uint8))
    g.set_connectivity(option)
    assert sorted(g.offsets) == sorted(half(option))
    assert len(g.offsets) == size


def test_default_connectivity_by_depth():
    assert len(KelpGraph(np.zeros((1, 4, 4), np.uint8)).offsets) == 4
    assert len(KelpGraph(np.zeros((2, 4, 4), np.uint8)).offsets) == 13
    # A single plane of a volume is a plane too.
    assert len(KelpGraph(np.zeros((5, 4, 4), np.uint8), (0, 0, 2, 0, 0), (-1, -1, 3, -1, -1)).offsets) == 4


@pytest.mark.parametrize("dtype", DTYPES, ids=[np.dtype(d).name for d in DTYPES])
def test_weights_of_every_voxel_type_in_slot_order(dtype):
    rng = np.random.default_rng(3)
    img = rng.integers(0, 100, (4, 5, 6)).astype(dtype)
    g = KelpGraph(img, (1, 0, 1, 0, 0), (5, 4, 4, 1, 1), voxel_sizes=(0.5, 0.75, 2.0))
    g.build("linear", [1.0, 3.0, 0.5])
    box = img[1:4, 0:4, 1:5]
    w = g.weights
    assert w.shape == (box.size, 13)
    rule = lambda a, b, length: (a + 3.0 * b + 0.5) * length  # noqa: E731
    for k, (dx, dy, dz) in enumerate(g.offsets):
        expected = np.full(box.size, np.inf)
        rows, _, weights = oracle(box, [(dx, dy, dz)], rule, (0.5, 0.75, 2.0))
        expected[rows] = weights
        np.testing.assert_allclose(w[:, k], expected, rtol=1e-15, atol=0)
    expected = scipy_distances(box, g.offsets, rule, 0, (0.5, 0.75, 2.0))
    np.testing.assert_allclose(g.shortest_path((1, 0, 1, 0, 0)), expected, rtol=1e-12, atol=0)


def test_plane_rows_with_the_step_length():
    g = KelpGraph(np.zeros((1, 3, 3), np.uint8))
    g.build("length")
    dist = g.shortest_path((1, 1, 0, 0, 0)).reshape(3, 3)
    r2 = 1.4142135623730951
    assert dist.tolist() == [[r2, 1.0, r2], [1.0, 0.0, 1.0], [r2, 1.0, r2]]
    # Offsets leaving the plane find no neighbour in it.
    g.set_connectivity(26)
    g.build("length")
    assert g.shortest_path((1, 1, 0, 0, 0)).reshape(3, 3).tolist() == dist.tolist()


def test_step_lengths_from_the_stored_voxel_sizes():
    g = KelpGraph(np.zeros((3, 3, 3), np.uint8), voxel_sizes=(1.0, 1.0, 2.0))
    g.build("length")
    lengths = dict(zip(g.offsets, g.step_lengths))
    assert lengths[(0, 0, -1)] == 2.0
    assert lengths[(-1, -1, -1)] == math.sqrt(6.0)
    assert lengths[(-1, 0, 0)] == 1.0 and lengths[(-1, -1, 0)] == math.sqrt(2.0)
    dist = g.shortest_path((1, 1, 1, 0, 0)).reshape(3, 3, 3)
    assert dist[0, 1, 1] == 2.0
    assert dist[0, 0, 0] == math.sqrt(6.0)


def test_one_voxel():
    g = KelpGraph(np.full((1, 1, 1), 7, np.uint8))
    g.build("length")
    assert g.num_vertices == 1
    assert g.shortest_path((0, 0, 0, 0, 0)).tolist() == [0.0]


def test_unreached_vertices_and_a_second_channel_of_the_image():
    # 4-connectivity in a volume keeps planes apart; the region picks channel 1 of two.
    img = np.stack([np.zeros((2, 2, 3), np.uint8), np.ones((2, 2, 3), np.uint8)])
    g = KelpGraph(img, (0, 0, 0, 1, 0), (-1, -1, -1, 2, -1))
    g.set_connectivity(4)
    g.build("linear", [1.0, 0.0, 0.0])
    dist = g.shortest_path((2, 1, 1, 1, 0)).reshape(2, 2, 3)
    assert (dist[0] == DBL_MAX).all()
    assert dist[1].tolist() == [[3.0, 2.0, 1.0], [2.0, 1.0, 0.0]]


def test_negative_weights_fail_the_search_of_their_component():
    img = np.zeros((3, 3, 3), np.int8)
    img[2, 1, 1] = -5
    g = KelpGraph(img)
    g.set_connectivity(8)
    g.build("linear", [1.0, 1.0, 0.0])
    # Planes 0 and 1 hold no negative edge and no path leads out of them.
    assert g.shortest_path((0, 0, 0, 0, 0)).max() == DBL_MAX
    with pytest.raises(RuntimeError, match=r"^The graph may not contain an edge with negative weight\.$"):
        g.shortest_path((0, 0, 2, 0, 0))
    g.set_connectivity(6)
    g.build("linear", [1.0, 1.0, 0.0])
    with pytest.raises(RuntimeError, match="negative weight"):
        g.shortest_path((0, 0, 0, 0, 0))


def region_text(start, end):
    return re.escape('<{"start":[%s],"end":[%s]}>' % (",".join(map(str, start)), ",".join(map(str, end))))


@pytest.mark.parametrize("start,end", [
    ((0, 0, 0, 0, 0), (5, -1, -1, -1, -1)),
    ((-1, 0, 0, 0, 0), (-1, -1, -1, -1, -1)),
    ((2, 0, 0, 0, 0), (2, -1, -1, -1, -1)),
    ((0, 0, 3, 0, 0), (-1, -1, -1, -1, -1)),
    ((0, 0, 0, 0, 0), (-1, -1, -1, 1, 2)),
], ids=["end-beyond", "negative-start", "empty", "start-beyond", "time-beyond"])
def test_invalid_region(start, end):
    with pytest.raises(RuntimeError, match="^Can not build graph with invalid region " + region_text(start, end)
                       + " of img <{"):
        KelpGraph(np.zeros((3, 3, 4), np.uint8), start, end)


def test_several_channels_or_time_points():
    text = "^Can only build graph with 3D or 2D single channel img region, current region: "
    with pytest.raises(RuntimeError, match=text + region_text((0, 0, 0, 0, 0), (3, 2, 1, 2, 1)) + "$"):
        KelpGraph(np.zeros((2, 1, 2, 3), np.uint8))
    with pytest.raises(RuntimeError, match=text + region_text((0, 0, 0, 0, 0), (3, 2, 1, 1, 2)) + "$"):
        KelpGraph([np.zeros((2, 3), np.uint8)] * 2)
    # One time point of two is fine.
    assert KelpGraph([np.zeros((2, 3), np.uint8)] * 2, (0, 0, 0, 0, 1), (-1, -1, -1, -1, 2)).num_vertices == 6


def test_start_outside_the_region_and_the_build_state():
    g = KelpGraph(np.zeros((4, 5, 6), np.uint8), (1, 1, 1, 0, 0), (4, 3, 2, 1, 1))
    region = region_text((1, 1, 1, 0, 0), (4, 3, 2, 1, 1))
    for start in [(4, 1, 1, 0, 0), (1, 3, 1, 0, 0), (1, 1, 2, 0, 0), (1, 1, 1, 1, 0), (1, 1, 1, 0, 1),
                  (0, 1, 1, 0, 0), (1, 0, 1, 0, 0), (1, 1, 0, 0, 0)]:
        coord = re.escape("(%s)" % ", ".join(map(str, start)))
        # The start is judged before the build state.
        with pytest.raises(RuntimeError, match="^Invalid start coord " + coord + " for shortest path in img region "
                           + region + "$"):
            g.shortest_path(start)
    with pytest.raises(RuntimeError, match="^Img graph is not built yet$"):
        g.shortest_path((1, 1, 1, 0, 0))
    g.build("length")
    assert g.built and g.shortest_path((3, 2, 1, 0, 0))[5] == 0.0
    g.set_connectivity(6)
    assert not g.built
    with pytest.raises(RuntimeError, match="^Img graph is not built yet$"):
        g.shortest_path((1, 1, 1, 0, 0))
    with pytest.raises(RuntimeError, match="^Not supported neighborhood option: 10$"):
        g.set_connectivity(10)
