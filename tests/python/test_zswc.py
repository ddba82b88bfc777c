"""SWC trees: reading against a small Python reader that places nodes pass by pass, writing,
soma labelling, pyramidal resorting, renumbering, and failures that lose nothing."""
import math
import os

import numpy as np
import pytest

import _tessera as t
import hostilesupport
from benchsupport import run_quick

HEADER = "#id type x y z radius parentID\n"


def oracle(text):
    """The forest of an SWC text as repeated passes in id order place it: {id: children} and roots."""
    nodes = {}
    for line in text.split("\n"):
        fields = line.split("#")[0].split()
        if fields:
            nodes[int(fields[0])] = (fields, int(fields[6]))
    children, roots, placed, waiting = {}, [], set(), dict(nodes)
    while waiting:
        for i in sorted(waiting):
            parent = waiting[i][1]
            if parent in placed:
                children.setdefault(parent, []).append(i)
            elif parent in waiting:
                continue
            else:
                roots.append(i)
            placed.add(i)
            del waiting[i]
    return nodes, children, roots


def pre_order(children, roots):
    order, stack = [], list(reversed(roots))
    while stack:
        i = stack.pop()
        order.append(i)
        stack.extend(reversed(children.get(i, [])))
    return order


def saved(swc, path):
    """The lines save writes, as (id, type, x, y, z, radius, parent) tuples."""
    swc.save(str(path))
    lines = path.read_text().split("\n")
    assert lines[0] + "\n" == HEADER and lines[-1] == ""
    return [tuple(float(v) if k in (2, 3, 4, 5) else int(v) for k, v in enumerate(line.split(" ")))
            for line in lines[1:-1]]


def load(tmp_path, text, name="a.swc"):
    path = tmp_path / name
    path.write_bytes(text.encode())
    return t.ZSwc(str(path)), path


@pytest.mark.parametrize("text,expected", [
    (HEADER + "\n# comment\n   \n", []),
    ("1 1 10 20 30 5 -1 # the soma\n", [(1, 1, 10.0, 20.0, 30.0, 5.0, -1)]),
    ("1 1 0 0 0 1 -1 extra\n", [(1, 1, 0.0, 0.0, 0.0, 1.0, -1)]),
    ("1 1 0 0 0 1 -1\n3 2 0 0 0 1 1\n2 2 0 0 0 1 3\n", [(1, 1, 0.0, 0.0, 0.0, 1.0, -1), (3, 2, 0.0, 0.0, 0.0, 1.0, 1),
                                                      (2, 2, 0.0, 0.0, 0.0, 1.0, 3)]),
    ("7 2 1 1 1 1 99\n", [(7, 2, 1.0, 1.0, 1.0, 1.0, -1)]),
    ("1\t1 0 0 0 nan -1\r\n2 1 0 0 0 inf 1\r\n", [(1, 1, 0.0, 0.0, 0.0, math.nan, -1), (2, 1, 0.0, 0.0, 0.0, math.inf, 1)]),
    ("5 1 0 0 0 1 -1\n5 3 1 2 3 4 -1", [(5, 3, 1.0, 2.0, 3.0, 4.0, -1)]),
    ("", []),
], ids=["header only", "one root with a comment", "eight fields", "nodes 1 3 2", "missing parent", "crlf",
        "later id wins", "empty"])
def test_swc_rows(tmp_path, text, expected):
    swc, _ = load(tmp_path, text)
    assert repr(swc) == f"<_tessera.ZSwc {len(expected)} nodes>"
    np.testing.assert_array_equal(np.array(saved(swc, tmp_path / "out.swc"), dtype=float).reshape(-1, 7),
                                  np.array(expected, dtype=float).reshape(-1, 7))


