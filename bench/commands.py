"""Commands through the in-process transport with Python services, in the
patterns users run, each against a plain-Python server (threads serving a
queue.Queue, calling the same service method) timed in paired turns with it.

- Sync round trip: CommandsSync.SetTrackingMode called back to back, against
  a request put on a queue for one Python worker thread and its reply taken
  from a second queue. Target: the command at least 1.5x faster.
- Async throughput: a batch of CommandsAsync.SetTrackingMode calls answered
  by a CommandsAsyncService returning completed concurrent.futures.Future
  objects, every future then waited for, against the same batch answered by
  one Python worker thread through concurrent.futures.Future objects, the
  client putting each request on the queue, or the whole batch in one put.
  Reported.
- Paced ("1 kHz", "10 kHz"): a client sending one command per period on an
  absolute schedule, the service stamping the time it is entered. Async
  without waiting: send to service, p50, p99 and the largest (target: none
  later than 20 ms); sync: the round trip of each call, p50 (target: at most
  the Python server's) and p99.
- Beside a stream: while an async 1 kHz stream runs, a sync client of the
  same service and one of another service of the same server call every
  5 ms; their largest round trip (target: 20 ms each). Baseline: four Python
  threads serving one queue.
- Timeouts: 500 async commands at 1 kHz from a client with rr.timeout_ms 50,
  the futures read at the end: how many failed with TimeoutException (target:
  none), against how many the Python server answered later than 50 ms.
- Parallel service: four client threads calling a service that spends 1 ms
  with the interpreter lock released (time.sleep, as a hardware call would),
  on a server with rr.workers 4 against one with rr.workers 1 (target: at
  least 3x the rate), and against four Python threads serving one queue.
- Nested: a command whose service calls another service of the same server
  with a CommandsSync client, against a Python server of two threads whose
  handler puts the inner request on its own queue and waits for it. Target:
  no fixed wait, the round trip within 1 ms (a few wake-ups of sleeping
  threads take a tenth of that).
"""
import concurrent.futures
import itertools
import queue
import threading
import time

import pykelcpp
import ModZarvo

from common import Figure, paired_calls, paired_stats, paired_turns, percentile

TARGET = 1.5          # sync round trip at least this many times faster
PACED_TARGET = 1.0    # sync 1 kHz p50 at most the Python server's
LATENCY_LIMIT = 0.02  # seconds: no command of a paced run later than this
PARALLEL_TARGET = 3.0  # four workers at least this many times one worker
NESTED_LIMIT = 0.001  # seconds: a nested command pays no fixed wait
WAIT = 60.0           # bound, in seconds, of waits that end early when all is well
Z = ModZarvo.Zarvo
C = Z.Commands
_hosts = itertools.count()


class Service:
    def SetTrackingMode(self, mode):
        return "ok"


class AsyncService:
    def SetTrackingMode(self, mode):
        future = concurrent.futures.Future()
        future.set_result("ok")
        return future


class Stamps:
    """Stamps the time each SetActive is entered, by the argument's unit."""

    def __init__(self):
        self.entered = {}

    def SetActive(self, argument):
        self.entered[argument.getUnit()] = time.perf_counter()
        return "ok"


class Hardware:
    """Spends 1 ms with the interpreter lock released."""

    def SetActive(self, argument):
        time.sleep(0.001)
        return "ok"


class QueueServer:
    """The plain-Python server: threads calling the requested method of the
    implementation for each (name, argument, answer) taken from one queue,
    then answer(reply)."""

    def __init__(self, implementation, threads=1):
        self.implementation = implementation
        self.requests = queue.Queue()
        self.threads = [threading.Thread(target=self._run, daemon=True) for _ in range(threads)]
        for thread in self.threads:
            thread.start()

    def _run(self):
        get = self.requests.get
        while True:
            item = get()
            if item is None:
                return
            name, argument, answer = item
            answer(getattr(self.implementation, name)(argument))

    def call(self, name, argument):
        """A synchronous call from any thread: the reply, through a queue of the calling thread."""
        replies = _reply_queue()
        self.requests.put((name, argument, replies.put))
        return replies.get()

    def stop(self):
        for _ in self.threads:
            self.requests.put(None)
        for thread in self.threads:
            thread.join()


_local = threading.local()


def _reply_queue():
    replies = getattr(_local, "replies", None)
    if replies is None:
        replies = _local.replies = queue.Queue()
    return replies


class Batch:
    """The Python service of a batch handed over in one put."""

    def __init__(self, implementation):
        self.implementation = implementation

    def SetTrackingModes(self, batch):
        call = self.implementation.SetTrackingMode
        for argument, future in batch:
            future.set_result(call(argument))


