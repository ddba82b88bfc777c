import json
import os

import pytest

import _tessera as t

INFO_KEYS = ["width", "height", "depth", "numChannels", "numTimes", "bytesPerVoxel", "voxelFormat",
             "validBitCount", "voxelSizeUnit", "voxelSizeX", "voxelSizeY", "voxelSizeZ", "timeStamps",
             "channelNames", "channelColors", "position", "lastChannelIsAlphaChannel"]


def json_of(obj, prefix):
    text = repr(obj)
    assert text.startswith(prefix) and text.endswith(">")
    body = text[len(prefix):-1]
    assert " " not in body and "\n" not in body
    return json.loads(body)


def test_default_info():
    info = t.KelpInfo()
    assert (info.width, info.height, info.depth, info.numChannels, info.numTimes, info.validBitCount) == (0,) * 6
    assert info.bytesPerVoxel == 1 and info.voxelFormat is t.VoxelFormat.Unsigned
    assert info.voxelSizeUnit is t.VoxelSizeUnit.none
    assert (info.voxelSizeX, info.voxelSizeY, info.voxelSizeZ) == (1.0, 1.0, 1.0)
    assert info.timeStamps == [] and info.channelNames == [] and info.channelColors == [] and info.position == []
    assert info.lastChannelIsAlphaChannel is False
    assert info.dataTypeString() == "uint8"
    assert list(json_of(info, "<_tessera.KelpInfo ").keys()) == INFO_KEYS


def test_seven_value_constructor():
    info = t.KelpInfo(64, 32)
    assert (info.depth, info.numChannels, info.numTimes) == (1, 1, 1)
    assert len(info.channelColors) == 1 and info.channelNames == [""] and info.timeStamps == [0.0]
    info = t.KelpInfo(64, 32, numChannels=3, numTimes=2)
    assert len(info.channelColors) == 3 and info.channelNames == ["", "", ""] and info.timeStamps == [0.0, 1.0]
    assert t.KelpInfo(8, 8, bytePerVox=2, voxelFormat=t.VoxelFormat.Signed).dataTypeString() == "int16"
    assert t.KelpInfo(8, 8, bytePerVox=4, voxelFormat=t.VoxelFormat.Float).dataTypeString() == "float32"
    for kwargs in ({"bytesPerVoxel": 2}, {"depth": -1}, {"depth": 2.0}, {"voxelFormat": "Float"}):
        with pytest.raises(TypeError):
            t.KelpInfo(8, 8, **kwargs)


def test_list_properties_and_their_lengths():
    info = t.KelpInfo(4, 4, numChannels=3)
    info.numChannels = 4
    assert len(info.channelNames) == 3 and len(info.channelColors) == 3
    info.timeStamps = (1, 2.5)
    info.position = [0.5]
    info.channelNames = ("a", "\U0001F600")
    assert info.timeStamps == [1.0, 2.5] and info.position == [0.5] and info.channelNames == ["a", "\U0001F600"]
    with pytest.raises(TypeError):
        info.channelNames = "ab"  # a text is not a list of texts

    info.channelColors = [(255, 0, 0, 255), t.col4(0, 255, 0)]
    assert [(c.r, c.g, c.b, c.a) for c in info.channelColors] == [(255, 0, 0, 255), (0, 255, 0, 255)]
    with pytest.raises(TypeError):
        info.channelColors = [(255, 0, 0, 255), (1, 2, 3)]
    assert len(info.channelColors) == 2


PHYSICAL_MEMORY = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")  # the limit is at most this


