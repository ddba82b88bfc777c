"""KelpMerge: placement along the cheapest connections (against SciPy's minimum spanning tree) and the
merged image of tifffile-written tiles in every mode and voxel type (against a NumPy reference), both
ways of saving, the tiles' lifetime and the errors of bad input."""
import gc
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.sparse
import scipy.sparse.csgraph
import tifffile

import _tessera as t
import _vorn_testing
from tiffsupport import tiff_registry, uncompressed  # noqa: F401

DTYPES = [np.uint8, np.uint16, np.uint32, np.uint64, np.float32, np.float64,
          np.int8, np.int16, np.int32, np.int64]
MODES = [t.ImgMergeMode.Max, t.ImgMergeMode.Min, t.ImgMergeMode.Mean, t.ImgMergeMode.Median,
         t.ImgMergeMode.First, t.ImgMergeMode.Interpolation]
FINAL = re.compile(r"tile (.*) final offset \((-?\d+), (-?\d+), (-?\d+), (-?\d+), (-?\d+)\)")


class InfoTile(t.KelpSubBlock):
    """A tile that only has an info (placement never reads voxels)."""

    def __init__(self, width=4, height=4, dtype_bytes=1):
        super().__init__(0, 0, 0, 0, width, height, 1, 1, 1, 1)
        self.info = t.KelpInfo(width, height, 1, 1, 1, dtype_bytes)

    def readInfo(self):
        return self.info


def final_offsets(report):
    out = {}
    for line in report:
        m = FINAL.fullmatch(line)
        if m:
            out[m.group(1)] = np.array([int(v) for v in m.groups()[1:]])
    return out


def natural_key(name):
    return [int(p) if p.isdigit() else p for p in re.split(r"(\d+)", name)]


# ---------------------------------------------------------------------------------------------
# Placement

@pytest.mark.parametrize("extra", [2, 10], ids=["kruskal", "prim"])
@pytest.mark.parametrize("seed", range(4))
def test_placement_follows_scipys_minimum_spanning_tree(seed, extra):
    rng = np.random.default_rng(seed)
    n = 8
    tiles = [InfoTile() for _ in range(n)]
    # A random spanning path plus `extra` more pairs (density 0.32 or 0.61), distinct negative costs
    # and offsets that disagree from pair to pair, so the placement shows which tree was chosen.
    order = rng.permutation(n)
    pairs = {tuple(sorted((int(a), int(b)))) for a, b in zip(order[:-1], order[1:])}
    while len(pairs) < n - 1 + extra:
        a, b = sorted(rng.choice(n, 2, replace=False))
        pairs.add((int(a), int(b)))
    costs = -rng.permutation(len(pairs)) / len(pairs) - 0.01
    merge = t.KelpMerge()
    weights = np.zeros((n, n))
    offsets = {}
    for (a, b), cost in zip(sorted(pairs), costs):
        offset = rng.integers(-50, 50, 3)
        offsets[(a, b)] = offset
        merge.addImgPair(tiles[a], tiles[b], (*offset.tolist(), 0, 0), float(cost), f"n{a}", f"n{b}")
        weights[a, b] = cost - costs.min() + 1  # scipy takes 0 for "no edge"
    got = final_offsets(merge.resolveLocations())
    tree = scipy.sparse.csgraph.minimum_spanning_tree(scipy.sparse.csr_matrix(weights)).toarray()
    adjacency = (tree + tree.T) != 0
    expected = {0: np.zeros(3, int)}
    frontier = [0]
    while frontier:
        u = frontier.pop()
        for v in np.flatnonzero(adjacency[u]):
            if v not in expected:
                expected[v] = expected[u] + (offsets[(u, v)] if (u, v) in offsets else -offsets[(v, u)])
                frontier.append(v)
    assert len(expected) == n
    for v in range(n):
        np.testing.assert_array_equal(got[f"n{v}"][:3] - got["n0"][:3], expected[v], err_msg=str(v))


