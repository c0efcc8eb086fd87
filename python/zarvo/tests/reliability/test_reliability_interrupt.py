"""Ctrl-C during a blocking call: SIGINT to a process whose main thread waits
in a command, a future, a connect, a poll, a read or a publish on a full queue
ends that wait with KeyboardInterrupt (or with what a signal handler of its own
raises) well before the call's own timeout of an hour, the lock stays free
for other threads meanwhile, and what the abandoned call had started is
dropped without harm."""
import pytest

from _reliability import run_clean

# What every scenario has: a server whose asynchronous service never answers,
# clients of it waiting an hour, and the ends of a topic. block() is defined
# by each case; it waits an hour unless interrupted.
SETUP = """
import signal
HOUR = 3600.0
host = fresh("host")
server = F.createServer(host, pykelcpp.RrQosList(), {})
never_answered = []


class Never:
    def SetActive(self, argument):
        future = concurrent.futures.Future()
        never_answered.append(future)
        return future


C.CommandsAsyncService.registerService(server, "never", Never())
hour = {"rr.timeout_ms": "3600000"}
sync = C.CommandsSync.staticGetClient(F, host + "/never", pykelcpp.RrQosList(), hour)
asynchronous = C.CommandsAsync.staticGetClient(F, host + "/never", pykelcpp.RrQosList(), hour)
nobody = C.CommandsSync.staticGetClient(F, host + "/nobody", pykelcpp.RrQosList(), hour)
argument = COMMANDS["SetActive"][0](1)
topic = fresh("topic")
subscriber = Z.LgsPositions.staticGetSubscriber(F, topic, pykelcpp.PsQosList(), {"ps.queue_depth": "1"})
mrv = Z.LgsPositions.staticGetMrvSubscriber(F, topic, pykelcpp.PsQosList(), {})
publisher = Z.LgsPositions.staticGetPublisher(F, topic, pykelcpp.PsQosList(), {})
FILTER = Z.LgsPositions.staticGetDataEventFilter()
polled = []
"""

# One blocking call each, with what it needs.
CALLS = {
    "sync command": "block = lambda: sync.SetActive(argument)",
    "future wait": "block = lambda: asynchronous.SetActive(argument).wait()",
    "future wait_for": "block = lambda: asynchronous.SetActive(argument).wait_for(HOUR)",
    "future get": "block = lambda: asynchronous.SetActive(argument).get()",
    "asyncConnect wait": "block = lambda: nobody.asyncConnect().wait()",
    "poll": """
        subscription = Z.LgsPositions.staticSubscribe(subscriber, FILTER, lambda s, e: polled.append(e))
        block = lambda: subscriber.poll(0, HOUR)
    """,
    "readDataEvents": "block = lambda: subscriber.readDataEvents(FILTER, 0, HOUR)",
    "readMostRecent": "block = lambda: mrv.readMostRecent(HOUR)",
    "publish on a full queue": """
        # A polled subscription loses nothing: with one sample queued, the
        # next publish waits for room.
        subscription = Z.LgsPositions.staticSubscribe(subscriber, FILTER, lambda s, e: polled.append(e))
        publisher.publish(positions(1), HOUR)
        block = lambda: publisher.publish(positions(2), HOUR)
    """,
}

# Sends SIGINT once the main thread has been in block() for a while, and
# measures how long the interrupt takes to come out of it.
INTERRUPT = """
ROUNDS = 3


def interrupt_in(seconds, entered, sent, signum):
    expect(entered.wait(WAIT), "the main thread never started the call")
    time.sleep(seconds)
    sent.append(time.monotonic())
    os.kill(os.getpid(), signum)


def interrupted(expected, call=lambda: block(), signum=signal.SIGINT):
    entered, sent = threading.Event(), []
    sender = threading.Thread(target=interrupt_in, args=(0.2, entered, sent, signum))
    sender.start()
    try:
        entered.set()
        call()
    except expected:
        elapsed = time.monotonic() - sent[0]
    else:
        raise AssertionError("the call ended without being interrupted")
    sender.join()
    return elapsed
"""

SIGNAL_HANDLERS = {
    "default handler": ("", "KeyboardInterrupt"),
    "handler raising its own exception": ("""
        class Stop(Exception):
            pass


        def handler(signum, frame):
            raise Stop(signum)


        signal.signal(signal.SIGINT, handler)
    """, "Stop"),
}


