"""Maneuver end to end through the in-process transport."""
import datetime
import itertools

import pytest

import pykelcpp
import ModTulmeraxstroke

R = ModTulmeraxstroke.Tulmerax.Rous
Maneuver = R.Maneuver
LONG = datetime.timedelta(seconds=30)  # bound of waits that are expected to end at once
SAMPLES = [(0, False, True), (65535, True, False), (1, True, True), (300, False, False)]
_topics = itertools.count()


def factory():
    return pykelcpp.DroFactory.getInstance()


def filled(kel, counter, status, in_progress):
    entity = Maneuver.staticCreateDataEntity(kel)
    entity.setCounter_act(counter)
    entity.setStatus(status)
    entity.setManeuver_in_progress(in_progress)
    return entity


def contents(entity):
    return entity.getCounter_act(), entity.getStatus(), entity.getManeuver_in_progress()


class Endpoints:
    def __init__(self, address=str):
        topic = f"inproc://maneuver/{next(_topics)}"
        self.kel = factory().getKel(topic)
        args = (factory(), address(topic), pykelcpp.PsQosList(), {})
        self.subscriber = Maneuver.staticGetSubscriber(*args)
        self.mrv = Maneuver.staticGetMrvSubscriber(*args)
        self.publisher = Maneuver.staticGetPublisher(*args)

    def close(self):
        for endpoint in (self.publisher, self.subscriber, self.mrv):
            endpoint.close()


@pytest.fixture(params=[str, pykelcpp.Uri], ids=["str address", "Uri address"])
def ends(request):
    endpoints = Endpoints(request.param)
    assert (type(endpoints.publisher), type(endpoints.subscriber), type(endpoints.mrv)) == (
        R.ManeuverPublisher, R.ManeuverSubscriber, R.ManeuverMrvSubscriber)
    yield endpoints
    endpoints.close()


def default_filter():
    return Maneuver.staticGetDataEventFilter()


def polled(ends, publish):
    seen = []
    subscription = Maneuver.staticSubscribe(ends.subscriber, default_filter(),
                                            lambda sub, event: seen.append(event.getData()))
    publish()
    ends.subscriber.poll(0, LONG)
    del subscription  # kept until the poll is over: dropping it unsubscribes
    return seen


def loaned(ends, publish):
    publish()
    copies = []
    while (loan := ends.subscriber.loanedRead()) is not None:
        copies.append(loan.getData().clone())  # the view ends with the loan
        loan.close()
    return copies


# Each reader publishes through `publish` and returns the entities that carry
# the samples, oldest first; the most-recent reader gives the last one only.
READERS = {
    "read": lambda ends, publish: (publish(), ends.subscriber.read(0))[1],
    "readDataEvents": lambda ends, publish: (publish(), [
        e.data for e in ends.subscriber.readDataEvents(default_filter(), 0, LONG)])[1],
    "loanedRead": loaned,
    "readMostRecent": lambda ends, publish: (publish(), ends.mrv.readMostRecent(LONG))[1],
    "staticSubscribe": polled,
}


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
    [event] = ends.subscriber.readDataEvents(default_filter(), 0, LONG)
    assert type(event) is R.ManeuverDataEvent
    assert event.hasValidData() is True and event.sourceTimestamp == 3.25
    assert contents(event.data) == (4242, True, False)


def test_publish_refuses_another_class(ends):
    for bad in (None, default_filter(), 5):
        with pytest.raises(TypeError):
            ends.publisher.publish(bad, LONG)
    assert ends.subscriber.read(0) == []
