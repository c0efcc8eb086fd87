"""Helpers of the reliability tests.

Every scenario runs as a script in a fresh interpreter: a hang there ends in a
stack dump of every thread and a non-zero status (faulthandler's watchdog),
and the parent's own time limit backs that up, so no scenario can hang the
test session. The script starts with PRELUDE, which gives it the modules, a
few constructors of entities with a known key, and a barrier-started thread
pool that records what went wrong instead of raising in the threads."""
import concurrent.futures
import os
import textwrap

# A scenario normally takes a second or two; sanitizer builds are several
# times slower. Past WATCHDOG the script dumps its threads and fails.
WATCHDOG = int(os.environ.get("ZARVO_RELIABILITY_WATCHDOG", "100"))
LIMIT = WATCHDOG + 30

PRELUDE = """
import collections, concurrent.futures, faulthandler, gc, itertools, os, signal, sys, threading, time
faulthandler.dump_traceback_later(@WATCHDOG@, exit=True)
# Ctrl-C as an interactive Python has it, also when the test run was started
# with SIGINT ignored (a background job of a shell without job control).
signal.signal(signal.SIGINT, signal.default_int_handler)
import pykelcpp, ModQuenbirodal, ModZarvo, ModTulmeraxstroke
Z = ModZarvo.Zarvo
C = Z.Commands
R = ModTulmeraxstroke.Tulmerax.Rous
AltAz = ModQuenbirodal.Quenbirodal.AltAz
F = pykelcpp.DroFactory.getInstance()
KEL = F.getKel("inproc://reliability")
WAIT = 60.0                      # bound of waits that end early when all is well
_names = itertools.count()


def fresh(kind):
    return f"inproc://rel-{os.getpid()}-{next(_names)}-{kind}"


def expect(condition, *what):
    if not condition:
        raise AssertionError(" ".join(str(w) for w in what))


def altaz(alt, az):
    point = AltAz.staticCreateDataEntity(KEL)
    point.setAlt(alt)
    point.setAz(az)
    return point


def positions(key):
    # The key travels in the first star's altitude.
    entity = Z.LgsPositions.staticCreateDataEntity(KEL)
    entity.setLgs_position([altaz(float(key), 0.5 * i) for i in range(6)])
    entity.setApply_new_position(pykelcpp.SharedVectorBool([key % 2 == 0] * 6))
    entity.setPreset_with_lpc(Z.LgsPresetWithLpcMode(key % 2))
    return entity


def key_of_positions(entity):
    return int(entity.getLgs_position()[0].getAlt())


# Argument of each command for a key: (make(key), describe(argument)); the
# description carries every member, so a reply proves what arrived.
def _unit(cls, setter, value):
    def make(key):
        entity = cls.staticCreateDataEntity(KEL)
        entity.setUnit(key)
        getattr(entity, setter)(value(key))
        return entity
    return make


def _point(p):
    return (p.getAlt(), p.getAz())


COMMANDS = {
    "SetAsterism": (positions, lambda a: (key_of_positions(a), [_point(p) for p in a.getLgs_position()],
                                          list(a.getApply_new_position()), int(a.getPreset_with_lpc()))),
    "SetTrackingMode": (lambda k: Z.LgsTrackingMode(k % 3), int),
    "SetOpsMode": (lambda k: Z.LgsOperationalMode(k % 3), int),
    "EnablePositionStream": (_unit(Z.EnablePositionStreamArgs, "setEnabled", lambda k: k % 2 == 0),
                             lambda a: (a.getUnit(), a.getEnabled())),
    "SetActive": (_unit(Z.SetActiveArgs, "setActive", lambda k: k % 3 == 0), lambda a: (a.getUnit(), a.getActive())),
    "SetJlmIgnore": (_unit(Z.SetJlmIgnoreArgs, "setIgnore", lambda k: k % 5 == 0),
                     lambda a: (a.getUnit(), a.getIgnore())),
    "SetJlmParkPos": (_unit(Z.SetJlmParkPosArgs, "setPark_pos", lambda k: Z.LgsJlmParkPos(k % 2)),
                      lambda a: (a.getUnit(), int(a.getPark_pos()))),
    "SetJlmOffsetPos": (_unit(Z.SetOffsetPosArgs, "setOffset", lambda k: altaz(k * 0.25, -k * 0.5)),
                        lambda a: (a.getUnit(), _point(a.getOffset()))),
    "SetFsmOffsetPos": (_unit(Z.SetOffsetPosArgs, "setOffset", lambda k: altaz(-k * 0.125, k * 2.0)),
                        lambda a: (a.getUnit(), _point(a.getOffset()))),
    "SetLaserDetuning": (_unit(Z.SetLaserDetuningArgs, "setDetuned", lambda k: k % 2 == 1),
                         lambda a: (a.getUnit(), a.getDetuned())),
    "SetFocusOffset": (_unit(Z.SetFocusOffsetArgs, "setOffset", lambda k: k * 1.5 - 0.25),
                       lambda a: (a.getUnit(), a.getOffset())),
    "SetOpsState": (_unit(Z.SetOpsStateArgs, "setOperational_state", lambda k: Z.LgsOperationalState(k % 3)),
                    lambda a: (a.getUnit(), int(a.getOperational_state()))),
}
NAMES = list(COMMANDS)


def describe(name, argument):
    return f"{name}:{COMMANDS[name][1](argument)!r}"


class Recorder:
    # A service of all twelve commands that counts what arrives and answers
    # with its description: synchronously, or through futures that are
    # already complete or completed later by a pool, in turn.
    def __init__(self, asynchronous=False, delay=0.0):
        self.asynchronous = asynchronous
        self.delay = delay
        self.received = collections.Counter()
        self._lock = threading.Lock()
        self._pool = concurrent.futures.ThreadPoolExecutor(max_workers=3) if asynchronous else None

    def answer(self, name, argument):
        text = describe(name, argument)
        with self._lock:
            self.received[text] += 1
            deferred = sum(self.received.values()) % 2 == 1
        if self.delay:
            time.sleep(self.delay)
        if not self.asynchronous:
            return text
        if deferred:
            return self._pool.submit(lambda: text)
        done = concurrent.futures.Future()
        done.set_result(text)
        return done

    def shutdown(self):
        if self._pool is not None:
            self._pool.shutdown(wait=True)


def _serve(name):
    return lambda self, argument: self.answer(name, argument)


for _name in COMMANDS:
    setattr(Recorder, _name, _serve(_name))


def reply_of(result):
    # A synchronous client answers with the text, an asynchronous one with a future.
    if isinstance(result, str):
        return result
    expect(result.wait_for(WAIT) == pykelcpp.FutureStatus.ready, "reply not ready in time")
    return result.get()


class Crew:
    # Threads that start together behind one barrier. A thread's unexpected
    # exception is recorded, never lost; join() fails on any, or on a thread
    # that does not end in time.
    def __init__(self):
        self._targets = []
        self.errors = []

    def add(self, target, *args, daemon=False):
        self._targets.append((target, args, daemon))

    def start(self):
        gate = threading.Barrier(len(self._targets) + 1, timeout=WAIT)

        def run(target, args):
            gate.wait()
            try:
                target(*args)
            except BaseException as error:  # noqa: B036 - recorded and reported by join()
                self.errors.append(f"{threading.current_thread().name}: {error!r}")

        self.threads = [threading.Thread(target=run, args=(t, a), daemon=d, name=f"{t.__name__}-{i}")
                        for i, (t, a, d) in enumerate(self._targets)]
        for thread in self.threads:
            thread.start()
        gate.wait()

    def join(self):
        deadline = time.monotonic() + WAIT
        for thread in self.threads:
            thread.join(max(0.0, deadline - time.monotonic()))
        stuck = [t.name for t in self.threads if t.is_alive()]
        expect(not stuck, "threads did not end:", stuck)
        expect(not self.errors, "thread errors:", self.errors)


REFUSED = object()


class Busy:
    # A small live system: a server with a synchronous and an asynchronous
    # service (both slow), clients calling them from several threads, two
    # publishers streaming to a subscriber with an asynchronous, a notifier
    # and a polled subscription, a second subscriber that only subscriptions
    # reach, an MRV subscriber and a thread taking loans. Every loop stops on
    # `stop`; once something is closed, calls on it may fail with the
    # middleware's KelException, and nothing else.
    def __init__(self, daemon=False):
        self.stop = threading.Event()
        self.progress = collections.Counter()
        self.host = fresh("host")
        self.server = F.createServer(self.host, pykelcpp.RrQosList(), {"rr.workers": "4"})
        self.services = [Recorder(delay=0.001), Recorder(asynchronous=True, delay=0.001)]
        C.CommandsSyncService.registerService(self.server, "sync", self.services[0])
        C.CommandsAsyncService.registerService(self.server, "async", self.services[1])
        props = {"rr.timeout_ms": "20000"}
        self.clients = {
            "sync": C.CommandsSync.staticGetClient(F, self.host + "/sync", pykelcpp.RrQosList(), props),
            "async": C.CommandsAsync.staticGetClient(F, self.host + "/async", pykelcpp.RrQosList(), props),
        }
        self.listening = self.clients["sync"].registerConnectionListener(lambda up: self.count("listener"))
        self.topic = fresh("stream")
        new = lambda getter: getter(F, self.topic, pykelcpp.PsQosList(), {})
        self.subscriber = new(Z.LgsPositions.staticGetSubscriber)
        self.holders = {"only subscribed": new(Z.LgsPositions.staticGetSubscriber)}
        self.mrv = new(Z.LgsPositions.staticGetMrvSubscriber)
        self.publishers = [new(Z.LgsPositions.staticGetPublisher) for _ in range(2)]
        self.loans = {}
        filt = Z.LgsPositions.staticGetDataEventFilter()
        other = self.holders["only subscribed"]
        self.subscriptions = {
            "async": Z.LgsPositions.staticSubscribeAsync(self.subscriber, filt, self.on_event),
            "notifier": Z.LgsPositions.staticSubscribeAsyncNotifier(self.subscriber, filt, self.on_notice),
            "polled": Z.LgsPositions.staticSubscribe(self.subscriber, filt, self.on_event),
            "other async": Z.LgsPositions.staticSubscribeAsync(other, filt, self.on_event),
            "other notifier": Z.LgsPositions.staticSubscribeAsyncNotifier(other, filt, self.on_notice),
        }
        self.crew = Crew()
        for t in range(4):
            self.crew.add(self.caller, t, daemon=daemon)
        for p in range(2):
            self.crew.add(self.publisher, p, daemon=daemon)
        for loop in (self.poller, self.mrv_reader, self.loaner):
            self.crew.add(loop, daemon=daemon)

    def count(self, what):
        self.progress[what] += 1

    def tolerate(self, what, call, *args):
        # The call's result, or REFUSED when the middleware refuses it.
        try:
            return call(*args)
        except pykelcpp.KelException:
            self.count(what + " refused")
            time.sleep(0.001)
            return REFUSED

    # Callbacks use the subscriber they are given: None once Python dropped it.
    def on_event(self, subscriber, event):
        self.count("events")
        key_of_positions(event.data)
        if subscriber is not None:
            self.tolerate("entity", subscriber.createDataEntity)

    def on_notice(self, subscriber):
        self.count("notices")
        if subscriber is not None:
            self.tolerate("drain", subscriber.read, 0)

    def caller(self, t):
        for i in itertools.count():
            if self.stop.is_set():
                return
            client = self.clients.get("sync" if t % 2 == 0 else "async")
            if client is None:
                time.sleep(0.001)
                continue
            name = NAMES[(t + i) % len(NAMES)]
            argument = COMMANDS[name][0](t * 100000 + i)
            result = self.tolerate("command", getattr(client, name), argument)
            del client
            if result is not REFUSED and self.tolerate("reply", reply_of, result) is not REFUSED:
                self.count("replies")

    def publisher(self, p):
        sample = positions(p)
        while not self.stop.is_set():
            if self.tolerate("publish", self.publishers[p].publish, sample, 0.05) is not REFUSED:
                self.count("published")
            time.sleep(0.0005)

    def poller(self):
        while not self.stop.is_set():
            self.tolerate("poll", self.subscriber.poll, 0, 0.01)

    def mrv_reader(self):
        while not self.stop.is_set():
            self.tolerate("most recent", self.mrv.readMostRecent, 0.01)

    def loaner(self):
        while not self.stop.is_set():
            loan = self.tolerate("loan", self.subscriber.loanedRead)
            if loan is REFUSED or loan is None:
                time.sleep(0.001)
                continue
            self.loans["current"] = loan
            view = loan.getData()
            if view is not None:  # None once the loan was closed elsewhere
                key_of_positions(view)
            self.tolerate("close loan", loan.close)
            self.tolerate("read", self.subscriber.read, 0)

    def start(self):
        self.crew.start()
        wait_until(lambda: min(self.progress[k] for k in ("replies", "events", "notices", "published")) >= 10,
                   "traffic")

    def finish(self):
        self.stop.set()
        self.crew.join()
        for service in self.services:
            service.shutdown()


def wait_until(condition, what):
    deadline = time.monotonic() + WAIT
    while not condition():
        expect(time.monotonic() < deadline, "timed out waiting for", what)
        time.sleep(0.002)


import ctypes


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                                     "fsmblks", "uordblks", "fordblks", "keepcost")]


_process = ctypes.CDLL(None)
_process.mallinfo2.restype = _MallInfo2
_sanitizer_heap = getattr(_process, "__sanitizer_get_current_allocated_bytes", None)
if _sanitizer_heap is not None:
    _sanitizer_heap.restype = ctypes.c_size_t


def heap_bytes():
    # Bytes allocated and not freed, native and Python (the sanitizer's own
    # heap when one is loaded, which malloc's statistics do not see).
    if _sanitizer_heap is not None:
        return _sanitizer_heap()
    info = _process.mallinfo2()
    return info.uordblks + info.hblkhd


def growth(step, iterations, warmup=200):
    # What step(i) keeps per call, after collecting: (heap bytes, objects
    # tracked by the collector).
    for i in range(warmup):
        step(i)
    gc.collect()
    heap, objects = heap_bytes(), len(gc.get_objects())
    for i in range(warmup, warmup + iterations):
        step(i)
    gc.collect()
    return (heap_bytes() - heap) / iterations, (len(gc.get_objects()) - objects) / iterations
""".replace("@WATCHDOG@", str(WATCHDOG))


