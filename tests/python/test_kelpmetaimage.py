# MetaImage files against headers written and parsed here and voxels written and read with NumPy
# (tofile / frombuffer) and zlib.
import os
import re
import zlib

import numpy as np
import pytest

import _tessera as t
import hostilesupport
from formatsupport import parameters, volume

ELEMENT_TYPES = {
    "MET_UCHAR": np.uint8, "MET_CHAR": np.int8, "MET_USHORT": np.uint16, "MET_SHORT": np.int16,
    "MET_UINT": np.uint32, "MET_INT": np.int32, "MET_ULONG": np.uint32, "MET_LONG": np.int32,
    "MET_ULONG_LONG": np.uint64, "MET_LONG_LONG": np.int64, "MET_FLOAT": np.float32, "MET_DOUBLE": np.float64,
}
WRITTEN_TYPES = {np.dtype(d): n for n, d in ELEMENT_TYPES.items() if n not in ("MET_ULONG", "MET_LONG")}


def write_meta(path, czyx, ndims=3, element_type=None, storage="mha", big_endian=False, extra=""):
    """A header of key = value lines and the voxels, channels interleaved, x fastest.

    storage: "mha" (data after the header), "mhd" (data file beside it), "mha-zlib", "mhd-zlib"."""
    c, z, y, x = czyx.shape
    dims = [x, y, z][:ndims]
    assert all(d == 1 for d in [x, y, z][ndims:])
    element_type = element_type or WRITTEN_TYPES[czyx.dtype] + ("_ARRAY" if c > 1 else "")
    data = np.ascontiguousarray(np.moveaxis(czyx, 0, -1))
    data = data.astype(data.dtype.newbyteorder(">" if big_endian else "<")).tobytes()
    compressed = storage.endswith("zlib")
    if compressed:
        data = zlib.compress(data)
    header = [
        "ObjectType = Image", f"NDims = {ndims}", "BinaryData = True",
        f"BinaryDataByteOrderMSB = {big_endian}", f"DimSize = {' '.join(map(str, dims))}",
        f"ElementNumberOfChannels = {c}", f"ElementType = {element_type}",
    ]
    if compressed:
        header += ["CompressedData = True", f"CompressedDataSize = {len(data)}"]
    header += [line for line in extra.splitlines() if line]
    path = str(path)
    if storage.startswith("mha"):
        with open(path, "wb") as f:
            f.write(("\n".join(header + ["ElementDataFile = LOCAL"]) + "\n").encode() + data)
    else:
        data_name = os.path.basename(path)[:-4] + (".zraw" if compressed else ".raw")
        with open(os.path.join(os.path.dirname(path), data_name), "wb") as f:
            f.write(data)
        with open(path, "w") as f:
            f.write("\n".join(header + [f"ElementDataFile = {data_name}"]) + "\n")
    return path


def parse_meta(path):
    """The header fields and the raw voxel bytes (decompressed) of a file this library wrote."""
    raw = open(path, "rb").read()
    fields, pos = {}, 0
    while "ElementDataFile" not in fields:
        end = raw.index(b"\n", pos)
        key, value = raw[pos:end].decode().split("=", 1)
        fields[key.strip()] = value.strip()
        pos = end + 1
    if fields["ElementDataFile"] == "LOCAL":
        data = raw[pos:]
    else:
        data = open(os.path.join(os.path.dirname(path), fields["ElementDataFile"]), "rb").read()
    if fields.get("CompressedData") == "True":
        data = zlib.decompress(data)
    return fields, data


def planar(data, dtype, c, z, y, x):
    return np.moveaxis(np.frombuffer(data, np.dtype(dtype).newbyteorder("<")).reshape(z, y, x, c), -1, 0)


@pytest.mark.parametrize("name, channels", [(n, 1) for n in ELEMENT_TYPES] +
                         [("MET_UCHAR_ARRAY", 3), ("MET_SHORT_ARRAY", 2), ("MET_DOUBLE_ARRAY", 4)],
                         ids=lambda v: str(v))
