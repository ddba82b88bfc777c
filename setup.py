"""Builds the extension module _tessera with the project's CMake, for pip and python3 -m build.

The module is configured in release mode without tests and benchmarks, built on all cores
(CMAKE_BUILD_PARALLEL_LEVEL, when set, gives the number of jobs), and installed with its type stub
by CMake's own install rules into the folder the wheel is made from. Nothing of the module is listed
here: the package holds what `cmake --install` installs.
"""
import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


def cmake_version():
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    match = re.search(r"^project\(\s*\w+\s+VERSION\s+([0-9]+(?:\.[0-9]+)*)", text, re.M)
    if not match:
        sys.exit("setup.py: no project(<name> VERSION x.y.z) in CMakeLists.txt")
    return match.group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = pathlib.Path(self.build_temp).resolve() / "cmake"
        target_dir = pathlib.Path(self.get_ext_fullpath(ext.name)).resolve().parent
        configure = ["cmake", "-S", str(ROOT), "-B", str(build_dir),
                     "-DCMAKE_BUILD_TYPE=Release",
                     f"-DPython3_EXECUTABLE={sys.executable}",
                     "-DVORN_BUILD_TESTS=OFF",
                     "-DVORN_BUILD_BENCHMARKS=OFF",
                     "-DVORN_BUILD_PYTHON=ON",
                     "-DVORN_PYTHON_INSTALL_DIR:STRING=."]
        if shutil.which("ninja") and not (build_dir / "CMakeCache.txt").exists():
            configure += ["-G", "Ninja"]
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "_tessera", "--parallel", jobs], check=True)
        subprocess.run(["cmake", "--install", str(build_dir), "--prefix", str(target_dir)], check=True)


# Setuptools' folders apart from the CMake build folders in build/ and from the sources.
BUILD_BASE = "build-pip"
os.makedirs(ROOT / BUILD_BASE, exist_ok=True)

setup(
    version=cmake_version(),
    packages=[],  # the one module comes from the CMake build
    ext_modules=[Extension("_tessera", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": BUILD_BASE}, "egg_info": {"egg_base": BUILD_BASE}},
)