@pytest.mark.parametrize("line,message", [
    ("1 1 0 0 0 1", "Wrong SWC format: 1 1 0 0 0 1$"),
    ("1.0 1 0 0 0 1 -1", "error: garbage left when converting 1.0 to Integer$"),
    ("+1 1 0 0 0 1 -1", r"error: garbage left when converting \+1 to Integer$"),
    ("1 1 0 0 0 1e999 -1", "error: result_out_of_range when converting 1e999 to Real number$"),
    ("1 1 0 0 0 abc -1", "error: garbage left when converting abc to Real number$"),
    ("99999999999999999999 1 0 0 0 1 -1", "error: result_out_of_range when converting 99999999999999999999 to Integer$"),
    ("5 1 0 0 0 1 5", "SWC nodes without a root: 5$"),
    ("1 1 0 0 0 1 -1\n2 1 0 0 0 1 3\n3 1 0 0 0 1 4\n4 1 0 0 0 1 2", "SWC nodes without a root: 2, 3, 4$"),
], ids=["six fields", "id 1.0", "id +1", "radius 1e999", "radius abc", "huge id", "self parent", "cycle"])
def test_swc_bad_lines(tmp_path, line, message):
    path = tmp_path / "bad.swc"
    path.write_text("1 1 0 0 0 1 -1\n" + line + "\n" if "\n" not in line else line + "\n")
    hostilesupport.expect_all_refused(["t.ZSwc(args[0])"], f"^Can not load swc {path}: {message}", str(path))
    swc, _ = load(tmp_path, "1 1 0 0 0 1 -1\n", "good.swc")
    with pytest.raises(t.ZException):
        swc.load(str(path))
    assert repr(swc) == "<_tessera.ZSwc 0 nodes>"  # a failed load leaves the forest empty
    with pytest.raises(t.ZException, match=r"^Can not load swc .*none.swc: Could not open file"):
        swc.load(str(tmp_path / "none.swc"))


@pytest.mark.parametrize("seed", range(6))
def test_placement_equals_the_pass_rule(tmp_path, seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 300))
    ids = rng.permutation(np.arange(1, 3 * n))[:n]
    lines = []
    for k in range(n):
        parent = -1 if k == 0 or rng.random() < 0.1 else int(ids[rng.integers(0, k)])
        if rng.random() < 0.03:
            parent = 100000 + k  # no such node: a root
        lines.append(f"{ids[k]} {rng.integers(1, 5)} {rng.normal():.6g} {rng.normal()} 0 {rng.uniform(0.1, 3)} {parent}")
    rng.shuffle(lines)
    text = "\n".join(lines) + "\n"
    swc, _ = load(tmp_path, text)
    got = saved(swc, tmp_path / "out.swc")
    nodes, children, roots = oracle(text)
    expected = pre_order(children, roots)
    assert [row[0] for row in got] == expected
    parent_of = {c: p for p, cs in children.items() for c in cs}
    assert [row[6] for row in got] == [parent_of.get(i, -1) for i in expected]
    # Saved and loaded again: every node keeps its parent.
    again = saved(t.ZSwc(str(tmp_path / "out.swc")), tmp_path / "again.swc")
    assert {row[0]: row[6] for row in again} == {row[0]: row[6] for row in got}


def chain(tmp_path, radii):
    text = "".join(f"{k} 3 0 {k} 0 {r} {k - 1 if k > 1 else -1}\n" for k, r in enumerate(radii, 1))
    return load(tmp_path, text)[0]


def test_label_soma_and_others(tmp_path):
    swc = chain(tmp_path, [1, 2, 6, 2.5, 1])  # A .. E
    swc.labelSomaAndOthers()
    rows = saved(swc, tmp_path / "out.swc")
    assert [(r[0], r[1], r[6]) for r in rows] == [(3, 1, -1), (4, 1, 3), (5, 2, 4), (2, 1, 3), (1, 2, 2)]
    swc = chain(tmp_path, [1, 2, 6, 2.5, 1])
    swc.labelSomaAndOthers(10.0, 7, 8)
    assert [(r[0], r[1]) for r in saved(swc, tmp_path / "out.swc")] == [(3, 8), (4, 8), (5, 8), (2, 8), (1, 8)]
    # No finite greatest radius: the shape stays, every node is "other".
    swc = chain(tmp_path, [math.nan, -math.inf, math.nan])
    swc.labelSomaAndOthers()
    assert [(r[0], r[1], r[6]) for r in saved(swc, tmp_path / "out.swc")] == [(1, 2, -1), (2, 2, 1), (3, 2, 2)]


PYRAMID = ("1 1 0 0 0 5 -1\n2 3 0 5 0 1 1\n3 3 0 6 0 1 2\n4 3 0 -5 0 1 1\n5 1 0 -6 0 2 4\n6 2 0 -7 0 1 5\n"
           "7 1 1 1 0 2 1\n8 2 1 2 0 1 7\n")


