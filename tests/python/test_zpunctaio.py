"""Puncta files: the .vornp layout as h5py sees it, files h5py writes, crafted bad files, the text
formats line by line, round trips, and saves that fail without losing the old file."""
import math
import os
import re
import struct
import subprocess
import sys
import textwrap
import zlib

import h5py
import numpy as np
import pytest

import _tessera as t
import hostilesupport
from benchsupport import run_quick

APO_HEADER = ("#id, , name, comment, z, x, y, maxIntensity, meanIntensity, sDevOfIntensity, volSize, mass, "
              "property1, property2, property3, red, green, blue\n")


def load_error(path):
    return f"^Can not load puncta {path}: "


# --- .vornp ------------------------------------------------------------------------------------

def test_vornp_layout_seen_by_h5py(tmp_path):
    full = t.ZPunctum(np.array([[1, 2, 3], [4, 5, 6], [7, 8, 9]], np.int32), np.array([1.5, 2.5, 3.5]))
    full.name, full.comment, full.property1, full.property2, full.property3 = "n", "c", "p1", "p2", "p3"
    full.color = t.col4(10, 20, 30, 40)
    bare = t.ZPunctum(1.0, 2.0, 3.0, 4.0)
    path = tmp_path / "a.vornp"
    t.ZPuncta([full, bare]).save(str(path))
    with h5py.File(path, "r") as f:
        assert list(f) == ["Puncta"]
        puncta = f["Puncta"]
        assert sorted(puncta.attrs) == ["Number", "Version"]
        for name in ("Version", "Number"):
            assert puncta.attrs[name].dtype == np.int32 and puncta.attrs[name].shape == ()
        assert (puncta.attrs["Version"], puncta.attrs["Number"]) == (100, 2)
        assert sorted(puncta) == ["Punctum1", "Punctum2"]
        g = puncta["Punctum1"]
        assert sorted(g.attrs) == ["Comment", "Name", "Property1", "Property2", "Property3"]
        for name, value in [("Name", "n"), ("Comment", "c"), ("Property1", "p1"), ("Property3", "p3")]:
            kind = g.attrs.get_id(name).get_type()
            assert kind.is_variable_str() and kind.get_cset() == h5py.h5t.CSET_ASCII
            assert g.attrs.get_id(name).shape == ()
            assert g.attrs[name] == value
        summary = g["Summary"]
        assert summary.dtype == np.float64 and summary.shape == (13,)
        np.testing.assert_array_equal(summary[()], [full.z, full.x, full.y, full.maxIntensity, full.meanIntensity,
                                                    full.sDevOfIntensity, 3, full.mass, full.radius, 10, 20, 30,
                                                    full.score])
        locations = g["VoxelLocations"]
        assert locations.dtype == np.int32 and locations.shape == (3, 3)
        assert locations.chunks is None and locations.compression is None
        np.testing.assert_array_equal(locations[()].ravel(), [1, 4, 7, 2, 5, 8, 3, 6, 9])
        assert g["VoxelIntensities"].dtype == np.float64
        np.testing.assert_array_equal(g["VoxelIntensities"][()], [1.5, 2.5, 3.5])
        g2 = puncta["Punctum2"]
        assert list(g2.attrs) == [] and list(g2) == ["Summary"]
        assert g2["Summary"][6] == 268.0
    back = t.ZPuncta(str(path)).data
    assert [repr(p) for p in back] == [repr(full), repr(bare)]
    np.testing.assert_array_equal(back[0].voxelLocations, full.voxelLocations)
    np.testing.assert_array_equal(back[0].voxelIntensities, full.voxelIntensities)
    assert (back[0].property2, back[0].color.a, back[0].color.b) == ("p2", 255, 30)
    assert back[1].voxelLocations.size == 0 and back[1].name == ""