@pytest.mark.parametrize("density", [0.25, 0.9], ids=["kruskal", "prim"])
@pytest.mark.parametrize("seed", range(6))
def test_spanning_tree_equals_networkx_in_any_edge_order(seed, density):
    """Random connected graphs with parallel edges and negative weights, their edges in a shuffled
    order: the tree weighs what networkx's does, it is networkx's tree when the weights are
    distinct, and it comes in depth-first discovery order from the root."""
    import networkx as nx

    rng = np.random.default_rng(seed)
    n = int(rng.integers(5, 30))
    edges = [(int(a), int(b)) for a, b in zip(rng.permutation(n)[:-1], rng.permutation(n)[1:]) if a != b]
    pairs = n * (n - 1) // 2
    while len(edges) < density * pairs:
        a, b = rng.choice(n, 2, replace=False)
        edges.append((int(a), int(b)))
    weights = rng.permutation(len(edges)) * 0.37 - 0.3 * len(edges)
    graph = nx.MultiGraph()
    graph.add_nodes_from(range(n))
    for (a, b), w in zip(edges, weights):
        graph.add_edge(a, b, weight=float(w))
    if not nx.is_connected(graph):
        pytest.skip("the random edges left the graph unconnected")
    reference = nx.minimum_spanning_tree(graph)
    expected = {frozenset(e) for e in reference.edges()}
    listed = [(a, b, float(w)) for (a, b), w in zip(edges, weights)]
    for shuffle in range(4):
        order = rng.permutation(len(listed))
        root = int(rng.integers(n))
        tree = _vorn_testing.stitch.minimum_spanning_tree([listed[i] for i in order], root)
        assert {frozenset(e) for e in tree} == expected
        reached = {root}
        for u, v in tree:
            assert u in reached and v not in reached
            reached.add(v)
        assert len(reached) == n


@pytest.mark.parametrize("bad", [float("nan"), float("inf"), -float("inf")], ids=["nan", "inf", "-inf"])
def test_non_finite_costs_and_weights_are_refused(bad):
    a, b, c = InfoTile(), InfoTile(), InfoTile()
    merge = t.KelpMerge()
    merge.addImgPair(a, b, (3, 0, 0, 0, 0), -0.9, "A", "B")
    with pytest.raises(t.ZException, match=r"the cost of the pair 'B' -- 'C' is (nan|inf|-inf), not a finite"):
        merge.addImgPair(b, c, (0, 3, 0, 0, 0), bad, "B", "C")
    merge.addImgPair(b, c, (0, 3, 0, 0, 0), -0.8, "B", "C")
    report = merge.resolveLocations()
    assert len(final_offsets(report)) == 3
    with pytest.raises(RuntimeError, match=r"the weight of edge \(2, 1\) is (nan|inf|-inf), not a finite number"):
        _vorn_testing.stitch.minimum_spanning_tree([(0, 1, -1.0), (2, 1, bad), (0, 2, -0.5)], 0)


def test_report_texts_and_known_locations():
    a, b, c = InfoTile(), InfoTile(), InfoTile()
    merge = t.KelpMerge()
    merge.addImg(a, (10, 20, 0, 0, 0), "A")
    merge.addImgPair(a, b, t.ZVoxelCoordinate(100, 0, 0, 0, 0), -0.5, "A", "B")
    merge.addImgPair(b, c, (0, -3, 0, 0, 0), 0.125, "B", "C")
    report = merge.resolveLocations()
    assert report[:2] == ["tile A connects to tile B with cost -0.5, offset (100, 0, 0, 0, 0)",
                          "tile B connects to tile C with cost 0.125, offset (0, -3, 0, 0, 0)"]
    assert report[2:] == ["tile C final offset (100, 0, 0, 0, 0)", "tile B final offset (100, 3, 0, 0, 0)",
                          "tile A final offset (0, 3, 0, 0, 0)"]


