"""Leak loops: what one iteration keeps, in native heap bytes and in objects
the garbage collector tracks, for failed futures of an asynchronous service,
for objects that keep their own subscription, listener or server, and for
topic names whose endpoints are gone. A leaked iteration kept from some
300 bytes (a topic name) to over 20 KB (a failed future with a 10 KB
message); the limits lie far below that and far above the noise."""
import pytest

from _reliability import run_clean

LIMITS = """
def check(what, measured, limit=100.0):
    # limit: heap bytes per iteration; objects: half an object.
    heap, objects = measured
    print(f"{what}: {heap:.1f} B {objects:.2f} objects per iteration")
    expect(heap < limit and objects < 0.5, what, "keeps", heap, "bytes and", objects, "objects per iteration")
"""

# A service whose futures fail as FAILURE says, called by both clients.
FUTURES = """
pool = concurrent.futures.ThreadPoolExecutor(max_workers=2)


def fail(future):
    if FAILURE == "failed":
        future.set_exception(ValueError("x" * 10000))
    elif FAILURE == "cancelled":
        future.cancel()
    else:  # failed later, on a thread of the pool
        pool.submit(lambda: future.set_exception(ValueError("late")))


class Failing:
    def SetActive(self, argument):
        future = concurrent.futures.Future()
        fail(future)
        return future


host = fresh("futures")
server = F.createServer(host, pykelcpp.RrQosList(), {})
C.CommandsAsyncService.registerService(server, "svc", Failing())
argument = COMMANDS["SetActive"][0](1)
for module in (C.CommandsSync, C.CommandsAsync):
    client = module.staticGetClient(F, host + "/svc", pykelcpp.RrQosList(), {})

    def call(i):
        try:
            reply_of(client.SetActive(argument))
        except Exception:
            pass
        else:
            raise AssertionError("the command did not fail")

    check(f"{FAILURE} future, {module.__name__}", growth(call, 2000))
server.close()
pool.shutdown()
print("ok")
"""

# Objects that keep their own subscription, listener or server, dropped at once.
HOLDERS = """
topic = fresh("holders")
subscriber = Z.SetActiveArgs.staticGetSubscriber(F, topic, pykelcpp.PsQosList(), {})
filt = Z.SetActiveArgs.staticGetDataEventFilter()
client = C.CommandsSync.staticGetClient(F, fresh("listened") + "/svc", pykelcpp.RrQosList(), {})


class Holder:
    def __init__(self, i):
        self.payload = bytearray(1000)
        if KIND == "async":
            self.held = Z.SetActiveArgs.staticSubscribeAsync(subscriber, filt, self.on_event)
        elif KIND == "notifier":
            self.held = Z.SetActiveArgs.staticSubscribeAsyncNotifier(subscriber, filt, self.on_notice)
        elif KIND == "polled":
            self.held = Z.SetActiveArgs.staticSubscribe(subscriber, filt, self.on_event)
        elif KIND == "listener":
            self.held = client.registerConnectionListener(self.on_change)
        else:
            self.held = F.createServer(fresh("held"), pykelcpp.RrQosList(), {"rr.workers": "1"})
            C.CommandsSyncService.registerService(self.held, "svc", self)

    def on_event(self, subscriber, event):
        pass

    def on_notice(self, subscriber):
        pass

    def on_change(self, up):
        pass


# Threads that start and stop (a server's workers) leave up to some 100 KB
# of allocator state behind, whatever the count: servers get a wider limit.
check(f"holder of its own {KIND}", growth(Holder, 2000), 1000.0 if KIND == "server" else 100.0)
print("ok")
"""

# Endpoints of a new topic name each time, closed or only dropped.
TOPICS = """
statics = {"publisher": Z.SetActiveArgs.staticGetPublisher, "subscriber": Z.SetActiveArgs.staticGetSubscriber,
           "mrv subscriber": Z.SetActiveArgs.staticGetMrvSubscriber}


def use(i):
    endpoint = statics[KIND](F, fresh("name") + "/with-a-longer-name", pykelcpp.PsQosList(), {})
    if i % 2 == 0:
        endpoint.close()


check(f"{KIND} topic name", growth(use, 5000))
print("ok")
"""

