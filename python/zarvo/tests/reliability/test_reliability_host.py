"""The modules are guests in the host's process: they leave what others
share as they found it.

- log4cplus belongs to the host: its appenders, configured before the import
  or after it, synchronous or asynchronous, keep receiving lines.
- Another pybind11 module's classes (one built on the same pybind11
  internals, so sharing its common base class) copy, pickle and make objects
  the same whether our modules are imported before or after it, or not at
  all.

Each scenario runs in a fresh interpreter under a watchdog, several times."""
import json

import pytest

from _reliability import WATCHDOG, run_clean_many

# A file appender, plain or asynchronous, configured before the modules are
# imported or after; lines are logged on both sides of the import, while the
# middleware runs. An asynchronous appender writes on log4cplus's own pool.
LOGGING = """
import faulthandler, os, sys, tempfile, time
faulthandler.dump_traceback_later(@WATCHDOG@, exit=True)
import _host_logging

log = os.path.join(tempfile.mkdtemp(), "host.log")
properties = f'''
log4cplus.rootLogger=INFO, F
log4cplus.appender.F=log4cplus::FileAppender
log4cplus.appender.F.File={log}
log4cplus.appender.F.AsyncAppend=@ASYNC@
log4cplus.appender.F.layout=log4cplus::PatternLayout
log4cplus.appender.F.layout.ConversionPattern=%m%n
'''


def logged():
    # Sorted: log4cplus's pool writes asynchronous lines in any order.
    with open(log) as text:
        return sorted(text.read().split())


if "@WHEN@" == "before":
    _host_logging.configure(properties)
    _host_logging.log("host", "before-import")
import pykelcpp, ModZarvo, ModTulmeraxstroke
if "@WHEN@" == "after":
    _host_logging.configure(properties)
# The middleware at work meanwhile: a publish to an asynchronous subscription.
F = pykelcpp.DroFactory.getInstance()
P = ModZarvo.Zarvo.LgsPositions
subscriber = P.staticGetSubscriber(F, "inproc://logging/topic", pykelcpp.PsQosList(), {})
received = []
subscription = P.staticSubscribeAsync(subscriber, P.staticGetDataEventFilter(), lambda s, e: received.append(1))
publisher = P.staticGetPublisher(F, "inproc://logging/topic", pykelcpp.PsQosList(), {})
publisher.publish(publisher.createDataEntity(), 10.0)
for n in range(100):
    _host_logging.log("host", f"after-import-{n}")
expected = sorted((["before-import"] if "@WHEN@" == "before" else []) + [f"after-import-{n}" for n in range(100)])
deadline = time.monotonic() + 60
while (logged() != expected or not received) and time.monotonic() < deadline:
    time.sleep(0.005)
assert logged() == expected, logged()
assert received == [1], received
print("ok")
""".replace("@WATCHDOG@", str(WATCHDOG))


@pytest.mark.parametrize("appender", ["false", "true"], ids=["plain", "asynchronous"])
@pytest.mark.parametrize("when", ["before", "after"])
def test_the_hosts_log4cplus_appenders_keep_logging(run_python, when, appender):
    scenario = LOGGING.replace("@WHEN@", when).replace("@ASYNC@", appender)
    assert set(run_clean_many(run_python, scenario, runs=12, prelude=False)) == {"ok\n"}


# What another pybind11 module's class does, as JSON: each way of copying or
# making an object gives its values or the exception it raised.
OTHER_MODULE = """
import copy, json, pickle, sys
@BEFORE@
import _other_pybind
@AFTER@


class Derived(_other_pybind.Point):
    pass


def outcome(make):
    try:
        made = make()
    except Exception as error:
        return f"{type(error).__name__}: {error}"
    return [type(made).__name__, made.x, made.y] if hasattr(made, "y") else type(made).__name__


def unmade(cls, new=None):
    # An object made by __new__ alone, then given its value by __setstate__.
    made = (new or cls.__new__)(cls)
    made.__setstate__((5.0, 6.0))
    return made


point, derived = _other_pybind.Point(1.0, 2.0), Derived(3.0, 4.0)
base = _other_pybind.Point.__mro__[-2]  # pybind11's common base
outcomes = {
    "copy": outcome(lambda: copy.copy(point)),
    "deepcopy": outcome(lambda: copy.deepcopy(point)),
    "pickle": outcome(lambda: pickle.loads(pickle.dumps(point))),
    "__new__": outcome(lambda: unmade(_other_pybind.Point)),
    "base's __new__": outcome(lambda: unmade(_other_pybind.Point, base.__new__)),
    "subclass copy": outcome(lambda: copy.copy(derived)),
    "subclass deepcopy": outcome(lambda: copy.deepcopy(derived)),
    "subclass __new__": outcome(lambda: unmade(Derived)),
}
print(json.dumps(outcomes, sort_keys=True))
"""

ORDERS = {
    "alone": ("", ""),
    "ours imported before": ("import pykelcpp, ModZarvo, ModTulmeraxstroke", ""),
    "ours imported after": ("", "import pykelcpp, ModZarvo, ModTulmeraxstroke"),
}


def test_another_pybind11_modules_classes_behave_the_same_beside_ours(run_python):
    # Same internals: our classes and the other module's share pybind11's base.
    shared = run_clean_many(run_python, """
        import _other_pybind, pykelcpp
        print(_other_pybind.Point.__mro__[-2] is pykelcpp.Uri.__mro__[-2])
    """, runs=1, prelude=False)
    assert shared == ["True\n"], "the test's module does not share the modules' pybind11 internals"
    seen = {}
    for order, (before, after) in ORDERS.items():
        outputs = run_clean_many(run_python, OTHER_MODULE.replace("@BEFORE@", before).replace("@AFTER@", after),
                                 runs=2, prelude=False)
        assert len(set(outputs)) == 1, outputs
        seen[order] = json.loads(outputs[0])
    alone = seen["alone"]
    assert alone["copy"] == ["Point", 1.0, 2.0] and alone["subclass deepcopy"] == ["Derived", 3.0, 4.0], alone
    for order, outcomes in seen.items():
        assert outcomes == alone, (order, outcomes)
