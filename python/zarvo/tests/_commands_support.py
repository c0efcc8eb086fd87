"""Helpers of the command-interface tests: one argument of known values per
command, a readable summary of any argument, Python implementations of the
twelve commands, and servers and clients on fresh in-process addresses."""
import concurrent.futures
import itertools
import threading

import pytest

import pykelcpp
import ModQuenbirodal
import ModZarvo

Z = ModZarvo.Zarvo
C = Z.Commands
AltAz = ModQuenbirodal.Quenbirodal.AltAz
WAIT = 30.0  # bound, in seconds, of waits that are expected to end early

COMMANDS = ("SetAsterism", "SetTrackingMode", "SetOpsMode", "EnablePositionStream", "SetActive", "SetJlmIgnore",
            "SetJlmParkPos", "SetJlmOffsetPos", "SetFsmOffsetPos", "SetLaserDetuning", "SetFocusOffset",
            "SetOpsState")

_hosts = itertools.count()


def factory():
    return pykelcpp.DroFactory.getInstance()


def new_host(scheme="inproc"):
    return f"{scheme}://commands-{next(_hosts)}"


def altaz(kel, alt, az):
    point = AltAz.staticCreateDataEntity(kel)
    point.setAlt(alt)
    point.setAz(az)
    return point


def unit_args(cls, kel, unit, setter, value):
    entity = cls.staticCreateDataEntity(kel)
    entity.setUnit(unit)
    getattr(entity, setter)(value)
    return entity


def argument(name, kel):
    """The argument of command `name`, every member set to a distinct value."""
    if name == "SetAsterism":
        entity = Z.LgsPositions.staticCreateDataEntity(kel)
        entity.setLgs_position([altaz(kel, 0.001 * (i + 1), -0.002 * (i + 1)) for i in range(6)])
        entity.setApply_new_position(pykelcpp.SharedVectorBool([True, False, True, True, False, True]))
        entity.setPreset_with_lpc(Z.PRESET_WITH_LPC)
        return entity
    return {
        "SetTrackingMode": lambda: Z.LgsTrackingMode.SKY,
        "SetOpsMode": lambda: Z.LgsOperationalMode.INSTRUMENT_2,
        "EnablePositionStream": lambda: unit_args(Z.EnablePositionStreamArgs, kel, 2, "setEnabled", True),
        "SetActive": lambda: unit_args(Z.SetActiveArgs, kel, 3, "setActive", True),
        "SetJlmIgnore": lambda: unit_args(Z.SetJlmIgnoreArgs, kel, 4, "setIgnore", True),
        "SetJlmParkPos": lambda: unit_args(Z.SetJlmParkPosArgs, kel, 5, "setPark_pos", Z.HOMEPOS),
        "SetJlmOffsetPos": lambda: unit_args(Z.SetOffsetPosArgs, kel, 6, "setOffset", altaz(kel, 0.25, -0.5)),
        "SetFsmOffsetPos": lambda: unit_args(Z.SetOffsetPosArgs, kel, 1, "setOffset", altaz(kel, 1e-3, 2e-3)),
        "SetLaserDetuning": lambda: unit_args(Z.SetLaserDetuningArgs, kel, 2, "setDetuned", True),
        "SetFocusOffset": lambda: unit_args(Z.SetFocusOffsetArgs, kel, 3, "setOffset", -1234.5),
        "SetOpsState": lambda: unit_args(Z.SetOpsStateArgs, kel, 4, "setOperational_state", Z.PROPAGATE),
    }[name]()


# The Python class each command's argument arrives as.
ARGUMENT_CLASSES = {
    "SetAsterism": Z.LgsPositions, "SetTrackingMode": Z.LgsTrackingMode, "SetOpsMode": Z.LgsOperationalMode,
    "EnablePositionStream": Z.EnablePositionStreamArgs, "SetActive": Z.SetActiveArgs,
    "SetJlmIgnore": Z.SetJlmIgnoreArgs, "SetJlmParkPos": Z.SetJlmParkPosArgs, "SetJlmOffsetPos": Z.SetOffsetPosArgs,
    "SetFsmOffsetPos": Z.SetOffsetPosArgs, "SetLaserDetuning": Z.SetLaserDetuningArgs,
    "SetFocusOffset": Z.SetFocusOffsetArgs, "SetOpsState": Z.SetOpsStateArgs,
}

