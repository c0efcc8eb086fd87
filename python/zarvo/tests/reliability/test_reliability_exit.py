"""Interpreter exit while servers, services, clients, subscriptions, loans
and threads are still alive and busy: the process ends with status 0 and
writes nothing to the standard error stream."""
import concurrent.futures
import time

import pytest

from _reliability import run_clean, run_clean_many

EXITS = {
    "idle objects": """
        busy = Busy()
        never = C.CommandsAsync.staticGetClient(F, busy.host + "/never", pykelcpp.RrQosList(), {})
        class Never:
            def SetActive(self, argument):
                return concurrent.futures.Future()  # never completed
        C.CommandsAsyncService.registerService(busy.server, "never", Never())
        pending = never.SetActive(COMMANDS["SetActive"][0](1))
        # A subscriber of its own: the busy one's notifier drains its queue.
        lender = Z.LgsPositions.staticGetSubscriber(F, busy.topic, pykelcpp.PsQosList(), {})
        busy.publishers[0].publish(positions(1), WAIT)
        loan = lender.loanedRead()
        view = loan.getData()
        connecting = C.CommandsSync.staticGetClient(F, busy.host + "/later", pykelcpp.RrQosList(), {}).asyncConnect()
    """,
    "daemon threads busy": """
        busy = Busy(daemon=True)
        busy.start()
    """,
    "sys.exit while daemon threads are busy": """
        busy = Busy(daemon=True)
        busy.start()
        print("exiting")
        sys.exit(0)
    """,
    "daemon threads blocked in waits": """
        host = fresh("host")
        server = F.createServer(host, pykelcpp.RrQosList(), {})
        class Never:
            def SetActive(self, argument):
                return concurrent.futures.Future()  # never completed
        C.CommandsAsyncService.registerService(server, "never", Never())
        slow = {"rr.timeout_ms": "3600000"}
        sync = C.CommandsSync.staticGetClient(F, host + "/never", pykelcpp.RrQosList(), slow)
        asyn = C.CommandsAsync.staticGetClient(F, host + "/never", pykelcpp.RrQosList(), slow)
        absent = C.CommandsSync.staticGetClient(F, host + "/absent", pykelcpp.RrQosList(), slow)
        topic = fresh("quiet")
        sub = Z.LgsPositions.staticGetSubscriber(F, topic, pykelcpp.PsQosList(), {})
        mrv = Z.LgsPositions.staticGetMrvSubscriber(F, topic, pykelcpp.PsQosList(), {})
        filt = Z.LgsPositions.staticGetDataEventFilter()
        polled = Z.LgsPositions.staticSubscribe(sub, filt, lambda s, e: None)
        argument = COMMANDS["SetActive"][0](1)
        HOUR = 3600.0
        waits = [
            lambda: sync.SetActive(argument),
            lambda: asyn.SetActive(argument).wait(),
            lambda: absent.asyncConnect().wait(),
            lambda: sub.poll(0, HOUR),
            lambda: sub.readDataEvents(filt, 1, HOUR),
            lambda: mrv.readMostRecent(HOUR),
        ]
        crew = Crew()
        for wait in waits:
            crew.add(wait, daemon=True)
        crew.start()
        time.sleep(0.1)  # let every thread reach its wait
    """,
    "callbacks and services running at exit": """
        host = fresh("host")
        server = F.createServer(host, pykelcpp.RrQosList(), {})
        class Slow:
            def SetActive(self, argument):
                time.sleep(0.3)
                return "late"
        C.CommandsSyncService.registerService(server, "slow", Slow())
        client = C.CommandsAsync.staticGetClient(F, host + "/slow", pykelcpp.RrQosList(), {})
        pending = [client.SetActive(COMMANDS["SetActive"][0](i)) for i in range(4)]
        topic = fresh("slow")
        sub = Z.LgsPositions.staticGetSubscriber(F, topic, pykelcpp.PsQosList(), {})
        started = threading.Event()
        def slow_callback(s, e):
            started.set()
            time.sleep(0.3)
        subscription = Z.LgsPositions.staticSubscribeAsync(sub, Z.LgsPositions.staticGetDataEventFilter(),
                                                           slow_callback)
        pub = Z.LgsPositions.staticGetPublisher(F, topic, pykelcpp.PsQosList(), {})
        for _ in range(3):
            pub.publish(positions(1), WAIT)
        expect(started.wait(WAIT), "callback started")
    """,
}


@pytest.mark.parametrize("case", list(EXITS))
def test_interpreter_exit_with_live_objects(run_python, case):
    assert run_clean(run_python, EXITS[case], "print('exiting')").startswith("exiting\n")


