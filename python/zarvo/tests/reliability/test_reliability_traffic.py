"""Many Python threads calling commands on shared and on their own clients
while samples stream to every kind of subscription: every reply reaches the
caller that asked for it, with what it sent, and every sample reaches every
subscription exactly once, in publish order per publisher."""
import pytest

from _reliability import run_clean

TRAFFIC = """
THREADS, CALLS, SAMPLES, PUBLISHERS = 8, 36, 240, 2

host = fresh("host")
server = F.createServer(host, pykelcpp.RrQosList(), {"rr.workers": WORKERS})
services = {"sync": Recorder(), "async": Recorder(asynchronous=True)}
C.CommandsSyncService.registerService(server, "sync", services["sync"])
C.CommandsAsyncService.registerService(server, "async", services["async"])


def client(asynchronous, service):
    module = C.CommandsAsync if asynchronous else C.CommandsSync
    made = module.staticGetClient(F, f"{host}/{service}", pykelcpp.RrQosList(), {"rr.timeout_ms": "60000"})
    expect(made is not None, "no client")
    return made


shared = [client(False, "sync"), client(True, "async")]
sent = collections.Counter()
sent_lock = threading.Lock()


def caller(t):
    # Synchronous calls are checked at once; asynchronous ones are left in
    # flight and checked together at the end.
    own = client(t % 2 == 1, "sync" if t % 2 else "async")
    pending = []
    for i in range(CALLS):
        name = NAMES[(t + i) % len(NAMES)]
        key = t * 1000 + i
        argument = COMMANDS[name][0](key)
        expected = describe(name, argument)
        with sent_lock:
            sent[expected] += 1
        result = getattr([shared[0], shared[1], own][i % 3], name)(argument)
        if isinstance(result, str):
            expect(result == expected, "reply", result, "for", expected)
        else:
            pending.append((result, expected))
    for future, expected in pending:
        expect(reply_of(future) == expected, "future reply for", expected)


# Streams: LgsPositions from PUBLISHERS threads to three subscribers (one per
# subscription kind) and an MRV subscriber; Maneuver to one subscriber.
topic, maneuver_topic = fresh("positions"), fresh("maneuvers")
filt = Z.LgsPositions.staticGetDataEventFilter()
subs = {kind: Z.LgsPositions.staticGetSubscriber(F, topic, pykelcpp.PsQosList(), {})
        for kind in ("async", "notifier", "polled")}
mrv = Z.LgsPositions.staticGetMrvSubscriber(F, topic, pykelcpp.PsQosList(), {})
got = {kind: [] for kind in ("async", "notifier", "polled", "maneuver")}
arrived = {kind: threading.Event() for kind in got}
EXPECTED = {"async": SAMPLES, "notifier": SAMPLES, "polled": SAMPLES, "maneuver": SAMPLES}


def record(kind, keys):
    got[kind].extend(keys)
    if len(got[kind]) >= EXPECTED[kind]:
        arrived[kind].set()


subscriptions = [
    Z.LgsPositions.staticSubscribeAsync(subs["async"], filt,
                                        lambda s, e: record("async", [key_of_positions(e.data)])),
    # The notifier drains its subscriber's read queue: each sample once.
    Z.LgsPositions.staticSubscribeAsyncNotifier(
        subs["notifier"], filt, lambda s: record("notifier", [key_of_positions(x) for x in s.read(0)])),
    Z.LgsPositions.staticSubscribe(subs["polled"], filt, lambda s, e: record("polled", [key_of_positions(e.data)])),
]
maneuver_sub = R.Maneuver.staticGetSubscriber(F, maneuver_topic, pykelcpp.PsQosList(), {})
subscriptions.append(R.Maneuver.staticSubscribeAsync(
    maneuver_sub, R.Maneuver.staticGetDataEventFilter(),
    lambda s, e: record("maneuver", [e.data.getCounter_act()])))


def publisher(p):
    pub = Z.LgsPositions.staticGetPublisher(F, topic, pykelcpp.PsQosList(), {})
    sample = positions(0)
    first = sample.getLgs_position()[0]
    for seq in range(SAMPLES // PUBLISHERS):
        first.setAlt(float(p * 100000 + seq))  # publish copies the sample
        pub.publish(sample, WAIT)


def maneuver_publisher():
    pub = R.Maneuver.staticGetPublisher(F, maneuver_topic, pykelcpp.PsQosList(), {})
    sample = pub.createDataEntity()
    for seq in range(SAMPLES):
        sample.setCounter_act(seq)
        sample.setStatus(seq % 2 == 0)
        pub.publish(sample, WAIT)


def poller():
    deadline = time.monotonic() + WAIT
    while not arrived["polled"].is_set() and time.monotonic() < deadline:
        subs["polled"].poll(0, 0.02)


crew = Crew()
for t in range(THREADS):
    crew.add(caller, t)
for p in range(PUBLISHERS):
    crew.add(publisher, p)
crew.add(maneuver_publisher)
crew.add(poller)
crew.start()
crew.join()
for kind, event in arrived.items():
    expect(event.wait(WAIT), kind, "got", len(got[kind]), "of", EXPECTED[kind])
# A late notifier call may still drain: read what is left, then compare.
got["notifier"].extend(key_of_positions(x) for x in subs["notifier"].read(0))

# Commands: each request served exactly once, on whichever client it went.
received = services["sync"].received + services["async"].received
expect(received == sent, "served", sum(received.values()), "of", sum(sent.values()),
       "lost", sent - received, "extra", received - sent)

# Samples: exactly the published ones, each once, in order per publisher.
published = sorted(p * 100000 + s for p in range(PUBLISHERS) for s in range(SAMPLES // PUBLISHERS))
for kind in ("async", "notifier", "polled"):
    expect(sorted(got[kind]) == published, kind, "lost or duplicated samples")
    for p in range(PUBLISHERS):
        mine = [k for k in got[kind] if k // 100000 == p]
        expect(mine == sorted(mine), kind, "out of order for publisher", p)
expect(got["maneuver"] == list(range(SAMPLES)), "maneuver samples", got["maneuver"][:10])
# The read queues of the other subscribers hold every sample once as well.
for kind in ("async", "polled"):
    expect(sorted(key_of_positions(x) for x in subs[kind].read(0)) == published, kind, "read queue")
latest = mrv.readMostRecent(0.0)
ends = {p * 100000 + SAMPLES // PUBLISHERS - 1 for p in range(PUBLISHERS)}
expect(len(latest) == 1 and key_of_positions(latest[0]) in ends, "most recent value")

del subscriptions
server.close()
for service in services.values():
    service.shutdown()
print("ok", sum(sent.values()), {k: len(v) for k, v in got.items()})
"""


# One worker queues every request behind the others; six serve them at once.
@pytest.mark.parametrize("workers", ["1", "6"])
def test_commands_and_streams_under_load_lose_and_duplicate_nothing(run_python, workers):
    out = run_clean(run_python, f"WORKERS = {workers!r}", TRAFFIC)
    assert out.startswith("ok 288 {'async': 240, 'notifier': 240, 'polled': 240, 'maneuver': 240}"), out
