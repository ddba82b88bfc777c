"""Writes Zeiss CZI files from the published segment layout, for tests, benchmarks and fuzz seeds.

A file is a chain of segments: a 32-byte header (16-byte identifier, allocated and used size, both
int64) followed by the segment's data. The writer lays out the file header at offset 0, then an
optional metadata segment, deleted segments, the sub-blocks, the attachments, the sub-block
directory and the attachment directory, and fills in the positions. Everything is little-endian
and packed. Tile payloads come from NumPy (raw voxels), Pillow (JPEG; LZW as the one strip of a
`tiff_lzw` TIFF) and JxrEncApp (JPEG XR)."""
import io
import os
import struct
import subprocess
import tempfile

import numpy as np

UNNAMED = 2**31 - 1
PIXEL_TYPES = {"Gray8": 0, "Gray16": 1, "Gray32Float": 2, "Bgr24": 3, "Bgr48": 4, "Bgr96Float": 8, "Bgra32": 9,
               "Gray32": 12, "Gray64": 13}
DTYPES = {0: np.uint8, 1: np.uint16, 2: np.float32, 3: np.uint8, 4: np.uint16, 8: np.float32, 9: np.uint8,
          12: np.uint32, 13: np.float64}


def segment(ident, data, allocated=None, used=None):
    """A segment: the identifier padded with NUL to 16 bytes, sizes, data padded to `allocated`."""
    if allocated is None:
        allocated = (len(data) + 31) // 32 * 32
    if used is None:
        used = len(data)
    ident = ident if isinstance(ident, bytes) else ident.encode()
    head = ident[:16].ljust(16, b"\0") + struct.pack("<qq", allocated, used)
    return head + bytes(data) + b"\0" * max(0, allocated - len(data))


def dim(name, start, size, stored=None, coord=0.0):
    """A dimension entry (20 bytes)."""
    name = name if isinstance(name, bytes) else name.encode()
    return name[:4].ljust(4, b"\0") + struct.pack("<iifi", start, size, coord, size if stored is None else stored)


class Tile:
    """One sub-block: its directory entry (dimension entries as tuples for `dim`) and its payload.
    `entry_*` override what the directory says (the sub-block keeps its own values)."""

    def __init__(self, dims, data, pixel_type=0, compression=0, pyramid=0, metadata=b"", attachment=b"",
                 entry_pixel_type=None, entry_compression=None, schema=b"DV", data_size=None):
        self.dims = [d if isinstance(d, bytes) else dim(*d) for d in dims]
        self.data = bytes(data)
        self.pixel_type = pixel_type
        self.compression = compression
        self.pyramid = pyramid
        self.metadata = metadata if isinstance(metadata, bytes) else metadata.encode()
        self.attachment = attachment
        self.entry_pixel_type = pixel_type if entry_pixel_type is None else entry_pixel_type
        self.entry_compression = compression if entry_compression is None else entry_compression
        self.schema = schema
        self.data_size = len(self.data) if data_size is None else data_size

    def entry(self, position, own=True):
        pixel = self.pixel_type if own else self.entry_pixel_type
        comp = self.compression if own else self.entry_compression
        return (self.schema + struct.pack("<iqiiB5xi", pixel, position, 0, comp, self.pyramid, len(self.dims)) +
                b"".join(self.dims))

    def segment_data(self, position):
        body = struct.pack("<iiq", len(self.metadata), len(self.attachment), self.data_size) + self.entry(position)
        body += b"\0" * max(0, 256 - len(body))
        return body + self.metadata + self.data + self.attachment


def attachment_entry(name, position=0, content_type=b"", schema=b"A1", guid=bytes(range(16))):
    name = name if isinstance(name, bytes) else name.encode()
    return (schema + b"\0" * 10 + struct.pack("<qi", position, 0) + guid + content_type[:8].ljust(8, b"\0") +
            name[:80].ljust(80, b"\0"))