def measured_against(name, paired, baseline, **details):
    """The figure of a statistic of paired_stats, with its spread."""
    return Figure(name, paired.seconds, baseline, paired.baseline_seconds, spread=paired.ratios, **details)


def timed(run):
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def paced(count, period, send):
    """Calls send(i) for i in range(count), each at its time on an absolute
    schedule of the period (at once when behind it); the time each was sent."""
    sent = [0.0] * count
    start = time.perf_counter() + period
    clock, sleep = time.perf_counter, time.sleep
    for i in range(count):
        due = start + i * period
        now = clock()
        if due > now:
            sleep(due - now)
        sent[i] = clock()
        send(i)
    return sent


def in_threads(count, body):
    """Runs body(i) on count threads released together; seconds from the
    release to the end of the last."""
    start = threading.Barrier(count + 1)
    finished = []

    def run(i):
        start.wait()
        body(i)
        finished.append(time.perf_counter())

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    start.wait()
    begun = time.perf_counter()
    for thread in threads:
        thread.join()
    if len(finished) != count:
        raise RuntimeError("a client thread failed")
    return max(finished) - begun


class Bench:
    """A server of the given workers with the services of the benchmarks,
    and clients of them."""

    def __init__(self, workers=4):
        self.factory = pykelcpp.DroFactory.getInstance()
        self.host = f"inproc://bench-commands-{next(_hosts)}"
        self.kel = self.factory.getKel(self.host)
        self.server = self.factory.createServer(self.host, pykelcpp.RrQosList(), {"rr.workers": str(workers)})
        self.clients = []

    def register(self, name, implementation, asynchronous=False):
        module = C.CommandsAsyncService if asynchronous else C.CommandsSyncService
        module.registerService(self.server, name, implementation)

    def client(self, name, asynchronous=False, timeout_ms=WAIT * 1000):
        module = C.CommandsAsync if asynchronous else C.CommandsSync
        client = module.staticGetClient(self.factory, f"{self.host}/{name}", pykelcpp.RrQosList(),
                                        {"rr.timeout_ms": str(int(timeout_ms))})
        self.clients.append(client)
        return client

    def arguments(self, count):
        """count SetActiveArgs, unit i in the i-th."""
        made = []
        for i in range(count):
            argument = Z.SetActiveArgs.staticCreateDataEntity(self.kel)
            argument.setUnit(i)
            made.append(argument)
        return made

    def close(self):
        for client in self.clients:
            client.close()
        self.server.close()


def back_to_back(number, batch, repeat):
    bench = Bench()
    python = QueueServer(Service())
    try:
        bench.register("sync", Service())
        bench.register("async", AsyncService(), asynchronous=True)
        sync_client = bench.client("sync")
        async_client = bench.client("async", asynchronous=True)
        mode = Z.LgsTrackingMode.SKY
        assert sync_client.SetTrackingMode(mode) == "ok"
        assert async_client.SetTrackingMode(mode).get() == "ok"
        batcher = QueueServer(Batch(Service()))
        replies = queue.Queue()

        def command_round_trips():
            call = sync_client.SetTrackingMode
            for _ in itertools.repeat(None, number):
                call(mode)

        def queue_round_trips():
            put, get, answer = python.requests.put, replies.get, replies.put
            for _ in itertools.repeat(None, number):
                put(("SetTrackingMode", mode, answer))
                get()

        def command_batch():
            call = async_client.SetTrackingMode
            futures = [call(mode) for _ in range(batch)]
            for future in futures:
                future.wait()

        def queue_batch():
            put = python.requests.put
            futures = []
            for _ in range(batch):
                future = concurrent.futures.Future()
                put(("SetTrackingMode", mode, future.set_result))
                futures.append(future)
            for future in futures:
                future.result()

        def queue_one_put():
            futures = [(mode, concurrent.futures.Future()) for _ in range(batch)]
            batcher.requests.put(("SetTrackingModes", futures, lambda _: None))
            for _, future in futures:
                future.result()

        try:
            sync = paired_turns(lambda: timed(command_round_trips), lambda: timed(queue_round_trips), repeat)
            each = paired_turns(lambda: timed(command_batch), lambda: timed(queue_batch), repeat)
            whole = paired_turns(lambda: timed(command_batch), lambda: timed(queue_one_put), repeat)
        finally:
            batcher.stop()
    finally:
        python.stop()
        bench.close()
    return [
        Figure("sync command round trip", sync[0] / number, "Python thread-and-queue round trip",
               sync[1] / number, kind="speedup", target=TARGET),
        Figure("async command throughput", each[0] / batch, "Python client, one put per request",
               each[1] / batch, kind="speedup", show_rate=True),
        Figure("async command throughput", whole[0] / batch, "Python client, whole batch in one put",
               whole[1] / batch, kind="speedup", show_rate=True),
    ]