# Objects for the loops below, made once per scenario.
LOOP_OBJECTS = """
host = fresh("host")
server = F.createServer(host, pykelcpp.RrQosList(), {})
C.CommandsSyncService.registerService(server, "svc", Recorder())
C.CommandsAsyncService.registerService(server, "async", Recorder(asynchronous=True))
sync = C.CommandsSync.staticGetClient(F, host + "/svc", pykelcpp.RrQosList(), {})
asyn = C.CommandsAsync.staticGetClient(F, host + "/async", pykelcpp.RrQosList(), {})
arg = COMMANDS["SetActive"][0](1)
topic = fresh("loop")
sub = Z.LgsPositions.staticGetSubscriber(F, topic, pykelcpp.PsQosList(), {})
mrv = Z.LgsPositions.staticGetMrvSubscriber(F, topic, pykelcpp.PsQosList(), {})
pub = Z.LgsPositions.staticGetPublisher(F, topic, pykelcpp.PsQosList(), {})
filt = Z.LgsPositions.staticGetDataEventFilter()
polled = Z.LgsPositions.staticSubscribe(sub, filt, lambda s, e: None)
sample = positions(1)
ready = asyn.SetActive(arg)
"""

# One call that releases the interpreter lock, looped by daemon threads
# while the interpreter exits. Python 3.12 ends a daemon thread that wants
# the lock back once finalisation has begun by unwinding its stack
# (pthread_exit); a call that took the lock back in a noexcept destructor
# turned that into std::terminate and the process aborted.
LOOPS = {
    "publish": "pub.publish(sample, 0.01)",
    "read": "sub.read(0)",
    "poll": "sub.poll(0, 0.001)",
    "readDataEvents": "sub.readDataEvents(filt, 0, 0.0)",
    "loanedRead": "sub.loanedRead()",
    "readMostRecent": "mrv.readMostRecent(0.0)",
    "publisher getKel": "pub.getKel()",
    "synchronous command": "sync.SetActive(arg)",
    "asynchronous command": "asyn.SetActive(arg)",
    "staticGetClient": "C.CommandsSync.staticGetClient(F, host + '/svc', pykelcpp.RrQosList(), {})",
    "asyncConnect": "sync.asyncConnect()",
    "future wait_for": "ready.wait_for(0.0)",
}

LOOP = """
def loop():
    while True:
        try:
            CALL
        except pykelcpp.KelException:
            pass


for _ in range(4):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.1)
print("exiting")
"""


@pytest.mark.parametrize("call", list(LOOPS))
def test_interpreter_exit_while_daemon_threads_call(run_python, call):
    assert run_clean(run_python, LOOP_OBJECTS, LOOP.replace("CALL", LOOPS[call])) == "exiting\n"


# Deliveries running while the interpreter exits: daemon threads poll while
# another publishes, and every delivery runs Python code that the interpreter
# may ask to give the lock up (a computation) or that gives it up itself (a
# short sleep). At exit some delivery is bound to be inside Python, waiting
# for the lock or about to take it; each case runs many times, many processes
# at once, so that a fault of one run in several shows.
DELIVERY = """
topic = fresh("deliveries")
sub = Z.LgsPositions.staticGetSubscriber(F, topic, pykelcpp.PsQosList(), {})
pub = Z.LgsPositions.staticGetPublisher(F, topic, pykelcpp.PsQosList(), {})
delivered = threading.Event()


def work():
    delivered.set()
    WORK


def on_event(subscriber, event):
    key_of_positions(event.data)
    work()


def on_notice(subscriber):
    work()


filt = Z.LgsPositions.staticGetDataEventFilter()
subscription = SUBSCRIBE
sample = positions(1)


def loop(call):
    while True:
        try:
            call()
        except pykelcpp.KelException:
            pass


for call in [lambda: sub.poll(0, 0.001)] * 3 + [lambda: pub.publish(sample, 0.01)]:
    threading.Thread(target=loop, args=(call,), daemon=True).start()
expect(delivered.wait(WAIT), "a delivery")
print("exiting")
"""

COMPUTES = "sum(range(2000))"
SLEEPS = "time.sleep(0.0005)"
DELIVERIES = {  # case: (subscription, work, runs)
    "polled, computing": ("Z.LgsPositions.staticSubscribe(sub, filt, on_event)", COMPUTES, 48),
    "polled, giving up the lock": ("Z.LgsPositions.staticSubscribe(sub, filt, on_event)", SLEEPS, 48),
    "asynchronous, giving up the lock": ("Z.LgsPositions.staticSubscribeAsync(sub, filt, on_event)", SLEEPS, 24),
    "notifier, giving up the lock": ("Z.LgsPositions.staticSubscribeAsyncNotifier(sub, filt, on_notice)", SLEEPS, 24),
}


