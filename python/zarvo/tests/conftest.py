"""Shared helpers of the ModZarvo tests."""
import importlib.util
import os
import subprocess
import sys
from pathlib import Path

import pytest


def _module_dir(name):
    spec = importlib.util.find_spec(name)
    return Path(spec.origin).parent if spec is not None and spec.origin else None


# The test-only native hooks live next to the module folder, not in it.
MODULE_DIR = _module_dir("ModZarvo")
TESTING_DIR = Path(os.environ["ZARVO_TESTING_DIR"]) if os.environ.get("ZARVO_TESTING_DIR") else (
    MODULE_DIR.parent / "python-testing" if MODULE_DIR else None)
if TESTING_DIR is not None and str(TESTING_DIR) not in sys.path:
    sys.path.insert(0, str(TESTING_DIR))


def _run_python(code, *, flags=(), timeout=120, env=None, prefix=()):
    """Runs `code` in a fresh interpreter (under the command `prefix`, if any)
    that finds ModZarvo and the test hooks."""
    paths = [str(p) for p in (MODULE_DIR, TESTING_DIR) if p is not None]
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(paths + [full_env.get("PYTHONPATH", "")]).rstrip(os.pathsep)
    full_env.update(env or {})
    return subprocess.run([*prefix, sys.executable, *flags, "-c", code], capture_output=True, text=True,
                          timeout=timeout, env=full_env)


@pytest.fixture
def run_python():
    return _run_python


@pytest.fixture(scope="session")
def module_dir():
    assert MODULE_DIR is not None, "ModZarvo is not importable"
    return MODULE_DIR