def paced_figures(count, repeat, sync_count, sync_blocks):
    bench = Bench()
    stamps, python_stamps = Stamps(), Stamps()
    python = QueueServer(python_stamps)
    try:
        bench.register("stamps", stamps)
        async_client = bench.client("stamps", asynchronous=True)
        sync_client = bench.client("stamps")
        assert sync_client.SetActive(bench.arguments(1)[0]) == "ok"

        def async_stream(period, n):
            arguments = bench.arguments(n)
            stamps.entered.clear()
            call = async_client.SetActive
            futures = []
            sent = paced(n, period, lambda i: futures.append(call(arguments[i])))
            for future in futures:
                future.get()
            return [stamps.entered[i] - sent[i] for i in range(n)]

        def python_stream(period, n):
            arguments = bench.arguments(n)
            python_stamps.entered.clear()
            put = python.requests.put
            futures = []

            def send(i):
                future = concurrent.futures.Future()
                put(("SetActive", arguments[i], future.set_result))
                futures.append(future)

            sent = paced(n, period, send)
            for future in futures:
                future.result()
            return [python_stamps.entered[i] - sent[i] for i in range(n)]

        def round_trips(call):
            argument = bench.arguments(1)[0]
            times = []
            clock = time.perf_counter

            def send(_):
                start = clock()
                call(argument)
                times.append(clock() - start)

            paced(sync_count, 0.001, send)
            return times

        fast = count * 4  # a tenth of a millisecond apart, 40 % as long as the 1 kHz runs
        p50, p99 = (lambda t: percentile(t, 0.5)), (lambda t: percentile(t, 0.99))
        stream = paired_stats(lambda: async_stream(0.001, count), lambda: python_stream(0.001, count), repeat,
                              {"p50": p50, "p99": p99, "max": max})
        faster = paired_stats(lambda: async_stream(0.0001, fast), lambda: python_stream(0.0001, fast), repeat,
                              {"max": max})
        sync = paired_stats(lambda: round_trips(sync_client.SetActive),
                            lambda: round_trips(lambda a: python.call("SetActive", a)), sync_blocks,
                            {"p50": p50, "p99": p99})
    finally:
        python.stop()
        bench.close()
    server = "Python server"
    return [
        measured_against("async 1 kHz, send to service p50", stream["p50"], server),
        measured_against("async 1 kHz, send to service p99", stream["p99"], server),
        measured_against("async 1 kHz, send to service, latest", stream["max"], server, limit=LATENCY_LIMIT),
        measured_against("async 10 kHz, send to service, latest", faster["max"], server, limit=LATENCY_LIMIT),
        measured_against("sync 1 kHz round trip p50", sync["p50"], server, target=PACED_TARGET),
        measured_against("sync 1 kHz round trip p99", sync["p99"], server),
    ]


def beside_stream_figures(count, repeat):
    bench = Bench()
    stamps, other = Stamps(), Stamps()
    python = QueueServer(Stamps(), threads=4)
    try:
        bench.register("stamps", stamps)
        bench.register("other", other)
        stream_client = bench.client("stamps", asynchronous=True)
        same_client = bench.client("stamps")
        other_client = bench.client("other")

        def run(stream_send, same_call, other_call):
            arguments = bench.arguments(count)
            waiter = bench.arguments(1)[0]
            waiter.setUnit(-1)
            times = {"same": [], "other": []}
            streaming = threading.Event()

            def caller(call, into):
                clock = time.perf_counter
                while not streaming.is_set():
                    time.sleep(0.001)
                while streaming.is_set():
                    start = clock()
                    call(waiter)
                    times[into].append(clock() - start)
                    time.sleep(0.005)

            callers = [threading.Thread(target=caller, args=(same_call, "same")),
                       threading.Thread(target=caller, args=(other_call, "other"))]
            for thread in callers:
                thread.start()
            pending = []
            streaming.set()
            try:
                paced(count, 0.001, lambda i: pending.append(stream_send(arguments[i])))
            finally:
                streaming.clear()
                for thread in callers:
                    thread.join()
            for wait in pending:
                wait()
            return times

        def command_send(argument):
            return stream_client.SetActive(argument).get

        def python_send(argument):
            future = concurrent.futures.Future()
            python.requests.put(("SetActive", argument, future.set_result))
            return future.result

        measured = paired_stats(
            lambda: run(command_send, same_client.SetActive, other_client.SetActive),
            lambda: run(python_send, lambda a: python.call("SetActive", a), lambda a: python.call("SetActive", a)),
            repeat, {"same": lambda t: max(t["same"]), "other": lambda t: max(t["other"])})
    finally:
        python.stop()
        bench.close()
    server = "Python server, 4 threads"
    return [
        measured_against("sync call beside a 1 kHz stream, latest", measured["same"], server, limit=LATENCY_LIMIT),
        measured_against("other service beside a 1 kHz stream, latest", measured["other"], server,
                         limit=LATENCY_LIMIT),
    ]