class Attachment:
    def __init__(self, name, data, content_type=b"CZTIMS", schema=b"A1", data_size=None):
        self.name = name
        self.data = bytes(data)
        self.content_type = content_type
        self.schema = schema
        self.data_size = len(self.data) if data_size is None else data_size

    def segment_data(self, position):
        return (struct.pack("<i12x", self.data_size) + attachment_entry(self.name, position, self.content_type,
                                                                        self.schema) + b"\0" * 112 + self.data)


def timestamps(values):
    return struct.pack("<ii", 8 + 8 * len(values), len(values)) + struct.pack(f"<{len(values)}d", *values)


def focus_positions(values):
    return timestamps(values)


def events(items):
    """items: (time, type, description)."""
    out = b""
    for time, kind, text in items:
        text = text.encode()
        out += struct.pack("<idii", 20 + len(text), time, kind, len(text)) + text
    return struct.pack("<ii", 8 + len(out), len(items)) + out


def czi_bytes(tiles, xml=None, attachments=(), update_pending=0, deleted=0, major=1, minor=0,
              header_id=b"ZISRAWFILE", directory_id=b"ZISRAWDIRECTORY", entry_count=None, attachment_directory=True,
              guids=(bytes(range(16)), bytes(range(16, 32)))):
    """The bytes of a CZI file. Returns (bytes, layout) with the segment offsets in `layout`."""
    parts = []
    offset = 544  # file header segment: 32 + 512
    layout = {"subblocks": [], "attachments": []}
    if xml is not None:
        xml_bytes = xml if isinstance(xml, bytes) else xml.encode()
        data = struct.pack("<ii248x", len(xml_bytes), 0) + xml_bytes
        layout["metadata"] = offset
        parts.append(segment(b"ZISRAWMETADATA", data))
        offset += len(parts[-1])
    for _ in range(deleted):
        parts.append(segment(b"DELETED", b"\0" * 64))
        offset += len(parts[-1])
    for tile in tiles:
        layout["subblocks"].append(offset)
        parts.append(segment(b"ZISRAWSUBBLOCK", tile.segment_data(offset)))
        offset += len(parts[-1])
    for a in attachments:
        layout["attachments"].append(offset)
        parts.append(segment(b"ZISRAWATTACH", a.segment_data(offset)))
        offset += len(parts[-1])
    entries = b"".join(t.entry(p, own=False) for t, p in zip(tiles, layout["subblocks"]))
    count = len(tiles) if entry_count is None else entry_count
    layout["directory"] = offset
    parts.append(segment(directory_id, struct.pack("<i124x", count) + entries))
    offset += len(parts[-1])
    layout["attachment_directory"] = 0
    if attachment_directory and attachments:
        layout["attachment_directory"] = offset
        data = struct.pack("<i252x", len(attachments)) + b"".join(
            attachment_entry(a.name, p, a.content_type, a.schema) for a, p in zip(attachments, layout["attachments"]))
        parts.append(segment(b"ZISRAWATTDIR", data))
        offset += len(parts[-1])
    header = struct.pack("<iiii16s16siqqiq", major, minor, 0, 0, guids[0], guids[1], 0, layout["directory"],
                         layout.get("metadata", 0), update_pending, layout["attachment_directory"])
    out = segment(header_id, header, allocated=512) + b"".join(parts)
    return out, layout


def write_czi(path, tiles, **kwargs):
    data, layout = czi_bytes(tiles, **kwargs)
    with open(path, "wb") as f:
        f.write(data)
    return str(path), layout


# ---- Metadata ----