def write_h5py_puncta(path, groups, number=None, version=100, sizes=None, userblock=0):
    """A .vornp file written by h5py; `sizes` (addresses, lengths) and `userblock` set the file's
    creation properties."""
    fcpl = h5py.h5p.create(h5py.h5p.FILE_CREATE)
    if sizes:
        fcpl.set_sizes(*sizes)
    if userblock:
        fcpl.set_userblock(userblock)
    fid = h5py.h5f.create(str(path).encode(), h5py.h5f.ACC_TRUNC, fcpl=fcpl)
    with h5py.File(fid) as f:
        puncta = f.create_group("Puncta")
        if version is not None:
            puncta.attrs.create("Version", version, dtype=np.int32)
        for k, fill in enumerate(groups, 1):
            fill(puncta.create_group(f"Punctum{k}"))
        puncta.attrs.create("Number", len(groups) if number is None else number, dtype=np.int32)


def summary(g, values=None):
    g["Summary"] = np.array(values if values is not None else
                            [3.0, 1.0, 2.0, 200.0, 100.0, 5.0, 33.9, 900.0, 2.5, 255.9, 256.0, 7.0, 0.5])


@pytest.mark.parametrize("sizes,userblock", [(None, 0), ((4, 4), 0), ((8, 8), 512), ((2, 4), 1024)],
                         ids=["default", "4-byte sizes", "user block", "2-byte addresses"])
def test_file_written_by_h5py_loads(tmp_path, sizes, userblock):
    # Also of other address and length sizes and behind a user block: the texts' heap objects are
    # found and checked where HDF5 finds them.
    def first(g):
        summary(g)
        g.attrs["Name"] = "spot é"  # h5py writes variable-length UTF-8
        g.attrs["Comment"] = np.bytes_("fixed")  # and fixed-length bytes
        g.attrs["RadiiXYZ"] = np.array([1.0, 1.0, 2.0])
        # Storage order x..., y..., z... of the voxels (1, 2, 3) and (4, 5, 6); int64 converts.
        g["VoxelLocations"] = np.array([1, 4, 2, 5, 3, 6], np.int64).reshape(2, 3)
        g["VoxelIntensities"] = np.array([10.0, 20.0])

    def second(g):
        summary(g, [0.0] * 13)
        g["VoxelIntensities"] = np.array([1.0])  # without locations: no voxels

    path = tmp_path / "h5py.vornp"
    write_h5py_puncta(path, [first, second], sizes=sizes, userblock=userblock)
    a, b = t.ZPuncta(str(path)).data
    assert (a.z, a.x, a.y, a.maxIntensity, a.meanIntensity, a.sDevOfIntensity) == (3, 1, 2, 200, 100, 5)
    assert (a.volSize, a.mass, a.score) == (33, 900, 0.5)
    assert (a.color.r, a.color.g, a.color.b, a.color.a) == (255, 0, 7, 255)
    assert (a.name, a.comment, a.property1) == ("spot é", "fixed", "")
    assert a.radius == 2.0
    assert repr(a) == "<_tessera.ZPunctum Puncta (spot é): (1, 2, 3, [1, 1, 2])>"
    np.testing.assert_array_equal(a.voxelLocations, [[1, 2, 3], [4, 5, 6]])
    np.testing.assert_array_equal(a.voxelIntensities, [10.0, 20.0])
    a.radius = 1.5
    assert repr(a) == "<_tessera.ZPunctum Puncta (spot é): (1, 2, 3, 1.5)>"
    # The conversion that gives this library the texts' stored bytes leaves h5py's own alone.
    with h5py.File(path, "r") as f:
        assert f["Puncta/Punctum1"].attrs["Name"] == "spot é"
        assert f["Puncta/Punctum1"].attrs.get_id("Name").dtype == h5py.string_dtype()
    assert b.voxelLocations.size == 0 and b.voxelIntensities.size == 0
    # Fewer groups read than stored: Number decides.
    write_h5py_puncta(path, [first, second, second], number=2)
    assert len(t.ZPuncta(str(path)).data) == 2
    write_h5py_puncta(path, [], number=0)
    assert t.ZPuncta(str(path)).data == []