@pytest.mark.parametrize("handler", list(SIGNAL_HANDLERS))
@pytest.mark.parametrize("call", list(CALLS))
def test_sigint_ends_a_blocking_call_of_the_main_thread(run_python, call, handler):
    install, expected = SIGNAL_HANDLERS[handler]
    out = run_clean(run_python, SETUP, CALLS[call], INTERRUPT, install, f"""
        times = [interrupted({expected}) for _ in range(ROUNDS)]
        expect(not polled, "deliveries nobody published")
        print("slowest", max(times))
    """)
    slowest = float(out.split()[-1])
    assert slowest < 0.5, out


# Further cases around one interrupted call.
SCENARIOS = {
    "other threads run while the main thread waits": """
        counted = [0]
        stop = threading.Event()


        def count():
            while not stop.is_set():
                counted[0] += 1


        counter = threading.Thread(target=count)
        counter.start()
        marks = []
        interrupted(KeyboardInterrupt, lambda: (marks.append(counted[0]), block()))
        marks.append(counted[0])
        stop.set()
        counter.join()
        # A thread that had to wait for the lock would count a few times per
        # switch interval at most.
        expect(marks[1] - marks[0] > 10000, "the counter hardly ran", marks)
    """,
    "a thread other than the main one keeps its plain wait": """
        outcome = []


        def read():
            try:
                outcome.append(mrv.readMostRecent(1.5))
            except BaseException as error:  # noqa: B036 - reported below
                outcome.append(error)


        reader = threading.Thread(target=read)
        reader.start()
        interrupted(KeyboardInterrupt)
        reader.join(WAIT)
        expect(outcome == [[]], "the reader saw", outcome)
    """,
    "another signal whose handler raises": """
        class Terminated(Exception):
            pass


        def terminate(signum, frame):
            raise Terminated(signum)


        signal.signal(signal.SIGTERM, terminate)
        expect(interrupted(Terminated, signum=signal.SIGTERM) < 0.5, "too slow")
    """,
    "a handler that returns lets the wait go on": """
        seen = []
        signal.signal(signal.SIGINT, lambda signum, frame: seen.append(signum))


        def answer_later(entered):
            expect(entered.wait(WAIT), "the main thread never started the call")
            time.sleep(0.2)
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(0.3)
            publisher.publish(positions(7), WAIT)


        entered = threading.Event()
        helper = threading.Thread(target=answer_later, args=(entered,))
        helper.start()
        entered.set()
        values = mrv.readMostRecent(HOUR)
        helper.join()
        expect(seen == [signal.SIGINT], "handler calls", seen)
        expect([key_of_positions(v) for v in values] == [7], "read", values)
    """,
    "the signal still reaches a wakeup fd set before": """
        import socket
        reader, writer = socket.socketpair()
        writer.setblocking(False)
        signal.set_wakeup_fd(writer.fileno())
        interrupted(KeyboardInterrupt)
        expect(signal.set_wakeup_fd(-1) == writer.fileno(), "the wakeup fd was not restored")
        reader.settimeout(WAIT)
        expect(reader.recv(16) == bytes([signal.SIGINT]), "the signal byte did not arrive")
    """,
    "a late reply of an interrupted command does no harm": """
        release = threading.Event()
        calls = itertools.count()


        class Slow:
            # The first answer of each round waits until the main thread was
            # interrupted; the second comes at once.
            def SetActive(self, argument):
                n = next(calls)
                if n % 2 == 0:
                    expect(release.wait(WAIT), "never released")
                return f"reply {n}"


        C.CommandsSyncService.registerService(server, "slow", Slow())
        slow = C.CommandsSync.staticGetClient(F, host + "/slow", pykelcpp.RrQosList(), hour)
        slow_async = C.CommandsAsync.staticGetClient(F, host + "/slow", pykelcpp.RrQosList(), hour)
        for n, client in enumerate([slow, slow_async, slow]):
            release.clear()
            if client is slow:
                interrupted(KeyboardInterrupt, lambda: slow.SetActive(argument))
            else:
                interrupted(KeyboardInterrupt, lambda: slow_async.SetActive(argument).get())
            release.set()
            reply = client.SetActive(argument)
            if client is slow_async:
                reply = reply.get()
            expect(reply == f"reply {2 * n + 1}", "round", n, "got", reply)
        gc.collect()
        # What the futures of the never-answering service wait for can still end.
        for future in never_answered:
            future.set_result("too late")
    """,
}


@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_around_an_interrupted_call(run_python, scenario):
    out = run_clean(run_python, SETUP, CALLS["readMostRecent"], INTERRUPT, SCENARIOS[scenario], """
        sync.close(); asynchronous.close(); server.close()
        print("ok")
    """)
    assert out == "ok\n"
