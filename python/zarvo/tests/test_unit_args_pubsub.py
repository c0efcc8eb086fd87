"""The eight unit-argument structures end to end through the in-process
transport: every member arrives as it was sent, whichever way it is read."""
import math
import struct

import pytest

import pykelcpp
import ModQuenbirodal
import ModZarvo
from pubsub_readers import LONG, READERS, Endpoints

Z = ModZarvo.Zarvo
AltAz = ModQuenbirodal.Quenbirodal.AltAz
INT32_MIN, INT32_MAX = -2**31, 2**31 - 1


def bits(value):
    """A double as its bytes, so that NaN and -0.0 compare exactly."""
    return struct.pack("<d", value)


def altaz(kel, alt, az):
    point = AltAz.staticCreateDataEntity(kel)
    point.setAlt(alt)
    point.setAz(az)
    return point


# structure -> (value setter, value reader as plain data, samples of
# (unit, value maker taking the kel))
STRUCTURES = {
    "EnablePositionStreamArgs": ("setEnabled", lambda e: e.getEnabled(),
                                 [(1, lambda k: True), (INT32_MIN, lambda k: False), (INT32_MAX, lambda k: True)]),
    "SetActiveArgs": ("setActive", lambda e: e.getActive(),
                      [(2, lambda k: True), (0, lambda k: False), (-1, lambda k: True)]),
    "SetJlmIgnoreArgs": ("setIgnore", lambda e: e.getIgnore(),
                         [(3, lambda k: True), (7, lambda k: False), (INT32_MAX, lambda k: True)]),
    "SetJlmParkPosArgs": ("setPark_pos", lambda e: int(e.getPark_pos()),
                          [(4, lambda k: Z.LgsJlmParkPos.HOMEPOS), (5, lambda k: Z.LgsJlmParkPos.CENTER),
                           (6, lambda k: Z.LgsJlmParkPos(5))]),
    "SetOffsetPosArgs": ("setOffset", lambda e: (bits(e.getOffset().getAlt()), bits(e.getOffset().getAz())),
                         [(5, lambda k: altaz(k, 0.25, -0.5)), (1, lambda k: altaz(k, -0.0, math.inf)),
                          (INT32_MIN, lambda k: altaz(k, math.nan, 1e-300))]),
    "SetLaserDetuningArgs": ("setDetuned", lambda e: e.getDetuned(),
                             [(6, lambda k: True), (1, lambda k: False), (-7, lambda k: True)]),
    "SetFocusOffsetArgs": ("setOffset", lambda e: bits(e.getOffset()),
                           [(1, lambda k: -0.0), (2, lambda k: math.nan), (3, lambda k: -math.inf),
                            (4, lambda k: 1.5e4)]),
    "SetOpsStateArgs": ("setOperational_state", lambda e: int(e.getOperational_state()),
                        [(1, lambda k: Z.LgsOperationalState.READY), (2, lambda k: Z.PROPAGATE),
                         (3, lambda k: Z.LgsOperationalState(7))]),
}
NAMES = list(STRUCTURES)


def filled(name, kel, unit, make_value):
    setter, _, _ = STRUCTURES[name]
    entity = getattr(Z, name).staticCreateDataEntity(kel)
    entity.setUnit(unit)
    getattr(entity, setter)(make_value(kel))
    return entity


def contents(name, entity):
    return entity.getUnit(), STRUCTURES[name][1](entity)


@pytest.fixture(params=NAMES)
def ends(request):
    endpoints = Endpoints(getattr(Z, request.param))
    yield request.param, endpoints
    endpoints.close()


@pytest.mark.parametrize("reader", READERS, ids=READERS.keys())
def test_members_arrive_as_sent(ends, reader):
    name, endpoints = ends
    samples = [filled(name, endpoints.kel, unit, make) for unit, make in STRUCTURES[name][2]]
    expected = [contents(name, s) for s in samples]

    def publish():
        for sample in samples:
            endpoints.publisher.publish(sample, 5.0)

    received = READERS[reader](endpoints, publish)
    assert all(type(r) is getattr(Z, name) and all(r is not s for s in samples) for r in received)
    assert [contents(name, r) for r in received] == (expected[-1:] if reader == "readMostRecent" else expected)


def test_publish_with_timestamp_and_event(ends):
    name, endpoints = ends
    unit, make = STRUCTURES[name][2][1]
    sent = filled(name, endpoints.kel, unit, make)
    endpoints.publisher.publishWithTimestamp(12.5, sent, LONG)
    [event] = endpoints.subscriber.readDataEvents(endpoints.default_filter(), 0, LONG)
    assert type(event).__name__ == name + "DataEvent"
    assert event.hasValidData() is True and event.getSourceTimestamp() == 12.5
    assert contents(name, event.getData()) == contents(name, sent)


def test_entity_of_the_publisher_and_the_instance_publisher(ends):
    name, endpoints = ends
    unit, make = STRUCTURES[name][2][2]
    sent = endpoints.publisher.createDataEntity()
    assert type(sent) is getattr(Z, name)
    sent.setUnit(unit)
    getattr(sent, STRUCTURES[name][0])(make(endpoints.kel))
    instance = endpoints.publisher.createInstancePublisher(sent)
    assert type(instance).__name__ == name + "InstancePublisher"
    instance.publish(sent, LONG)
    [received] = endpoints.subscriber.read(0)
    assert contents(name, received) == contents(name, sent)
    from_subscriber = endpoints.subscriber.createDataEntity()
    assert type(from_subscriber) is getattr(Z, name)


@pytest.mark.parametrize("name", NAMES)
def test_uri_endpoints(name):
    endpoints = Endpoints(getattr(Z, name), address=pykelcpp.Uri)
    try:
        unit, make = STRUCTURES[name][2][0]
        sent = filled(name, endpoints.kel, unit, make)
        endpoints.publisher.publish(sent, LONG)
        assert [contents(name, r) for r in endpoints.subscriber.read(0)] == [contents(name, sent)]
    finally:
        endpoints.close()


@pytest.mark.parametrize("name", NAMES)
def test_publish_refuses_another_structure(name):
    endpoints = Endpoints(getattr(Z, name))
    try:
        other = NAMES[(NAMES.index(name) + 1) % len(NAMES)]
        foreign = getattr(Z, other).staticCreateDataEntity(endpoints.kel)
        for call in (lambda: endpoints.publisher.publish(foreign, LONG),
                     lambda: endpoints.publisher.publish(None, LONG),
                     lambda: endpoints.publisher.createInstancePublisher(foreign)):
            with pytest.raises(TypeError):
                call()
        assert endpoints.subscriber.read(0) == []
    finally:
        endpoints.close()