def bad_files():
    def locations(shape, n=None):
        def fill(g):
            summary(g)
            g["VoxelLocations"] = np.zeros(shape, np.int32)
            g["VoxelIntensities"] = np.zeros(shape[0] if n is None else n)
        return fill

    def huge(compressed):
        def fill(g):
            summary(g)
            n = 1 << 40
            kw = {"chunks": (1024, 3), "compression": "gzip"} if compressed else {}
            g.create_dataset("VoxelLocations", shape=(n, 3), dtype=np.int32, **kw)
            g.create_dataset("VoxelIntensities", shape=(n,), dtype=np.float64, **({"chunks": (1024,),
                                                                                   "compression": "gzip"}
                                                                                  if compressed else {}))
        return fill

    def radii(g):
        summary(g)
        g.attrs["RadiiXYZ"] = np.array([1.0, 2.0])

    def filtered(name, short=False, **kw):
        # The dataset `name` in filtered chunks; `short`: its chunk replaced by a deflate stream of 48
        # bytes, which HDF5's pipeline takes for the whole chunk and copies 1536 bytes out of.
        def fill(g):
            for key, value in (("Summary", np.ones(13)), ("VoxelIntensities", np.ones(128)),
                               ("VoxelLocations", np.ones((128, 3), np.int32))):
                if key != name:
                    g[key] = value
                    continue
                d = g.create_dataset(key, data=value, chunks=value.shape, **kw)
                if short:
                    d.id.write_direct_chunk((0,) * value.ndim, zlib.compress(bytes(48)), 0)
        return fill

    def refused_filters(name, n, first):
        return (rf"hdf5:dataset /Puncta/Punctum1/{name} is stored through {n} filters? \(the first {first}\): "
                "refused")

    return [
        ("number above the groups", dict(groups=[summary], number=2), "hdf5:H5Gopen2 failed"),
        ("missing version", dict(groups=[summary], version=None), "hdf5:H5Aopen failed"),
        ("locations of two columns", dict(groups=[locations((4, 2))]), "Wrong puncta file contents"),
        ("length mismatch", dict(groups=[locations((4, 3), 5)]), "Wrong puncta file contents"),
        ("summary of 12", dict(groups=[lambda g: summary(g, [1.0] * 12)]), "Wrong puncta file contents"),
        ("summary of 14", dict(groups=[lambda g: summary(g, [1.0] * 14)]), "Wrong puncta file contents"),
        ("radii of 2", dict(groups=[radii]), "Wrong puncta file contents"),
        ("huge extents", dict(groups=[huge(False)]), "Wrong puncta file contents: a voxel dataset"),
        ("huge compressed extents", dict(groups=[huge(True)]), refused_filters("VoxelIntensities", 1, 1)),
        ("deflated intensities", dict(groups=[filtered("VoxelIntensities", compression="gzip")]),
         refused_filters("VoxelIntensities", 1, 1)),
        ("short shuffled locations", dict(groups=[filtered("VoxelLocations", True, compression="gzip", shuffle=True)]),
         refused_filters("VoxelLocations", 2, 2)),
        ("checksummed summary", dict(groups=[filtered("Summary", fletcher32=True)]), refused_filters("Summary", 1, 3)),
    ]


@pytest.mark.parametrize("name,layout,message", bad_files(), ids=[b[0] for b in bad_files()])
def test_crafted_vornp_files_are_refused(tmp_path, name, layout, message):
    path = tmp_path / "bad.vornp"
    write_h5py_puncta(path, layout["groups"], layout.get("number"), layout.get("version", 100))
    hostilesupport.expect_all_refused(["t.ZPuncta(args[0])"], load_error(path) + message, str(path))


def test_vornp_of_something_else(tmp_path):
    path = tmp_path / "text.vornp"
    path.write_text("not hdf5")
    with pytest.raises(t.ZException, match=load_error(path) + "hdf5:H5Fopen failed"):
        t.ZPuncta(str(path))
    with pytest.raises(t.ZException, match=load_error(tmp_path / "none.vornp") + "hdf5:"):
        t.ZPuncta(str(tmp_path / "none.vornp"))


# .vornp files that name other files (each read in a child: a FIFO hangs an unguarded reader), and
# the same links within the file, which read.
def saved_punctum(path, name="first"):
    p = t.ZPunctum(np.array([[1, 2, 3], [4, 5, 6]], np.int32), np.array([1.0, 2.0]))
    p.name, p.comment = name, "a comment"
    t.ZPuncta([p]).save(str(path))
    return str(path)


