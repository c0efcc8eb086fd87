"""Callbacks that raise, on middleware threads and inside poll: the process
goes on, every raise is reported once (through sys.unraisablehook for
asynchronous subscriptions, out of poll for polled ones), and the
subscription or listener keeps being called afterwards."""
import pytest

from _reliability import run_clean

RAISING = """
N = 20
reports = []
sys.unraisablehook = lambda u: reports.append(u.exc_type)


class Fail(Exception):
    pass


# What a callback raises on every other call; "arity" is a callable whose
# parameters do not fit, so every call fails with TypeError.
RAISES = {
    "ValueError": (lambda: ValueError("bad sample"), ValueError),
    "LgsException": (lambda: Z.LgsException("bad unit", 7), Z.LgsException),
    "own class": (lambda: Fail("bad"), Fail),
    "SystemExit": (lambda: SystemExit(3), SystemExit),
    "KeyboardInterrupt": (lambda: KeyboardInterrupt(), KeyboardInterrupt),
    "arity": (None, TypeError),
}


class Flaky:
    def __init__(self, make):
        self.make = make
        self.calls = 0

    def __call__(self, *args):
        self.calls += 1
        if self.calls % 2 == 1:
            raise self.make()

"""

# One scenario per delivery kind; each tries every kind of exception.
SUBSCRIPTION = """
def publish(pub, entity, count):
    for _ in range(count):
        pub.publish(entity, WAIT)


for label, (make, expected_type) in RAISES.items():
    topic = fresh("raising")
    sub = Z.SetActiveArgs.staticGetSubscriber(F, topic, pykelcpp.PsQosList(), {})
    pub = Z.SetActiveArgs.staticGetPublisher(F, topic, pykelcpp.PsQosList(), {})
    entity = pub.createDataEntity()
    filt = Z.SetActiveArgs.staticGetDataEventFilter()
    callback = Flaky(make) if make else (lambda wrong, number, of, parameters: None)
    subscribe = {"async": Z.SetActiveArgs.staticSubscribeAsync, "polled": Z.SetActiveArgs.staticSubscribe,
                 "notifier": Z.SetActiveArgs.staticSubscribeAsyncNotifier}[KIND]
    subscription = subscribe(sub, filt, callback)
    reports.clear()
    raised = []
    for round_ in (1, 2):  # the second round shows the subscription survived the first
        publish(pub, entity, N)
        if KIND == "polled":
            for _ in range(N):  # one event per poll; every raise leaves poll
                try:
                    expect(sub.poll(1, WAIT) == 1, "nothing polled")
                except AssertionError:
                    raise
                except BaseException as error:  # noqa: B036 - SystemExit and KeyboardInterrupt included
                    raised.append(type(error))
            failures = raised
        else:
            wait_until(lambda: len(reports) >= (round_ * N // 2 if make else round_ * N), label + " reports")
            failures = reports
        if make:
            wait_until(lambda: callback.calls >= round_ * N, label + " calls")
            expect(callback.calls == round_ * N, label, "calls", callback.calls)
        expect(failures == [expected_type] * (round_ * N // 2 if make else round_ * N), label, failures)
    sub.read(0)
    del subscription
    sub.close()
    pub.close()
print("ok")
"""

LISTENER = """
for label, (make, expected_type) in RAISES.items():
    base = fresh("listened")
    client = C.CommandsSync.staticGetClient(F, f"{base}/svc", pykelcpp.RrQosList(), {})
    heard = []
    callback = Flaky(make) if make else (lambda wrong, number, of, parameters: None)
    if make:
        registration = client.registerConnectionListener(lambda up: (heard.append(up), callback(up)))
    else:
        registration = client.registerConnectionListener(callback)
        registration_count = client.registerConnectionListener(heard.append)
    for _ in range(3):  # up and down three times: every change heard despite the raises
        server = F.createServer(base, pykelcpp.RrQosList(), {})
        C.CommandsSyncService.registerService(server, "svc", Recorder())
        wait_until(lambda: len(heard) % 2 == 1, label + " up")
        server.close()
        wait_until(lambda: len(heard) % 2 == 0, label + " down")
    expect(heard == [True, False] * 3, label, heard)
    del registration
print("ok")
"""


@pytest.mark.parametrize("kind", ["async", "notifier", "polled"])
def test_subscription_callbacks_that_raise(run_python, kind):
    assert run_clean(run_python, RAISING, f"KIND = {kind!r}", SUBSCRIPTION) == "ok\n"


def test_connection_listeners_that_raise(run_python):
    assert run_clean(run_python, RAISING, LISTENER) == "ok\n"
