"""Shared helpers of the pykelcpp tests.

The test-only module _kel_testing is built next to the shipped modules, in the
build tree's "python-testing" folder (or the folder named by
KEL_TESTING_MODULE_DIR); it is put on sys.path here.
"""
import importlib.util
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest


def _module_dirs():
    spec = importlib.util.find_spec("pykelcpp")
    if spec is None or spec.origin is None:
        raise RuntimeError("pykelcpp is not importable: build the tree and put <build>/python on the path")
    modules = pathlib.Path(spec.origin).resolve().parent
    testing = os.environ.get("KEL_TESTING_MODULE_DIR") or str(modules.parent / "python-testing")
    return str(modules), testing


MODULE_DIR, TESTING_DIR = _module_dirs()
if TESTING_DIR not in sys.path:
    sys.path.insert(0, TESTING_DIR)


def _run_python(script, timeout=60):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (MODULE_DIR, TESTING_DIR, env.get("PYTHONPATH")) if p)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script)], env=env, capture_output=True,
                          text=True, timeout=timeout)


@pytest.fixture
def run_python():
    """Runs a script in a fresh interpreter that sees the built modules."""
    return _run_python


@pytest.fixture
def factory():
    import pykelcpp
    return pykelcpp.DroFactory.getInstance()


@pytest.fixture
def probe_kel(factory):
    kel = factory.getKel("probe://pykelcpp-tests")
    kel.clearCalls()
    kel.setReturnNull(False)
    kel.setFailure(None)
    yield kel
    kel.setReturnNull(False)
    kel.setFailure(None)
    kel.clearCalls()
