"""Closing subscribers, subscriptions, loans, publishers, clients and servers
while callbacks run, requests are in flight and other threads use the same
objects: nothing hangs or crashes, the threads only ever see the
middleware's KelException from what was closed, and the rest of the system
keeps working afterwards."""
import textwrap

import pytest

from _reliability import run_clean

# Each closes or drops one part of the running system, from the main thread.
CLOSERS = {
    "subscriber close": "busy.subscriber.close(); busy.holders['only subscribed'].close()",
    "subscriptions dropped": "busy.subscriptions.clear(); gc.collect()",
    "subscriber dropped while subscribed": "busy.holders.clear(); gc.collect()",
    "loans closed by another thread": """
        for _ in range(50):
            loan = busy.loans.get("current")
            if loan is not None:
                loan.close()
            time.sleep(0.001)
        del loan
    """,
    "most recent value subscriber close": "busy.mrv.close()",
    "publishers close": "[p.close() for p in busy.publishers]",
    "clients close": "busy.clients['sync'].close(); busy.clients['async'].close()",
    "clients dropped with requests in flight": "busy.clients.clear(); gc.collect()",
    "listener dropped": "del busy.listening; gc.collect()",
    "server close": "busy.server.close()",
    "everything": """
        busy.subscriptions.clear(); busy.holders.clear(); busy.server.close()
        busy.subscriber.close(); busy.mrv.close(); busy.clients.clear()
        [p.close() for p in busy.publishers]; gc.collect()
    """,
}

SCENARIO = """
busy = Busy()
busy.start()
before = dict(busy.progress)
{closer}
time.sleep(0.2)  # the threads go on against what was closed
busy.finish()

# What was not closed still works, and new endpoints and services work.
fresh_host = fresh("after")
server = F.createServer(fresh_host, pykelcpp.RrQosList(), {{}})
C.CommandsSyncService.registerService(server, "svc", Recorder())
client = C.CommandsSync.staticGetClient(F, fresh_host + "/svc", pykelcpp.RrQosList(), {{}})
argument = COMMANDS["SetActive"][0](1)
expect(client.SetActive(argument) == describe("SetActive", argument), "fresh command")
topic = fresh("after")
sub = Z.LgsPositions.staticGetSubscriber(F, topic, pykelcpp.PsQosList(), {{}})
Z.LgsPositions.staticGetPublisher(F, topic, pykelcpp.PsQosList(), {{}}).publish(positions(3), WAIT)
expect([key_of_positions(x) for x in sub.read(0)] == [3], "fresh sample")
server.close()
print("ok", before["replies"] > 0, before["events"] > 0)
"""


@pytest.mark.parametrize("closer", list(CLOSERS))
def test_closing_while_in_flight(run_python, closer):
    out = run_clean(run_python, SCENARIO.format(closer=textwrap.dedent(CLOSERS[closer]).strip()))
    assert out == "ok True True\n"


