"""Interpreter-lock rules of the LgsPositions family, and the objects that
outlive their loan or callback. Scenarios that could hang or crash run in a
fresh interpreter with a time bound."""
import sys
import threading
import time

import pytest

import pykelcpp
from _lgs_positions_support import LONG, Z, Endpoints, GilWatcher, contents, factory, filled, kel  # noqa: F401

_kelbind_testing = pytest.importorskip("_kelbind_testing")


def default_filter():
    return Z.LgsPositions.staticGetDataEventFilter()


def while_main_thread_waits(action, call):
    """Runs call on this thread; action runs on a helper thread that can only
    get the interpreter lock once call has released it: with a long switch
    interval this thread keeps the lock until it blocks. Returns call's
    result and whether action ran."""
    ran = threading.Event()
    gate = threading.Barrier(2)

    def helper():
        gate.wait()
        action()
        ran.set()

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        thread = threading.Thread(target=helper)
        thread.start()
        while gate.n_waiting == 0:
            time.sleep(0)
        gate.wait()  # last to arrive: this thread goes on holding the lock
        result = call()
    finally:
        sys.setswitchinterval(interval)
    thread.join()
    return result, ran.is_set()


class TestLockReleased:
    def test_poll_lets_another_thread_publish(self, kel):
        ends = Endpoints()
        seen = []
        subscription = Z.LgsPositions.staticSubscribe(ends.subscriber, default_filter(),
                                                      lambda s, e: seen.append(contents(e.data)))
        result, ran = while_main_thread_waits(lambda: ends.publisher.publish(filled(kel, 2), LONG),
                                              lambda: ends.subscriber.poll(1, LONG))
        assert (result, ran, seen) == (1, True, [contents(filled(kel, 2))])
        del subscription
        ends.close()

    @pytest.mark.parametrize("call", [
        lambda ends: ends.mrv.readMostRecent(LONG),
        lambda ends: ends.subscriber.readDataEvents(default_filter(), 1, LONG),
    ], ids=["readMostRecent", "readDataEvents"])
    def test_blocking_reads_let_another_thread_publish(self, kel, call):
        ends = Endpoints()
        result, ran = while_main_thread_waits(lambda: ends.publisher.publish(filled(kel, 3), LONG),
                                              lambda: call(ends))
        assert ran and len(result) == 1
        ends.close()

    def test_publish_lets_another_thread_make_room(self, kel):
        # A polled subscription's queue of depth one is full after one sample:
        # the next publish waits until another thread polls.
        ends = Endpoints({"ps.queue_depth": "1"})
        seen = []
        subscription = Z.LgsPositions.staticSubscribe(ends.subscriber, default_filter(),
                                                      lambda subscriber, event: seen.append(contents(event.data)))
        ends.publisher.publish(filled(kel, 1), LONG)
        _, ran = while_main_thread_waits(lambda: ends.subscriber.poll(1, LONG),
                                         lambda: ends.publisher.publish(filled(kel, 2), LONG))
        assert ran and seen == [contents(filled(kel, 1))]
        assert ends.subscriber.poll(0, LONG) == 1
        assert seen == [contents(filled(kel, 1)), contents(filled(kel, 2))]
        del subscription
        ends.close()

    @pytest.mark.parametrize("waiting", [1, 3], ids=["one waiting callback", "three waiting callbacks"])
    def test_callbacks_waiting_without_the_lock_hold_up_no_other_subscription(self, kel, waiting):
        # Each waiting callback keeps a middleware thread while it waits with
        # the lock released (as a hardware call would); another subscription's
        # callback gets each sample meanwhile, published one at a time.
        ends = Endpoints()
        others = [Z.LgsPositions.staticGetSubscriber(factory(), ends.topic, pykelcpp.PsQosList(), {})
                  for _ in range(waiting)]
        release, changed = threading.Event(), threading.Condition()
        inside, seen = [0], []

        def wait(subscriber, event):
            with changed:
                inside[0] += 1
                changed.notify_all()
            release.wait(2 * LONG.total_seconds())

        def record(subscriber, event):
            with changed:
                seen.append(contents(event.data))
                changed.notify_all()

        subscriptions = [Z.LgsPositions.staticSubscribeAsync(other, default_filter(), wait) for other in others]
        subscriptions.append(Z.LgsPositions.staticSubscribeAsync(ends.subscriber, default_filter(), record))
        try:
            for seed in range(10):
                ends.publisher.publish(filled(kel, seed), LONG)
                with changed:
                    served = changed.wait_for(lambda: len(seen) == seed + 1 and inside[0] == waiting,
                                              LONG.total_seconds())
                assert served and not release.is_set(), (inside[0], len(seen))
            assert seen == [contents(filled(kel, seed)) for seed in range(10)]
        finally:
            release.set()
            subscriptions.clear()
            for other in others:
                other.close()
            ends.close()