def metadata_xml(channels=(), scenes=(), distances=None, display=(), extra=""):
    """channels: dicts with optional "name", "color", "pixel_type", "bits"; scenes: CenterPosition texts;
    distances: {"X": metres, ...}; display: dicts with optional "name", "color"."""
    def channel(c, with_children):
        name = f' Name="{c["name"]}"' if c.get("name") is not None else ""
        kids = ""
        if c.get("color") is not None:
            kids += f"<Color>{c['color']}</Color>"
        if with_children and c.get("pixel_type") is not None:
            kids += f"<PixelType>{c['pixel_type']}</PixelType>"
        if with_children and c.get("bits") is not None:
            kids += f"<ComponentBitCount>{c['bits']}</ComponentBitCount>"
        return f'<Channel Id="Channel:0"{name}>{kids}</Channel>'

    dims = ""
    if channels:
        dims += "<Channels>" + "".join(channel(c, True) for c in channels) + "</Channels>"
    if scenes:
        dims += "<S><Scenes>" + "".join(f"<Scene><CenterPosition>{p}</CenterPosition></Scene>" for p in scenes) + \
            "</Scenes></S>"
    scaling = ""
    if distances:
        scaling = "<Scaling><Items>" + "".join(
            f'<Distance Id="{k}"><Value>{v}</Value><DefaultUnitFormat>um</DefaultUnitFormat></Distance>'
            for k, v in distances.items()) + "</Items></Scaling>"
    disp = ""
    if display:
        disp = "<DisplaySetting><Channels>" + "".join(channel(c, False) for c in display) + \
            "</Channels></DisplaySetting>"
    return ('<?xml version="1.0" encoding="utf-8"?><ImageDocument><Metadata><Experiment Version="1.1"/>'
            "<Information><Application><Name>fixture</Name></Application><Image><SizeX>1</SizeX>"
            f"<Dimensions>{dims}</Dimensions></Image></Information>{scaling}{disp}{extra}</Metadata></ImageDocument>")


# ---- Payloads ----

def plane_dims(x, y, w, h, c=None, z=None, t=None, s=None, stored=None, extra=()):
    """Dimension tuples X, Y (stored: (sw, sh)) and the optional C, Z, T, S ones (start, size)."""
    sw, sh = (w, h) if stored is None else stored
    dims = [("X", x, w, sw), ("Y", y, h, sh)]
    for name, v in (("C", c), ("Z", z), ("T", t), ("S", s)):
        if v is not None:
            start, size = v if isinstance(v, tuple) else (v, 1)
            dims.append((name, start, size, size))
    return dims + list(extra)


def jpeg_bytes(a, quality=90):
    """A JPEG stream of a (y, x) or (y, x, 3) uint8 array, by Pillow."""
    from PIL import Image
    buf = io.BytesIO()
    Image.fromarray(a).save(buf, format="JPEG", quality=quality)
    return buf.getvalue()


def lzw_bytes(raw):
    """The LZW stream of the bytes: the one strip of a `tiff_lzw` TIFF written by Pillow."""
    from PIL import Image
    raw = bytes(raw)
    # LZW codes the byte stream whatever the row length: one row holds it all.
    width, rows, padded = len(raw), 1, raw
    buf = io.BytesIO()
    Image.frombytes("L", (width, rows), padded).save(buf, format="TIFF", compression="tiff_lzw",
                                                     strip_size=len(padded) + 1)
    with Image.open(io.BytesIO(buf.getvalue())) as im:
        offsets, counts = im.tag_v2[273], im.tag_v2[279]
    offsets = offsets if isinstance(offsets, tuple) else (offsets,)
    counts = counts if isinstance(counts, tuple) else (counts,)
    assert len(offsets) == 1, "one strip expected"
    return buf.getvalue()[offsets[0]:offsets[0] + counts[0]]


def jxr_bytes(a, quality=1.0, folder=None):
    """A JPEG XR stream of a (y, x) uint8/uint16 or (y, x, 3) uint8 array, by JxrEncApp from a TIFF."""
    import tifffile
    with tempfile.TemporaryDirectory(dir=folder) as d:
        tif = os.path.join(d, "in.tif")
        out = os.path.join(d, "out.jxr")
        if a.ndim == 3:
            fmt = 9
            tifffile.imwrite(tif, a, photometric="rgb", metadata=None)
        else:
            fmt = 2 if a.dtype == np.uint8 else 3
            tifffile.imwrite(tif, a, photometric="minisblack", metadata=None)
        subprocess.run(["JxrEncApp", "-i", tif, "-o", out, "-c", str(fmt), "-q", str(quality)], check=True,
                       capture_output=True)
        with open(out, "rb") as f:
            return f.read()