# Objects closed, dropped or used from inside their own callbacks, on the
# middleware's thread (or, for polled subscriptions, inside poll).
REENTRANT = {
    "subscriber closed in its callback": """
        sub, pub = pair()
        calls = []
        subscription = Z.SetActiveArgs.staticSubscribeAsync(sub, FILTER, lambda s, e: (calls.append(1), s.close()))
        publish(pub, 5)
        wait_until(lambda: calls, "callback")
        publish(pub, 5)
        expect(len(calls) <= 5, "deliveries after close", len(calls))
    """,
    "subscription dropped in its own callback": """
        sub, pub = pair()
        held, calls = [], []
        held.append(Z.SetActiveArgs.staticSubscribeAsync(sub, FILTER, lambda s, e: (calls.append(1), held.clear())))
        publish(pub, 5)
        wait_until(lambda: not held, "subscription dropped")
        publish(pub, 5)
        expect(len(calls) <= 5, "deliveries after the drop", len(calls))
    """,
    "polled subscription dropped in its own callback": """
        sub, pub = pair()
        held, calls = [], []
        held.append(Z.SetActiveArgs.staticSubscribe(sub, FILTER, lambda s, e: (calls.append(1), held.clear())))
        publish(pub, 5)
        sub.poll(0, 1.0)
        expect(calls == [1] and sub.poll(0, 0.0) == 0, "deliveries after the drop", calls)
    """,
    "last reference to the subscriber dropped in its callback": """
        sub, pub = pair()
        holder, seen = [sub], []
        del sub
        def callback(s, e):
            seen.append(s is not None)
            holder.clear()  # the callback's own argument is now the only Python reference
        subscription = Z.SetActiveArgs.staticSubscribeAsync(holder[0], FILTER, callback)
        publish(pub, 5)
        wait_until(lambda: seen, "callback")
        del subscription
        gc.collect()
    """,
    "publish to its own topic from the callback": """
        sub, pub = pair()
        calls = []
        def again(s, e):
            calls.append(1)
            if len(calls) < 50:
                pub.publish(e.data, 0.5)
        subscription = Z.SetActiveArgs.staticSubscribeAsync(sub, FILTER, again)
        publish(pub, 1)
        wait_until(lambda: len(calls) == 50, "50 deliveries")
    """,
    "command from a subscription callback": """
        sub, pub = pair()
        host = fresh("host")
        server = F.createServer(host, pykelcpp.RrQosList(), {})
        C.CommandsSyncService.registerService(server, "svc", Recorder())
        client = C.CommandsSync.staticGetClient(F, host + "/svc", pykelcpp.RrQosList(), {})
        replies = []
        subscription = Z.SetActiveArgs.staticSubscribeAsync(
            sub, FILTER, lambda s, e: replies.append(client.SetActive(e.data)))
        publish(pub, 10)
        wait_until(lambda: len(replies) == 10, "replies")
        expect(replies == [describe("SetActive", pub.createDataEntity())] * 10, replies[:2])
        server.close()
    """,
    "server closed by its own service": """
        host = fresh("host")
        server = F.createServer(host, pykelcpp.RrQosList(), {})
        class Closer:
            def SetActive(self, argument):
                server.close()
                return "closed"
        C.CommandsSyncService.registerService(server, "svc", Closer())
        client = C.CommandsSync.staticGetClient(F, host + "/svc", pykelcpp.RrQosList(), {})
        try:
            expect(client.SetActive(COMMANDS["SetActive"][0](1)) == "closed", "reply")
        except pykelcpp.KelException:
            pass
        try:
            client.SetActive(COMMANDS["SetActive"][0](2))
            expect(False, "served after close")
        except pykelcpp.KelException:
            pass
    """,
    "service registered from a service": """
        host = fresh("host")
        server = F.createServer(host, pykelcpp.RrQosList(), {})
        class Registrar:
            def SetActive(self, argument):
                C.CommandsSyncService.registerService(server, f"svc-{argument.getUnit()}", Recorder())
                return "registered"
        C.CommandsSyncService.registerService(server, "registrar", Registrar())
        client = C.CommandsSync.staticGetClient(F, host + "/registrar", pykelcpp.RrQosList(), {})
        expect(client.SetActive(COMMANDS["SetActive"][0](7)) == "registered", "reply")
        other = C.CommandsSync.staticGetClient(F, host + "/svc-7", pykelcpp.RrQosList(), {})
        argument = COMMANDS["SetActive"][0](8)
        expect(other.SetActive(argument) == describe("SetActive", argument), "new service")
        server.close()
    """,
    "client closed in its connection listener": """
        host = fresh("host")
        client = C.CommandsSync.staticGetClient(F, host + "/svc", pykelcpp.RrQosList(), {})
        heard = []
        registration = client.registerConnectionListener(lambda up: (heard.append(up), client.close()))
        server = F.createServer(host, pykelcpp.RrQosList(), {})
        C.CommandsSyncService.registerService(server, "svc", Recorder())
        wait_until(lambda: heard, "listener")
        server.close()
    """,
    "client dropped in its connection listener": """
        host = fresh("host")
        holder = [C.CommandsAsync.staticGetClient(F, host + "/svc", pykelcpp.RrQosList(), {})]
        heard = []
        registration = [holder[0].registerConnectionListener(lambda up: (heard.append(up), holder.clear(),
                                                                          registration.clear()))]
        server = F.createServer(host, pykelcpp.RrQosList(), {})
        C.CommandsSyncService.registerService(server, "svc", Recorder())
        wait_until(lambda: heard and not holder, "listener")
        server.close()
    """,
}

REENTRANT_SETUP = """
FILTER = Z.SetActiveArgs.staticGetDataEventFilter()


def pair():
    topic = fresh("reentrant")
    return (Z.SetActiveArgs.staticGetSubscriber(F, topic, pykelcpp.PsQosList(), {}),
            Z.SetActiveArgs.staticGetPublisher(F, topic, pykelcpp.PsQosList(), {}))


def publish(pub, count):
    entity = pub.createDataEntity()
    for _ in range(count):
        pub.publish(entity, WAIT)
"""


@pytest.mark.parametrize("case", list(REENTRANT))
def test_objects_used_from_their_own_callbacks(run_python, case):
    assert run_clean(run_python, REENTRANT_SETUP, REENTRANT[case], "print('ok')") == "ok\n"
