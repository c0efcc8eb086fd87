"""Timeouts at the edges of their range: negative ones behave like zero
whatever their size, huge ones wait until the awaited thing comes (or are
refused with ValueError), and the rr.timeout_ms property accepts only what a
deadline can hold. Never a native RuntimeError, never a wrapped-around
timeout."""
import pytest

from _reliability import run_clean

SETUP = """
import datetime
import _commands_testing
from datetime import timedelta
READY, TIMEOUT = pykelcpp.FutureStatus.ready, pykelcpp.FutureStatus.timeout


def later(action, *args):
    # Runs action soon on another thread, once the caller is waiting.
    timer = threading.Timer(0.2, action, args)
    timer.start()
    return timer


pending = []


def future(state):
    # A native future over a Python one: pending, completed, or completed soon.
    # The Python future is kept: one dropped unfinished breaks its promise.
    python_future = concurrent.futures.Future()
    pending.append(python_future)
    if state == "completed":
        python_future.set_result("done")
    elif state == "completed soon":
        later(python_future.set_result, "done")
    return _commands_testing.pyFutToKel(python_future)


class Slow:
    # Answers after the client's polling budget, so that it waits for real.
    def SetActive(self, argument):
        time.sleep(0.05)
        return "ok"


host = fresh("host")
server = F.createServer(host, pykelcpp.RrQosList(), {})
C.CommandsSyncService.registerService(server, "slow", Slow())
argument = COMMANDS["SetActive"][0](1)


def command(kind, timeout_ms):
    client = getattr(C, kind).staticGetClient(F, host + "/slow", pykelcpp.RrQosList(), {"rr.timeout_ms": timeout_ms})
    reply = client.SetActive(argument)
    return reply if isinstance(reply, str) else reply.get()
"""

# wait_for of a future wrapper: (timeout, state of the future, outcome)
WAIT_FOR = {
    "one day back": ("timedelta(days=-1)", "pending", "TIMEOUT"),
    "minus 86400 s": ("-86400.0", "pending", "TIMEOUT"),
    "minus 1 us": ("timedelta(microseconds=-1)", "pending", "TIMEOUT"),
    "minus 9.2e15 s": ("-9.2e15", "pending", "TIMEOUT"),
    "timedelta.min": ("timedelta.min", "pending", "TIMEOUT"),
    "minus 86400 s, completed": ("-86400.0", "completed", "READY"),
    "timedelta.max": ("timedelta.max", "completed soon", "READY"),
    "9.2e15 s": ("9.2e15", "completed soon", "READY"),
    "1e300 s": ("1e300", "pending", "ValueError"),
    "infinity": ("float('inf')", "pending", "ValueError"),
}


@pytest.mark.parametrize("case", list(WAIT_FOR))
def test_future_wait_for(run_python, case):
    timeout, state, outcome = WAIT_FOR[case]
    out = run_clean(run_python, SETUP, f"""
        try:
            print(future({state!r}).wait_for({timeout}) == {outcome})
        except ValueError:
            print({outcome!r} == "ValueError")
        server.close()
    """)
    assert out == "True\n"


