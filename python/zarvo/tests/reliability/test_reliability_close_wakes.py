"""Closing an object from another thread ends a wait blocked on it at once
with the middleware's KelException saying what was closed, although the wait
itself would last an hour: a publish on a full queue, a command, a future of
a command or a connect, a poll, a read."""
import pytest

from _reliability import run_clean

SETUP = """
HOUR = 3600.0
hour = {"rr.timeout_ms": "3600000"}
argument = COMMANDS["SetActive"][0](1)
FILTER = Z.LgsPositions.staticGetDataEventFilter()
never_answered, keep, servers = [], [], []


class Never:
    def SetActive(self, argument):
        future = concurrent.futures.Future()
        never_answered.append(future)
        return future


def serving():
    # A new server whose service never answers, and its address.
    host = fresh("host")
    server = F.createServer(host, pykelcpp.RrQosList(), {})
    C.CommandsAsyncService.registerService(server, "never", Never())
    servers.append(server)
    return server, host + "/never"


def client(kind, address=None):
    return getattr(C, kind).staticGetClient(F, address or serving()[1], pykelcpp.RrQosList(), hour)


def subscriber(topic, depth="1024"):
    return Z.LgsPositions.staticGetSubscriber(F, topic, pykelcpp.PsQosList(), {"ps.queue_depth": depth})


def full_queue():
    # A polled subscription loses nothing: with one sample queued, the next
    # publish waits for room.
    topic = fresh("topic")
    sub = subscriber(topic, "1")
    keep.append((sub, Z.LgsPositions.staticSubscribe(sub, FILTER, lambda s, e: None)))
    pub = Z.LgsPositions.staticGetPublisher(F, topic, pykelcpp.PsQosList(), {})
    pub.publish(positions(1), HOUR)
    return pub


def closed_while_waiting(target, wait):
    # Runs wait() on this thread and target.close() on another once the wait
    # has begun; the time from the close to the end of the wait, and the error.
    entered, closing = threading.Event(), []

    def close():
        expect(entered.wait(WAIT), "the wait never began")
        time.sleep(0.2)
        closing.append(time.monotonic())
        target.close()

    closer = threading.Thread(target=close)
    closer.start()
    try:
        entered.set()
        wait()
    except pykelcpp.KelException as error:
        elapsed, message = time.monotonic() - closing[0], str(error)
    else:
        raise AssertionError("the wait ended without an error")
    closer.join()
    return elapsed, message


def wait_then_get(future, timed=False):
    if timed:
        expect(future.wait_for(HOUR) == pykelcpp.FutureStatus.ready, "not ready")
    else:
        future.wait()
    return future.get()
"""

# Each case defines make(), which returns the object to close and a call
# that waits on it, both new; and what the error says.
CASES = {
    "publish on a full queue, publisher closed": ("""
        def make():
            publisher = full_queue()
            return publisher, lambda: publisher.publish(positions(2), HOUR)
    """, "the publisher is closed"),
    "sync command, client closed": ("""
        def make():
            sync = client("CommandsSync")
            return sync, lambda: sync.SetActive(argument)
    """, "the client is closed"),
    "future wait, client closed": ("""
        def make():
            asynchronous = client("CommandsAsync")
            return asynchronous, lambda: wait_then_get(asynchronous.SetActive(argument))
    """, "the client is closed"),
    "future wait_for, client closed": ("""
        def make():
            asynchronous = client("CommandsAsync")
            return asynchronous, lambda: wait_then_get(asynchronous.SetActive(argument), timed=True)
    """, "the client is closed"),
    "future get, client closed": ("""
        def make():
            asynchronous = client("CommandsAsync")
            return asynchronous, lambda: asynchronous.SetActive(argument).get()
    """, "the client is closed"),
    "asyncConnect wait, client closed": ("""
        def make():
            nobody = client("CommandsSync", fresh("host") + "/nobody")
            return nobody, lambda: wait_then_get(nobody.asyncConnect())
    """, "the client is closed"),
    "sync command, server closed": ("""
        def make():
            server, address = serving()
            sync = client("CommandsSync", address)
            return server, lambda: sync.SetActive(argument)
    """, "closed"),
    "future wait, server closed": ("""
        def make():
            server, address = serving()
            asynchronous = client("CommandsAsync", address)
            return server, lambda: wait_then_get(asynchronous.SetActive(argument))
    """, "closed"),
    "poll, subscriber closed": ("""
        def make():
            sub = subscriber(fresh("topic"))
            keep.append(Z.LgsPositions.staticSubscribe(sub, FILTER, lambda s, e: None))
            return sub, lambda: sub.poll(0, HOUR)
    """, "the subscriber is closed"),
    "readDataEvents, subscriber closed": ("""
        def make():
            sub = subscriber(fresh("topic"))
            return sub, lambda: sub.readDataEvents(FILTER, 0, HOUR)
    """, "the subscriber is closed"),
    "readMostRecent, subscriber closed": ("""
        def make():
            mrv = Z.LgsPositions.staticGetMrvSubscriber(F, fresh("topic"), pykelcpp.PsQosList(), {})
            return mrv, lambda: mrv.readMostRecent(HOUR)
    """, "the subscriber is closed"),
}


@pytest.mark.parametrize("case", list(CASES))
def test_close_from_another_thread_ends_the_wait(run_python, case):
    setup, says = CASES[case]
    out = run_clean(run_python, SETUP, setup, f"""
        times = []
        for _ in range(3):
            target, wait = make()
            elapsed, message = closed_while_waiting(target, wait)
            expect({says!r} in message, "message:", message)
            times.append(elapsed)
            # What was closed stays closed.
            try:
                wait()
            except pykelcpp.KelException:
                pass
            else:
                raise AssertionError("a call after close went through")
        for server in servers:
            server.close()
        print("median", sorted(times)[1])
    """)
    assert float(out.split()[-1]) < 0.1, out
