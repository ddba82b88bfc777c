# The Java bridge's test stand-in (tests/java): where the build put its archives, fixture files that
# describe an image for it, its voxel formula, and child interpreters that import the module with or
# without KELP_JARS_DIR (the runtime folders are fixed when the module is imported).
import json
import os
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pytest

import _tessera


def jars_dir():
    """The folder of scifio-itk-bridge.jar and bioformats_package.jar, beside the built module; a skip
    without a JDK (the build then makes none), a failure when a JDK is there but the folder is not."""
    folder = pathlib.Path(_tessera.__file__).resolve().parent.parent / "tests" / "java" / "jars"
    if (folder / "scifio-itk-bridge.jar").is_file() and (folder / "bioformats_package.jar").is_file():
        return str(folder)
    if shutil.which("javac") is None:
        pytest.skip("no JDK: the Java bridge stand-in is not built")
    pytest.fail(f"a JDK is installed but the Java bridge stand-in is not at {folder}")


def info(x, y, z, t, c, pixel_type=1, components=1, little_endian=True, interleaved=True, extra=()):
    """The "info" entries of an image: sizes X, Y, Z, T, C, spacings of 1, pixel type code,
    components, byte order and layout, then `extra`."""
    entries = [("SizeX", x), ("SizeY", y), ("SizeZ", z), ("SizeT", t), ("SizeC", c)]
    entries += [("PixelsPhysicalSize" + d, 1) for d in "XYZTC"]
    entries += [("PixelType", pixel_type), ("RGBChannelCount", components),
                ("LittleEndian", "true" if little_endian else "false"),
                ("Interleaved", "true" if interleaved else "false"), ("UseLUT", "false")]
    return entries + list(extra)


def write_fixture(path, entries):
    """The magic line, then a "key=value" line per entry (line feeds and backslashes escaped)."""
    lines = ["STANDIN-BF 1"]
    for key, value in entries:
        lines.append(f"{key}=" + str(value).replace("\\", "\\\\").replace("\n", "\\n"))
    pathlib.Path(path).write_text("\n".join(lines) + "\n")
    return str(path)


PIXEL_TYPES = {np.dtype(np.int8): 0, np.dtype(np.uint8): 1, np.dtype(np.int16): 2, np.dtype(np.uint16): 3,
               np.dtype(np.int32): 4, np.dtype(np.uint32): 5, np.dtype(np.float32): 6, np.dtype(np.float64): 7}


def formula(x, y, z, t, c, dtype, component=0):
    """The stand-in's voxels as arrays of shape (T, C, Z, Y, X): x + 3y + 5z + 7t + 11c + 13k, wrapped
    to an integer type's bits."""
    tt, cc, zz, yy, xx = np.meshgrid(np.arange(t), np.arange(c), np.arange(z), np.arange(y), np.arange(x),
                                     indexing="ij")
    values = xx + 3 * yy + 5 * zz + 7 * tt + 11 * cc + 13 * component
    return values.astype(np.int64).astype(dtype)


def run_child(script, jars, **arguments):
    """Runs `script` in a new interpreter that imports _tessera with KELP_JARS_DIR set to `jars` (or
    unset when None) and returns the JSON it prints last. `arguments` reach it as ARGS."""
    env = dict(os.environ)
    env.pop("JAVA_TOOL_OPTIONS", None)  # the JVM would report it on standard error
    env.pop("KELP_JARS_DIR", None)
    if jars is not None:
        env["KELP_JARS_DIR"] = jars
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    code = "import json, sys\nARGS = json.loads(sys.argv[1])\n" + script
    done = subprocess.run([sys.executable, "-c", code, json.dumps(arguments)], env=env, capture_output=True,
                          text=True, timeout=240)
    assert done.returncode == 0, done.stderr[-4000:]
    return json.loads(done.stdout.strip().splitlines()[-1])