def mosaic_tiles(planes, tile, compression=0, payload=None, pixel_type=0, channel=None):
    """Tiles of a (y, x) array cut into tile x tile pieces, row by row (raw voxels by default)."""
    h, w = planes.shape[:2]
    out = []
    for y in range(0, h, tile):
        for x in range(0, w, tile):
            part = np.ascontiguousarray(planes[y:y + tile, x:x + tile])
            data = part.tobytes() if payload is None else payload(part)
            out.append(Tile(plane_dims(x, y, part.shape[1], part.shape[0], c=channel), data, pixel_type=pixel_type,
                            compression=compression))
    return out


def overlapping_mosaic_tiles(truth, rows, cols, tile, overlap=0.1, error=0, seed=0, pixel_type=1):
    """Tiles of a (C, Y, X) or (C, Z, Y, X) ground truth: rows x cols tiles of tile x tile voxels
    whose neighbours overlap by `overlap` of the tile size, row by row, one raw 2-D sub-block per
    plane and channel. The position
    stored for a tile is its true one moved by up to `error` voxels on x and y (and by `error` more,
    so that none is negative). Returns the tiles and the true (x, y) of each tile in the truth."""
    step = tile - int(round(tile * overlap))
    rng = np.random.default_rng(seed)
    tiles, positions = [], []
    for r in range(rows):
        for c in range(cols):
            x, y = c * step, r * step
            sx, sy = (v + error + int(rng.integers(-error, error + 1)) for v in (x, y))
            positions.append((x, y))
            planes = truth[:, None] if truth.ndim == 3 else truth
            for z in range(planes.shape[1]):
                for ch in range(planes.shape[0]):
                    part = np.ascontiguousarray(planes[ch, z, y:y + tile, x:x + tile])
                    tiles.append(Tile(plane_dims(sx, sy, tile, tile, c=ch, z=z if truth.ndim == 4 else None),
                                      part.tobytes(), pixel_type=pixel_type))
    return tiles, positions


def write_seeds(folder):
    """Small files of each kind, the seed corpus of the fuzz target."""
    os.makedirs(folder, exist_ok=True)
    rng = np.random.default_rng(7)
    a = rng.integers(0, 255, (16, 24), dtype=np.uint8)
    xml = metadata_xml([{"name": "A", "color": "#FF00FF00", "pixel_type": "Gray8", "bits": 8}], ["1,2"],
                       {"X": 2.5e-7, "Y": 2.5e-7})
    raw = [Tile(plane_dims(0, 0, 24, 16, c=0), a.tobytes())]
    labelled = czi_bytes(raw)[0]
    atts = [Attachment("TimeStamps", timestamps([0, 0.5])), Attachment("EventList", events([(1.5, 0, "go")])),
            Attachment("FocusPositions", focus_positions([1.0])), Attachment("Experiment", b"<Experiment/>"),
            Attachment("Label", labelled)]
    write_czi(os.path.join(folder, "raw.czi"), raw, xml=xml, attachments=atts, deleted=1)
    rgb = rng.integers(0, 255, (8, 8, 3), dtype=np.uint8)
    pyramid = [Tile(plane_dims(0, 0, 16, 16, s=0), a[:, :16].tobytes()),
               Tile(plane_dims(0, 0, 16, 16, s=0, stored=(8, 8)), a[:8, :8].tobytes(), pyramid=1),
               Tile(plane_dims(16, 0, 8, 8, s=1), rgb.tobytes(), pixel_type=3),
               Tile(plane_dims(0, 0, 4, 4, z=(0, 2)), rng.integers(0, 255, 32, dtype=np.uint8).tobytes())]
    write_czi(os.path.join(folder, "scenes.czi"), pyramid, xml=metadata_xml())
    write_czi(os.path.join(folder, "lzw.czi"), [Tile(plane_dims(0, 0, 24, 16), lzw_bytes(a.tobytes()),
                                                     compression=2)])
    write_czi(os.path.join(folder, "jxr.czi"), [Tile(plane_dims(0, 0, 24, 16), jxr_bytes(a), compression=4)])
    write_czi(os.path.join(folder, "jpeg.czi"), [Tile(plane_dims(0, 0, 24, 16), jpeg_bytes(a), compression=1)])


if __name__ == "__main__":
    import sys
    write_seeds(sys.argv[1])
