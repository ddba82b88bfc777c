"""Object headers walked by our own code before HDF5 opens their attributes: vorn and .vornp files
whose attribute messages were patched (found by their names) end in a ZException naming the file,
read in a limited child; files of our writers and of h5py, with attributes of many kinds, in old and
new object headers and with compact or chunked datasets, still read."""
import struct

import h5py
import numpy as np
import pytest

import _tessera as t
import hostilesupport
from vornfixtures import write_vorn


def attribute_message(data, name):
    """The offset of the attribute message (version 1, HDF5's default) named `name`: its 8 bytes of
    version, reserved byte and the name, datatype and dataspace sizes lie just before the name."""
    at = data.find(name.encode() + b"\0") - 8
    assert at > 0 and data[at] == 1 and struct.unpack_from("<H", data, at + 2)[0] == len(name) + 1, name
    return at


def fields(data, at):
    """The offsets of the name, datatype, dataspace and data of the version-1 message at `at`."""
    name, types, space = struct.unpack_from("<3H", data, at + 2)
    pad = lambda n: (n + 7) // 8 * 8
    datatype = at + 8 + pad(name)
    dataspace = datatype + pad(types)
    return at + 8, datatype, dataspace, dataspace + pad(space)


def put(fmt, value, field=None):
    """A patch writing struct `fmt` of `value` at field `field` of fields() (None: the message's own
    offset) plus a byte offset: put("<H", 9, (None, 2)) writes the name size."""
    def patch(data, at):
        base = at if field[0] is None else fields(data, at)[field[0]]
        struct.pack_into(fmt, data, base + field[1], value)
    return patch


def unterminated(data, at):
    name, _, _, _ = fields(data, at)
    data[name + struct.unpack_from("<H", data, at + 2)[0] - 1] = ord("x")


# (id, patch, what the refusal says). The attribute patched holds one or more 8-byte numbers in a
# one-dimensional dataspace.
PATCHES = [
    ("message size", put("<H", 0xFFF8, (None, -6)), r"hdf5:"),  # HDF5 refuses the header, or we do
    ("message version", put("<B", 7, (None, 0)), r"attribute message version 7"),
    ("name size", put("<H", 0x7FFF, (None, 2)), r"attribute name \(32767 bytes at 8\) passes its end"),
    ("name without null", unterminated, r"an attribute name without its null"),
    ("datatype size", put("<H", 0xFFF0, (None, 4)), r"attribute datatype \(65520 bytes"),
    ("dataspace size", put("<H", 0xFFF0, (None, 6)), r"attribute dataspace \(65520 bytes"),
    ("datatype class", put("<B", 0x1F, (1, 0)), r"attribute datatype: datatype class 15"),
    ("element size", put("<I", 1 << 24, (1, 4)), r"its data of \d+ elements of 16777216 bytes pass its end"),
    ("dataspace rank", put("<B", 40, (2, 1)), r"attribute dataspace: a dataspace of rank 40"),
    ("dataspace extent", put("<Q", 1 << 40, (2, 8)), r"its data of 1099511627776 elements of 8 bytes pass its end"),
    ("dataspace extent overflow", put("<Q", 1 << 62, (2, 8)), r"its attribute data pass 2\^64 bytes"),
]


def vorn_by_h5py(path):
    write_vorn(str(path), 8, 6, chunk=4, stored=[(0, 0, 0, 0, 0, np.ones((6, 8), np.uint16))])


def vorn_by_us(path):
    t.Kelp(np.arange(48, dtype=np.uint16).reshape(1, 1, 6, 8)).save(str(path))


def vornp_by_us(path):
    # Radii along the axes come only from a file: h5py writes one, and our writer its copy.
    with h5py.File(str(path.with_name("h5py_" + path.name)), "w") as f:
        g = f.create_group("Puncta/Punctum1")
        g["Summary"] = np.arange(13, dtype=np.float64)
        g.attrs["Name"] = "a name"
        g.attrs["RadiiXYZ"] = np.array([1.0, 2.0, 3.0])
        f["Puncta"].attrs.create("Version", 100, dtype=np.int32)
        f["Puncta"].attrs.create("Number", 1, dtype=np.int32)
    puncta = t.ZPuncta(str(path.with_name("h5py_" + path.name)))
    puncta.data.append(t.ZPunctum(1.0, 2.0, 3.0, 1.0))
    puncta.save(str(path))


# (id, writer, file name, attribute patched, read)
FILES = [
    ("vorn by h5py", vorn_by_h5py, "h.vorn", "TimeStamps", "infos"),
    ("vorn by us", vorn_by_us, "u.vorn", "TimeStamps", "read"),
    ("vorn by us, levels", vorn_by_us, "l.vorn", "DownsamplingFactors", "read"),
    ("vornp by us", vornp_by_us, "u.vornp", "RadiiXYZ", "puncta"),
]


