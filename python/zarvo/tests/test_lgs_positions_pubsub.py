"""LgsPositions end to end through the in-process transport: every way of
publishing and reading gives back every member as it was sent; filters,
data events, subscriptions and their argument rules."""
import datetime
import threading

import pytest

import pykelcpp
from _lgs_positions_support import LONG, Z, contents, endpoints, factory, filled, kel  # noqa: F401

State = pykelcpp.InstanceState
Event = pykelcpp.InstanceEvent


def default_filter():
    return Z.LgsPositions.staticGetDataEventFilter()


def read_all(ends, kel):
    return [contents(e) for e in ends.subscriber.read(0)]


# Each reader takes one published sample from the endpoints and returns the
# entity that carries it.
READERS = {
    "read": lambda ends, kel: ends.subscriber.read(1)[0],
    "readInstance": lambda ends, kel: ends.subscriber.readInstance(filled(kel, 99)),
    "readInstanceValue": lambda ends, kel: _read_value(ends, kel),
    "loanedRead": lambda ends, kel: ends.subscriber.loanedRead().getData(),
    "loanedReadInstance": lambda ends, kel: ends.subscriber.loanedReadInstance(filled(kel, 99)).getData(),
    "readDataEvents": lambda ends, kel: ends.subscriber.readDataEvents(default_filter(), 1, LONG)[0].data,
    "readMostRecent": lambda ends, kel: ends.mrv.readMostRecent(LONG)[0],
}


def _read_value(ends, kel):
    value = Z.LgsPositions.staticCreateDataEntity(kel)
    assert ends.subscriber.readInstanceValue(filled(kel, 99), value) is True
    return value


@pytest.mark.parametrize("with_timestamp", [False, True], ids=["publish", "publishWithTimestamp"])
@pytest.mark.parametrize("reader", READERS.values(), ids=READERS.keys())
def test_every_member_arrives_as_sent(kel, endpoints, reader, with_timestamp):
    sent = filled(kel, 3)
    if with_timestamp:
        endpoints.publisher.publishWithTimestamp(1.5, sent, LONG)
    else:
        endpoints.publisher.publish(sent, LONG)
    received = reader(endpoints, kel)
    assert type(received) is Z.LgsPositions and received is not sent
    assert contents(received) == contents(sent)


def test_samples_are_copies_in_publish_order(kel, endpoints):
    samples = [filled(kel, seed) for seed in range(4)]
    for sample in samples:
        endpoints.publisher.publish(sample, LONG)
    samples[0].setPreset_with_lpc(Z.LgsPresetWithLpcMode.PRESET_WITH_LPC)
    assert read_all(endpoints, kel) == [contents(filled(kel, seed)) for seed in range(4)]
    assert endpoints.subscriber.read(0) == []
    assert endpoints.subscriber.loanedRead() is None


def test_data_event_members(kel, endpoints):
    endpoints.publisher.publishWithTimestamp(2, filled(kel, 4), LONG)
    [event] = endpoints.subscriber.readDataEvents(default_filter(), 0, LONG)
    assert event.hasValidData() is True
    assert event.getSourceTimestamp() == event.sourceTimestamp == 2.0
    assert event.getInstanceState() == event.state == State.ALIVE
    assert event.getInstanceEvent() == event.event == Event.DATA_AVAILABLE
    data = event.getData()
    assert event.data is data and contents(data) == contents(filled(kel, 4))
    for name in ("data", "event", "state", "sourceTimestamp"):
        with pytest.raises(AttributeError):
            setattr(event, name, None)


def test_publish_timestamp_is_passed_unchanged(kel, endpoints):
    endpoints.publisher.publishWithTimestamp(1.5, filled(kel, 0), LONG)
    endpoints.publisher.publishWithTimestamp(-7, filled(kel, 0), 1.0)
    stamps = [e.sourceTimestamp for e in endpoints.subscriber.readDataEvents(default_filter(), 0, LONG)]
    assert stamps == [1.5, -7.0]