# Calls that keep the interpreter lock throughout; each takes the objects of
# one Endpoints with one sample queued.
LOCK_KEEPING = {
    "accessors": lambda o: (o["entity"].getLgs_position(), o["entity"].setLgs_position(o["entity"].getLgs_position()),
                            o["entity"].getApply_new_position(), o["entity"].getPreset_with_lpc(),
                            o["entity"].setPreset_with_lpc(Z.LgsPresetWithLpcMode.BLIND_PRESET),
                            o["entity"].clone(), o["entity"].keyEquals(o["entity"]), o["entity"].hasKey()),
    "shapes and statics": lambda o: (Z.LgsPositions.getLgs_positionShape(), Z.LgsPositions.staticMakeVector(),
                                     Z.LgsPositions.staticGetDataEventFilter(),
                                     Z.LgsPositions.staticCreateDataEntity(o["kel"])),
    "endpoint statics": lambda o: (  # made and dropped, never closed: a publisher's close releases the lock
        Z.LgsPositions.staticGetSubscriber(factory(), o["topic"], pykelcpp.PsQosList(), {}),
        Z.LgsPositions.staticGetPublisher(factory(), pykelcpp.Uri(o["topic"]), pykelcpp.PsQosList(), {}),
        Z.LgsPositions.staticGetMrvSubscriber(factory(), o["topic"], pykelcpp.PsQosList(), {})),
    "subscribe": lambda o: Z.LgsPositions.staticSubscribe(o["subscriber"], default_filter(), print),
    "filter": lambda o: default_filter().setInstance(o["entity"]).setInstanceState(pykelcpp.InstanceState.ALIVE),
    "entity factories": lambda o: (o["publisher"].createDataEntity(), o["subscriber"].createDataEntity(),
                                   o["publisher"].createInstancePublisher(o["entity"])),
    "loan": lambda o: (o["loan"].getData(), o["loan"].close()),
    "event": lambda o: (o["event"].data, o["event"].state, o["event"].getSourceTimestamp()),
    "closes": lambda o: (o["subscriber"].close(), o["mrv"].close()),
}


@pytest.fixture
def objects(kel):
    ends = Endpoints()
    for seed in range(3):
        ends.publisher.publish(filled(kel, seed), LONG)
    yield {
        "kel": kel, "topic": ends.topic, "entity": filled(kel, 5), "publisher": ends.publisher,
        "subscriber": ends.subscriber, "mrv": ends.mrv, "loan": ends.subscriber.loanedRead(),
        "event": ends.subscriber.readDataEvents(default_filter(), 1, LONG)[0],
    }
    ends.close()


@pytest.mark.parametrize("call", LOCK_KEEPING.values(), ids=LOCK_KEEPING.keys())
def test_calls_that_keep_the_lock(objects, call):
    control = Endpoints()
    with GilWatcher() as watcher:
        before = watcher.count
        for _ in range(20):
            call(objects)
        kept = watcher.count == before
        # The control: a wait that releases the lock lets the watcher count.
        control.mrv.readMostRecent(0.05)
        released = watcher.count > before
    control.close()
    assert kept and released


