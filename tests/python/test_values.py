import pytest

import _tessera as t


def test_col4_constructors_and_repr():
    assert repr(t.col4()) == "<_tessera.col4 rgba:(0, 0, 0, 255)>"
    c = t.col4(10, 20, 30)
    assert (c.r, c.g, c.b, c.a) == (10, 20, 30, 255)
    c = t.col4((1, 2, 3, 4))
    assert repr(c) == "<_tessera.col4 rgba:(1, 2, 3, 4)>"
    c.g = 200
    assert c.g == 200
    assert t.col4.__doc__.startswith("This class represents a color in RGBA format")


@pytest.mark.parametrize("args, error", [
    ((1, 2, 3, 256), TypeError),
    ((1.0, 2, 3), TypeError),
    (([1, 2, 3, 4],), TypeError),  # a list is not a tuple
    (((1, 2, 3),), t.ZException),
    (((1, 2, 3, 300),), RuntimeError),
    (((1, 2, 3, 4.0),), RuntimeError),
])
def test_col4_refusals(args, error):
    with pytest.raises(error) as e:
        t.col4(*args)
    if error is t.ZException:
        assert str(e.value) == "col4 needs tuple with 4 values"


def test_col4_component_writes_are_range_checked():
    c = t.col4()
    for bad in (-1, 256, 1.5, "3"):
        with pytest.raises(TypeError):
            c.r = bad
    assert c.r == 0


def test_voxel_coordinate():
    p = t.ZVoxelCoordinate(1, 2)
    assert (p.x, p.y, p.z, p.c, p.t) == (1, 2, 0, 0, 0)
    assert repr(p) == "<_tessera.ZVoxelCoordinate xyzct:(1, 2, 0, 0, 0)>"
    q = t.ZVoxelCoordinate((-1, -2, -3, -4, -5))
    assert repr(q) == "<_tessera.ZVoxelCoordinate xyzct:(-1, -2, -3, -4, -5)>"
    q.t = 2**63 - 1
    assert q.t == 2**63 - 1
    with pytest.raises(TypeError):
        q.t = 2**63
    with pytest.raises(t.ZException, match="^ZVoxelCoordinate needs tuple with 5 values$"):
        t.ZVoxelCoordinate((1, 2, 3))
    with pytest.raises(TypeError):
        t.ZVoxelCoordinate(1.5, 2)


def test_region_members_refer_into_the_region():
    r = t.KelpRegion()
    assert repr(r) == '<_tessera.KelpRegion {"start":[0,0,0,0,0],"end":[-1,-1,-1,-1,-1]}>'
    start = r.start
    start.x = 5
    assert r.start.x == 5
    del r
    assert start.x == 5  # the member keeps its region alive

    r = t.KelpRegion((1, 2, 3, 4, 5), t.ZVoxelCoordinate(0, 0))  # start beyond end is kept as given
    assert (r.start.t, r.end.x) == (5, 0)
    r.end = (1, 1, 0, 0, 0)
    assert repr(r.end) == "<_tessera.ZVoxelCoordinate xyzct:(1, 1, 0, 0, 0)>"
    with pytest.raises(TypeError):
        r.end = (1, 1, 0, 0)  # the tuple conversion fails, so the write matches nothing
    with pytest.raises(TypeError):
        r.end = [1, 1, 0, 0, 0]
    assert r.end.x == 1