# Holders come and go while their subscriptions are delivered to, polled and
# notified, and their servers called: the collector clears them with
# deliveries and requests on the way, and runs inside callbacks. A cleared
# holder that were still called would fail on its emptied attributes.
COLLECTED_WHILE_CALLED = """
unraisable = []
sys.unraisablehook = lambda u: unraisable.append(f"{u.exc_type.__name__}: {u.exc_value}")
topic = fresh("collected")
publisher = Z.SetActiveArgs.staticGetPublisher(F, topic, pykelcpp.PsQosList(), {})
subscriber = Z.SetActiveArgs.staticGetSubscriber(F, topic, pykelcpp.PsQosList(), {})
sample = publisher.createDataEntity()
filt = Z.SetActiveArgs.staticGetDataEventFilter()
addresses = collections.deque(maxlen=4)
stop = threading.Event()
calls = collections.Counter()


class Holder:
    def __init__(self, i):
        self.count = 0
        self.subscriptions = [Z.SetActiveArgs.staticSubscribeAsync(subscriber, filt, self.on_event),
                              Z.SetActiveArgs.staticSubscribeAsyncNotifier(subscriber, filt, self.on_notice),
                              Z.SetActiveArgs.staticSubscribe(subscriber, filt, self.on_event)]
        self.address = fresh("collected-host")
        self.server = F.createServer(self.address, pykelcpp.RrQosList(), {"rr.workers": "2"})
        C.CommandsSyncService.registerService(self.server, "svc", self)
        addresses.append(self.address)

    def on_event(self, subscriber, event):
        self.count += 1
        calls["events"] += 1
        if self.count % 5 == 0:
            gc.collect()

    def on_notice(self, subscriber):
        self.count += 1
        calls["notices"] += 1

    def SetActive(self, argument):
        self.count += 1
        calls["commands"] += 1
        gc.collect()
        return "done"


def stream():
    while not stop.is_set():
        publisher.publish(sample, WAIT)
        time.sleep(0.0005)


def poll():
    while not stop.is_set():
        subscriber.poll(0, 0.01)


def call():
    argument = COMMANDS["SetActive"][0](1)
    while not stop.is_set():
        if not addresses:
            time.sleep(0.001)
            continue
        client = C.CommandsSync.staticGetClient(F, addresses[-1] + "/svc", pykelcpp.RrQosList(), {})
        try:
            expect(client.SetActive(argument) == "done", "reply")
        except pykelcpp.KelException:
            calls["refused"] += 1  # the holder and its server went meanwhile
        client.close()


crew = Crew()
for loop in (stream, poll, call, call):
    crew.add(loop)
crew.start()
freed = []
for i in range(150):
    holder = Holder(i)
    freed.append(weakref.ref(holder))
    wait_until(lambda: holder.count > 0, "a call of the new holder")
    del holder
    if i % 3 == 0:
        gc.collect()
stop.set()
crew.join()


# A middleware thread may still be inside a late holder's callback or service
# method; the reference it holds keeps that cycle uncollected until it returns.
def holders_freed():
    gc.collect()
    return all(ref() is None for ref in freed)


wait_until(holders_freed, "the holders freed")
expect(not unraisable, "errors in callbacks:", unraisable[:5])
print("ok", calls["events"] > 0 and calls["commands"] > 0)
"""

FUTURE_FAILURES = ["failed", "cancelled", "failed later"]
HOLDER_KINDS = ["async", "notifier", "polled", "listener", "server"]
TOPIC_KINDS = ["publisher", "subscriber", "mrv subscriber"]


@pytest.mark.parametrize("failure", FUTURE_FAILURES)
def test_failed_futures_of_a_service_keep_nothing(run_python, failure):
    assert run_clean(run_python, LIMITS, f"FAILURE = {failure!r}", FUTURES).endswith("ok\n")


@pytest.mark.parametrize("kind", HOLDER_KINDS)
def test_objects_holding_their_own_callbacks_keep_nothing(run_python, kind):
    assert run_clean(run_python, LIMITS, f"KIND = {kind!r}", HOLDERS).endswith("ok\n")


@pytest.mark.parametrize("kind", TOPIC_KINDS)
def test_topic_names_of_gone_endpoints_keep_nothing(run_python, kind):
    assert run_clean(run_python, LIMITS, f"KIND = {kind!r}", TOPICS).endswith("ok\n")


def test_holders_collected_while_they_are_called(run_python):
    assert run_clean(run_python, "import weakref", COLLECTED_WHILE_CALLED) == "ok True\n"
