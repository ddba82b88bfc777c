"""The test-only module's array conversions, which the oracle tests of C++-only code rely on."""
import numpy as np
import pytest

import _vorn_testing

DTYPES = [np.uint8, np.uint16, np.uint32, np.uint64, np.float32, np.float64,
          np.int8, np.int16, np.int32, np.int64]


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize("shape", [(5, 7), (3, 5, 7), (2, 3, 5, 7)], ids=str)
def test_roundtrip_keeps_values_and_shape(dtype, shape):
    rng = np.random.default_rng(7)
    a = (rng.standard_normal(shape) * 100).astype(dtype)
    back = _vorn_testing.roundtrip(a[::1])
    assert back.dtype == a.dtype
    np.testing.assert_array_equal(back.reshape(shape), a)
    assert back.ndim == 4


def test_non_contiguous_input_is_copied_in_order():
    a = np.arange(60, dtype=np.int16).reshape(6, 10)[:, ::2]
    np.testing.assert_array_equal(_vorn_testing.roundtrip(a)[0, 0], a)


def test_unsupported_dtype_is_refused():
    with pytest.raises(RuntimeError, match="unsupported dtype"):
        _vorn_testing.roundtrip(np.zeros((2, 2), dtype=np.complex64))


@pytest.mark.parametrize("order", [("_tessera", "_vorn_testing"), ("_vorn_testing", "_tessera")])
def test_both_modules_load_into_one_interpreter_in_either_order(order):
    # Each module links the library, flags included; the second copy must not end the process.
    import os
    import subprocess
    import sys
    code = "import {}, {}; import _tessera as t; print(t.Kelp().isEmpty())".format(*order)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=dict(os.environ))
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip().endswith("True")
