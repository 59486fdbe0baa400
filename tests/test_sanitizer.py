"""Under `make sanitize` the module runs with AddressSanitizer and UBSan loaded.

Bad inputs that a missing check would turn into an out-of-bounds access must
still end in a Python exception there.
"""
import ctypes
import os

import numpy as np
import pytest

import _vessa_core as core

SANITIZED = os.environ.get("VESSA_SANITIZED") == "1"


@pytest.mark.skipif(not SANITIZED, reason="only meaningful in the sanitized build")
def test_sanitizer_runtime_is_loaded():
    process = ctypes.CDLL(None)
    assert hasattr(process, "__asan_init")


@pytest.mark.parametrize(
    "meiosis, fusion",
    [
        (np.zeros((2, 4, 3)), np.zeros((3, 3, 2))),  # fusion too short for Z
        (np.zeros((2, 2, 5)), np.zeros((3, 3, 2))),  # fusion too short for G
        (np.zeros((2, 2, 2))[:, :, ::2], np.zeros((1, 1, 2))),  # strided meiosis
    ],
)
def test_mismatched_offspring_tables_are_refused(meiosis, fusion):
    with pytest.raises(ValueError):
        core.compute_offspring_tensor(meiosis, fusion)
