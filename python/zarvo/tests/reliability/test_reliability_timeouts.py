"""Timeouts at the edges of their range: negative ones behave like zero
whatever their size, huge ones (infinity included) wait until the awaited
thing comes, NaN is refused with ValueError, the same for every timeout
argument; and the rr.timeout_ms property accepts only what a deadline can
hold. Never a native RuntimeError, never a wrapped-around timeout."""
import pytest

from _reliability import WATCHDOG, run_clean, run_clean_many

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
    "minus infinity": ("-float('inf')", "pending", "TIMEOUT"),
    "1e300 s": ("1e300", "completed soon", "READY"),
    "infinity": ("float('inf')", "completed soon", "READY"),
    "NaN": ("float('nan')", "pending", "ValueError"),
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
        # Beyond 64 bits of microseconds.
        topic = fresh("t")
        mrv = Z.LgsPositions.staticGetMrvSubscriber(F, topic, pykelcpp.PsQosList(), {})
        pub = Z.LgsPositions.staticGetPublisher(F, topic, pykelcpp.PsQosList(), {})
        later(pub.publish, positions(1), 60.0)
        print(len(mrv.readMostRecent(timedelta.max)))
    """, "1"),
    # The message states the wait applied: none for every negative timeout.
    "publish on a full queue, negative and short": ("""
        topic = fresh("t")
        sub = Z.LgsPositions.staticGetSubscriber(F, topic, pykelcpp.PsQosList(), {"ps.queue_depth": "1"})
        subscription = Z.LgsPositions.staticSubscribe(sub, Z.LgsPositions.staticGetDataEventFilter(), lambda s, e: None)
        pub = Z.LgsPositions.staticGetPublisher(F, topic, pykelcpp.PsQosList(), {})
        pub.publish(positions(1), 60.0)
        for timeout in (-9.2e15, timedelta.min, timedelta(days=-1), -1.0, 0.05):
            try:
                pub.publish(positions(2), timeout)
            except pykelcpp.TimeoutException as error:
                print(str(error).rpartition(": ")[2])
    """, "\n".join(["a subscriber queue stayed full for 0 ms"] * 4 + ["a subscriber queue stayed full for 50 ms"])),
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


# One edge value given to every timeout argument of both modules: the
# structure binding's publish, publishWithTimestamp, poll, readDataEvents and
# readMostRecent, and wait_for of the futures (a request's and a connect's).
# Each call waits for something that is not there yet: a call still blocked
# after HELD seconds waits, and is then given it. Every call must end the same.
EVERY_TIMEOUT = """
HELD = 2.0
kept = []


def publisher(topic):
    return Z.LgsPositions.staticGetPublisher(F, topic, pykelcpp.PsQosList(), {})


def subscriber(topic, properties=None):
    return Z.LgsPositions.staticGetSubscriber(F, topic, pykelcpp.PsQosList(), properties or {})


def polled(topic, properties=None):
    sub = subscriber(topic, properties)
    kept.append(Z.LgsPositions.staticSubscribe(sub, Z.LgsPositions.staticGetDataEventFilter(), lambda s, e: None))
    return sub


# Each makes (call(timeout) -> whether it got what it waits for, deliver()).
def on_full_queue(send):
    topic = fresh("full")
    sub = polled(topic, {"ps.queue_depth": "1"})
    pub = publisher(topic)
    pub.publish(positions(1), WAIT)

    def call(timeout):
        try:
            send(pub, timeout)
            return True
        except pykelcpp.TimeoutException:
            return False
    return call, lambda: sub.poll(1, WAIT)


def poll():
    topic = fresh("t")
    sub, pub = polled(topic), publisher(topic)
    return (lambda timeout: sub.poll(1, timeout) == 1), lambda: pub.publish(positions(1), WAIT)


def read_data_events():
    topic = fresh("t")
    sub, pub = subscriber(topic), publisher(topic)
    events = lambda timeout: sub.readDataEvents(Z.LgsPositions.staticGetDataEventFilter(), 0, timeout)
    return (lambda timeout: len(events(timeout)) == 1), lambda: pub.publish(positions(1), WAIT)


def read_most_recent():
    topic = fresh("t")
    mrv = Z.LgsPositions.staticGetMrvSubscriber(F, topic, pykelcpp.PsQosList(), {})
    pub = publisher(topic)
    return (lambda timeout: len(mrv.readMostRecent(timeout)) == 1), lambda: pub.publish(positions(1), WAIT)


def request_future():
    python_future = concurrent.futures.Future()
    kept.append(python_future)
    waited = _commands_testing.pyFutToKel(python_future)
    return (lambda timeout: waited.wait_for(timeout) == READY), lambda: python_future.set_result("done")


def connect_future():
    name = f"late-{next(_names)}"
    client = C.CommandsSync.staticGetClient(F, host + "/" + name, pykelcpp.RrQosList(), {"rr.timeout_ms": "600000"})
    kept.append(client)
    connect = client.asyncConnect()
    deliver = lambda: C.CommandsSyncService.registerService(server, name, Slow())
    return (lambda timeout: connect.wait_for(timeout) == READY), deliver