# Per channel a name and a colour (32 + 4 bytes), per time point a stamp (8 bytes).
@pytest.mark.parametrize("channels, times", [(2**32, 1), (1, 2**32),
                                             (PHYSICAL_MEMORY // 2 // 36 + 1, PHYSICAL_MEMORY // 2 // 8 + 1),
                                             (2**62, 1)],
                         ids=["channels", "time points", "both together", "beyond 64-bit bytes"])
def test_counts_whose_metadata_exceeds_memory_are_refused_at_once(channels, times):
    # Filling names, colours and stamps for such counts took minutes and gigabytes before the
    # process was killed; the count is refused before anything is filled.
    with pytest.raises(t.ZException, match=rf"^Can not allocate memory for the names and colours of {channels} "
                                           rf"channels and the stamps of {times} time points$"):
        t.KelpInfo(1, 1, 1, channels, times)


def test_channel_color_items_survive_a_replaced_list():
    info = t.KelpInfo(4, 4, numChannels=2)
    items = info.channelColors
    info.channelColors = [(1, 2, 3, 4)] * 50  # the old storage is gone
    items[0].r = 7  # a copy: safe to write, the info is unchanged
    assert (items[0].r, items[1].g) == (7, 255)
    assert info.channelColors[0].r == 1


def test_strict_flags():
    info = t.KelpInfo()
    for bad in (1, 0, None, "yes"):
        with pytest.raises(TypeError):
            info.lastChannelIsAlphaChannel = bad
    info.lastChannelIsAlphaChannel = True
    assert info.lastChannelIsAlphaChannel is True


@pytest.mark.parametrize("unit, size, expected", [
    ("mm", 2.5, 2500.0), ("um", 0.5, 0.5), ("km", 1.0, 1e9), ("nm", 1000.0, 1.0)])
def test_voxel_sizes_in_micrometres(unit, size, expected):
    info = t.KelpInfo(2, 2)
    info.voxelSizeUnit = getattr(t.VoxelSizeUnit, unit)
    info.voxelSizeX = info.voxelSizeY = info.voxelSizeZ = size
    for method in (info.voxelSizeXInUm, info.voxelSizeYInUm, info.voxelSizeZInUm):
        assert method() == pytest.approx(expected, rel=1e-15)


def test_voxel_size_without_unit_raises():
    with pytest.raises(t.ZException, match="^no resolution info$"):
        t.KelpInfo(2, 2).voxelSizeXInUm()


def test_source_constructors(tmp_path, monkeypatch):
    a = tmp_path / "a.tif"
    b = tmp_path / "b.tif"
    a.write_bytes(b"x" * 10)
    b.write_bytes(b"y" * 5)
    monkeypatch.chdir(tmp_path)

    s = t.KelpSource("a.tif")
    assert s.filenames == [str(a.resolve())] and s.totalFileSize == 10
    assert (s.catDim, s.catScenes, s.scene, s.format, s.expandXY, s.expandWithMaxValue) == (
        t.Dimension.Z, False, 0, t.FileFormat.Unknown, True, False)

    s = t.KelpSource(("a.tif", str(b)), t.Dimension.C, format=t.FileFormat.Tiff)
    assert s.filenames == [str(a.resolve()), str(b.resolve())] and s.totalFileSize == 15
    assert s.catScenes is True and s.catDim is t.Dimension.C and s.format is t.FileFormat.Tiff
    body = json_of(s, "<_tessera.KelpSource ")
    assert list(body.keys()) == ["filenames", "catDim", "catScenes", "region", "scene", "format", "expandXY",
                                 "expandWithMaxValue"]
    assert body["catDim"] == "C" and body["format"] == "Tiff"

    with pytest.raises(TypeError):
        t.KelpSource(["a.tif"])  # catDim has no default
    with pytest.raises(TypeError):
        t.KelpSource(["a.tif"], t.Dimension.Z, 1)  # a flag takes True or False only
    with pytest.raises(TypeError):
        t.KelpSource("a.tif", scene=-1)
    with pytest.raises(t.ZException, match="^file missing.tif does not exist$"):
        t.KelpSource(["a.tif", "missing.tif", "other.tif"], t.Dimension.Z)
    assert repr(t.KelpSource()).startswith('<_tessera.KelpSource {"filenames":[],')


def test_source_properties():
    s = t.KelpSource()
    s.filenames = ["/no/such/file"]
    s.totalFileSize = 7
    assert s.filenames == ["/no/such/file"] and s.totalFileSize == 7
    region = s.region
    region.start.y = 3
    assert s.region.start.y == 3
    with pytest.raises(TypeError):
        s.expandXY = 0
    with pytest.raises(TypeError):
        s.catScenes = None
    s.catScenes = True
    assert s.catScenes is True
    with pytest.raises(TypeError):
        s.filenames = ["ok", "\ud800"]  # a lone surrogate has no UTF-8 form
