"""Middleware threads that cannot start. With the address space capped just
above what the process maps, no new thread stack fits: what needs a
dispatcher or the timer then fails with KelException saying so, before it
has sent anything, and an asynchronous connect fails through its future.
Once the cap is lifted, the same calls start the threads: publishes reach
asynchronous callbacks, and deadlines fire."""
import pytest

from _reliability import run_clean_many

SCENARIO = """
import resource

SOFT, HARD = resource.getrlimit(resource.RLIMIT_AS)
TIMEOUT_MS = 300


def mapped_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[0]) * resource.getpagesize()


def park(release, parked):
    # Whether a new thread started; it waits for release.
    thread = threading.Thread(target=release.wait)
    try:
        thread.start()
    except RuntimeError:
        return False
    parked.append(thread)
    return True


class Silent:
    # An asynchronous service that records what reaches it and never answers.
    def __init__(self):
        self.received = []
        self.pending = []

    def SetActive(self, argument):
        self.received.append(argument.getUnit())
        self.pending.append(concurrent.futures.Future())
        return self.pending[-1]


def refusal(call, *args):
    # The text of the KelException (not a timeout) that call raised, or None.
    try:
        call(*args)
    except pykelcpp.TimeoutException:
        return None
    except pykelcpp.KelException as error:
        return str(error)
    return None


def failure_of(future):
    expect(future.wait_for(WAIT) == pykelcpp.FutureStatus.ready, "the future did not complete")
    return refusal(future.get)


def timed_out(future):
    expect(future.wait_for(WAIT) == pykelcpp.FutureStatus.ready, "the future did not complete")
    try:
        future.get()
    except pykelcpp.TimeoutException:
        return True
    return False


host = fresh("host")
server = F.createServer(host, pykelcpp.RrQosList(), {"rr.workers": "1"})
silent = Silent()
C.CommandsAsyncService.registerService(server, "silent", silent)
props = {"rr.timeout_ms": str(TIMEOUT_MS)}
client = C.CommandsAsync.staticGetClient(F, host + "/silent", pykelcpp.RrQosList(), props)
nobody_host = fresh("nobody")
nobody = C.CommandsAsync.staticGetClient(F, nobody_host + "/none", pykelcpp.RrQosList(), props)
topic = fresh("topic")
publisher = Z.LgsPositions.staticGetPublisher(F, topic, pykelcpp.PsQosList(), {})
subscriber = Z.LgsPositions.staticGetSubscriber(F, topic, pykelcpp.PsQosList(), {})
filt = Z.LgsPositions.staticGetDataEventFilter()
received = []
argument = COMMANDS["SetActive"][0]

# A sanitizer's own allocator cannot live with a capped address space.
if _sanitizer_heap is not None:
    print("the cap does not stop new threads cleanly under a sanitizer")
    sys.exit(0)
# The cap: a quarter of a thread stack more than is mapped now.
STACK = resource.getrlimit(resource.RLIMIT_STACK)[0]
STACK = 2 * 1024 * 1024 if STACK == resource.RLIM_INFINITY else STACK
# Nothing the collector frees is unmapped while capped.
gc.collect()
gc.disable()
resource.setrlimit(resource.RLIMIT_AS, (mapped_bytes() + STACK // 4, HARD))
# The C library keeps the stacks of threads that ended for new ones, which
# then need no memory: threads parked on them until no new thread starts.
# None ends while capped, which would give its stack back.
release, parked = threading.Event(), []
while len(parked) < 64 and park(release, parked):
    pass
if len(parked) == 64:
    resource.setrlimit(resource.RLIMIT_AS, (SOFT, HARD))
    print("the cap does not stop new threads")
    sys.exit(0)
try:
    subscription = Z.LgsPositions.staticSubscribeAsync(subscriber, filt, lambda s, e: received.append(1))
except pykelcpp.KelException as error:
    dispatch = str(error)
else:
    # Made without a dispatcher: the publish that needs one fails.
    dispatch = refusal(publisher.publish, positions(0), 1.0)
listen = refusal(nobody.registerConnectionListener, lambda up: None)
command = failure_of(client.SetActive(argument(1)))
connect = failure_of(nobody.asyncConnect())
resource.setrlimit(resource.RLIMIT_AS, (SOFT, HARD))
gc.enable()
release.set()
for thread in parked:
    thread.join()
for what, text, thread in (("dispatch", dispatch, "kel-dispatch"), ("listener", listen, "kel-dispatch"),
                           ("command", command, "kel-timer"), ("connect", connect, "kel-timer")):
    expect(text is not None and "cannot start" in text and thread in text, what, "under the cap:", text)

subscription = Z.LgsPositions.staticSubscribeAsync(subscriber, filt, lambda s, e: received.append(1))
for key in range(3):
    publisher.publish(positions(key), 1.0)
wait_until(lambda: len(received) == 3, "three asynchronous deliveries")

began = time.monotonic()
expect(timed_out(nobody.asyncConnect()), "the connect did not time out")
expect(time.monotonic() - began >= 0.9 * TIMEOUT_MS / 1000, "the connect failed before its deadline")
expect(timed_out(client.SetActive(argument(2))), "the command did not time out")
changes = []
listening = nobody.registerConnectionListener(changes.append)
late = F.createServer(nobody_host, pykelcpp.RrQosList(), {"rr.workers": "1"})
C.CommandsAsyncService.registerService(late, "none", Silent())
wait_until(lambda: changes == [True], "the connection listener")
# The command refused under the cap never reached the service.
wait_until(lambda: silent.received, "the command sent after the cap")
expect(silent.received == [2], "the service received", silent.received)
print("ok")
"""


def test_threads_that_could_not_start_start_later(run_python):
    # Threads share one malloc arena: a new thread's own arena, mapped and
    # trimmed by that thread, would move what is mapped once the cap is set.
    outputs = run_clean_many(run_python, SCENARIO, runs=24, env={"MALLOC_ARENA_MAX": "1"})
    capped = [out for out in outputs if "does not stop" not in out]
    if not capped:
        pytest.skip(outputs[0].strip())
    assert all(out.strip() == "ok" for out in capped), capped