@pytest.mark.parametrize("state, delivered", [(State.ANY, 1), (State.ALIVE, 1), (State.NOT_ALIVE, 0)])
def test_read_data_events_through_a_filter(kel, endpoints, state, delivered):
    endpoints.publisher.publish(filled(kel, 5), LONG)
    flt = default_filter().setInstanceState(state)
    assert len(endpoints.subscriber.readDataEvents(flt, 0, datetime.timedelta(0))) == delivered


def test_instance_publisher_and_publisher_base_methods(kel, endpoints):
    publisher = Z.LgsPositions.staticGetPublisher(factory(), endpoints.topic, pykelcpp.PsQosList(), {})
    assert isinstance(publisher, Z.LgsPositionsInstancePublisher)
    assert publisher.getKel() is kel
    made = publisher.createDataEntity()
    assert type(made) is Z.LgsPositions
    instance_publisher = publisher.createInstancePublisher(filled(kel, 6))
    assert type(instance_publisher) is Z.LgsPositionsInstancePublisher
    del publisher  # the only owner: the instance publisher lives on
    instance_publisher.publish(filled(kel, 6), LONG)
    assert read_all(endpoints, kel) == [contents(filled(kel, 6))]
    assert type(endpoints.subscriber.createDataEntity()) is Z.LgsPositions
    instance_publisher.close()


class TestFilter:
    def test_new_filter(self):
        flt = default_filter()
        assert flt.getInstance() is None and flt.instance is None
        assert int(flt.getInstanceState()) == 2 == int(flt.state)
        assert flt.getInstanceEvents() == set() == flt.events

    def test_setter_changes_filter_and_returns_a_copy(self):
        first = default_filter()
        second = first.setInstanceState(State.ALIVE)
        assert second is not first and type(second) is type(first)
        assert first.state == second.state == State.ALIVE
        second.setInstanceState(State.NOT_ALIVE)
        assert first.state == State.ALIVE

    def test_chained_setters_change_the_first_filter_once(self):
        first = default_filter()
        first.setInstanceState(State.NOT_ALIVE).setInstanceEvents({Event.DISPOSED})
        assert first.state == State.NOT_ALIVE and first.events == set()

    def test_properties_change_the_filter_in_place(self, kel):
        flt = default_filter()
        entity = filled(kel, 1)
        flt.state = State.ALIVE
        flt.events = frozenset({Event.CREATED, Event.DISPOSED})
        flt.instance = entity
        assert flt.getInstanceState() == State.ALIVE
        assert flt.getInstanceEvents() == {Event.CREATED, Event.DISPOSED}
        assert flt.getInstance() is entity
        flt.instance = None
        assert flt.instance is None
        assert flt.setInstance(entity).getInstance() is entity
        assert flt.setInstance(None).instance is None and flt.instance is None

    def test_event_sets_are_new_each_time(self):
        flt = default_filter().setInstanceEvents(frozenset({Event.CREATED}))
        first, second = flt.getInstanceEvents(), flt.events
        assert first == second == {Event.CREATED} and first is not second
        first.add(Event.DISPOSED)
        assert flt.events == {Event.CREATED}

    @pytest.mark.parametrize("method, prop, bad", [
        ("setInstanceEvents", "events", [Event.CREATED]),
        ("setInstanceEvents", "events", {Event.CREATED, None}),
        ("setInstanceEvents", "events", {1}),
        ("setInstanceEvents", "events", None),
        ("setInstanceState", "state", None),
        ("setInstanceState", "state", 1),
        ("setInstanceState", "state", Event.CREATED),
        ("setInstance", "instance", 1),
    ], ids=["events list", "events with None", "events int", "events None", "state None", "state int",
            "state of other enum", "instance int"])
    def test_refused_values_leave_the_filter_unchanged(self, method, prop, bad):
        flt = default_filter().setInstanceEvents({Event.DISPOSED})
        before = (flt.instance, flt.state, flt.events)
        with pytest.raises(TypeError):
            getattr(flt, method)(bad)
        with pytest.raises(TypeError):
            setattr(flt, prop, bad)
        assert (flt.instance, flt.state, flt.events) == before

    @pytest.mark.parametrize("prop", ["instance", "state", "events"])
    def test_properties_cannot_be_deleted(self, prop):
        with pytest.raises(AttributeError):
            delattr(default_filter(), prop)