def external_storage(f, tmp_path):
    g = f["Puncta/Punctum1"]
    size = os.path.getsize("/etc/passwd") // 12
    del g["VoxelIntensities"], g["VoxelLocations"]
    g.create_dataset("VoxelIntensities", shape=(size,), dtype="<f8", external=[("/etc/passwd", 0, size * 8)])
    g.create_dataset("VoxelLocations", shape=(size, 3), dtype="<i4", external=[("/etc/passwd", 0, size * 12)])


def external_link(f, tmp_path):
    other = saved_punctum(tmp_path / "other.vornp", "other")
    del f["Puncta/Punctum1/VoxelIntensities"]
    f["Puncta/Punctum1/VoxelIntensities"] = h5py.ExternalLink(other, "/Puncta/Punctum1/VoxelIntensities")


def link_to_fifo(f, tmp_path):
    os.mkfifo(tmp_path / "fifo")
    del f["Puncta/Punctum1"]
    f["Puncta/Punctum1"] = h5py.ExternalLink(str(tmp_path / "fifo"), "/Puncta/Punctum1")


def virtual(f, tmp_path):
    other = saved_punctum(tmp_path / "other.vornp", "other")
    del f["Puncta/Punctum1/VoxelIntensities"]
    layout = h5py.VirtualLayout(shape=(2,), dtype="f8")
    layout[:] = h5py.VirtualSource(other, "Puncta/Punctum1/VoxelIntensities", shape=(2,))
    f["Puncta/Punctum1"].create_virtual_dataset("VoxelIntensities", layout)


def soft_link(f, tmp_path):
    f["Puncta"].attrs["Number"] = np.int32(2)
    f["Puncta/Punctum2"] = h5py.SoftLink("/Puncta/Punctum1")


@pytest.mark.parametrize("change,outcome", [
    (external_storage, r"hdf5:dataset /Puncta/Punctum1/VoxelIntensities keeps its data in 1 external file "
                       r"\(/etc/passwd\): refused"),
    (external_link, r"hdf5:H5Dopen2 failed: external link to .*other\.vornp:/Puncta/Punctum1/VoxelIntensities "
                    r"refused"),
    (link_to_fifo, r"hdf5:H5Gopen2 failed: external link to .*fifo:/Puncta/Punctum1 refused"),
    (virtual, r"hdf5:dataset /Puncta/Punctum1/VoxelIntensities is a virtual dataset"),
    (soft_link, "2"),
], ids=["external storage", "external link", "link to a FIFO", "virtual dataset", "soft link"])
def test_vornp_reads_only_the_named_file(tmp_path, change, outcome):
    path = saved_punctum(tmp_path / "p.vornp")
    with h5py.File(path, "r+") as f:
        change(f, tmp_path)
    out = hostilesupport.read_guarded(path, "puncta")
    if outcome.isdigit():
        assert out == ("result", outcome)
    else:
        assert out.kind == "refused" and re.search(load_error(path) + outcome, out.text), out


def test_a_vornp_name_of_a_fifo_is_refused(tmp_path):
    os.mkfifo(tmp_path / "p.vornp")
    hostilesupport.expect_refused(tmp_path / "p.vornp", r"p\.vornp is not a regular file", "puncta")


def heap_collection(data):
    """The offset of the global heap collection of a small .vornp (its texts), and the offsets of its
    objects' headers."""
    at = data.index(b"GCOL")
    size = struct.unpack_from("<Q", data, at + 8)[0]
    objects, p = [], at + 16
    while p + 16 <= at + size:
        index, length = struct.unpack_from("<H", data, p)[0], struct.unpack_from("<Q", data, p + 8)[0]
        objects.append(p)
        p += 16 + (length + 7) // 8 * 8 if index else length
    return at, objects


