"""The typed stubs shipped beside the native modules agree with them: mypy's
stubtest imports each module and compares every name and signature."""

import subprocess
import sys

import pytest

from pathlib import Path

from support.manifest import dotted_names

CONFIG = Path(__file__).with_name("stubtest.ini")

pytest.importorskip("mypy")


@pytest.mark.parametrize("module", dotted_names())
def test_stub_matches_module(module):
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", "--concise", "--mypy-config-file", str(CONFIG), module],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