def test_read_element_types(tmp_path, name, channels):
    dtype = ELEMENT_TYPES[name.removesuffix("_ARRAY")]
    a = volume(dtype, shape=(channels, 3, 5, 7))
    path = write_meta(tmp_path / "a.mha", a, element_type=name)
    (info,) = t.Kelp.readImgInfos(path)
    assert (info.width, info.height, info.depth, info.numChannels, info.numTimes) == (7, 5, 3, channels, 1)
    (data,) = t.Kelp(path).data
    assert data.dtype == np.dtype(dtype) and np.array_equal(data, a)


STORAGE = ["mha", "mhd", "mha-zlib", "mhd-zlib"]
REGIONS = {
    "whole": ((0, 0, 0, 0, 0), (-1, -1, -1, -1, -1), np.s_[:, :, :, :]),
    "x-y-window": ((2, 1, 0, 0, 0), (6, 4, -1, -1, -1), np.s_[:, :, 1:4, 2:6]),
    "channel-only": ((0, 0, 0, 2, 0), (-1, -1, -1, 3, -1), np.s_[2:3, :, :, :]),
    "box-and-channel": ((1, 2, 1, 1, 0), (7, 5, 3, 2, 1), np.s_[1:2, 1:3, 2:5, 1:7]),
    "one-voxel": ((6, 4, 2, 0, 0), (7, 5, 3, 1, 1), np.s_[0:1, 2:3, 4:5, 6:7]),
}


@pytest.mark.parametrize("big_endian", [False, True], ids=["lsb", "msb"])
@pytest.mark.parametrize("storage", STORAGE)
@pytest.mark.parametrize("start, end, sel", REGIONS.values(), ids=REGIONS.keys())
def test_regions_of_every_storage(tmp_path, storage, big_endian, start, end, sel):
    a = volume(np.uint16, shape=(3, 3, 5, 7))
    path = write_meta(tmp_path / ("a." + storage[:3]), a, storage=storage, big_endian=big_endian)
    (part,) = t.Kelp(path, t.KelpRegion(start, end)).data
    assert np.array_equal(part, a[sel])


@pytest.mark.parametrize("storage", ["mha", "mhd"])
def test_a_plane_of_raw_data_costs_one_plane_of_input(tmp_path, storage):
    a = volume(np.uint16, shape=(2, 64, 256, 256))
    path = write_meta(tmp_path / f"big.{storage}", a, storage=storage)
    plane_bytes = 2 * 256 * 256 * 2  # both channels: the file interleaves them

    def rchar():
        with open("/proc/self/io") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("rchar"))

    before = rchar()
    (plane,) = t.Kelp(path, t.KelpRegion((0, 0, 40, 1, 0), (-1, -1, 41, 2, -1))).data
    used = rchar() - before
    assert np.array_equal(plane, a[1:2, 40:41])
    assert plane_bytes <= used < plane_bytes + 64 * 1024, used


@pytest.mark.parametrize("ndims, shape", [(1, (1, 1, 1, 9)), (2, (2, 1, 4, 9)), (3, (1, 3, 4, 9))],
                         ids=["1d", "2d", "3d"])
@pytest.mark.parametrize("storage", ["mha", "mhd-zlib"])
def test_dimensions(tmp_path, ndims, shape, storage):
    a = volume(np.float32, shape=shape)
    path = write_meta(tmp_path / ("a." + storage[:3]), a, ndims=ndims, storage=storage,
                      extra=f"ElementSpacing = {' '.join(['0.5', '2', '3'][:ndims])}")
    (info,) = t.Kelp.readImgInfos(path)
    assert (info.width, info.height, info.depth) == shape[:0:-1]
    assert [info.voxelSizeX, info.voxelSizeY, info.voxelSizeZ] == [0.5, 2, 3][:ndims] + [1] * (3 - ndims)
    assert np.array_equal(t.Kelp(path).data[0], a)


