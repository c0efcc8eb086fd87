"""Maneuver end to end through the in-process transport."""
import pytest

import pykelcpp
import ModTulmeraxstroke
from pubsub_readers import LONG, READERS, Endpoints

R = ModTulmeraxstroke.Tulmerax.Rous
Maneuver = R.Maneuver
SAMPLES = [(0, False, True), (65535, True, False), (1, True, True), (300, False, False)]


def filled(kel, counter, status, in_progress):
    entity = Maneuver.staticCreateDataEntity(kel)
    entity.setCounter_act(counter)
    entity.setStatus(status)
    entity.setManeuver_in_progress(in_progress)
    return entity


def contents(entity):
    return entity.getCounter_act(), entity.getStatus(), entity.getManeuver_in_progress()


@pytest.fixture(params=[str, pykelcpp.Uri], ids=["str address", "Uri address"])
def ends(request):
    endpoints = Endpoints(Maneuver, request.param)
    assert (type(endpoints.publisher), type(endpoints.subscriber), type(endpoints.mrv)) == (
        R.ManeuverPublisher, R.ManeuverSubscriber, R.ManeuverMrvSubscriber)
    yield endpoints
    endpoints.close()


@pytest.mark.parametrize("reader", READERS, ids=READERS.keys())
def test_members_arrive_as_sent(ends, reader):
    samples = [filled(ends.kel, *values) for values in SAMPLES]

    def publish():
        for sample in samples:
            ends.publisher.publish(sample, 5.0)

    received = READERS[reader](ends, publish)
    assert all(type(r) is Maneuver and all(r is not s for s in samples) for r in received)
    assert [contents(r) for r in received] == (SAMPLES[-1:] if reader == "readMostRecent" else SAMPLES)


def test_instance_publisher_and_timestamp(ends):
    sent = ends.publisher.createDataEntity()
    assert type(sent) is Maneuver
    sent.setCounter_act(4242)
    sent.setStatus(True)
    instance = ends.publisher.createInstancePublisher(sent)
    assert type(instance) is R.ManeuverInstancePublisher
    instance.publishWithTimestamp(3.25, sent, LONG)
    [event] = ends.subscriber.readDataEvents(ends.default_filter(), 0, LONG)
    assert type(event) is R.ManeuverDataEvent
    assert event.hasValidData() is True and event.sourceTimestamp == 3.25
    assert contents(event.data) == (4242, True, False)


def test_publish_refuses_another_class(ends):
    for bad in (None, ends.default_filter(), 5):
        with pytest.raises(TypeError):
            ends.publisher.publish(bad, LONG)
    assert ends.subscriber.read(0) == []