def timeout_figure(count, repeat):
    bench = Bench()
    stamps, python_stamps = Stamps(), Stamps()
    python = QueueServer(python_stamps)
    deadline = 0.05
    try:
        bench.register("stamps", stamps)
        client = bench.client("stamps", asynchronous=True, timeout_ms=deadline * 1000)

        def commands():
            arguments = bench.arguments(count)
            futures = []
            paced(count, 0.001, lambda i: futures.append(client.SetActive(arguments[i])))
            timeouts = 0
            for future in futures:
                try:
                    future.get()
                except pykelcpp.TimeoutException:
                    timeouts += 1
            return timeouts

        def python_commands():
            arguments = bench.arguments(count)
            futures = []
            answered = {}

            def send(i):
                future = concurrent.futures.Future()
                future.add_done_callback(lambda _: answered.__setitem__(i, time.perf_counter()))
                python.requests.put(("SetActive", arguments[i], future.set_result))
                futures.append(future)

            sent = paced(count, 0.001, send)
            for future in futures:
                future.result()
            return sum(answered[i] - sent[i] > deadline for i in range(count))

        late = paired_stats(commands, python_commands, repeat, {"count": lambda n: n})["count"]
    finally:
        python.stop()
        bench.close()
    return [Figure(f"timeouts, {count} async at 1 kHz, 50 ms timeout", late.seconds,
                   "Python server, replies after 50 ms", late.baseline_seconds, unit="count", limit=0)]


def parallel_figures(calls, repeat):
    four, one = Bench(workers=4), Bench(workers=1)
    python = QueueServer(Hardware(), threads=4)
    clients = 4
    try:
        for bench in (four, one):
            bench.register("hardware", Hardware())
        argument = four.arguments(1)[0]

        def commands(bench):
            own = [bench.client("hardware") for _ in range(clients)]

            def body(i):
                call = own[i].SetActive
                for _ in range(calls):
                    call(argument)

            elapsed = in_threads(clients, body)
            for client in own:
                client.close()
            return elapsed / (clients * calls)

        def pooled():
            def body(_):
                for _ in range(calls):
                    python.call("SetActive", argument)

            return in_threads(clients, body) / (clients * calls)

        workers = paired_turns(lambda: commands(four), lambda: commands(one), repeat)
        pool = paired_turns(lambda: commands(four), pooled, repeat)
    finally:
        python.stop()
        four.close()
        one.close()
    return [
        Figure("1 ms lock-releasing service, 4 workers", workers[0], "1 worker", workers[1], kind="speedup",
               target=PARALLEL_TARGET, show_rate=True),
        Figure("1 ms lock-releasing service, 4 workers", pool[0], "Python 4-thread pool", pool[1], kind="speedup",
               show_rate=True),
    ]


class Nesting(Service):
    """Answers each SetActive with a call of SetTrackingMode through inner."""

    def __init__(self, inner=None):
        self.inner = inner

    def SetActive(self, argument):
        return self.inner(Z.LgsTrackingMode.SKY)


def nested_figure(number, repeat):
    bench = Bench()
    nesting = Nesting()
    python = QueueServer(nesting, threads=2)
    nesting.inner = lambda mode: python.call("SetTrackingMode", mode)
    try:
        bench.register("inner", Service())
        inner = bench.client("inner")
        bench.register("outer", Nesting(inner.SetTrackingMode))
        outer = bench.client("outer")
        argument = bench.arguments(1)[0]
        assert outer.SetActive(argument) == "ok"
        assert python.call("SetActive", argument) == "ok"

        nested = paired_calls(lambda: outer.SetActive(argument), lambda: python.call("SetActive", argument),
                              number, repeat)
    finally:
        python.stop()
        bench.close()
    return [Figure("nested command round trip", nested[0], "Python server, 2 threads", nested[1],
                   kind="speedup", limit=NESTED_LIMIT)]


def figures(number=5_000, batch=20_000, repeat=13, stream=500, calls=50, sync_stream=250, sync_blocks=21):
    result = back_to_back(number, batch, repeat)
    # Paced runs take a second or more per pair of turns: fewer of them. The
    # paced sync figure, whose target is closest to its baseline, gets more
    # and shorter blocks, so that one run shows how its ratio spreads.
    turns = max(3, repeat // 2 | 1)
    result += paced_figures(stream, turns, sync_stream, sync_blocks)
    result += beside_stream_figures(stream, turns)
    result += timeout_figure(500, turns)
    result += parallel_figures(calls, turns)
    result += nested_figure(max(number // 5, 100), turns)
    return result, []
