"""Closing subscribers, subscriptions, loans, publishers, clients and servers
while callbacks run, requests are in flight and other threads use the same
objects: nothing hangs or crashes, the threads only ever see the
middleware's KelException from what was closed, and the rest of the system
keeps working afterwards."""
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
    import textwrap
    out = run_clean(run_python, SCENARIO.format(closer=textwrap.dedent(CLOSERS[closer]).strip()))
    assert out == "ok True True\n"
