"""A small PNG chunk writer and reader for fixtures Pillow cannot make (time chunks, a pHYs after the
image data, iTXt, iDOT, many IDATs, bad CRCs, 1- to 4-bit grey, Adam7) and for checking the chunks
of written files. Used by the pytest cases and, through the interpreter, by the C++ tests."""
import struct
import zlib

import numpy as np

SIGNATURE = b"\x89PNG\r\n\x1a\n"
GREY, RGB, PALETTE, GREY_ALPHA, RGBA = 0, 2, 3, 4, 6
SAMPLES = {GREY: 1, RGB: 3, PALETTE: 1, GREY_ALPHA: 2, RGBA: 4}
# Adam7 passes: first column, first row, column step, row step.
ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def chunk(kind, data, crc=None):
    crc = zlib.crc32(kind + data) if crc is None else crc
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", crc & 0xFFFFFFFF)


def ihdr(width, height, depth, colour, interlace=0):
    return chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, interlace))


def text(key, value):
    return chunk(b"tEXt", key.encode("latin-1") + b"\0" + value.encode("latin-1"))


def ztext(key, value):
    return chunk(b"zTXt", key.encode("latin-1") + b"\0\0" + zlib.compress(value.encode("latin-1")))


def itext(key, value, compressed=False):
    body = value.encode("utf-8")
    if compressed:
        body = zlib.compress(body)
    return chunk(b"iTXt", key.encode("latin-1") + b"\0" + bytes([int(compressed), 0]) + b"en\0" + b"\0" + body)


def time(year, month, day, hour, minute, second):
    return chunk(b"tIME", struct.pack(">HBBBBB", year, month, day, hour, minute, second))


def phys(x, y, unit=1):
    return chunk(b"pHYs", struct.pack(">IIB", x, y, unit))


def idot(height):
    # The private chunk some writers use to split the image data for parallel decoding.
    return chunk(b"iDOT", struct.pack(">IIIIII", 2, 0, 40, (height + 1) // 2, (height + 1) // 2, 0))


def rows(samples, depth):
    """Rows (height, width * samples per pixel) of sample values as filtered scanlines (filter 0)."""
    out = bytearray()
    for row in samples:
        if depth == 16:
            data = row.astype(">u2").tobytes()
        elif depth == 8:
            data = row.astype(np.uint8).tobytes()
        else:
            bits = np.unpackbits(row.astype(np.uint8)[:, None], axis=1)[:, 8 - depth:]
            data = np.packbits(bits.reshape(-1)).tobytes()
        out += b"\0" + data
    return bytes(out)


def image_data(pixels, depth, interlace):
    """The inflated image data of (height, width, samples) values."""
    h, w, s = pixels.shape
    if not interlace:
        return rows(pixels.reshape(h, w * s), depth)
    out = b""
    for x0, y0, dx, dy in ADAM7:
        sub = pixels[y0::dy, x0::dx]
        if sub.size:
            out += rows(sub.reshape(sub.shape[0], -1), depth)
    return out


def png(pixels, depth, colour, before=(), after=(), interlace=0, idat_parts=1, palette=None, trns=None,
        compressed=None, idat_crc=None):
    """A PNG file of (height, width[, samples]) values; `before` and `after` are chunks placed around the
    image data."""
    pixels = np.asarray(pixels)
    if pixels.ndim == 2:
        pixels = pixels[:, :, None]
    h, w, _ = pixels.shape
    data = compressed if compressed is not None else zlib.compress(image_data(pixels, depth, interlace), 9)
    step = max(1, -(-len(data) // idat_parts))
    parts = [data[i:i + step] for i in range(0, len(data), step)] or [b""]
    out = SIGNATURE + ihdr(w, h, depth, colour, interlace)
    if palette is not None:
        out += chunk(b"PLTE", np.asarray(palette, np.uint8).tobytes())
    if trns is not None:
        out += chunk(b"tRNS", trns)
    out += b"".join(before)
    out += b"".join(chunk(b"IDAT", p, idat_crc) for p in parts)
    out += b"".join(after) + chunk(b"IEND", b"")
    return out


def chunks(data):
    """The (type, data) of every chunk of a PNG file."""
    assert data[:8] == SIGNATURE
    at, found = 8, []
    while at < len(data):
        (length,) = struct.unpack(">I", data[at:at + 4])
        found.append((data[at + 4:at + 8].decode("latin-1"), data[at + 8:at + 8 + length]))
        at += 12 + length
    return found
