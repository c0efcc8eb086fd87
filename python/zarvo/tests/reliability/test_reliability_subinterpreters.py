"""Sub-interpreters: every module the project builds works in the main
interpreter only. An import in a sub-interpreter, legacy or isolated, fails
with ImportError, whether the main interpreter imported the module before or
not; the main interpreter's imports are not disturbed, and the process ends
cleanly."""
import importlib.util
import pathlib
import textwrap

import pytest

from _reliability import LIMIT, WATCHDOG


def module_folders(module_dir):
    # The shipped modules, the test-only ones and the benchmark's.
    testing = pathlib.Path(importlib.util.find_spec("_zarvo_testing").origin).parent
    return [folder for folder in (module_dir, testing, module_dir.parent / "python-bench") if folder.is_dir()]


# Test-only modules that stand for the host's own (plain pybind11), not the project's.
HOSTS_OWN = {"_host_logging", "_other_pybind"}

SCRIPT = """
import faulthandler, importlib, sys
faulthandler.dump_traceback_later(@WATCHDOG@, exit=True)
import _testcapi, _xxsubinterpreters as interpreters
sys.path[:0] = @PATHS@
MODULES = @MODULES@

# Run in a sub-interpreter: tries each module and prints what happened. It
# also tries what used to deadlock when the sub-interpreter was destroyed: an
# asynchronous subscription made there.
ATTEMPT = '''
import sys
sys.path[:0] = @PATHS@
for name in @MODULES@:
    try:
        __import__(name)
    except ImportError as error:
        print(f"{name}: {error}")
    else:
        print(f"{name}: imported")
try:
    import pykelcpp, ModZarvo
    F = pykelcpp.DroFactory.getInstance()
    Z = ModZarvo.Zarvo
    sub = Z.LgsPositions.staticGetSubscriber(F, "inproc://sub-interpreter", pykelcpp.PsQosList(), {})
    held = Z.LgsPositions.staticSubscribeAsync(sub, Z.LgsPositions.staticGetDataEventFilter(), print)
except ImportError:
    pass
'''


def in_sub_interpreters():
    # Legacy ones (shared object allocator, single-phase modules allowed),
    # then an isolated one; each is destroyed afterwards.
    print("--- legacy, run_in_subinterp", flush=True)
    assert _testcapi.run_in_subinterp(ATTEMPT) == 0
    for isolated in (False, True):
        print(f"--- {'isolated' if isolated else 'legacy'}, created", flush=True)
        interp = interpreters.create(isolated=isolated)
        interpreters.run_string(interp, ATTEMPT)
        interpreters.destroy(interp)


def in_main_interpreter():
    for name in MODULES:
        importlib.import_module(name)
    # Re-imports keep working, and the modules do.
    del sys.modules["ModZarvo"]
    first = importlib.import_module("ModZarvo")
    assert importlib.import_module("ModZarvo") is first
    import pykelcpp
    Z = first.Zarvo
    F = pykelcpp.DroFactory.getInstance()
    sub = Z.LgsPositions.staticGetSubscriber(F, "inproc://main-interpreter", pykelcpp.PsQosList(), {})
    got = []
    polled = Z.LgsPositions.staticSubscribe(sub, Z.LgsPositions.staticGetDataEventFilter(), lambda s, e: got.append(1))
    pub = Z.LgsPositions.staticGetPublisher(F, "inproc://main-interpreter", pykelcpp.PsQosList(), {})
    pub.publish(pub.createDataEntity(), 10.0)
    assert sub.poll(0, 10.0) == 1 and got == [1]


ORDER
print("--- done", flush=True)
"""

ORDERS = {
    "imported in the main interpreter first": "in_main_interpreter()\nin_sub_interpreters()",
    "imported in a sub-interpreter first": "in_sub_interpreters()\nin_main_interpreter()",
}


@pytest.mark.parametrize("order", list(ORDERS))
def test_every_module_refuses_sub_interpreters(run_python, module_dir, order):
    folders = module_folders(module_dir)
    modules = sorted({path.name.split(".")[0] for folder in folders for path in folder.glob("*.so")} - HOSTS_OWN)
    assert {"pykelcpp", "ModVarnu", "ModZarvo", "ModTulmeraxstroke", "_kel_testing"} <= set(modules), modules
    code = (SCRIPT.replace("ORDER", ORDERS[order]).replace("@WATCHDOG@", str(WATCHDOG))
            .replace("@PATHS@", repr([str(f) for f in folders])).replace("@MODULES@", repr(modules)))
    result = run_python(textwrap.dedent(code), timeout=LIMIT)
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    refused = [f"{name}: module {name} does not support loading in subinterpreters" for name in modules]
    assert result.stdout.splitlines() == [
        "--- legacy, run_in_subinterp", *refused,
        "--- legacy, created", *refused,
        "--- isolated, created", *refused,
        "--- done"]