@pytest.mark.parametrize("units, expected", [(None, t.VoxelSizeUnit.um), ("um", t.VoxelSizeUnit.um),
                                             ("mm", t.VoxelSizeUnit.mm), ("cm", t.VoxelSizeUnit.cm)],
                         ids=["missing", "um", "mm", "cm"])
def test_distance_units(tmp_path, units, expected):
    path = write_meta(tmp_path / "a.mha", volume(np.uint8), extra=f"DistanceUnits = {units}" if units else "")
    (info,) = t.Kelp.readImgInfos(path)
    assert info.voxelSizeUnit == expected


WRITE_PARAMETERS = {"AUTO": t.Compression.AUTO, "NONE": t.Compression.NONE, "DEFLATE": t.Compression.DEFLATE}


@pytest.mark.parametrize("compression", WRITE_PARAMETERS, ids=WRITE_PARAMETERS.keys())
@pytest.mark.parametrize("suffix", ["mha", "mhd"])
@pytest.mark.parametrize("dtype, channels", [(d, 1) for d in WRITTEN_TYPES] + [(np.uint16, 3), (np.float64, 2)],
                         ids=lambda v: np.dtype(v).name if not isinstance(v, int) else f"{v}ch")
def test_write_parsed_back(tmp_path, dtype, channels, suffix, compression):
    a = volume(dtype, shape=(channels, 3, 5, 7))
    path = str(tmp_path / f"w.{suffix}")
    t.Kelp(a).save(path, t.FileFormat.Unknown, parameters(WRITE_PARAMETERS[compression]))
    fields, data = parse_meta(path)
    name = WRITTEN_TYPES[np.dtype(dtype)] + ("_ARRAY" if channels > 1 else "")
    assert (fields["NDims"], fields["DimSize"], fields["ElementType"]) == ("3", "7 5 3", name)
    assert fields.get("ElementNumberOfChannels", "1") == str(channels)
    assert fields["CompressedData"] == ("False" if compression == "NONE" else "True")
    assert fields["ElementDataFile"] == ("LOCAL" if suffix == "mha" else
                                         "w.raw" if compression == "NONE" else "w.zraw")
    assert np.array_equal(planar(data, dtype, *a.shape), a)
    (back,) = t.Kelp(path).data
    assert back.dtype == np.dtype(dtype) and np.array_equal(back, a)
    assert not [n for n in os.listdir(tmp_path) if n.startswith("~$")]


def test_write_spacing_and_units(tmp_path):
    a = volume(np.uint8, shape=(1, 1, 4, 6))
    img = t.Kelp(a)
    info = img.info
    info.voxelSizeUnit = t.VoxelSizeUnit.mm
    info.voxelSizeX, info.voxelSizeY = 0.5, 0.25
    img.info = info
    path = str(tmp_path / "mm.mha")
    img.save(path)
    fields, _ = parse_meta(path)
    assert fields["NDims"] == "2" and fields["DimSize"] == "6 4"  # depth 1, whatever the height
    assert fields["DistanceUnits"] == "um"
    assert [float(v) for v in fields["ElementSpacing"].split()] == pytest.approx([500, 250], rel=1e-12)

    plain = t.Kelp(a)
    info = plain.info
    info.voxelSizeX, info.voxelSizeY = 2.0, 3.0
    plain.info = info
    path = str(tmp_path / "none.mha")
    plain.save(path)
    fields, _ = parse_meta(path)
    assert fields["ElementSpacing"] == "2 3" and fields.get("DistanceUnits", "?") == "?"
    (info,) = t.Kelp.readImgInfos(path)
    assert (info.voxelSizeUnit, info.voxelSizeX, info.voxelSizeY) == (t.VoxelSizeUnit.um, 2.0, 3.0)


def data_file_named(header_path):
    return re.search(r"^ElementDataFile = (.*)$", open(header_path).read(), re.M).group(1)


