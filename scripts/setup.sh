#!/usr/bin/env bash
# Installs the Debian packages of this project, and provides the Boost >= 1.81 headers (header-only
# use) in a cache folder outside the source tree. This is the only list of packages, in two parts:
# what building and using the module needs, and what the tests, benchmarks and fuzzing add.
#   bash scripts/setup.sh            both parts (scripts/test.sh)
#   bash scripts/setup.sh --module   the first part only (scripts/demo.sh, pip install .)
# Safe to run again: installed packages are skipped.
set -euo pipefail

# Building and using the module: one package a line.
MODULE_PACKAGES=(
  # toolchain
  build-essential
  cmake
  ninja-build
  ccache
  pkg-config
  git
  # libraries
  qt6-base-dev
  libtbb-dev
  libfmt-dev
  libeigen3-dev
  libgoogle-glog-dev
  libgflags-dev
  libcpuinfo-dev
  libtiff-dev
  libhdf5-dev
  zlib1g-dev
  libinsighttoolkit5-dev
  libjxr-dev
  libfreeimage-dev
  libfreeimageplus-dev
  libfftw3-dev
  libceres-dev
  libjpeg62-turbo-dev
  libturbojpeg0-dev
  libpng-dev
  libvtk9-dev
  libassimp-dev
  libglm-dev
  # python module
  python3-dev
  python3-numpy
  pybind11-dev
  libdlpack-dev
  # python packaging: pip install . in a virtual environment, python3 -m build
  python3-venv
  python3-setuptools
  python3-wheel
  python3-build
)

# What the tests, benchmarks and fuzzing add: one package a line.
TEST_PACKAGES=(
  # tests and benchmarks
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  python3-pytest
  python3-scipy
  python3-skimage
  python3-tifffile
  python3-h5py
  python3-pil
  python3-opencv
  python3-torch
  python3-nibabel
  python3-sklearn
  python3-threadpoolctl
  libtiff-tools
  hdf5-tools
  libjxr-tools
  python3-zarr
  python3-vtk9
  python3-meshio
  python3-shapely
  python3-networkx
  # the type stub, checked as a user's type checker reads it
  python3-mypy
  # the Java bridge's test stand-in (javac, jar)
  default-jdk-headless
  # fuzzing (libFuzzer)
  clang
  libclang-rt-14-dev
  # the source layout check
  clang-format
)

PACKAGES=("${MODULE_PACKAGES[@]}")
case "${1:-}" in
  --module) ;;
  "") PACKAGES+=("${TEST_PACKAGES[@]}") ;;
  *) echo "usage: $0 [--module]" >&2; exit 2 ;;
esac

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Boost headers. The system Boost (1.74) is pinned by other dev packages and lacks JSON and the
# flat maps, so the headers of Debian's libboost1.81-dev are unpacked into a cache folder.
BOOST_CACHE="${VORN_BOOST_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vorn-boost}"
boost_version() {
  sed -n 's/^#define BOOST_LIB_VERSION "\(.*\)"/\1/p' "$1/boost/version.hpp" 2>/dev/null
}
have_system_boost=0
if [ -f /usr/include/boost/version.hpp ]; then
  v=$(boost_version /usr/include)
  major=${v%%_*}; minor=${v#*_}; minor=${minor%%_*}
  if [ "${major:-0}" -ge 1 ] && [ "${minor:-0}" -ge 81 ]; then have_system_boost=1; fi
fi
if [ "$have_system_boost" -eq 0 ] && [ ! -f "$BOOST_CACHE/usr/include/boost/json.hpp" ]; then
  echo "setup: unpacking libboost1.81-dev headers into $BOOST_CACHE"
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && apt-get download libboost1.81-dev >/dev/null 2>&1 || { $SUDO apt-get update -q && apt-get download libboost1.81-dev; })
  mkdir -p "$BOOST_CACHE.partial"
  dpkg -x "$tmp"/libboost1.81-dev_*.deb "$BOOST_CACHE.partial"
  rm -rf "$BOOST_CACHE"
  mv "$BOOST_CACHE.partial" "$BOOST_CACHE"
fi
if [ "$have_system_boost" -eq 1 ]; then
  echo "/usr/include" > "${VORN_BOOST_HINT_FILE:-/dev/null}"
else
  echo "$BOOST_CACHE/usr/include" > "${VORN_BOOST_HINT_FILE:-/dev/null}"
fi