# Blocking calls of the publish/subscribe family and the connect future with
# timeouts at the edges; each prints what it gave.
CALLS = {
    "connect, one day back": ("""
        nobody = C.CommandsSync.staticGetClient(F, host + "/nobody", pykelcpp.RrQosList(), {})
        print(nobody.asyncConnect().wait_for(-86400.0) == TIMEOUT)
    """, "True"),
    "connect, timedelta.max": ("""
        late = C.CommandsSync.staticGetClient(F, host + "/late", pykelcpp.RrQosList(), {"rr.timeout_ms": "60000"})
        connect = late.asyncConnect()
        later(C.CommandsSyncService.registerService, server, "late", Slow())
        print(connect.wait_for(timedelta.max) == READY)
    """, "True"),
    "poll, one day back": ("""
        sub = Z.LgsPositions.staticGetSubscriber(F, fresh("t"), pykelcpp.PsQosList(), {})
        subscription = Z.LgsPositions.staticSubscribe(sub, Z.LgsPositions.staticGetDataEventFilter(), lambda s, e: None)
        print(sub.poll(0, timedelta(days=-1)))
    """, "0"),
    "poll, 9.2e15 s": ("""
        topic = fresh("t")
        sub = Z.LgsPositions.staticGetSubscriber(F, topic, pykelcpp.PsQosList(), {})
        subscription = Z.LgsPositions.staticSubscribe(sub, Z.LgsPositions.staticGetDataEventFilter(), lambda s, e: None)
        pub = Z.LgsPositions.staticGetPublisher(F, topic, pykelcpp.PsQosList(), {})
        later(pub.publish, positions(1), 60.0)
        print(sub.poll(1, 9.2e15))
    """, "1"),
    "readMostRecent, minus 86400 s": ("""
        mrv = Z.LgsPositions.staticGetMrvSubscriber(F, fresh("t"), pykelcpp.PsQosList(), {})
        print(len(mrv.readMostRecent(-86400.0)))
    """, "0"),
    "readMostRecent, 9.2e15 s": ("""
        topic = fresh("t")
        mrv = Z.LgsPositions.staticGetMrvSubscriber(F, topic, pykelcpp.PsQosList(), {})
        pub = Z.LgsPositions.staticGetPublisher(F, topic, pykelcpp.PsQosList(), {})
        later(pub.publish, positions(1), 60.0)
        print(len(mrv.readMostRecent(9.2e15)))
    """, "1"),
    "readDataEvents, 9.2e15 s": ("""
        topic = fresh("t")
        sub = Z.LgsPositions.staticGetSubscriber(F, topic, pykelcpp.PsQosList(), {})
        pub = Z.LgsPositions.staticGetPublisher(F, topic, pykelcpp.PsQosList(), {})
        later(pub.publish, positions(1), 60.0)
        print(len(sub.readDataEvents(Z.LgsPositions.staticGetDataEventFilter(), 0, 9.2e15)))
    """, "1"),
    "publish on a full queue, 9.2e15 s": ("""
        topic = fresh("t")
        sub = Z.LgsPositions.staticGetSubscriber(F, topic, pykelcpp.PsQosList(), {"ps.queue_depth": "1"})
        subscription = Z.LgsPositions.staticSubscribe(sub, Z.LgsPositions.staticGetDataEventFilter(), lambda s, e: None)
        pub = Z.LgsPositions.staticGetPublisher(F, topic, pykelcpp.PsQosList(), {})
        pub.publish(positions(1), 60.0)
        later(sub.poll, 1, 60.0)
        pub.publish(positions(2), 9.2e15)
        print("published")
    """, "published"),
    "readMostRecent, timedelta.max": ("""
        # Beyond what the binding converts (64 bits of microseconds).
        mrv = Z.LgsPositions.staticGetMrvSubscriber(F, fresh("t"), pykelcpp.PsQosList(), {})
        try:
            mrv.readMostRecent(timedelta.max)
        except ValueError:
            print("refused")
    """, "refused"),
    "publish on a full queue, minus 9.2e15 s": ("""
        topic = fresh("t")
        sub = Z.LgsPositions.staticGetSubscriber(F, topic, pykelcpp.PsQosList(), {"ps.queue_depth": "1"})
        subscription = Z.LgsPositions.staticSubscribe(sub, Z.LgsPositions.staticGetDataEventFilter(), lambda s, e: None)
        pub = Z.LgsPositions.staticGetPublisher(F, topic, pykelcpp.PsQosList(), {})
        pub.publish(positions(1), 60.0)
        try:
            pub.publish(positions(2), -9.2e15)
        except pykelcpp.TimeoutException:
            print("timed out")
    """, "timed out"),
}


@pytest.mark.parametrize("case", list(CALLS))
def test_blocking_call_timeout(run_python, case):
    code, printed = CALLS[case]
    out = run_clean(run_python, SETUP, code, "server.close()")
    assert out == printed + "\n"


# rr.timeout_ms of a client: accepted (the command is answered) or refused
# when the client is made, with KelException naming the property.
TIMEOUT_PROPERTY = {
    "9.2e12 ms": ("9200000000000", "ok"),
    "2**63 - 1 ms": (str(2**63 - 1), "ok"),
    "2**63 ms": (str(2**63), "refused"),
    "2**64 - 1 ms": (str(2**64 - 1), "refused"),
    "2**64 ms": (str(2**64), "refused"),
}


@pytest.mark.parametrize("kind", ["CommandsSync", "CommandsAsync"])
@pytest.mark.parametrize("case", list(TIMEOUT_PROPERTY))
def test_request_timeout_property(run_python, case, kind):
    value, outcome = TIMEOUT_PROPERTY[case]
    out = run_clean(run_python, SETUP, f"""
        try:
            print(command({kind!r}, {value!r}))
        except pykelcpp.KelException as error:
            expect("rr.timeout_ms" in str(error), "message:", error)
            expect(type(error) is pykelcpp.KelException, "type:", type(error))
            print("refused")
        server.close()
    """)
    assert out == outcome + "\n"