def test_resort_pyramidal(tmp_path):
    swc, _ = load(tmp_path, PYRAMID)
    swc.resortPyramidal()
    types = {r[0]: r[1] for r in saved(swc, tmp_path / "out.swc")}
    # Neurites 2 (y 5) and 8 (its soma-typed parent 7 below the root) start above the root: apical.
    assert types == {1: 1, 2: 4, 3: 4, 4: 3, 5: 1, 6: 3, 7: 1, 8: 4}
    # A root without the soma type starts no neurite; soma-typed nodes below it still do (6, 8).
    swc, _ = load(tmp_path, PYRAMID.replace("1 1 0 0 0 5 -1", "1 2 0 0 0 5 -1"))
    swc.resortPyramidal()
    assert {r[0]: r[1] for r in saved(swc, tmp_path / "out.swc")} == {1: 2, 2: 3, 3: 3, 4: 3, 5: 1, 6: 3, 7: 1, 8: 4}
    for text, check in [(PYRAMID + "9 1 0 0 0 1 -1\n", "numRoots() == 1"),
                        (PYRAMID.replace("3 3 0 6 0 1 2", "3 3 0 6 0 9 2"), "thickestNode() == soma")]:
        swc, _ = load(tmp_path, text)
        before = saved(swc, tmp_path / "before.swc")
        with pytest.raises(t.ZException, match=rf"^Check failed: {check.replace('(', '[(]').replace(')', '[)]')} "):
            swc.resortPyramidal(3, 4, 1)
        assert saved(swc, tmp_path / "after.swc") == before
    empty = t.ZSwc()
    empty.resortPyramidal()
    assert repr(empty) == "<_tessera.ZSwc 0 nodes>"


def test_resort_id(tmp_path):
    swc, _ = load(tmp_path, "10 1 0 0 0 1 -1\n30 1 0 0 0 1 10\n20 1 0 0 0 1 30\n40 1 0 0 0 1 -1\n50 1 0 0 0 1 40\n"
                            "60 1 0 0 0 1 10\n")
    swc.resortID()
    rows = saved(swc, tmp_path / "out.swc")
    # Breadth-first: 10, 40, then 30, 60, 50, then 20; the lines stay in pre-order.
    assert [(r[0], r[6]) for r in rows] == [(1, -1), (3, 1), (6, 3), (4, 1), (2, -1), (5, 2)]
    assert all(r[6] < r[0] for r in rows)


def test_reprs_failed_saves_and_arguments(tmp_path):
    assert repr(t.SwcNode()) == "<_tessera.SwcNode id:-1, type:-1, xyz:(0, 0, 0), radius:-1, parentID:-2, label:-1>"
    node = t.SwcNode(3, 1, 0.5, 2.0, 1e-05, 4.0, 2)
    assert repr(node) == "<_tessera.SwcNode id:3, type:1, xyz:(0.5, 2, 1e-05), radius:4, parentID:2, label:-1>"
    node.label = 9
    assert node.label == 9
    assert repr(t.ZSwc()) == "<_tessera.ZSwc 0 nodes>"
    swc, path = load(tmp_path, "1 1 0 0 0 1 -1\n")
    old = path.read_bytes()
    with pytest.raises(t.ZException, match=r"^Can not save swc .*/no/such/a.swc: "):
        swc.save(str(tmp_path / "no" / "such" / "a.swc"))
    os.chmod(tmp_path, 0o500)
    try:
        if not os.access(tmp_path, os.W_OK):  # root may write anyway
            with pytest.raises(t.ZException, match=f"^Can not save swc {path}: "):
                swc.save(str(path))
    finally:
        os.chmod(tmp_path, 0o700)
    assert path.read_bytes() == old
    assert sorted(os.listdir(tmp_path)) == ["a.swc"]
    with pytest.raises(TypeError):
        swc.labelSomaAndOthers("thick")
    with pytest.raises(TypeError):
        t.SwcNode(id=1.5)


def test_benchmark_smoke_run():
    out = run_quick("swc_benchmark.py")
    assert "ratio" in out and "load descending" in out