CASES = {
    "publish": lambda: on_full_queue(lambda pub, timeout: pub.publish(positions(2), timeout)),
    "publishWithTimestamp": lambda: on_full_queue(
        lambda pub, timeout: pub.publishWithTimestamp(1.5, positions(2), timeout)),
    "poll": poll,
    "readDataEvents": read_data_events,
    "readMostRecent": read_most_recent,
    "wait_for of a request": request_future,
    "wait_for of a connect": connect_future,
}


def outcomes(timeout):
    made = {name: make() for name, make in CASES.items()}
    got = {}

    def run(name):
        try:
            got[name] = made[name][0](timeout)
        except Exception as error:  # noqa: BLE001
            got[name] = type(error).__name__

    threads = {name: threading.Thread(target=run, args=(name,), daemon=True) for name in made}
    for thread in threads.values():
        thread.start()
    end = time.monotonic() + HELD
    for thread in threads.values():
        thread.join(max(0.0, end - time.monotonic()))
    held = {name for name, thread in threads.items() if thread.is_alive()}
    for name in held:
        made[name][1]()
    for name, thread in threads.items():
        thread.join(WAIT)
        expect(not thread.is_alive(), name, "still blocked after it was given what it waits for")
    result = {}
    for name, outcome in got.items():
        if isinstance(outcome, str):
            result[name] = outcome
        elif name in held:
            result[name] = "waited" if outcome else "held, then gave up"
        else:
            result[name] = "got it before it came" if outcome else "no wait"
    return result
"""

EDGES = {
    "timedelta.min": ("timedelta.min", "no wait"),
    "timedelta.max": ("timedelta.max", "waited"),
    "1e16 s": ("1e16", "waited"),
    "minus 1e16 s": ("-1e16", "no wait"),
    "infinity": ("float('inf')", "waited"),
    "minus infinity": ("float('-inf')", "no wait"),
    "NaN": ("float('nan')", "ValueError"),
    "minus zero": ("-0.0", "no wait"),
    "0.5 ms": ("0.0005", "no wait"),
    "minus 0.5 ms": ("-0.0005", "no wait"),
    "minus 999 us": ("timedelta(microseconds=-999)", "no wait"),
    "int": ("1", "TypeError"),
}
EVERY_CALL = ("publish", "publishWithTimestamp", "poll", "readDataEvents", "readMostRecent",
              "wait_for of a request", "wait_for of a connect")


@pytest.mark.parametrize("case", list(EDGES))
def test_every_timeout_argument_takes_an_edge_value_alike(run_python, case):
    timeout, outcome = EDGES[case]
    out = run_clean(run_python, SETUP, EVERY_TIMEOUT, f"""
        print(sorted(outcomes({timeout}).items()))
        server.close()
    """)
    assert out == f"{sorted((call, outcome) for call in EVERY_CALL)}\n"


# Ctrl-C during the first call that takes a timeout, when nothing else has
# converted one yet: a signal that comes while the call imports a module
# breaks that import, and the call would fail with the import's error
# instead of KeyboardInterrupt. The signal comes as soon as the call imports
# anything; a call that needs no import returns.
FIRST_TIMEOUT = """
import faulthandler, os, signal, sys
faulthandler.dump_traceback_later(@WATCHDOG@, exit=True)
signal.signal(signal.SIGINT, signal.default_int_handler)
import pykelcpp, ModZarvo
F, Z, C = pykelcpp.DroFactory.getInstance(), ModZarvo.Zarvo, ModZarvo.Zarvo.Commands
sub = Z.LgsPositions.staticGetSubscriber(F, "inproc://first-timeout/t", pykelcpp.PsQosList(), {})
nobody = C.CommandsSync.staticGetClient(F, "inproc://first-timeout/none", pykelcpp.RrQosList(), {})
connect = nobody.asyncConnect()
first = {"poll": lambda: sub.poll(0, 0.01), "wait_for": lambda: connect.wait_for(0.01)}["@CALL@"]


class SignalOnImport:
    armed = False

    def find_spec(self, name, path=None, target=None):
        if SignalOnImport.armed:
            SignalOnImport.armed = False
            os.kill(os.getpid(), signal.SIGINT)
        return None


sys.meta_path.insert(0, SignalOnImport())
try:
    SignalOnImport.armed = True
    first()
    SignalOnImport.armed = False
    print("returned")
except KeyboardInterrupt:
    print("interrupted")
""".replace("@WATCHDOG@", str(WATCHDOG))


@pytest.mark.parametrize("call", ["poll", "wait_for"])
def test_ctrl_c_during_the_first_timeout_conversion(run_python, call):
    outputs = run_clean_many(run_python, FIRST_TIMEOUT.replace("@CALL@", call), runs=4, prelude=False)
    assert set(outputs) <= {"returned\n", "interrupted\n"}, outputs
