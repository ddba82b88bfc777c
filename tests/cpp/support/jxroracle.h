// JxrDecApp (libjxr-tools) as the oracle of JPEG XR decoding: it decodes streams to TIFF, which
// tifffile reads back into this library's planar layout.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/cpp/support/testpython.h"

namespace vorn::test {

// For each stream path: <path>.raw with JxrDecApp's pixels, channels first (c, y, x), colour
// divided by alpha (rounded half up, 0 where alpha is 0) when the TIFF holds associated alpha.
// Prints the channel count, dtype name and alpha kind of each ("4 uint8 assoc").
inline constexpr const char* kJxrDecodeScript = R"PY(
import subprocess, sys
import numpy as np
import tifffile
for path in sys.argv[1:]:
    out = path + '.tif'
    subprocess.run(['JxrDecApp', '-i', path, '-o', out], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    with tifffile.TiffFile(out) as tif:
        page = tif.pages[0]
        a = page.asarray()
        extra = [int(e) for e in page.extrasamples]
    if a.ndim == 2:
        a = a[..., None]
    kind = 'none'
    if extra:
        kind = 'assoc' if extra[-1] == 1 else 'unassoc'
    if kind == 'assoc' and a.dtype.kind == 'u':
        top = np.iinfo(a.dtype).max
        alpha = a[..., -1:].astype(np.int64)
        colour = a[..., :-1].astype(np.int64)
        q = np.where(alpha == 0, 0, (2 * colour * top + alpha) // np.maximum(2 * alpha, 1))
        a = np.concatenate([np.minimum(q, top), alpha], axis=-1).astype(a.dtype)
    np.ascontiguousarray(np.moveaxis(a, -1, 0)).tofile(path + '.raw')
    print(a.shape[-1], a.dtype.name, kind)
)PY";

inline std::vector<char> readFileBytes(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace vorn::test
