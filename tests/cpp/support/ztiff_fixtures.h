// TIFF fixtures written at test time by tifffile, tiffcp, Pillow and a struct-based writer, each
// with the planes it decodes to as the independent tools read them.
#pragma once

#include <string>

namespace vorn::test {

// Writes <name>.tif and <name>.raw (every page's planes in channel, row, column order, pages one
// after the other, as tifffile or Pillow read them) into the folder given as first argument, and
// prints one line "<name>" per fixture.
inline const std::string kTiffFixtureScript = R"PY(
import os, struct, subprocess, sys
import numpy as np
import tifffile
from PIL import Image

out = sys.argv[1]
rng = np.random.default_rng(7)

def planes(a, contig):
    # one page to channel-first bytes
    if contig and a.ndim == 3:
        a = np.moveaxis(a, 2, 0)
    return np.ascontiguousarray(a).tobytes()

def emit(name, pages_bytes):
    with open(os.path.join(out, name + '.raw'), 'wb') as f:
        for b in pages_bytes:
            f.write(b)
    print(name)

def tf(name, pages, contig=True, **kw):
    path = os.path.join(out, name + '.tif')
    with tifffile.TiffWriter(path, bigtiff=kw.pop('bigtiff', False), byteorder=kw.pop('byteorder', '<')) as w:
        for p in pages:
            w.write(p, contiguous=False, **kw)
    got = []
    with tifffile.TiffFile(path) as t:
        for page in t.pages:
            got.append(planes(page.asarray(), page.planarconfig == 1))
    emit(name, got)
    return path

def rand(shape, dtype):
    dt = np.dtype(dtype)
    if dt.kind == 'f':
        return (rng.standard_normal(shape) * 1000).astype(dt)
    info = np.iinfo(dt)
    return rng.integers(info.min, info.max, size=shape, endpoint=True, dtype=dt)

base = {}
base['u8_strips'] = tf('u8_strips', [rand((33, 47), 'u1') for _ in range(3)], rowsperstrip=5, photometric='minisblack')
base['u16_tiled'] = tf('u16_tiled', [rand((40, 50), 'u2')], tile=(16, 16), compression='zlib', photometric='minisblack')
base['i32_lzma'] = tf('i32_lzma', [rand((20, 30), 'i4')], compression='lzma', photometric='minisblack')
base['f32_rgb_contig'] = tf('f32_rgb_contig', [rand((10, 9, 3), 'f4')], photometric='rgb', planarconfig='contig', rowsperstrip=4)
base['f64_separate'] = tf('f64_separate', [rand((3, 10, 7), 'f8')], photometric='rgb', planarconfig='separate', rowsperstrip=4)
base['u64'] = tf('u64', [rand((9, 11), 'u8')], photometric='minisblack')
base['i64'] = tf('i64', [rand((9, 11), 'i8')], photometric='minisblack')
base['i8'] = tf('i8', [rand((9, 11), 'i1')], photometric='minisblack')
base['i16_2ch'] = tf('i16_2ch', [rand((2, 12, 13), 'i2')], photometric='minisblack', planarconfig='separate')
base['u16_bigendian'] = tf('u16_bigendian', [rand((17, 19), 'u2') for _ in range(2)], byteorder='>', photometric='minisblack',
                         extratags=[(65000, 5, 2, (1, 2, 3, 4), True)])
base['u16_bigtiff_tiled'] = tf('u16_bigtiff_tiled', [rand((35, 33), 'u2')], bigtiff=True, tile=(16, 32), photometric='minisblack')
base['u8_rgb_tiled_contig'] = tf('u8_rgb_tiled_contig', [rand((20, 37, 3), 'u1')], tile=(16, 16), photometric='rgb')
base['u16_rgb_tiled_separate'] = tf('u16_rgb_tiled_separate', [rand((3, 20, 37), 'u2')], tile=(16, 16), photometric='rgb', planarconfig='separate')
base['u8_rgba_unassoc'] = tf('u8_rgba_unassoc', [rand((6, 5, 4), 'u1')], photometric='rgb', extrasamples=['unassalpha'])
base['f32_gray'] = tf('f32_gray', [rand((21, 18), 'f4')], photometric='minisblack')

# libtiff's own codecs, from the uncompressed files; tiffcp keeps the samples, so the source
# arrays stay the expected planes.
def cp(name, src, codec):
    path = os.path.join(out, name + '.tif')
    subprocess.run(['tiffcp', '-c', codec, src, path], check=True)
    with open(os.path.join(out, os.path.basename(src)[:-4] + '.raw'), 'rb') as f:
        data = f.read()
    with open(os.path.join(out, name + '.raw'), 'wb') as f:
        f.write(data)
    print(name)

cp('lzw_u8', base['u8_strips'], 'lzw')
cp('lzw_pred2_i16', base['i16_2ch'], 'lzw:2')
cp('packbits_rgb_tiled', base['u8_rgb_tiled_contig'], 'packbits')
cp('zip_pred3_f32', base['f32_gray'], 'zip:3')
cp('zip_pred3_f64_separate', base['f64_separate'], 'zip:3')
cp('zstd_u16_bigendian', base['u16_bigendian'], 'zstd')

# JPEG is lossy: the expected planes are what Pillow decodes.
smooth = (np.add.outer(np.arange(32), np.arange(48)) * 2).astype(np.uint8)
tifffile.imwrite(os.path.join(out, 'gray_src.tif'), smooth, photometric='minisblack')
jpeg = os.path.join(out, 'jpeg_gray.tif')
subprocess.run(['tiffcp', '-c', 'jpeg', os.path.join(out, 'gray_src.tif'), jpeg], check=True)
emit('jpeg_gray', [np.array(Image.open(jpeg)).tobytes()])

# Pillow: 1-bit (white reads as 1) and palette images.
bits = Image.fromarray(rng.integers(0, 2, size=(13, 21), dtype=np.uint8) * 255).convert('1')
bits.save(os.path.join(out, 'pil_1bit.tif'))
emit('pil_1bit', [np.array(Image.open(os.path.join(out, 'pil_1bit.tif'))).astype(np.uint8).tobytes()])
pal = Image.fromarray(rng.integers(0, 6, size=(9, 14), dtype=np.uint8), mode='P')
pal.putpalette([255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 99, 199, 250, 128, 3, 40, 50, 60])
pal.save(os.path.join(out, 'pil_palette.tif'))
back = Image.open(os.path.join(out, 'pil_palette.tif'))
emit('pil_palette', [planes(np.array(back.convert('RGBA')), True)])
emit('pil_palette_index', [np.array(back).tobytes()])

# 2- and 4-bit samples, packed most significant bits first, in a hand-made classic TIFF.
def packed(name, values, nbits, photometric):
    h, w = values.shape
    rowbytes = (w * nbits + 7) // 8
    rows = bytearray()
    for r in values:
        acc, n, row = 0, 0, bytearray()
        for v in r:
            acc = (acc << nbits) | int(v); n += nbits
            if n == 8:
                row.append(acc); acc, n = 0, 0
        if n:
            row.append(acc << (8 - n))
        rows += row
    data = bytes(rows)
    entries = [(256, 3, 1, w), (257, 3, 1, h), (258, 3, 1, nbits), (259, 3, 1, 1), (262, 3, 1, photometric),
               (273, 4, 1, None), (277, 3, 1, 1), (278, 3, 1, h), (279, 4, 1, len(data))]
    ifd_offset = 8
    data_offset = ifd_offset + 2 + 12 * len(entries) + 4
    b = bytearray(b'II*\x00' + struct.pack('<I', ifd_offset))
    b += struct.pack('<H', len(entries))
    for tag, typ, count, value in entries:
        if value is None:
            value = data_offset
        b += struct.pack('<HHI', tag, typ, count) + (struct.pack('<HH', value, 0) if typ == 3 else struct.pack('<I', value))
    b += struct.pack('<I', 0) + data
    with open(os.path.join(out, name + '.tif'), 'wb') as f:
        f.write(b)
    expected = values if photometric == 1 else (2 ** nbits - 1) - values
    emit(name, [expected.astype(np.uint8).tobytes()])

packed('bits2', rng.integers(0, 4, size=(7, 13)), 2, 1)
packed('bits4', rng.integers(0, 16, size=(6, 11)), 4, 1)
packed('bits1_miniswhite', rng.integers(0, 2, size=(5, 19)), 1, 0)
packed('bits4_miniswhite', rng.integers(0, 16, size=(6, 11)), 4, 0)

# The eight orientations of the TIFF standard (where row 0 and column 0 are displayed), applied
# to the array tifffile stores; 6 turns the image clockwise.
stored = rng.integers(0, 255, size=(5, 7), dtype=np.uint8)
shown = {1: stored, 2: np.fliplr(stored), 3: np.rot90(stored, 2), 4: np.flipud(stored), 5: stored.T,
         6: np.rot90(stored, -1), 7: stored[::-1, ::-1].T, 8: np.rot90(stored, 1)}
for o in range(1, 9):
    path = os.path.join(out, 'orientation%d.tif' % o)
    tifffile.imwrite(path, stored, photometric='minisblack', extratags=[(274, 'H', 1, o, True)])
    emit('orientation%d' % o, [np.ascontiguousarray(shown[o]).tobytes()])
)PY";

}  // namespace vorn::test