@pytest.mark.parametrize("writer,name,attribute,read", [f[1:] for f in FILES], ids=[f[0] for f in FILES])
def test_patched_attribute_messages_are_refused_before_hdf5_decodes_them(tmp_path, writer, name, attribute, read):
    path = tmp_path / name
    writer(path)
    hostilesupport.expect_answer(path, read)  # the sound file reads
    data = bytearray(path.read_bytes())
    at = attribute_message(data, attribute)
    bad = []
    for case, patch, _ in PATCHES:
        patched = bytearray(data)
        patch(patched, at)
        bad.append(tmp_path / (case.replace(" ", "_") + "_" + name))
        bad[-1].write_bytes(patched)
    for (case, _, pattern), p in zip(PATCHES, bad):
        text = hostilesupport.expect_refused(p, pattern, read)
        if pattern != r"hdf5:":
            assert "object header at " in text, (case, text)


def test_every_bit_flip_of_an_attribute_message_reads_or_is_refused(tmp_path):
    path = tmp_path / "flips.vorn"
    vorn_by_h5py(path)
    at = attribute_message(path.read_bytes(), "ChannelNames")
    flips = hostilesupport.bit_flips(path, at - 8, 8 * 96, tmp_path)
    got = hostilesupport.read_each(flips, "t.Kelp.readImgInfos(p)[0].numChannels")
    assert set(got) <= {1, "refused"} and "refused" in got


def extra_attributes(a, ref):
    """Attributes of many kinds beside ours: compound, enumeration (bool), array, opaque, variable-
    length sequence, fixed and variable strings, a reference, an empty one and a large one."""
    a["compound"] = np.array([(1, 2.5, b"ab")], dtype=[("i", "<i2"), ("d", ">f8"), ("s", "S3")])
    a["bool"] = np.array([True, False])
    a.create("array", np.zeros((2,), dtype=np.dtype(("<f4", (3, 2)))))
    a["opaque"] = np.void(b"\x01\x02\x03")
    a.create("sequence", np.array([np.arange(3), np.arange(5)], dtype=object), dtype=h5py.vlen_dtype(np.int32))
    a["fixed"] = np.bytes_("fixed text")
    a["texts"] = ["é", "ü", ""]
    a["reference"] = ref
    a["empty"] = h5py.Empty("<f8")
    a["large"] = np.arange(6000, dtype=np.float64)  # past the first chunk: a continuation


def test_files_of_h5py_with_attributes_of_every_kind_read(tmp_path):
    path = tmp_path / "extra.vorn"
    write_vorn(str(path), 8, 6, chunk=4, stored=[(0, 0, 0, 0, 0, np.full((6, 8), 3, np.uint16))])
    with h5py.File(path, "r+") as f:
        extra_attributes(f["Img"].attrs, f["Img"].ref)
    assert t.Kelp.readImgInfos(str(path))[0].channelNames == ["c0"]
    np.testing.assert_array_equal(t.Kelp(str(path)).data[0].ravel(), np.full(48, 3))


@pytest.mark.parametrize("libver,track_order,layout", [
    ("earliest", False, "compact"), ("latest", False, "contiguous"), ("latest", True, "compact"),
    ("latest", True, "chunked")])
def test_vornp_of_h5py_reads_in_every_object_header(tmp_path, libver, track_order, layout):
    # Version 2 object headers ("latest"), with creation order tracked, hold compact attributes.
    path = tmp_path / "p.vornp"
    store = {"compact": {}, "contiguous": {}, "chunked": {"chunks": (13,)}}[layout]
    with h5py.File(path, "w", libver=libver, track_order=track_order) as f:
        g = f.create_group("Puncta")
        g.attrs.create("Version", 100, dtype=np.int32)
        p = g.create_group("Punctum1")
        if layout == "compact":
            dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
            dcpl.set_layout(h5py.h5d.COMPACT)
            summary = np.arange(13, dtype=np.float64)
            space = h5py.h5s.create_simple((13,))
            h5py.h5d.create(p.id, b"Summary", h5py.h5t.IEEE_F64LE, space, dcpl=dcpl).write(
                h5py.h5s.ALL, h5py.h5s.ALL, summary)
        else:
            p.create_dataset("Summary", data=np.arange(13, dtype=np.float64), **store)
        p.attrs["Name"] = "spot"
        p.attrs["RadiiXYZ"] = np.array([1.0, 4.0, 2.0])
        extra = p.create_group("extra")
        extra_attributes(extra.attrs, extra.ref)
        g.attrs.create("Number", 1, dtype=np.int32)
    (q,) = t.ZPuncta(str(path)).data
    assert (q.name, q.z, q.x, q.y, q.radius) == ("spot", 0.0, 1.0, 2.0, 4.0)


def test_attributes_in_dense_storage_are_refused(tmp_path):
    # h5py's newest object headers keep more than 8 attributes in a fractal heap, which no writer of
    # ours makes and the check does not walk.
    path = tmp_path / "dense.vorn"
    vorn_by_h5py(tmp_path / "plain.vorn")
    with h5py.File(tmp_path / "plain.vorn", "r") as src, h5py.File(path, "w", libver="latest") as f:
        img = f.create_group("Img")
        for name, value in src["Img"].attrs.items():
            img.attrs.create(name, value, dtype=src["Img"].attrs.get_id(name).dtype)
    assert len(h5py.File(path, "r")["Img"].attrs) > 8
    hostilesupport.expect_refused(path, r"object header at \d+.*attributes in dense storage: refused", "infos")
