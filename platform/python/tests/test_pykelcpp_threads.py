"""Middleware threads beside the interpreter: one thread state per thread, and a clean exit."""
import threading

import pytest

import pykelcpp
import _kel_testing

WAIT = 30.0  # upper bound for deliveries; tests never assert on durations


class Recorder:
    """Collects (thread ident, thread-state id, value) from callbacks."""

    def __init__(self, expected):
        self.expected = expected
        self.records = []
        self.done = threading.Event()

    def __call__(self, value):
        self.records.append((threading.get_ident(), _kel_testing.threadStateId(), value))
        if len(self.records) >= self.expected:
            self.done.set()
        return value


def states_per_thread(records):
    per_thread = {}
    for ident, state, _ in records:
        per_thread.setdefault(ident, set()).add(state)
    return per_thread


def test_async_callbacks_reuse_one_thread_state_per_middleware_thread():
    count = 200
    recorder = Recorder(count)
    subscriber = _kel_testing.openSubscriber("inproc://threads/async")
    subscription = subscriber.subscribeAsync(recorder)
    assert type(subscription) is pykelcpp.Subscription and subscription.isActive()
    publisher = _kel_testing.openPublisher("inproc://threads/async")
    for value in range(count):
        publisher.publish(value)
    assert recorder.done.wait(WAIT)
    subscription.cancel()
    assert not subscription.isActive()
    assert [value for _, _, value in recorder.records] == list(range(count))
    per_thread = states_per_thread(recorder.records)
    assert threading.get_ident() not in per_thread
    assert all(len(states) == 1 for states in per_thread.values()), per_thread


def test_service_calls_reuse_one_thread_state_per_worker(factory):
    count = 100
    recorder = Recorder(count)
    server = factory.createServer("inproc://threads-host", pykelcpp.RrQosList(), {})
    try:
        _kel_testing.registerEchoService(server, "echo", lambda text: str(recorder(int(text))))
        client = _kel_testing.openEchoClient("inproc://threads-host/echo")
        futures = [client.callAsync(str(i)) for i in range(count)]
        assert [future.get() for future in futures] == [str(i) for i in range(count)]
    finally:
        server.close()
    per_thread = states_per_thread(recorder.records)
    assert threading.get_ident() not in per_thread
    assert all(len(states) == 1 for states in per_thread.values()), per_thread


def test_every_middleware_thread_has_one_state_and_deletes_it_when_it_stops(run_python):
    # Settled, each middleware thread has exactly one thread state: the count
    # of states follows the count of OS threads beside those that were there
    # before the middleware was used (libraries' own threads, which never enter
    # Python). A leaked state would keep the two apart for good. Each server
    # starts four workers (the default), which stop on their own after it
    # closes: the counts are awaited until they show what is asserted, as
    # equal counts alone may still include a closed server's workers.
    result = run_python("""
        import os, time
        import pykelcpp, _kel_testing
        factory = pykelcpp.DroFactory.getInstance()

        def counts():
            return _kel_testing.threadStateCount(), len(os.listdir("/proc/self/task"))

        states, threads = counts()
        foreign = threads - states

        def settled(expected):
            deadline = time.monotonic() + 30
            while True:
                states, threads = counts()
                threads -= foreign
                if expected(states, threads) or time.monotonic() > deadline:
                    return states, threads
                time.sleep(0.01)

        start, _ = settled(lambda states, threads: states == threads)
        for round in range(5):
            server = factory.createServer(f"inproc://states-{round}", pykelcpp.RrQosList(), {})
            _kel_testing.registerEchoService(server, "echo", lambda text: text)
            client = _kel_testing.openEchoClient(f"inproc://states-{round}/echo")
            assert client.call("x") == "x"
            states, threads = settled(lambda states, threads: states == threads >= start + 4)
            assert states == threads >= start + 4, (round, states, threads)
            server.close()
            states, threads = settled(lambda states, threads: states == threads < start + 4)
            assert states == threads < start + 4, (round, states, threads)
        print("ok")
    """, timeout=120)
    assert (result.returncode, result.stderr, result.stdout) == (0, "", "ok\n")


BUSY_PROCESS = """
    import atexit, sys, threading, time

    def report_at_exit():
        # Registered before pykelcpp, so it runs after pykelcpp's exit hook.
        print("states at exit:", _kel_testing.threadStateCount(), flush=True)

    atexit.register(report_at_exit)

    import pykelcpp, _kel_testing

    factory = pykelcpp.DroFactory.getInstance()
    server = factory.createServer("inproc://exit-host", pykelcpp.RrQosList(), {{}})

    def slow_echo(text):
        time.sleep(0.002)
        return text

    _kel_testing.registerEchoService(server, "echo", slow_echo)
    client = _kel_testing.openEchoClient("inproc://exit-host/echo")
    replies = [client.callAsync(str(i)) for i in range(300)]

    received = threading.Event()
    def on_sample(value):
        received.set()
        time.sleep(0.001)

    subscriber = _kel_testing.openSubscriber("inproc://exit/topic")
    subscription = subscriber.subscribeAsync(on_sample)
    publisher = _kel_testing.openPublisher("inproc://exit/topic")
    for value in range(300):
        publisher.publish(value)

    # Both are busy now: deliveries and requests are still queued.
    assert received.wait(30)
    assert replies[0].get() == "0"
    print("leaving", flush=True)
    {ending}
"""


@pytest.mark.parametrize("ending", ["pass", "sys.exit(0)", "del subscription, server"])
def test_exit_while_subscription_and_server_are_busy(run_python, ending):
    result = run_python(BUSY_PROCESS.format(ending=ending), timeout=120)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.splitlines() == ["leaving", "states at exit: 1"]


def test_closing_server_while_python_service_waits_for_the_lock(run_python):
    result = run_python("""
        import threading, time
        import pykelcpp, _kel_testing
        factory = pykelcpp.DroFactory.getInstance()
        for round in range(20):
            server = factory.createServer(f"inproc://close-{round}", pykelcpp.RrQosList(), {})
            entered = threading.Event()
            def service(text):
                entered.set()
                time.sleep(0.001)
                return text
            _kel_testing.registerEchoService(server, "echo", service)
            client = _kel_testing.openEchoClient(f"inproc://close-{round}/echo")
            pending = [client.callAsync(str(i)) for i in range(50)]
            assert entered.wait(30)
            # The main thread holds the lock that the workers' service calls wait for.
            if round % 2:
                server.close()
            del server
            for future in pending:
                future.wait()
        print("done")
    """, timeout=120)
    assert (result.returncode, result.stderr, result.stdout) == (0, "", "done\n")