class TestSubscriptions:
    def test_polled_callbacks_run_inside_poll_on_the_polling_thread(self, kel, endpoints):
        calls = []

        def callback(subscriber, event):
            calls.append((subscriber, threading.get_ident(), contents(event.data), event.state))
            return True  # a result is dropped

        subscription = Z.LgsPositions.staticSubscribe(endpoints.subscriber, default_filter(), callback)
        assert type(subscription) is pykelcpp.Subscription
        for seed in (1, 2):
            endpoints.publisher.publish(filled(kel, seed), LONG)
        assert calls == []
        assert endpoints.subscriber.poll(10, LONG) == 2
        assert [c[0] for c in calls] == [endpoints.subscriber] * 2
        assert all(c[0] is endpoints.subscriber for c in calls)
        assert {c[1] for c in calls} == {threading.get_ident()}
        assert [c[2] for c in calls] == [contents(filled(kel, 1)), contents(filled(kel, 2))]
        assert endpoints.subscriber.poll(10, datetime.timedelta(0)) == 0

    def test_async_callbacks_run_on_another_thread(self, kel, endpoints):
        calls, done = [], threading.Event()

        def callback(subscriber, event):
            calls.append((subscriber is endpoints.subscriber, threading.get_ident(), contents(event.getData())))
            if len(calls) == 2:
                done.set()

        subscription = Z.LgsPositions.staticSubscribeAsync(endpoints.subscriber, default_filter(), callback)
        for seed in (1, 2):
            endpoints.publisher.publish(filled(kel, seed), LONG)
        assert done.wait(LONG.total_seconds())
        assert [c[0] for c in calls] == [True, True]
        assert threading.get_ident() not in {c[1] for c in calls}
        assert [c[2] for c in calls] == [contents(filled(kel, 1)), contents(filled(kel, 2))]
        del subscription

    def test_notifier_gets_the_subscriber_alone(self, kel, endpoints):
        calls, done = [], threading.Event()

        def notify(*args):
            calls.append(args)
            done.set()

        subscription = Z.LgsPositions.staticSubscribeAsyncNotifier(endpoints.subscriber, default_filter(), notify)
        endpoints.publisher.publish(filled(kel, 1), LONG)
        assert done.wait(LONG.total_seconds())
        assert len(calls[0]) == 1 and calls[0][0] is endpoints.subscriber
        subscription.cancel()

    def test_dropping_the_subscription_ends_deliveries(self, kel, endpoints):
        calls = []
        subscription = Z.LgsPositions.staticSubscribe(endpoints.subscriber, default_filter(),
                                                      lambda s, e: calls.append(e))
        del subscription
        endpoints.publisher.publish(filled(kel, 1), LONG)
        assert endpoints.subscriber.poll(0, datetime.timedelta(0)) == 0 and calls == []

    @pytest.mark.parametrize("static", ["staticSubscribe", "staticSubscribeAsync", "staticSubscribeAsyncNotifier"])
    @pytest.mark.parametrize("args", [
        lambda ends: (ends.subscriber, default_filter(), None),
        lambda ends: (ends.subscriber, default_filter(), 5),
        lambda ends: (ends.subscriber, None, print),
        lambda ends: (None, default_filter(), print),
        lambda ends: (ends.mrv, default_filter(), print),
    ], ids=["callable None", "not callable", "filter None", "subscriber None", "wrong subscriber"])
    def test_refused_arguments_subscribe_nothing(self, kel, endpoints, static, args):
        with pytest.raises(TypeError):
            getattr(Z.LgsPositions, static)(*args(endpoints))
        endpoints.publisher.publish(filled(kel, 1), LONG)
        assert endpoints.subscriber.poll(0, datetime.timedelta(0)) == 0