class TestSafety:
    def test_loan_view_outlives_close_and_release(self, run_python):
        result = run_python("""
import gc, pykelcpp, ModZarvo
Z = ModZarvo.Zarvo
f = pykelcpp.DroFactory.getInstance()
topic = "inproc://lgs-safety/loans"
sub = Z.LgsPositions.staticGetSubscriber(f, topic, pykelcpp.PsQosList(), {})
pub = Z.LgsPositions.staticGetPublisher(f, topic, pykelcpp.PsQosList(), {})
kel = f.getKel(topic)
sample = Z.LgsPositions.staticCreateDataEntity(kel)
sample.setPreset_with_lpc(Z.LgsPresetWithLpcMode.PRESET_WITH_LPC)
for _ in range(3):
    pub.publish(sample, 5.0)
views = []
loan = sub.loanedRead()
view = loan.getData()
assert loan.getData() is view
flt = Z.LgsPositions.staticGetDataEventFilter().setInstance(view)
loan.close()
views.append(view)
loan2 = sub.loanedRead()
views.append(loan2.getData())
del loan, loan2, view
gc.collect()
for _ in range(3):
    pub.publish(Z.LgsPositions.staticCreateDataEntity(kel), 5.0)
    sub.read(0)
assert flt.instance is views[0]
for v in views:
    assert v.getPreset_with_lpc() == Z.LgsPresetWithLpcMode.PRESET_WITH_LPC
    assert len(v.getLgs_position()) == 6
    v.setPreset_with_lpc(Z.LgsPresetWithLpcMode.BLIND_PRESET)
    assert v.getPreset_with_lpc() == Z.LgsPresetWithLpcMode.BLIND_PRESET
del views, flt
gc.collect()
print("ok")
""")
        assert (result.returncode, result.stdout.strip()) == (0, "ok"), result.stderr

    def test_callback_arguments_outlive_the_callback(self, run_python):
        result = run_python("""
import gc, threading, pykelcpp, ModZarvo
Z = ModZarvo.Zarvo
f = pykelcpp.DroFactory.getInstance()
topic = "inproc://lgs-safety/callbacks"
sub = Z.LgsPositions.staticGetSubscriber(f, topic, pykelcpp.PsQosList(), {})
pub = Z.LgsPositions.staticGetPublisher(f, topic, pykelcpp.PsQosList(), {})
kel = f.getKel(topic)
kept, done = [], threading.Event()
def keep(subscriber, event):
    kept.append((subscriber, event, event.data))
    if len(kept) == 2:
        done.set()
polled = Z.LgsPositions.staticSubscribe(sub, Z.LgsPositions.staticGetDataEventFilter(), keep)
async_ = Z.LgsPositions.staticSubscribeAsync(sub, Z.LgsPositions.staticGetDataEventFilter(), keep)
pub.publish(Z.LgsPositions.staticCreateDataEntity(kel), 5.0)
assert sub.poll(0, 5.0) == 1
assert done.wait(30)
del polled, async_
sub.read(0)
gc.collect()
for subscriber, event, data in kept:
    assert subscriber is sub
    assert event.hasValidData() and event.getData() is data and event.state == pykelcpp.InstanceState.ALIVE
    assert len(event.data.getLgs_position()) == 6
    assert subscriber.read(0) == []
# A subscriber that Python dropped reaches a callback as None, never dangling.
seen, done2 = [], threading.Event()
sub2 = Z.LgsPositions.staticGetSubscriber(f, topic, pykelcpp.PsQosList(), {})
notifier = Z.LgsPositions.staticSubscribeAsyncNotifier(
    sub2, Z.LgsPositions.staticGetDataEventFilter(), lambda s: (seen.append(s), done2.set()))
pub.publish(Z.LgsPositions.staticCreateDataEntity(kel), 5.0)
assert done2.wait(30)
assert seen[0] is sub2
del sub2, seen
gc.collect()
print("ok")
""")
        assert (result.returncode, result.stdout.strip()) == (0, "ok"), result.stderr

    def test_async_callback_error_is_reported_and_delivery_goes_on(self, kel, monkeypatch):
        ends = Endpoints()
        reports, seen, done = [], [], threading.Event()
        monkeypatch.setattr(sys, "unraisablehook",
                            lambda u: reports.append((u.exc_type, str(u.exc_value), u.object)))

        def callback(subscriber, event):
            seen.append(contents(event.data))
            if len(seen) == 1:
                raise KeyError("first delivery")
            done.set()

        subscription = Z.LgsPositions.staticSubscribeAsync(ends.subscriber, default_filter(), callback)
        for seed in (1, 2):
            ends.publisher.publish(filled(kel, seed), LONG)
        assert done.wait(LONG.total_seconds())
        assert seen == [contents(filled(kel, 1)), contents(filled(kel, 2))]
        assert reports == [(KeyError, "'first delivery'", callback)]
        del subscription
        ends.close()

    def test_polled_callback_error_leaves_poll(self, kel):
        ends = Endpoints()
        seen = []

        def callback(subscriber, event):
            seen.append(contents(event.data))
            if len(seen) == 1:
                raise ArithmeticError("bad sample")

        subscription = Z.LgsPositions.staticSubscribe(ends.subscriber, default_filter(), callback)
        for seed in (1, 2):
            ends.publisher.publish(filled(kel, seed), LONG)
        with pytest.raises(ArithmeticError, match="bad sample"):
            ends.subscriber.poll(0, LONG)
        assert ends.subscriber.poll(0, LONG) == 1
        assert seen == [contents(filled(kel, 1)), contents(filled(kel, 2))]
        del subscription
        ends.close()

    def test_native_callbacks_are_called_directly(self, kel):
        _kelbind_testing.resetCounts()
        ends = Endpoints()
        polled = Z.LgsPositions.staticSubscribe(ends.subscriber, default_filter(), _kelbind_testing.countEvent)
        ends.publisher.publish(filled(kel, 1), LONG)
        assert ends.subscriber.poll(0, LONG) == 1
        assert _kelbind_testing.counts()["validEvent"] == 1
        del polled
        ends.close()

    def test_closing_never_waits_for_callbacks_waiting_for_the_lock(self, run_python):
        result = run_python("""
import gc, threading, time, pykelcpp, ModZarvo
Z = ModZarvo.Zarvo
f = pykelcpp.DroFactory.getInstance()
delivered = [0]
def slow(subscriber, event):
    delivered[0] += 1
    event.data.getLgs_position()
    time.sleep(0.001)
for round in range(30):
    topic = f"inproc://lgs-safety/close-{round}"
    sub = Z.LgsPositions.staticGetSubscriber(f, topic, pykelcpp.PsQosList(), {})
    mrv = Z.LgsPositions.staticGetMrvSubscriber(f, topic, pykelcpp.PsQosList(), {})
    pub = Z.LgsPositions.staticGetPublisher(f, topic, pykelcpp.PsQosList(), {})
    flt = Z.LgsPositions.staticGetDataEventFilter()
    subscriptions = [Z.LgsPositions.staticSubscribeAsync(sub, flt, slow),
                     Z.LgsPositions.staticSubscribeAsyncNotifier(sub, flt, lambda s: s and s.createDataEntity()),
                     Z.LgsPositions.staticSubscribe(sub, flt, slow)]
    entity = pub.createDataEntity()
    for _ in range(20):
        pub.publish(entity, 5.0)
    loan = sub.loanedRead()
    # Callbacks are now due on middleware threads and wait for the lock held here.
    kind = round % 4
    if kind == 0:
        sub.close()
    elif kind == 1:
        subscriptions.clear()
    elif kind == 2:
        del sub
    else:
        mrv.close(); loan.close(); pub.close()
    gc.collect()
print("ok", delivered[0] > 0)
""", timeout=180)
        assert (result.returncode, result.stdout.strip()) == (0, "ok True"), result.stderr
