"""The FFT of img/transform on both engines against NumPy's pocketfft (independent of FFTW and of
Eigen's FFT module)."""
import os
import subprocess
import sys

import numpy as np
import pytest

import _vorn_testing

tr = _vorn_testing.transform

ENGINES = {"vendor": True, "fallback": False}

# (image shape (Z, Y, X) or (Y, X), transform size (nz, ny, nx)): odd and even nx (nx % 4 of 0 and
# 2 take different routes in the fallback engine), prime lengths, padding, a crop at the origin
# (voxels beyond the transform size do not count), single voxels, and a volume of several chunks.
SHAPES = {
    "plane_even": ((6, 8), (1, 6, 8)),
    "plane_odd": ((7, 5), (1, 7, 5)),
    "volume_2mod4": ((3, 5, 6), (4, 6, 6)),
    "volume_primes": ((5, 4, 7), (13, 11, 7)),
    "padded": ((2, 3, 4), (5, 6, 10)),
    "cropped": ((6, 7, 9), (4, 5, 8)),
    "cropped_into_padding": ((2, 3, 9), (2, 3, 8)),
    "single": ((1, 1, 1), (1, 1, 1)),
    "line": ((1, 1, 12), (1, 1, 16)),
    "nx1": ((3, 4, 2), (3, 4, 1)),
    "chunks": ((40, 64, 100), (48, 64, 100)),
}


def reference(x, size):
    """rfftn of the image at the origin of a zero volume of `size`, as a (nz, ny, nx // 2 + 1) array."""
    v = np.asarray(x, dtype=np.float64)
    if v.ndim == 2:
        v = v[np.newaxis]
    return np.fft.rfftn(v, s=size)


def assert_spectrum(actual, expected, x):
    assert actual.shape == expected.shape
    scale = np.linalg.norm(np.asarray(x, dtype=np.float64)) or 1.0
    np.testing.assert_array_less(np.abs(actual - expected), 1e-12 * scale + 1e-300)