def test_damaged_text_heaps_are_refused_not_crashed_on(tmp_path):
    # The heap that holds Name and Comment, damaged as HDF5 1.10 mishandles it: an object larger
    # than the string that names it, or than the collection (reads past its buffer), an index no
    # string finds (a null object), free space of no size (HDF5 walks it for ever).
    path = saved_punctum(tmp_path / "good.vornp")
    data = open(path, "rb").read()
    at, (first, second, free) = heap_collection(data)
    cases = {
        "object larger than its string": (first + 8, "<Q", 8, r"object 1 holds 8 bytes, the string 5"),
        "object past the collection": (second + 8, "<Q", 1 << 40, r"object 2 at \d+ declares 1099511627776 bytes"),
        "object index no string names": (second, "<H", 7, r"a string names object 2, which it does not hold"),
        "free space of no size": (free + 8, "<Q", 0, r"free space of no size"),
        "collection past the file": (at + 8, "<Q", 1 << 30, r"its size 1073741824 does not fit the file"),
        "signature": (at, "<4s", b"GCOX", r"no GCOL signature"),
    }
    paths = []
    for name, (offset, fmt, value, _) in cases.items():
        bad = bytearray(data)
        struct.pack_into(fmt, bad, offset, value)
        paths.append(str(tmp_path / (name.replace(" ", "_") + ".vornp")))
        open(paths[-1], "wb").write(bad)
    out = hostilesupport.run_guarded("[attempt(lambda p=p: len(t.ZPuncta(p).data)) for p in args]", *paths)
    assert out.kind == "result", out
    for (name, (_, _, _, pattern)), got in zip(cases.items(), eval(out.text)):
        assert re.search(r"global heap collection at %d: %s" % (at, pattern), got), (name, got)


def test_every_bit_flip_of_the_text_heap_reads_or_is_refused(tmp_path):
    # Each of the first 1024 bits of the collection (its header, both strings, the free space's
    # header) flipped in turn: every read ends in puncta or a ZException, in one child.
    path = saved_punctum(tmp_path / "good.vornp")
    at, _ = heap_collection(open(path, "rb").read())
    got = hostilesupport.read_each(hostilesupport.bit_flips(path, at, 1024, tmp_path), "len(t.ZPuncta(p).data)")
    assert set(got) <= {1, "refused"}, set(got)
    assert got.count(1) > 100 and got.count("refused") > 100  # flips of padding read, of sizes fail


# --- text formats ------------------------------------------------------------------------------

APO_OK = "1,,n,c,3,1,2,200,100,5,33,900"
APO_ROWS = [
    ("12 fields", APO_OK, dict(volSize=33, x=1.0, y=2.0, z=3.0, property1="", color=(0, 255, 255, 255))),
    ("16 fields", APO_OK + ",a,b,c,9", dict(property3="c", color=(0, 255, 255, 255))),
    ("17 fields", APO_OK + ",a,b,c,9,8", dict(property2="b", color=(0, 255, 255, 255))),
    ("18 fields", APO_OK + ",a,b,c,9,8,7", dict(color=(9, 8, 7, 255))),
    ("19 fields", APO_OK + ",a,b,c,9,8,7,x", dict(color=(9, 8, 7, 255))),
    ("11 fields", "1,,n,c,3,1,2,200,100,5,33", "Wrong Vaa3d Apo format: 1,,n,c,3,1,2,200,100,5,33$"),
    ("colour 256", APO_OK + ",a,b,c,256,8,7", "error: result_out_of_range when converting 256 to Integer$"),
    ("empty colour", APO_OK + ",a,b,c,,8,7", "error: invalid_argument when converting  to Integer$"),
    ("plus sign", "1,,n,c,+1,1,2,200,100,5,33,900", r"error: garbage left when converting \+1 to Real number$"),
    ("spaces", "1,,n,c, 12.5 ,1,2,200,100,5,33,900", dict(z=12.5)),
    ("trailing letter", "1,,n,c,12.5x,1,2,200,100,5,33,900",
     "error: garbage left when converting 12.5x to Real number$"),
    ("letters", "1,,n,c,abc,1,2,200,100,5,33,900", "error: garbage left when converting abc to Real number$"),
    ("empty number", "1,,n,c,,1,2,200,100,5,33,900", "error: invalid_argument when converting  to Real number$"),
    ("huge number", "1,,n,c,1e999,1,2,200,100,5,33,900",
     "error: result_out_of_range when converting 1e999 to Real number$"),
    ("fractional volume", "1,,n,c,3,1,2,200,100,5,314.159,900", dict(volSize=314)),
    ("volume abc", "1,,n,c,3,1,2,200,100,5,abc,900", dict(volSize=33, radius=1.9898)),
    ("volume 113", "1,,n,c,3,1,2,200,100,5,113,900", dict(radius=2.9991)),
    ("infinities", "1,,n,c,inf,-Infinity,NaN,200,100,5,33,900", dict(z=math.inf, x=-math.inf)),
    ("crlf", APO_OK + ",a,b,c,9,8,7\r", dict(color=(9, 8, 7, 255), property1="a")),
    ("comment", APO_OK + " # 1.#INF,,,", dict(x=1.0)),
]