def test_mhd_pair_replaced(tmp_path):
    # A first save names the data after the header; a rewrite never replaces the data file the old
    # header names: it takes another name, then the old one goes, so the names alternate.
    path = str(tmp_path / "x.mhd")
    t.Kelp(volume(np.uint8)).save(path)
    assert sorted(os.listdir(tmp_path)) == ["x.mhd", "x.zraw"]
    names = []
    for seed, dtype in [(9, np.uint16), (10, np.float32), (11, np.int8)]:
        b = volume(dtype, seed=seed)
        t.Kelp(b).save(path)
        names.append(data_file_named(path))
        assert sorted(os.listdir(tmp_path)) == sorted(["x.mhd", names[-1]])
        assert np.array_equal(t.Kelp(path).data[0], b)
    assert re.fullmatch(r"x\.[a-z0-9]{6}\.zraw", names[0]) and names[1] == "x.zraw"
    assert re.fullmatch(r"x\.[a-z0-9]{6}\.zraw", names[2]) and names[2] != names[0]
    # A stray file of the plain name (another writer's, or one a kill left) is never replaced by a
    # rewrite, and a data file the old header names under a name not ours is left where it is.
    (tmp_path / "x.zraw").write_bytes(b"stray")
    t.Kelp(volume(np.uint8, seed=12)).save(path)
    assert (tmp_path / "x.zraw").read_bytes() == b"stray" and len(os.listdir(tmp_path)) == 3
    os.remove(path)
    (tmp_path / "y.dat").write_bytes(volume(np.uint8, seed=13).tobytes())
    (tmp_path / "x.mhd").write_bytes(header(dims="7 5 3", data_file="y.dat"))
    t.Kelp(volume(np.uint8, seed=14)).save(path, t.FileFormat.Unknown, parameters(t.Compression.NONE))
    assert data_file_named(path) == "x.raw" and (tmp_path / "y.dat").exists()
    assert np.array_equal(t.Kelp(path).data[0], volume(np.uint8, seed=14))


@pytest.mark.parametrize("fmt", [t.FileFormat.Unknown, t.FileFormat.MetaImage])
def test_mhd_through_a_link_keeps_its_data_beside_the_real_header(tmp_path, fmt):
    real, links = tmp_path / "real", tmp_path / "links"
    real.mkdir()
    links.mkdir()
    (links / "link.mhd").symlink_to(real / "x.mhd")
    a = volume(np.uint16, seed=3)
    t.Kelp(a).save(str(links / "link.mhd"), fmt)
    assert sorted(os.listdir(real)) == ["x.mhd", "x.zraw"] and os.listdir(links) == ["link.mhd"]
    assert "ElementDataFile = x.zraw" in (real / "x.mhd").read_text()
    assert (links / "link.mhd").is_symlink()
    assert np.array_equal(t.Kelp(str(links / "link.mhd")).data[0], a)
    assert np.array_equal(t.Kelp(str(real / "x.mhd")).data[0], a)


def header(ndims="3", dims="2 2 2", element_type="MET_UCHAR", data_file="LOCAL", extra=""):
    return (f"ObjectType = Image\nNDims = {ndims}\nDimSize = {dims}\n{extra}ElementType = {element_type}\n"
            f"ElementDataFile = {data_file}\n").encode()