@pytest.mark.parametrize("engine", list(ENGINES))
@pytest.mark.parametrize("name", list(SHAPES))
def test_spectrum_equals_numpy(name, engine):
    shape, (nz, ny, nx) = SHAPES[name]
    x = np.random.default_rng(len(name)).normal(0, 10, shape)
    spectrum = tr.fft(x, nx, ny, nz, vendor=ENGINES[engine])
    assert spectrum.shape == (nz, ny, nx // 2 + 1)
    assert_spectrum(spectrum, reference(x, (nz, ny, nx)), x)


DTYPES = [np.uint8, np.int8, np.uint16, np.int16, np.uint32, np.int32, np.uint64, np.int64, np.float32,
          np.float64]


@pytest.mark.parametrize("engine", list(ENGINES))
@pytest.mark.parametrize("dtype", DTYPES, ids=lambda t: np.dtype(t).name)
def test_every_voxel_type_gives_the_spectrum_of_its_values(dtype, engine):
    rng = np.random.default_rng(7)
    info = np.iinfo(dtype) if np.issubdtype(dtype, np.integer) else None
    low, high = (max(info.min, -1000), min(info.max, 1000)) if info else (-1000, 1000)
    x = rng.integers(low, high, (3, 5, 6), endpoint=True).astype(dtype)
    if info is None:
        x = (x + rng.random(x.shape)).astype(dtype)
    assert_spectrum(tr.fft(x, 7, 5, 4, vendor=ENGINES[engine]), reference(x, (4, 5, 7)), x)


@pytest.mark.parametrize("engine", list(ENGINES))
@pytest.mark.parametrize("threads", [0, 1, 7])
@pytest.mark.parametrize("name", ["volume_primes", "padded", "chunks", "single", "plane_odd"])
def test_inverse_returns_the_image(name, threads, engine):
    shape, (nz, ny, nx) = SHAPES[name]
    x = np.random.default_rng(3).normal(0, 1, shape)
    vendor = ENGINES[engine]
    spectrum = tr.fft(x, nx, ny, nz, vendor=vendor, threads=threads)
    assert_spectrum(spectrum, reference(x, (nz, ny, nx)), x)
    volume = x if x.ndim == 3 else x[np.newaxis]
    back, remaining = tr.ifft(spectrum, nx, volume.shape[2], volume.shape[1], volume.shape[0], vendor=vendor,
                              threads=threads)
    np.testing.assert_allclose(back, volume, rtol=0, atol=1e-12 * max(1.0, np.abs(x).max()))
    # The vendor engine transforms the spectrum in its own block and leaves it empty.
    assert remaining == ((0, 0, 0) if vendor else (nx // 2 + 1, ny, nz))


@pytest.mark.parametrize("engine", list(ENGINES))
def test_inverse_crops_the_corner_of_any_spectrum(engine):
    """The inverse of a spectrum that is not the transform of a padded image: NumPy's irfftn."""
    rng = np.random.default_rng(11)
    nz, ny, nx = 5, 6, 9
    spectrum = rng.normal(size=(nz, ny, nx // 2 + 1)) + 1j * rng.normal(size=(nz, ny, nx // 2 + 1))
    expected = np.fft.irfftn(spectrum, s=(nz, ny, nx))
    back, _ = tr.ifft(spectrum, nx, 7, 4, 5, vendor=ENGINES[engine])
    np.testing.assert_allclose(back, expected[:5, :4, :7], rtol=0, atol=1e-13)


@pytest.mark.parametrize("engine", list(ENGINES))
def test_constant_and_single_voxel(engine):
    vendor = ENGINES[engine]
    c = 2.5
    spectrum = tr.fft(np.full((4, 6, 10), c), 10, 6, 4, vendor=vendor)
    expected = np.zeros_like(spectrum)
    expected[0, 0, 0] = c * 10 * 6 * 4
    np.testing.assert_allclose(spectrum, expected, rtol=0, atol=1e-12)
    np.testing.assert_array_equal(tr.fft(np.full((1, 1, 1), -3.0), 1, 1, 1, vendor=vendor), [[[-3.0 + 0j]]])
    assert tr.fft(np.ones((2, 5)), 5, 2, 1, vendor=vendor).shape[2] == 3
    assert tr.fft(np.ones((2, 4)), 4, 2, 1, vendor=vendor).shape[2] == 3


def test_multiply_is_elementwise_without_conjugation():
    np.testing.assert_array_equal(tr.multiply(np.array([[[1 + 2j]]]), np.array([[[3 + 4j]]])), [[[-5 + 10j]]])
    rng = np.random.default_rng(5)
    a = rng.normal(size=(3, 4, 5)) + 1j * rng.normal(size=(3, 4, 5))
    b = rng.normal(size=(3, 4, 5)) + 1j * rng.normal(size=(3, 4, 5))
    np.testing.assert_allclose(tr.multiply(a, b), a * b, rtol=1e-15, atol=0)
    with pytest.raises(RuntimeError, match="complex img multiplies requires same size img as input"):
        tr.multiply(a, b[:2])


def circular_convolution(a, b):
    """sum over s of a[s] b[x - s], indices modulo the volume's extents, by direct summation."""
    out = np.zeros_like(a)
    for s in np.ndindex(a.shape):
        out += a[s] * np.roll(b, s, axis=(0, 1, 2))
    return out


@pytest.mark.parametrize("engine", list(ENGINES))
def test_product_of_spectra_is_circular_convolution(engine):
    vendor = ENGINES[engine]
    rng = np.random.default_rng(9)
    nz, ny, nx = 3, 4, 5
    a = rng.normal(size=(2, 3, 4))
    b = rng.normal(size=(3, 2, 5))
    product = tr.multiply(tr.fft(a, nx, ny, nz, vendor=vendor), tr.fft(b, nx, ny, nz, vendor=vendor))
    back, _ = tr.ifft(product, nx, nx, ny, nz, vendor=vendor)
    pad = lambda v: np.pad(v, [(0, n - s) for n, s in zip((nz, ny, nx), v.shape)])  # noqa: E731
    np.testing.assert_allclose(back, circular_convolution(pad(a), pad(b)), rtol=0, atol=1e-12)


@pytest.mark.parametrize("engine", list(ENGINES))
def test_bad_input_raises(engine):
    vendor = ENGINES[engine]
    with pytest.raises(RuntimeError, match=r"^fft: input img dimension is not supported: <"):
        tr.fft(np.zeros((2, 1, 3, 3)), 4, 4, 1, vendor=vendor)  # two channels
    with pytest.raises(RuntimeError, match="has an axis of length 0"):
        tr.fft(np.zeros((3, 3)), 4, 4, 0, vendor=vendor)
    spectrum = tr.fft(np.ones((3, 3)), 4, 3, 1, vendor=vendor)
    with pytest.raises(RuntimeError, match=r"^ifft: real length 6 does not belong to the spectrum"):
        tr.ifft(spectrum, 6, 1, 1, 1, vendor=vendor)
    with pytest.raises(RuntimeError, match=r"^Try to crop img <.*> with invalid region <"):
        tr.ifft(spectrum, 4, 5, 1, 1, vendor=vendor)
    back, _ = tr.ifft(spectrum, 4, 0, 3, 1, vendor=vendor)
    assert back.size == 0


def test_benchmark_smoke_run():
    script = os.path.join(os.path.dirname(__file__), "..", "..", "benchmarks", "python", "fft_benchmark.py")
    result = subprocess.run([sys.executable, script, "--quick", "--threads", "2"], capture_output=True, text=True,
                            env=os.environ)
    assert result.returncode == 0, result.stderr
    assert "ratio" in result.stdout