MARKER_ROWS = [
    ("marker", "10,20,30,2,0,a,b,255,0,0", dict(x=10.0, y=20.0, z=30.0, radius=2.0, volSize=33, mass=33.0,
                                                  meanIntensity=1.0, maxIntensity=255.0, name="a", comment="b",
                                                  color=(255, 0, 0, 255))),
    ("negative radius", "10,20,30,-1,0,a,b,255,0,0", dict(radius=2.0, volSize=33)),
    ("unit radius", "10,20,30,1,0,a,b,255,0,0", dict(radius=1.0, volSize=4, mass=4.0)),
    ("nan radius", "10,20,30,nan,0,a,b,255,0,0", dict(volSize=0, mass=0.0)),
    ("huge radius", "10,20,30,1e300,0,a,b,255,0,0", dict(volSize=2 ** 64 - 1)),
    ("11 fields", "10,20,30,1,0,a,b,255,0,0,extra", dict(volSize=4)),
    ("crlf", "10,20,30,1,0,a,b,255,0,0\r", dict(color=(255, 0, 0, 255))),
    ("9 fields", "10,20,30,1,0,a,b,255,0", "Wrong Vaa3d Marker format: 10,20,30,1,0,a,b,255,0$"),
    ("colour 300", "10,20,30,1,0,a,b,300,0,0", "error: result_out_of_range when converting 300 to Integer$"),
]


@pytest.mark.parametrize("ending,line,expected", [("apo",) + r[1:] for r in APO_ROWS] +
                         [("marker",) + r[1:] for r in MARKER_ROWS],
                         ids=[f"apo {r[0]}" for r in APO_ROWS] + [f"marker {r[0]}" for r in MARKER_ROWS])
def test_text_format_lines(tmp_path, ending, line, expected):
    path = tmp_path / f"points.{ending}"
    path.write_bytes((f"#header\n\n   \n# only a comment\n{line}\n").encode())
    if isinstance(expected, str):
        with pytest.raises(t.ZException, match=load_error(path) + expected):
            t.ZPuncta(str(path))
        return
    (p,) = t.ZPuncta(str(path)).data
    for key, value in expected.items():
        got = getattr(p, key)
        if key == "color":
            assert (got.r, got.g, got.b, got.a) == value
        elif isinstance(value, float) and key == "radius" and value not in (1.0, 2.0):
            assert got == pytest.approx(value, abs=1e-4)
        else:
            assert got == value, key
    assert p.voxelLocations.size == 0 and p.score == 1.0


def test_apo_default_line_is_byte_exact_and_texts_are_checked(tmp_path):
    p = t.ZPunctum()
    p.name = "p"
    path = tmp_path / "cells.APO"
    t.ZPuncta([p]).save(str(path))
    assert path.read_bytes() == (APO_HEADER + "1,,p,,-1,-1,-1,255,255,0,33,8415,,,,0,255,255\n").encode()
    old = path.read_bytes()
    for field in ("name", "comment", "property1", "property2", "property3"):
        for bad in ("a,b", "a#b", "a\rb", "a\nb"):
            q = t.ZPunctum()
            setattr(q, field, bad)
            with pytest.raises(t.ZException, match=rf"^Can not save puncta {path}: punctum 2 holds a ',', '#', "
                                                   rf"CR or LF in its {field}, which \.apo can not store$"):
                t.ZPuncta([p, q]).save(str(path))
    assert path.read_bytes() == old
    assert sorted(os.listdir(tmp_path)) == ["cells.APO"]
    empty = tmp_path / "empty.apo"
    t.ZPuncta().save(str(empty))
    assert empty.read_text() == APO_HEADER and t.ZPuncta(str(empty)).data == []