# ---------------------------------------------------------------------------------------------
# Merged images against NumPy

def write_tile(path, zyx):
    tifffile.imwrite(path, zyx, photometric="minisblack")
    return str(path)


def tile_of(path, zyx):
    """A KelpTileSubBlock over the whole of a (Z, Y, X) file."""
    z, y, x = zyx.shape
    return t.KelpTileSubBlock(t.KelpSource(path, t.KelpRegion((0, 0, 0, 0, 0), (x, y, z, 1, 1))))


def random_mosaic(rng, dtype):
    """3 or 4 tiles (Z, Y, X) around one centre, so overlaps hold 2 to 4 tiles."""
    count = int(rng.integers(3, 5))
    names = [f"t{k}" for k in rng.permutation([1, 2, 10, 11])[:count]]
    tiles = []
    for k in range(count):
        shape = (int(rng.integers(1, 3)), int(rng.integers(6, 11)), int(rng.integers(6, 11)))
        loc = (int(rng.integers(-8, 3)) + 4 * (k % 2), int(rng.integers(-8, 3)) + 4 * (k // 2),
               int(rng.integers(0, 2)))
        if np.dtype(dtype).kind == "f":
            data = (rng.standard_normal(shape) * 100).astype(dtype)
            data.flat[rng.integers(0, data.size, 3)] = np.nan
        else:
            info = np.iinfo(dtype)
            # The extremes of the type too: sums that overflow 64 bits, means next to the bounds.
            data = rng.integers(info.min, info.max, shape, dtype=dtype, endpoint=True)
            data.flat[: data.size // 4] = np.array([info.min, info.max], dtype)[rng.integers(0, 2, data.size // 4)]
        tiles.append((names[k], loc, data))
    return tiles


def numpy_merge(tiles, mode, dtype):
    lo = np.min([loc[::-1] for _, loc, _ in tiles], axis=0)  # (z, y, x)
    hi = np.max([np.array(loc[::-1]) + d.shape for _, loc, d in tiles], axis=0)
    shape = tuple(hi - lo)
    # Merge order: descending natural order of the names; First shows the tile met last.
    ordered = sorted(tiles, key=lambda e: natural_key(e[0]), reverse=True)
    covered = np.zeros((len(ordered),) + shape, bool)
    values = np.zeros((len(ordered),) + shape, dtype)
    for k, (_, loc, d) in enumerate(ordered):
        s = tuple(slice(o, o + n) for o, n in zip(np.array(loc[::-1]) - lo, d.shape))
        covered[(k,) + s] = True
        values[(k,) + s] = d
    gap = np.iinfo(dtype).min if np.dtype(dtype).kind == "i" else 0
    out = np.full(shape, gap, dtype)
    any_cover = covered.any(axis=0)
    if mode in (t.ImgMergeMode.First, t.ImgMergeMode.Interpolation):
        for k in range(len(ordered)):
            out[covered[k]] = values[k][covered[k]]
        return out
    if np.dtype(dtype).kind == "f":
        stack = np.where(covered, values.astype(np.float64), np.nan)
        with np.errstate(invalid="ignore"), np.testing.suppress_warnings() as sup:
            sup.filter(RuntimeWarning)
            if mode == t.ImgMergeMode.Mean:
                count = covered.sum(axis=0)
                reduced = np.where(covered, values.astype(np.float64), 0).sum(axis=0) / np.maximum(count, 1)
            else:
                reduced = {t.ImgMergeMode.Max: np.nanmax, t.ImgMergeMode.Min: np.nanmin,
                           t.ImgMergeMode.Median: np.nanmedian}[mode](stack, axis=0)
        out[any_cover] = reduced[any_cover].astype(dtype)
        return out
    # Integers: exact sums in Python integers, truncated toward zero.
    flat_cover = covered.reshape(len(ordered), -1)
    flat_values = values.reshape(len(ordered), -1)
    flat_out = out.reshape(-1)
    for v in np.flatnonzero(any_cover.reshape(-1)):
        vs = sorted(int(x) for x in flat_values[flat_cover[:, v], v])
        if mode == t.ImgMergeMode.Max:
            r = vs[-1]
        elif mode == t.ImgMergeMode.Min:
            r = vs[0]
        else:
            s, n = (sum(vs), len(vs)) if mode == t.ImgMergeMode.Mean else \
                ((vs[len(vs) // 2], 1) if len(vs) % 2 else (vs[len(vs) // 2 - 1] + vs[len(vs) // 2], 2))
            r = abs(s) // n * (1 if s >= 0 else -1)
        flat_out[v] = r
    return out


@pytest.mark.parametrize("mode", MODES, ids=lambda m: m.name)
@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
def test_merged_tiles_equal_the_numpy_reference(tmp_path, tiff_registry, dtype, mode):
    rng = np.random.default_rng([7, DTYPES.index(dtype), MODES.index(mode)])
    tiles = random_mosaic(rng, dtype)
    subblocks = [tile_of(write_tile(tmp_path / f"{n}.tif", d), d) for n, _, d in tiles]
    merge = t.KelpMerge()
    for sb, (name, loc, _) in zip(subblocks, tiles):
        merge.addImg(sb, (*loc, 0, 0), name)
    merge.setMergeMode(mode)
    merge.resolveLocations()
    out = str(tmp_path / "merged.tif")
    merge.save(out, t.FileFormat.Unknown, uncompressed())
    expected = numpy_merge(tiles, mode, dtype)
    got = tifffile.imread(out).reshape(expected.shape)
    assert got.dtype == expected.dtype
    np.testing.assert_array_equal(got, expected)


def test_memory_override_is_scoped():
    before = _vorn_testing.stitch.memory()
    with _vorn_testing.stitch.SystemMemoryOverride(12345):
        assert _vorn_testing.stitch.memory() == (12345, 12345)
    assert _vorn_testing.stitch.memory() == before


# ---------------------------------------------------------------------------------------------
# Lifetime, text form and errors

def test_tiles_stay_alive_with_the_merge(tmp_path, tiff_registry):
    for k in range(2):
        write_tile(tmp_path / f"t{k}.tif", np.full((1, 4, 5), 10 * (k + 1), np.uint8))
    script = textwrap.dedent(f"""
        import gc, numpy as np, tifffile, _tessera as t
        merge = t.KelpMerge()
        region = t.KelpRegion((0, 0, 0, 0, 0), (5, 4, 1, 1, 1))
        a = t.KelpTileSubBlock(t.KelpSource({str(tmp_path / 't0.tif')!r}, region))
        b = t.KelpTileSubBlock(t.KelpSource({str(tmp_path / 't1.tif')!r}, region))
        merge.addImg(a, (0, 0, 0, 0, 0), "a")
        merge.addImgPair(a, b, (3, 0, 0, 0, 0), 0.5, "a", "b")
        del a, b
        gc.collect()
        merge.resolveLocations()
        paras = t.KelpWriteParameters()
        paras.compression = t.Compression.NONE
        merge.save({str(tmp_path / 'out.tif')!r}, t.FileFormat.Unknown, paras)
        print(tifffile.imread({str(tmp_path / 'out.tif')!r}).tolist())
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    assert eval(done.stdout.strip()) == [[10, 10, 10, 20, 20, 20, 20, 20]] * 4


class ArrayTile(t.KelpSubBlock):
    """A tile implemented in Python: the merge calls it from threads that take the lock first."""

    def __init__(self, czyx):
        super().__init__(0, 0, 0, 0, czyx.shape[3], czyx.shape[2], czyx.shape[1], 1, 1, 1)
        self.czyx = czyx

    def read(self):
        return t.Kelp(self.czyx)

    def readInfo(self):
        return t.Kelp(self.czyx).info


@pytest.mark.parametrize("mode", [t.ImgMergeMode.Max, t.ImgMergeMode.Median], ids=lambda m: m.name)
def test_python_tiles_are_read_while_the_merge_runs_unlocked(tmp_path, tiff_registry, mode):
    rng = np.random.default_rng(3)
    arrays = [rng.integers(0, 1000, (1, 2, 6, 7), dtype=np.uint16) for _ in range(3)]
    tiles = [("t1", (0, 0, 0), arrays[0][0]), ("t2", (4, 1, 0), arrays[1][0]), ("t3", (2, 4, 0), arrays[2][0])]
    merge = t.KelpMerge()
    for (name, loc, _), a in zip(tiles, arrays):
        merge.addImg(ArrayTile(a), (*loc, 0, 0), name)
    merge.setMergeMode(mode)
    merge.resolveLocations()
    out = str(tmp_path / "merged.tif")
    merge.save(out, t.FileFormat.Unknown, uncompressed())
    np.testing.assert_array_equal(tifffile.imread(out), numpy_merge(tiles, mode, np.uint16))


def test_repr_and_defaults():
    merge = t.KelpMerge()
    assert repr(merge) == "<_tessera.KelpMerge>"
    merge.setMergeMode()
    with pytest.raises(TypeError):
        merge.addImg(t.Kelp(np.zeros((1, 1, 2, 2), np.uint8)), (0, 0, 0, 0, 0))
    with pytest.raises(TypeError):
        merge.addImgPair(InfoTile(), "tile", (0, 0, 0, 0, 0))


def test_bad_input_gives_zexception(tmp_path, tiff_registry):
    with pytest.raises(t.ZException, match="^Merge Imgs error: no Input Img"):
        t.KelpMerge().resolveLocations()
    merge = t.KelpMerge()
    merge.addImg(InfoTile(), (0, 0, 0, 0, 0))
    merge.addImg(InfoTile(dtype_bytes=2), (1, 0, 0, 0, 0))
    with pytest.raises(t.ZException, match="^Merge Imgs error: imgs are not same type"):
        merge.resolveLocations()
    merge = t.KelpMerge()
    merge.addImg(InfoTile(), (0, 0, 0, 0, 0))
    merge.addImgPair(InfoTile(), InfoTile(), (1, 0, 0, 0, 0))
    with pytest.raises(t.ZException, match="^MST error: vertices are not fully connected"):
        merge.resolveLocations()
    self_pair = t.KelpMerge()
    tile = InfoTile()
    self_pair.addImgPair(tile, tile, (1, 0, 0, 0, 0))
    with pytest.raises(t.ZException, match=r"^Check failed: vs != vt "):
        self_pair.resolveLocations()
    empty = t.KelpMerge()
    empty.addImg(InfoTile(), (0, 0, 0, 0, 0))
    empty.addImg(InfoTile(width=0), (0, 0, 0, 0, 0))
    with pytest.raises(t.ZException, match="^No max coord for empty img"):
        empty.resolveLocations()
    gap = t.KelpMerge()
    gap.addImg(InfoTile(), (0, 0, 0, 0, 0), "a")
    gap.addImg(InfoTile(), (0, 0, 0, 2, 0), "b")
    with pytest.raises(t.ZException, match="channel 1 of the merged image is covered by no tile"):
        gap.resolveLocations()

    # A failed save leaves the old file.
    data = np.full((2, 4, 5), 3, np.uint8)
    path = write_tile(tmp_path / "tile.tif", data)
    merge = t.KelpMerge()
    sb = tile_of(path, data)
    merge.addImg(sb, (0, 0, 0, 0, 0), "a")
    merge.resolveLocations()
    out = tmp_path / "out.tif"
    out.write_bytes(b"old")
    os.remove(path)
    with pytest.raises(t.ZException):
        merge.save(str(out))
    assert out.read_bytes() == b"old"
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith("~$")] == []
