"""Objects that keep their own subscription, connection listener or server,
whose callable or service refers back to them, are freed by the garbage
collector like pure-Python cycles, and nothing calls them afterwards; while
they are reachable, their callables keep being called."""
import gc
import time
import weakref

import pytest

import pykelcpp
from _commands_support import WAIT, C, Service, argument, factory, new_host
from _lgs_positions_support import Endpoints, Z, filled


def eventually(condition, what):
    deadline = time.monotonic() + WAIT
    while not condition():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.002)


class Subscriptions:
    """A stream with a control subscription of the same kind, which is not
    held by any holder: once it has seen a sample, a live subscription of the
    holder would have been given it as well (polled: in the same poll)."""

    def __init__(self, kind):
        self.kind = kind
        self.ends = Endpoints()
        self.sample = filled(self.ends.kel, 1.0)
        self.control = []
        self.control_subscription = self.subscribe(self.ends.subscriber, lambda *args: self.control.append(args))

    def subscribe(self, subscriber, callable_):
        filt = Z.LgsPositions.staticGetDataEventFilter()
        static = {"async": Z.LgsPositions.staticSubscribeAsync, "polled": Z.LgsPositions.staticSubscribe,
                  "notifier": Z.LgsPositions.staticSubscribeAsyncNotifier}[self.kind]
        return static(subscriber, filt, callable_)

    def make(self, calls):
        scenario = self

        class Holder:
            def __init__(self):
                self.subscription = scenario.subscribe(scenario.ends.subscriber, self.on_call)

            def on_call(self, *args):
                calls.append(args)

        return Holder()

    def trigger(self):
        seen = len(self.control)
        self.ends.publisher.publish(self.sample, WAIT)
        if self.kind == "polled":
            self.ends.subscriber.poll(0, WAIT)
        eventually(lambda: len(self.control) > seen, "the control subscription")

    def close(self):
        self.control_subscription.cancel()
        self.ends.close()


class Listeners:
    """A client whose service comes and goes, with a control listener."""

    def __init__(self):
        self.address = new_host()
        self.client = C.CommandsSync.staticGetClient(factory(), f"{self.address}/svc", pykelcpp.RrQosList(), {})
        self.control = []
        self.control_registration = self.client.registerConnectionListener(self.control.append)

    def make(self, calls):
        client = self.client

        class Holder:
            def __init__(self):
                self.registration = client.registerConnectionListener(self.on_change)

            def on_change(self, up):
                calls.append(up)

        return Holder()

    def trigger(self):
        seen = len(self.control)
        server = factory().createServer(self.address, pykelcpp.RrQosList(), {})
        C.CommandsSyncService.registerService(server, "svc", Service())
        eventually(lambda: len(self.control) > seen, "the control listener")
        server.close()
        eventually(lambda: len(self.control) > seen + 1, "the control listener")

    def close(self):
        self.client.close()


class Servers:
    """Holders that serve themselves on a server of their own."""

    def __init__(self):
        self.address = new_host()

    def make(self, calls):
        address = self.address

        class Holder(Service):
            def __init__(self):
                super().__init__()
                self.calls = calls
                self.server = factory().createServer(address, pykelcpp.RrQosList(), {"rr.workers": "1"})
                C.CommandsSyncService.registerService(self.server, "svc", self)

        return Holder()

    def trigger(self):
        client = C.CommandsSync.staticGetClient(factory(), f"{self.address}/svc", pykelcpp.RrQosList(), {})
        try:
            client.SetActive(argument("SetActive", factory().getKel(self.address)))
        except pykelcpp.KelException:
            pass  # nobody serves any more
        finally:
            client.close()

    def close(self):
        pass


SCENARIOS = {
    "async subscription": lambda: Subscriptions("async"),
    "notifier subscription": lambda: Subscriptions("notifier"),
    "polled subscription": lambda: Subscriptions("polled"),
    "connection listener": Listeners,
    "server": Servers,
}


@pytest.fixture(params=SCENARIOS.values(), ids=SCENARIOS.keys())
def scenario(request):
    made = request.param()
    yield made
    made.close()


def test_holder_that_only_it_keeps_is_collected_and_called_no_more(scenario):
    calls = []
    holder = scenario.make(calls)
    scenario.trigger()
    eventually(lambda: calls, "the first call")
    freed = weakref.ref(holder)
    del holder
    gc.collect()
    assert freed() is None
    before = len(calls)
    scenario.trigger()
    assert len(calls) == before


def test_holder_reachable_only_through_its_own_cycle_keeps_being_called(scenario):
    calls = []
    kept = [scenario.make(calls)]  # the cycle hangs off a live list
    gc.collect()
    for round_ in (1, 2):
        scenario.trigger()
        eventually(lambda: len(calls) >= round_, "a call after collecting")
        gc.collect()
    assert kept


@pytest.mark.parametrize("kind", ["async", "notifier", "polled"])
def test_callable_shared_with_a_collected_holder_keeps_its_other_subscription(kind):
    scenario = Subscriptions(kind)
    try:
        calls = []
        shared = lambda *args: calls.append(args)  # noqa: E731
        alive = scenario.subscribe(scenario.ends.subscriber, shared)

        class Holder:
            def __init__(self):
                self.subscription = scenario.subscribe(scenario.ends.subscriber, shared)
                self.me = self

        holder = Holder()
        freed = weakref.ref(holder)
        del holder
        gc.collect()
        assert freed() is None
        scenario.trigger()
        eventually(lambda: len(calls) == 1, "the live subscription")
        assert alive.isActive()
    finally:
        scenario.close()