VALUES = [1e16, 1e-05, math.nan, math.inf, -math.inf, 2.0, -1.0, 0.5, 5e-324, 1.7976931348623157e308]


def test_random_doubles_round_trip_through_text(tmp_path):
    rng = np.random.default_rng(11)
    values = VALUES + list(rng.normal(size=20) * 10.0 ** rng.integers(-30, 30, 20))
    puncta = []
    for v in values:
        p = t.ZPunctum(v, -v, v * 3.0, abs(v))
        p.maxIntensity, p.meanIntensity, p.sDevOfIntensity, p.mass = v, v / 7.0, v * v, -v
        puncta.append(p)
    apo, txt = tmp_path / "r.apo", tmp_path / "r.txt"
    t.ZPuncta(puncta).save(str(apo))
    t.ZPuncta(puncta).save(str(txt))
    lines = apo.read_text().splitlines()[1:]
    for p, line in zip(puncta, lines):
        fields = line.split(",")
        got = [float(f) for f in fields[4:10]] + [float(fields[11])]
        want = [p.z, p.x, p.y, p.maxIntensity, p.meanIntensity, p.sDevOfIntensity, p.mass]
        np.testing.assert_array_equal(got, want)
    for p, line in zip(puncta, txt.read_text().splitlines()[1:]):
        np.testing.assert_array_equal([float(f) for f in line.split(" ")], [p.x, p.y, p.z, p.radius])
    assert "1e+16" in lines[0] and "1e-05" in lines[1]
    for p, q in zip(puncta, t.ZPuncta(str(apo)).data):
        np.testing.assert_array_equal([q.z, q.x, q.y, q.maxIntensity, q.meanIntensity, q.mass],
                                      [p.z, p.x, p.y, p.maxIntensity, p.meanIntensity, p.mass])
    # Rows holding a NaN or an infinity are dropped from number tables.
    back = t.ZPuncta(str(txt)).data
    finite = [p for p in puncta if np.isfinite([p.x, p.y, p.z, p.radius]).all()]
    assert [(q.x, q.y, q.z, q.radius) for q in back] == [(p.x, p.y, p.z, p.radius) for p in finite]


@pytest.mark.parametrize("text,expected", [
    ("1 2\n", [(1.0, 2.0, 0.0, 2.0, 33, 8415.0)]),
    ("1 2 3\n", [(1.0, 2.0, 3.0, 2.0, 33, 8415.0)]),
    ("[1, 2; 3: 4] # x\nnan 1 1 1\n5 6\n", [(1.0, 2.0, 3.0, 4.0, 268, 68340.0), (5.0, 6.0, 0.0, 0.0, 0, 0.0)]),
    ("1 2 3 4 5\n", None),
    ("", None),
    ("# nothing\n\n", None),
    ("7\n", None),
], ids=["2 columns", "3 columns", "4 columns", "5 columns", "empty", "comments", "1 column"])
def test_number_tables(tmp_path, text, expected):
    for ending in ("txt", "xyz"):
        path = tmp_path / f"points.{ending}"
        path.write_text(text)
        if expected is None:
            with pytest.raises(t.ZException, match=load_error(path) + "file is not nx2 or nx3 or nx4 matrix$"):
                t.ZPuncta(str(path))
            continue
        got = [(p.x, p.y, p.z, p.radius, p.volSize, p.mass) for p in t.ZPuncta(str(path)).data]
        assert got == expected