def script(*parts, preamble="", prelude=True):
    # The preamble runs before the prelude, i.e. before the modules are imported.
    head = [textwrap.dedent(preamble)] + ([PRELUDE] if prelude else [])
    return "\n".join(head + [textwrap.dedent(p) for p in parts])


def run_clean(run_python, *parts, env=None, preamble=""):
    """Runs the scenario; it must end with status 0 and write nothing to the
    standard error stream. Returns what it printed."""
    result = run_python(script(*parts, preamble=preamble), timeout=LIMIT, env=env)
    assert (result.returncode, result.stderr) == (0, ""), (
        f"status {result.returncode}\n--- stderr ---\n{result.stderr}\n--- stdout ---\n{result.stdout}")
    return result.stdout


# Processes run at once by run_clean_many: more than the machine has CPUs, so
# that each scenario meets a loaded machine.
PARALLEL = 12


def run_clean_many(run_python, *parts, runs, env=None, prelude=True):
    """Runs the scenario `runs` times, PARALLEL processes at once; every run
    must be clean as for run_clean. Returns what each printed. Without the
    prelude, the scenario imports what it needs and has no watchdog thread."""
    code = script(*parts, prelude=prelude)
    with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
        results = list(pool.map(lambda _: run_python(code, timeout=LIMIT, env=env), range(runs)))
    failed = [r for r in results if (r.returncode, r.stderr) != (0, "")]
    assert not failed, (f"{len(failed)} of {runs} runs failed; the first: status {failed[0].returncode}\n"
                        f"--- stderr ---\n{failed[0].stderr}\n--- stdout ---\n{failed[0].stdout}")
    return [r.stdout for r in results]