class TestArgumentRules:
    CALLS = {
        "publish entity None": lambda ends, kel: ends.publisher.publish(None, 1.0),
        "publish timeout int": lambda ends, kel: ends.publisher.publish(filled(kel, 1), 1),
        "publish timeout None": lambda ends, kel: ends.publisher.publish(filled(kel, 1), None),
        "publish timeout str": lambda ends, kel: ends.publisher.publish(filled(kel, 1), "1.0"),
        "timestamp str": lambda ends, kel: ends.publisher.publishWithTimestamp("1.5", filled(kel, 1), 1.0),
        "timestamp None": lambda ends, kel: ends.publisher.publishWithTimestamp(None, filled(kel, 1), 1.0),
        "instance publisher None": lambda ends, kel: ends.publisher.createInstancePublisher(None),
        "read count -1": lambda ends, kel: ends.subscriber.read(-1),
        "read count float": lambda ends, kel: ends.subscriber.read(1.0),
        "read count 2**64": lambda ends, kel: ends.subscriber.read(2 ** 64),
        "readInstance None": lambda ends, kel: ends.subscriber.readInstance(None),
        "readInstanceValue None": lambda ends, kel: ends.subscriber.readInstanceValue(filled(kel, 1), None),
        "loanedReadInstance None": lambda ends, kel: ends.subscriber.loanedReadInstance(None),
        "readDataEvents filter None": lambda ends, kel: ends.subscriber.readDataEvents(None, 0, 1.0),
        "readDataEvents timeout int": lambda ends, kel: ends.subscriber.readDataEvents(default_filter(), 0, 0),
        "poll count -1": lambda ends, kel: ends.subscriber.poll(-1, 1.0),
        "poll timeout int": lambda ends, kel: ends.subscriber.poll(1, 1),
        "readMostRecent timeout int": lambda ends, kel: ends.mrv.readMostRecent(0),
        "readMostRecent timeout None": lambda ends, kel: ends.mrv.readMostRecent(None),
    }

    @pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
    def test_type_errors_call_nothing(self, kel, endpoints, call):
        endpoints.publisher.publish(filled(kel, 8), LONG)
        with pytest.raises(TypeError) as raised:
            call(endpoints, kel)
        assert "incompatible function arguments" in str(raised.value)
        # Nothing was published or taken: exactly the one sample is queued.
        assert read_all(endpoints, kel) == [contents(filled(kel, 8))]

    def test_nan_timeout_is_refused(self, kel, endpoints):
        with pytest.raises(ValueError, match="timeout is NaN"):
            endpoints.publisher.publish(filled(kel, 1), float("nan"))
        with pytest.raises(ValueError, match="timeout is NaN"):
            endpoints.mrv.readMostRecent(float("nan"))
        assert endpoints.subscriber.read(0) == []

    @pytest.mark.parametrize("timeout", [float("inf"), -float("inf"), 1e300, -1e300, datetime.timedelta.max,
                                         datetime.timedelta.min],
                             ids=["inf", "-inf", "huge", "-huge", "timedelta max", "timedelta min"])
    def test_timeouts_beyond_the_range_are_taken(self, kel, endpoints, timeout):
        # There is room and a value: the calls return at once whatever the timeout.
        endpoints.publisher.publish(filled(kel, 1), timeout)
        assert [contents(e) for e in endpoints.mrv.readMostRecent(timeout)] == [contents(filled(kel, 1))]
        assert read_all(endpoints, kel) == [contents(filled(kel, 1))]