@pytest.mark.parametrize("case", list(DELIVERIES))
def test_interpreter_exit_while_deliveries_run(run_python, case):
    subscribe, work, runs = DELIVERIES[case]
    scenario = DELIVERY.replace("SUBSCRIBE", subscribe).replace("WORK", work)
    assert set(run_clean_many(run_python, scenario, runs=runs)) == {"exiting\n"}


# Python code that never returns, running on a middleware thread (or on a
# daemon thread inside poll) when the interpreter exits: exit gives it a few
# seconds, then abandons it like a daemon thread. Each place runs every kind
# of endless code, a few processes of each at once.
NEVER_RETURNS = {
    "busy loop": "while True: pass",
    "sleep": "time.sleep(3600)",
    "event wait": "threading.Event().wait()",
}

STUCK = """
entered = threading.Event()


def stuck(*args):
    entered.set()
    BODY


PLACE
expect(entered.wait(WAIT), "the Python code started")
print("exiting")
"""

SERVICE = """
host = fresh("host")
server = F.createServer(host, pykelcpp.RrQosList(), {})
class Stuck:
    SetActive = lambda self, argument: stuck()
C.KIND.registerService(server, "stuck", Stuck())
client = C.CommandsAsync.staticGetClient(F, host + "/stuck", pykelcpp.RrQosList(), {})
pending = client.SetActive(COMMANDS["SetActive"][0](1))
"""

SUBSCRIPTION = """
topic = fresh("stuck")
sub = Z.LgsPositions.staticGetSubscriber(F, topic, pykelcpp.PsQosList(), {})
subscription = Z.LgsPositions.SUBSCRIBE(sub, Z.LgsPositions.staticGetDataEventFilter(), stuck)
pub = Z.LgsPositions.staticGetPublisher(F, topic, pykelcpp.PsQosList(), {})
pub.publish(positions(1), WAIT)
"""

PLACES = {
    "synchronous service": SERVICE.replace("KIND", "CommandsSyncService"),
    "asynchronous service": SERVICE.replace("KIND", "CommandsAsyncService"),
    "asynchronous callback": SUBSCRIPTION.replace("SUBSCRIBE", "staticSubscribeAsync"),
    "notifier": SUBSCRIPTION.replace("SUBSCRIBE", "staticSubscribeAsyncNotifier"),
    "polled callback on a daemon thread": SUBSCRIPTION.replace("SUBSCRIBE", "staticSubscribe") + """
threading.Thread(target=sub.poll, args=(1, WAIT), daemon=True).start()
""",
    "connection listener": """
host = fresh("host")
server = F.createServer(host, pykelcpp.RrQosList(), {})
client = C.CommandsSync.staticGetClient(F, host + "/later", pykelcpp.RrQosList(), {})
listening = client.registerConnectionListener(stuck)
C.CommandsSyncService.registerService(server, "later", Recorder())
""",
}


@pytest.mark.parametrize("place", list(PLACES))
def test_interpreter_exit_abandons_python_code_that_never_returns(run_python, place):
    scenarios = [STUCK.replace("PLACE", PLACES[place]).replace("BODY", body) for body in NEVER_RETURNS.values()]
    with concurrent.futures.ThreadPoolExecutor(len(scenarios) * 2) as pool:
        outputs = list(pool.map(lambda code: run_clean(run_python, code), scenarios * 2))
    assert set(outputs) == {"exiting\n"}


def test_sigint_ends_the_wait_for_python_code_at_exit(run_python):
    # A SIGINT while exit waits for stuck Python code ends the wait at once;
    # exit goes on as it would have. The SIGINT comes from a thread woken just
    # before pykelcpp's exit function runs (atexit runs the last registered
    # first); the monotonic clock is the same in both processes.
    code = STUCK.replace("PLACE", PLACES["synchronous service"] + PLACES["asynchronous callback"]).replace(
        "BODY", "time.sleep(3600)") + """
import atexit, signal
exit_begins = threading.Event()


def interrupt():
    exit_begins.wait()
    time.sleep(0.3)
    print("SIGINT at", time.monotonic(), flush=True)
    os.kill(os.getpid(), signal.SIGINT)


threading.Thread(target=interrupt, daemon=True).start()
atexit.register(exit_begins.set)
"""
    out = run_clean(run_python, code)
    ended = time.monotonic()
    lines = out.splitlines()
    assert lines[0] == "exiting" and lines[1].startswith("SIGINT at "), out
    # Without the SIGINT, exit would wait three seconds for the stuck code.
    assert ended - float(lines[1].split()[-1]) < 2.0, out



