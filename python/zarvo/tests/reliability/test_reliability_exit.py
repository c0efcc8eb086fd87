"""Interpreter exit while servers, services, clients, subscriptions, loans
and threads are still alive and busy: the process ends with status 0 and
writes nothing to the standard error stream."""
import pytest

from _reliability import run_clean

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
