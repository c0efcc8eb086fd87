"""Shared helpers of the ModTulmeraxstroke tests."""
import importlib.util
import os
import subprocess
import sys
from pathlib import Path

import pytest


def _module_dir(name):
    spec = importlib.util.find_spec(name)
    return Path(spec.origin).resolve().parent if spec is not None and spec.origin else None


MODULE_DIR = _module_dir("ModTulmeraxstroke")
# Test-only native modules are built next to the module folder, not in it.
TESTING_DIR = Path(os.environ["ZARVO_TESTING_DIR"]) if os.environ.get("ZARVO_TESTING_DIR") else (
    MODULE_DIR.parent / "python-testing" if MODULE_DIR else None)


def _run_python(code, *, paths=None, flags=(), timeout=120):
    """Runs `code` in a fresh interpreter whose module path is `paths` (by
    default the module folder and the test-only folder)."""
    if paths is None:
        paths = [p for p in (MODULE_DIR, TESTING_DIR) if p is not None]
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(str(p) for p in paths)
    return subprocess.run([sys.executable, *flags, "-c", code], capture_output=True, text=True, timeout=timeout,
                          env=env)


@pytest.fixture
def run_python():
    return _run_python


@pytest.fixture(scope="session")
def module_dir():
    assert MODULE_DIR is not None, "ModTulmeraxstroke is not importable"
    return MODULE_DIR


@pytest.fixture(scope="session")
def testing_dir():
    assert TESTING_DIR is not None and any(TESTING_DIR.glob("_zarvo_testing*")), (
        f"the test-only module _zarvo_testing is not built in {TESTING_DIR}")
    return TESTING_DIR
