import enum

import pytest

import _tessera as t

TABLE = {
    "VoxelFormat": (enum.IntEnum, [("Unsigned", 1), ("Signed", 2), ("Float", 3)]),
    "VoxelSizeUnit": (enum.IntEnum, [("none", 0), ("inch", 1), ("cm", 2), ("mm", 3), ("um", 4), ("nm", 5),
                                     ("m", 6), ("hm", 7), ("km", 8)]),
    "Interpolant": (enum.IntEnum, [("Nearest", 0), ("Linear", 1), ("Cubic", 2), ("Lanczos2", 3), ("Lanczos3", 4)]),
    "Dimension": (enum.IntEnum, [("X", 0), ("Y", 1), ("Z", 2), ("C", 3), ("T", 4)]),
    "ImgMergeMode": (enum.Enum, [("Max", 0), ("Min", 1), ("Mean", 2), ("Median", 3), ("First", 4),
                                 ("Interpolation", 5)]),
    "FileFormat": (enum.IntEnum, [("Unknown", 0), ("HDF5Img", 1), ("OmeTiff", 2), ("Tiff", 3), ("Vaa3DRaw", 4),
                                  ("ZeissLsm", 5), ("Jpeg", 6), ("JpegXR", 7), ("Png", 8), ("FreeImage", 9),
                                  ("MetaImage", 10), ("ZeissCZI", 11), ("ITKImage", 12), ("Leica", 13)]),
    "Compression": (enum.IntEnum, [("AUTO", 0), ("NONE", 1), ("LZW", 2), ("JPEG", 3), ("T85", 4), ("T43", 5),
                                   ("PACKBITS", 6), ("DEFLATE", 7), ("ADOBE_DEFLATE", 8), ("DCS", 9),
                                   ("JP2000", 10), ("LZMA", 11), ("ZSTD", 12), ("WEBP", 13), ("JPEGXR", 14)]),
    "ZMeshType": (enum.Enum, [("TRIANGLES", 4), ("TRIANGLE_STRIP", 5), ("TRIANGLE_FAN", 6)]),
}


@pytest.mark.parametrize("name", TABLE)
def test_members_kind_and_texts(name):
    base, members = TABLE[name]
    cls = getattr(t, name)
    assert issubclass(cls, base)
    if base is enum.Enum:
        assert not issubclass(cls, int)
    assert [(m.name, m.value) for m in cls] == members
    assert cls.__module__ == "_tessera"
    assert cls.__doc__ is None
    for member_name, value in members:
        member = getattr(cls, member_name)
        assert str(member) == repr(member) == f"{name}.{member_name}"
        assert cls(value) is member
        assert member.__doc__ is None
    with pytest.raises(ValueError):
        cls(max(v for _, v in members) + 1)


def test_integer_and_plain_semantics():
    with pytest.raises(ValueError):
        t.VoxelFormat(0)
    with pytest.raises(ValueError):
        t.ZMeshType(0)
    assert t.Dimension.Z == 2 and t.Dimension.Z + 1 == 3 and type(t.Dimension.Z + 1) is int
    assert t.ImgMergeMode.Mean != 2
    assert [10, 11, 12][t.Dimension.Z] == 12
    assert str(t.Compression.ADOBE_DEFLATE) == "Compression.ADOBE_DEFLATE"


@pytest.mark.parametrize("value, expected", [
    (t.FileFormat.Tiff, t.FileFormat.Tiff),
    (3, t.FileFormat.Tiff),
    (t.Compression.LZW, t.FileFormat.OmeTiff),  # an integer member is taken by its number
    (t.Dimension.Z, t.FileFormat.OmeTiff),
])
def test_converter_accepts_members_and_equal_ints(value, expected):
    source = t.KelpSource()
    source.format = value
    assert source.format is expected


@pytest.mark.parametrize("value", ["Tiff", 3.0, 14, -1, True, None, t.ImgMergeMode.Mean, t.ZMeshType.TRIANGLES])
def test_converter_refuses_everything_else(value):
    source = t.KelpSource()
    with pytest.raises(TypeError):
        source.format = value
    assert source.format is t.FileFormat.Unknown


def test_enum_properties_take_member_values_only():
    info = t.KelpInfo()
    with pytest.raises(TypeError):
        info.voxelFormat = 0  # no member has 0
    assert info.voxelFormat is t.VoxelFormat.Unsigned
    info.voxelFormat = 3
    assert info.voxelFormat is t.VoxelFormat.Float
    info.voxelSizeUnit = t.VoxelSizeUnit.km
    assert info.voxelSizeUnit is t.VoxelSizeUnit.km


def test_default_arguments_print_as_members():
    assert "FileFormat.Unknown" in t.KelpSource.__init__.__doc__
    assert "VoxelFormat.Unsigned" in t.KelpInfo.__init__.__doc__
