"""Helpers of the LgsPositions tests: entities filled with known values, their
comparable contents, and the endpoints of one fresh topic."""
import datetime
import itertools
import sys
import threading
import time

import pytest

import pykelcpp
import ModQuenbirodal
import ModZarvo

Z = ModZarvo.Zarvo
AltAz = ModQuenbirodal.Quenbirodal.AltAz
LONG = datetime.timedelta(seconds=30)  # bound of waits that are expected to end early
_topics = itertools.count()


def factory():
    return pykelcpp.DroFactory.getInstance()


def inproc_kel():
    return factory().getKel("inproc://lgs-tests")


def new_topic(scheme="inproc"):
    return f"{scheme}://lgs-tests/positions-{next(_topics)}"


def altaz(kel, alt, az):
    point = AltAz.staticCreateDataEntity(kel)
    point.setAlt(alt)
    point.setAz(az)
    return point


def filled(kel, seed):
    """A new entity whose members all derive from seed."""
    entity = Z.LgsPositions.staticCreateDataEntity(kel)
    entity.setLgs_position([altaz(kel, seed + 0.1 * i, -seed - 0.01 * i) for i in range(6)])
    entity.setApply_new_position(pykelcpp.SharedVectorBool([(seed + i) % 2 == 0 for i in range(6)]))
    entity.setPreset_with_lpc(Z.LgsPresetWithLpcMode(int(seed) % 2))
    return entity


def contents(entity):
    """Every member of entity as plain Python values."""
    return (
        [(p.getAlt(), p.getAz()) for p in entity.getLgs_position()],
        list(entity.getApply_new_position()),
        int(entity.getPreset_with_lpc()),
    )


class Endpoints:
    """A publisher, a subscriber and an MRV subscriber of one new topic."""

    def __init__(self, properties=None, scheme="inproc"):
        self.topic = new_topic(scheme)
        self.kel = factory().getKel(self.topic)
        props = dict(properties or {})
        lp = Z.LgsPositions
        self.subscriber = lp.staticGetSubscriber(factory(), self.topic, pykelcpp.PsQosList(), props)
        self.mrv = lp.staticGetMrvSubscriber(factory(), self.topic, pykelcpp.PsQosList(), props)
        self.publisher = lp.staticGetPublisher(factory(), self.topic, pykelcpp.PsQosList(), props)

    def close(self):
        for endpoint in (self.publisher, self.subscriber, self.mrv):
            endpoint.close()


@pytest.fixture
def kel():
    return inproc_kel()


@pytest.fixture
def endpoints():
    ends = Endpoints()
    yield ends
    ends.close()


@pytest.fixture
def probe_kel():
    kel = factory().getKel("probe://lgs-tests")
    defaults = kel.getDefaultProperties()
    kel.setReturnNull(False)
    kel.setFailure(None)
    kel.clearCalls()
    yield kel
    kel.setReturnNull(False)
    kel.setFailure(None)
    kel.clearCalls()
    kel.setDefaultProperties(defaults)


class GilWatcher:
    """A thread that counts while it can run Python code. With a long switch
    interval the main thread gives up the interpreter lock only where a call
    releases it, so the count moves exactly while such a call runs."""

    def __init__(self):
        self.count = 0
        self._stop = False
        self._started = threading.Barrier(2)
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        self._started.wait()
        while not self._stop:
            self.count += 1
            time.sleep(0)  # hands the lock back at once

    def __enter__(self):
        self._interval = sys.getswitchinterval()
        sys.setswitchinterval(1000.0)
        self._thread.start()
        self._started.wait()
        return self

    def __exit__(self, *exc):
        self._stop = True
        self._thread.join()
        sys.setswitchinterval(self._interval)