# poll in an exit function that runs after pykelcpp's own (registered before
# the import: atexit runs the last registered first). The exiting thread may
# still run Python, so its poll delivers there; a poll on another thread then
# delivers nothing, counts nothing and leaves the samples queued.
LATE_EXIT_FUNCTIONS = {
    "atexit": """
        import atexit
        atexit.register(lambda: late_exit())
    """,
    "weakref.finalize": """
        import weakref


        class Anchor:
            pass


        anchor = Anchor()
        weakref.finalize(anchor, lambda: late_exit())
    """,
}

# Three samples queued for a polled subscription whose callback records their keys.
QUEUED = """
topic = fresh("exit")
sub = Z.LgsPositions.staticGetSubscriber(F, topic, pykelcpp.PsQosList(), {})
pub = Z.LgsPositions.staticGetPublisher(F, topic, pykelcpp.PsQosList(), {})
seen = []
subscription = Z.LgsPositions.staticSubscribe(sub, Z.LgsPositions.staticGetDataEventFilter(),
                                              lambda s, e: seen.append(key_of_positions(e.data)))
for key in range(3):
    pub.publish(positions(key), WAIT)
"""

POLL_AT_EXIT = """
go, done, elsewhere = threading.Event(), threading.Event(), []


def poll_elsewhere():
    expect(go.wait(WAIT), "never started")
    elsewhere.append(sub.poll(0, 0.0))
    done.set()


threading.Thread(target=poll_elsewhere, daemon=True).start()


def late_exit():
    go.set()
    expect(done.wait(WAIT), "the other thread's poll did not end")
    expect(elsewhere == [0] and seen == [], "another thread's poll at exit:", elsewhere, seen)
    delivered = sub.poll(0, 0.5)
    expect((delivered, seen) == (3, [0, 1, 2]), "the exiting thread's poll:", delivered, seen)
    print("delivered", delivered)


print("exiting")
"""


# A daemon thread looping on poll once exit has begun: its callback can no
# longer run, so each poll waits out its timeout instead of returning at once
# (the loop would spin, competing with the exiting thread for the lock), and
# the samples stay queued for the exiting thread's poll.
POLL_LOOP_AT_EXIT = """
go, looping, calls = threading.Event(), threading.Event(), [0]


def poll_loop():
    expect(go.wait(WAIT), "never started")
    looping.set()
    while True:
        sub.poll(0, 1.0)
        calls[0] += 1


threading.Thread(target=poll_loop, daemon=True).start()


def late_exit():
    go.set()
    expect(looping.wait(WAIT), "the loop never started")
    first = calls[0]
    time.sleep(0.5)
    looped = calls[0] - first
    expect(looped < 20 and seen == [], "the daemon thread's polls at exit:", looped, seen)
    deadline = time.monotonic() + WAIT
    while len(seen) < 3 and time.monotonic() < deadline:
        sub.poll(0, 0.1)
    expect(sorted(seen) == [0, 1, 2], "the exiting thread's polls:", seen)
    print("delivered", len(seen))


print("exiting")
"""


# A daemon thread's poll that found samples it cannot deliver once exit has
# begun, waiting out its timeout: closing the subscriber fails it as it
# fails any poll, rather than returning 0.
POLL_CLOSED_AT_EXIT = """
go, polling, outcome = threading.Event(), threading.Event(), []


def poll_until_closed():
    expect(go.wait(WAIT), "never started")
    polling.set()
    try:
        outcome.append(sub.poll(0, WAIT))
    except pykelcpp.KelException as error:
        outcome.append(str(error))


threading.Thread(target=poll_until_closed, daemon=True).start()


def late_exit():
    go.set()
    expect(polling.wait(WAIT), "the poll never started")
    time.sleep(0.2)  # into the wait, with the samples found
    sub.close()
    wait_until(lambda: outcome, "the end of the poll")
    expect(seen == [] and "closed" in str(outcome[0]), "the daemon thread's poll:", outcome, seen)
    print("closed")


print("exiting")
"""


# Each scenario with what its late exit function prints.
POLLS_AT_EXIT = {
    "a poll in a late exit function delivers": (POLL_AT_EXIT, "delivered 3"),
    "a poll loop on a daemon thread does not spin": (POLL_LOOP_AT_EXIT, "delivered 3"),
    "a poll at exit fails when its subscriber closes": (POLL_CLOSED_AT_EXIT, "closed"),
}


@pytest.mark.parametrize("registered", list(LATE_EXIT_FUNCTIONS))
@pytest.mark.parametrize("scenario", list(POLLS_AT_EXIT))
def test_polls_at_exit(run_python, scenario, registered):
    code, printed = POLLS_AT_EXIT[scenario]
    out = run_clean(run_python, QUEUED, code, preamble=LATE_EXIT_FUNCTIONS[registered])
    assert out == f"exiting\n{printed}\n"