DEFLATED = zlib.compress(bytes(range(200)) * 100)
BAD_FILES = {
    "4d": (header("4", "2 2 2 2") + bytes(16), "NDims not supported: 4"),
    "negative-ndims": (header("-1") + bytes(8), "NDims not supported: -1"),  # MetaIO would loop forever
    "ndims-no-number": (header("three") + bytes(8), "invalid NDims 'three'"),
    "dimsize-past-int": (header(dims="2 99999999999 2") + bytes(8), "invalid DimSize '99999999999'"),
    "dimsize-missing": (header(dims="2 2") + bytes(8), "invalid DimSize '2 2'"),
    "many-channels": (header(extra="ElementNumberOfChannels = 2147483647\n") + bytes(8), "holds 8 bytes from offset"),
    "string-elements": (header(element_type="MET_STRING") + bytes(8), "Not supported ElementType"),
    "other-elements": (header(element_type="MET_OTHER") + bytes(8), "Not supported ElementType"),
    "garbage": (bytes(range(256)) * 4, "Can not read "),
    "short-data": (header() + bytes(7), "holds 7 bytes from offset"),
    "missing-data-file": (header(data_file="nothere.raw"), "Could not open file"),
    "huge": (header(dims="100000 100000 100000"), "declares 1000000000000000 bytes of voxels"),
    "negative-size": (header(dims="-2 2 2") + bytes(8), "invalid DimSize '-2'"),
    "file-list": (header(data_file="LIST") + b"a.raw\nb.raw\n", "list of files is not supported"),
    "file-pattern": (header(data_file="s%03d.raw 1 2 1"), "list of files is not supported"),
    "compressed-size-past-end": (header(dims="100 100 2", extra="CompressedData = True\nCompressedDataSize = 5000\n")
                                 + DEFLATED[:100], "declares 5000 bytes of compressed data"),
    "compression-ratio": (header(dims="1000 1000 10", extra="CompressedData = True\n") + DEFLATED[:100],
                          "can not hold the 10000000 bytes of voxels"),
    "compressed-truncated": (header(dims="100 100 2", extra="CompressedData = True\n") + DEFLATED[:len(DEFLATED) // 2],
                             "ends after"),
    "compressed-short": (header(dims="100 100 3", extra="CompressedData = True\n") + DEFLATED,
                         "ends after 20000 of 30000 bytes"),
    "compressed-damaged": (header(dims="100 100 2", extra="CompressedData = True\n") + DEFLATED[:2] + b"\xff" * 50
                           + DEFLATED[52:], "damaged compressed data"),
}


@pytest.mark.parametrize("content, message", BAD_FILES.values(), ids=BAD_FILES.keys())
def test_bad_files(tmp_path, content, message):
    path = str(tmp_path / "bad.mha")
    with open(path, "wb") as f:
        f.write(content)
    # A region read inflates compressed data only up to its box: this one ends with the data.
    attempts = ["t.Kelp(args[0])", "t.Kelp(args[0], t.KelpRegion((1, 1, 1, 0, 0), (-1, -1, -1, -1, -1)))"]
    if "ends after" not in message and "damaged" not in message:
        attempts.append("t.Kelp.readImgInfos(args[0])")  # the header and the file size tell these
    hostilesupport.expect_all_refused(attempts, re.escape(message), path)


def test_empty_image_and_scene(tmp_path):
    empty = str(tmp_path / "empty.mha")
    open(empty, "wb").write(header(dims="0 2 2"))
    with pytest.raises(t.ZException, match="Empty Image"):
        t.Kelp(empty)
    path = write_meta(tmp_path / "a.mha", volume(np.uint8))
    with pytest.raises(t.ZException, match="invalid scene"):
        t.Kelp(path, t.KelpRegion(), 1)
    with pytest.raises(t.ZException, match=r"Invalid image region\. Image info: '.*', region: '.*'"):
        t.Kelp(path, t.KelpRegion((0, 0, 0, 0, 0), (8, 5, 3, 2, 1)))


def test_write_refusals(tmp_path):
    path = str(tmp_path / "w.mha")
    lzw = parameters(t.Compression.LZW)
    with pytest.raises(t.ZException, match="compression LZW is not supported"):
        t.Kelp(volume(np.uint8)).save(path, t.FileFormat.MetaImage, lzw)
    with pytest.raises(t.ZException, match="time sequence image is not supported"):
        t.Kelp([volume(np.uint8), volume(np.uint8)]).save(path)