# The value member of each unit-argument class.
_VALUE_GETTERS = {
    Z.EnablePositionStreamArgs: "getEnabled", Z.SetActiveArgs: "getActive", Z.SetJlmIgnoreArgs: "getIgnore",
    Z.SetJlmParkPosArgs: "getPark_pos", Z.SetOffsetPosArgs: "getOffset", Z.SetLaserDetuningArgs: "getDetuned",
    Z.SetFocusOffsetArgs: "getOffset", Z.SetOpsStateArgs: "getOperational_state",
}


def summary(name, arg):
    """Command name, argument class and every member value, as text."""
    cls = type(arg)
    if cls is Z.LgsPositions:
        values = ([(p.getAlt(), p.getAz()) for p in arg.getLgs_position()], list(arg.getApply_new_position()),
                  int(arg.getPreset_with_lpc()))
    elif cls in _VALUE_GETTERS:
        value = getattr(arg, _VALUE_GETTERS[cls])()
        if isinstance(value, AltAz):
            value = (value.getAlt(), value.getAz())
        elif not isinstance(value, (bool, float)):
            value = int(value)  # an enumeration
        values = (arg.getUnit(), value)
    else:
        values = int(arg)
    return f"{name}:{cls.__name__}:{values!r}"


class Service:
    """All twelve commands, answered synchronously with the summary of what
    arrived; every call is recorded as (command, argument)."""

    def __init__(self):
        self.calls = []

    def _answer(self, name, arg):
        self.calls.append((name, arg))
        return summary(name, arg)


class AsyncService(Service):
    """All twelve commands, answered through futures: already completed ones,
    or ones a Python thread completes later (deferred=True)."""

    def __init__(self, deferred=False):
        super().__init__()
        self.pool = concurrent.futures.ThreadPoolExecutor(max_workers=2) if deferred else None

    def _answer(self, name, arg):
        if self.pool is not None:
            return self.pool.submit(super()._answer, name, arg)
        return completed_future(super()._answer(name, arg))


def _command(name):
    def method(self, arg):
        return self._answer(name, arg)
    method.__name__ = name
    return method


for _name in COMMANDS:
    setattr(Service, _name, _command(_name))


class Host:
    """A server on a fresh in-process host, and clients of its services."""

    def __init__(self, scheme="inproc", properties=None):
        self.address = new_host(scheme)
        self.kel = factory().getKel(self.address)
        self.server = factory().createServer(self.address, pykelcpp.RrQosList(), properties or {})

    def register(self, name, implementation, asynchronous=False):
        module = C.CommandsAsyncService if asynchronous else C.CommandsSyncService
        module.registerService(self.server, name, implementation)
        return f"{self.address}/{name}"

    def client(self, name, asynchronous=False, properties=None):
        module = C.CommandsAsync if asynchronous else C.CommandsSync
        client = module.staticGetClient(factory(), f"{self.address}/{name}", pykelcpp.RrQosList(), properties or {})
        assert client is not None
        return client

    def close(self):
        self.server.close()


def completed_future(value):
    future = concurrent.futures.Future()
    future.set_result(value)
    return future


def failed_future(exception):
    future = concurrent.futures.Future()
    future.set_exception(exception)
    return future


def in_threads(count, target):
    """Runs target on count new threads, concurrently, and waits for all of them."""
    threads = [threading.Thread(target=target) for _ in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def reply(result):
    """The reply of a command: a str from a synchronous client, the value of
    the future from an asynchronous one (waited for first)."""
    if isinstance(result, str):
        return result
    assert result.wait_for(WAIT) == pykelcpp.FutureStatus.ready
    return result.get()


@pytest.fixture
def host():
    h = Host()
    yield h
    h.close()