def test_a_wide_first_row_is_refused_before_short_rows_pad_it(tmp_path):
    # 64 KB: a first row of 16000 numbers, then 16000 rows of one, which padding would make a table
    # of 2 GB. In a child, whose peak resident size may grow by no more than 256 MB in the read.
    path = tmp_path / "wide.txt"
    path.write_text("0 " * 16000 + "\n" + "1\n" * 16000)
    script = textwrap.dedent("""
        import resource, sys
        import _tessera as t
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        try:
            t.ZPuncta(sys.argv[1])
        except t.ZException as e:
            print(e)
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        assert grown < 256 << 10, "grew %d KiB" % grown
        """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True, env=env,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().endswith("file is not nx2 or nx3 or nx4 matrix")


@pytest.mark.parametrize("tail,outcome", [
    (",", r"refused.*error: invalid_argument when converting  to Real number"),
    (",7", r"result 1"),
], ids=["commas", "a good line's extra fields"])
def test_a_line_of_a_hundred_million_commas_costs_its_bytes(tmp_path, tail, outcome):
    # 100 MB on one line: its fields past the format's eighteen are not split apart (their views
    # took 2.4 GB). Read in a child under a 1 GiB address-space limit.
    path = tmp_path / "wide.apo"
    head = "" if tail == "," else APO_OK
    with open(path, "w") as f:
        f.write(head + tail * (100_000_000 // len(tail)) + "\n")
    out = hostilesupport.read_guarded(path, "puncta")
    assert re.search(outcome, "%s %s" % out), out


@pytest.mark.parametrize("name,line", [("points.txt", "1 2\n"), ("points.apo", APO_OK + "\n"),
                                       ("points.marker", "10,20,30,2,0,a,b,255,0,0\n")],
                         ids=["txt", "apo", "marker"])
def test_puncta_beyond_half_the_memory_limit_are_refused_before_they_are_built(tmp_path, name, line):
    import _vorn_testing as vt
    path = tmp_path / name
    path.write_text(line * 200_000)
    with vt.stitch.SystemMemoryOverride(64 << 20):
        with pytest.raises(RuntimeError, match=load_error(path) + r"\d+ puncta would take \d+ bytes, more than half "
                                                                  r"the memory limit of 67108864 bytes$"):
            vt.puncta.loadPuncta(str(path))
    assert vt.puncta.loadPuncta(str(path)) == 200_000


def test_save_formats_and_failed_saves_keep_the_old_file(tmp_path):
    puncta = t.ZPuncta([t.ZPunctum(1.0, 2.0, 3.0, 4.0)])
    csv = tmp_path / "points.csv"
    puncta.save(str(csv), "txt")
    assert csv.read_text() == "# x y z radius\n1 2 3 4\n"
    with pytest.raises(t.ZException, match=load_error(csv) + "Not supported puncta format$"):
        t.ZPuncta(str(csv))
    for name, fmt in [("points.xyz", ""), ("points.marker", ""), ("points.apo", "APO"), ("points.apo", "csv")]:
        with pytest.raises(t.ZException, match=rf"^Can not save puncta .*{name}: Check failed: "
                                               r"m_writeFormats.contains\(format\) "):
            puncta.save(str(tmp_path / name), fmt)
    target = tmp_path / "keep.vornp"
    puncta.save(str(target))
    old = target.read_bytes()
    bad = t.ZPunctum(np.zeros((2, 3), np.int32), np.ones(2))
    bad.voxelIntensities = np.ones(3)
    with pytest.raises(t.ZException, match=rf"^Can not save puncta {target}: Check failed: "
                                           r"m_voxelIntensities\.size\(\) == m_voxelLocations\.rows\(\) "):
        t.ZPuncta([t.ZPunctum(), bad]).save(str(target))
    assert target.read_bytes() == old
    assert sorted(os.listdir(tmp_path)) == ["keep.vornp", "points.csv"]
    missing = tmp_path / "no" / "such" / "folder.vornp"
    with pytest.raises(t.ZException, match=rf"^Can not save puncta {missing}: "):
        puncta.save(str(missing))
    assert not missing.parent.exists()


def test_benchmark_smoke_run():
    out = run_quick("puncta_benchmark.py")
    assert "ratio" in out and "read" in out
