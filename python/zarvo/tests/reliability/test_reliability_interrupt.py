"""Ctrl-C during a blocking call: SIGINT to a process whose main thread waits
in a command, a future, a connect, a poll, a read or a publish on a full queue
ends that wait with KeyboardInterrupt (or with what a signal handler of its own
raises) well before the call's own timeout of an hour, the lock stays free
for other threads meanwhile, and what the abandoned call had started is
dropped without harm."""
import textwrap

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
    "a handler's warn_on_full_buffer=False stays": """
        import socket
        reader, writer = socket.socketpair()
        writer.setblocking(False)
        try:
            while True:
                writer.send(b"x" * 4096)
        except BlockingIOError:
            pass
        signal.set_wakeup_fd(writer.fileno(), warn_on_full_buffer=False)
        interrupted(KeyboardInterrupt)
        # The byte of a later signal finds the fd full: nothing may be said.
        seen = []
        signal.signal(signal.SIGUSR1, lambda signum, frame: seen.append(signum))
        os.kill(os.getpid(), signal.SIGUSR1)
        wait_until(lambda: seen, "the handler")
        expect(signal.set_wakeup_fd(-1) == writer.fileno(), "the wakeup fd was replaced")
    """,
    "a program closing descriptors it did not open keeps its sockets' bytes": """
        import socket


        def open_fds():
            return {fd for fd in map(int, os.listdir("/proc/self/fd")) if _valid(fd)}


        def _valid(fd):
            try:
                os.fstat(fd)
                return True
            except OSError:
                return False


        before = open_fds()
        expect(mrv.readMostRecent(0.1) == [], "a value nobody published")
        # Daemon style: what it did not open is closed, and the numbers reused.
        for fd in open_fds() - before:
            os.close(fd)
        pairs = [socket.socketpair() for _ in range(4)]
        for pair in pairs:
            for end in pair:
                end.setblocking(False)
                end.send(b"pending")
        expect(mrv.readMostRecent(0.1) == [], "a value nobody published")
        interrupted(KeyboardInterrupt)
        for pair in pairs:
            for end in pair:
                try:
                    left = end.recv(64)
                except BlockingIOError:
                    left = b""
                expect(left == b"pending", "bytes of descriptor", end.fileno(), "were taken:", left)
    """,
}


@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_around_an_interrupted_call(run_python, scenario):
    out = run_clean(run_python, SETUP, CALLS["readMostRecent"], INTERRUPT, SCENARIOS[scenario], """
        sync.close(); asynchronous.close(); server.close()
        print("ok")
    """)
    assert out == "ok\n"



# Every blocking call again, after something that the interruption of the
# main thread must survive: each prior runs once, and defines what runs
# before every round and what must hold after it.
PRIORS = {
    "descriptors ran out at the first long call": """
        import resource
        quiet = Z.LgsPositions.staticGetMrvSubscriber(F, fresh("quiet"), pykelcpp.PsQosList(), {})
        # What the call loads on its first use needs no descriptor later.
        expect(quiet.readMostRecent(0.0) == [], "a value nobody published")
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, hard))
        filler = []
        try:
            while True:
                filler.append(os.open(os.devnull, os.O_RDONLY))
        except OSError:
            pass
        # Long enough to be asked whether it was interrupted.
        expect(quiet.readMostRecent(0.1) == [], "a value nobody published")
        for fd in filler:
            os.close(fd)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        before_round = after_round = lambda: None
    """,
    "a signal handler sets the wakeup fd in the call": """
        import socket
        their_reader, their_writer = socket.socketpair()
        their_writer.setblocking(False)


        def set_theirs(signum, frame):
            signal.set_wakeup_fd(their_writer.fileno())


        signal.signal(signal.SIGALRM, set_theirs)


        def before_round():
            signal.set_wakeup_fd(-1)
            signal.setitimer(signal.ITIMER_REAL, 0.005)  # within the call's first interval


        def after_round():
            expect(signal.set_wakeup_fd(-1) == their_writer.fileno(), "the handler's wakeup fd was replaced")
    """,
}


@pytest.mark.parametrize("call", list(CALLS))
@pytest.mark.parametrize("prior", list(PRIORS))
def test_sigint_ends_a_blocking_call_whatever_came_before(run_python, prior, call):
    out = run_clean(run_python, SETUP, CALLS[call], INTERRUPT, PRIORS[prior], """
        times = []
        for _ in range(ROUNDS):
            before_round()
            times.append(interrupted(KeyboardInterrupt))
            after_round()
        expect(not polled, "deliveries nobody published")
        print("slowest", max(times))
    """)
    slowest = float(out.split()[-1])
    assert slowest < 0.5, out



# A blocking command nested in a blocking call of the main thread, the loop's
# thread of an asyncio program: a signal that comes during the nested command
# still reaches the loop's handler. The nested command is made by a polled
# callback of the outer poll, or by a signal handler that runs in the outer
# read; its service answers once the signal was sent.
NESTED = """
import asyncio
ROUNDS = 4
service_entered, service_released = threading.Event(), threading.Event()


class Held:
    def SetActive(self, argument):
        service_entered.set()
        expect(service_released.wait(WAIT), "never released")
        return "answered"


C.CommandsSyncService.registerService(server, "held", Held())
held = C.CommandsSync.staticGetClient(F, host + "/held", pykelcpp.RrQosList(), hour)
other_topic = fresh("outer")
outer_subscriber = Z.LgsPositions.staticGetSubscriber(F, other_topic, pykelcpp.PsQosList(), {})
outer_publisher = Z.LgsPositions.staticGetPublisher(F, other_topic, pykelcpp.PsQosList(), {})
replies = []


def nested_command(*args):
    replies.append(held.SetActive(argument))


def drive(entered, signum, start_nested):
    # Waits past the first checks of each call before going on.
    expect(entered.wait(WAIT), "the main thread never started the call")
    time.sleep(0.1)
    start_nested()
    expect(service_entered.wait(WAIT), "the nested command never came")
    time.sleep(0.1)
    os.kill(os.getpid(), signum)
    time.sleep(0.1)
    service_released.set()


async def round_(signum):
    loop = asyncio.get_running_loop()
    fired = loop.create_future()
    loop.add_signal_handler(signum, lambda: fired.done() or fired.set_result(signum))
    service_entered.clear()
    service_released.clear()
    entered = threading.Event()
    driver = threading.Thread(target=drive, args=(entered, signum, START))
    driver.start()
    entered.set()
    OUTER
    driver.join()
    expect(await asyncio.wait_for(fired, WAIT) == signum, "the loop's handler")
    loop.remove_signal_handler(signum)


for n in range(ROUNDS):
    asyncio.run(round_([signal.SIGTERM, signal.SIGUSR1][n % 2]))
expect(replies == ["answered"] * ROUNDS, "nested replies", replies)
print("ok")
"""

NESTINGS = {
    "in a polled callback": (
        "lambda: outer_publisher.publish(positions(1), WAIT)",
        """subscription = Z.LgsPositions.staticSubscribe(outer_subscriber, FILTER, nested_command)
    expect(outer_subscriber.poll(1, HOUR) == 1, "the outer poll")
    subscription.cancel()""",
    ),
    "in a signal handler": (
        "lambda: os.kill(os.getpid(), signal.SIGUSR2)",
        """signal.signal(signal.SIGUSR2, nested_command)
    threading.Timer(0.5, lambda: outer_publisher.publish(positions(1), WAIT)).start()
    expect(len(outer_subscriber.readDataEvents(FILTER, 1, HOUR)) == 1, "the outer read")""",
    ),
}


@pytest.mark.parametrize("nesting", list(NESTINGS))
def test_a_signal_during_a_nested_blocking_call_reaches_the_asyncio_loop(run_python, nesting):
    start, outer = NESTINGS[nesting]
    assert run_clean(run_python, SETUP, NESTED.replace("START", start).replace("OUTER", outer)) == "ok\n"


# Ctrl-C while a read or a poll of the main thread takes what arrives: a
# sample published just after the signal is handed over (returned by the
# read, given to the callback) or left queued for the next read or poll,
# never lost nor taken by the abandoned call. The delay between the signal
# and the sample varies over the rounds; another Python thread may compete
# for the lock meanwhile.
TAKES = {
    "readDataEvents": """
        def take(timeout):
            taken.extend(key_of_positions(e.getData()) for e in taker.readDataEvents(FILTER, 0, timeout))
    """,
    "poll": """
        def on_event(subscriber, event):
            taken.append(key_of_positions(event.data))


        subscription = Z.LgsPositions.staticSubscribe(taker, FILTER, on_event)


        def take(timeout):
            delivered = taker.poll(0, timeout)
            expect(delivered <= len(taken), "poll counted", delivered, "callbacks ran", len(taken))
    """,
}

LOSSES = """
ROUNDS = 30
taken = []
losses_topic = fresh("losses")
taker = Z.LgsPositions.staticGetSubscriber(F, losses_topic, pykelcpp.PsQosList(), {})
source = Z.LgsPositions.staticGetPublisher(F, losses_topic, pykelcpp.PsQosList(), {})
TAKE
stop = threading.Event()


def compute():
    while not stop.is_set():
        sum(range(1000))


if COMPUTING:
    threading.Thread(target=compute, daemon=True).start()


def signal_then_publish(entered, delay, key):
    expect(entered.wait(WAIT), "the main thread never started the call")
    time.sleep(0.05)
    # To the main thread: its handler has run before it sees the sample.
    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
    time.sleep(delay)
    source.publish(positions(key), WAIT)


for key in range(ROUNDS):
    entered = threading.Event()
    sender = threading.Thread(target=signal_then_publish, args=(entered, (key % 5) * 0.002, key))
    sender.start()
    try:
        entered.set()
        take(HOUR)
    except KeyboardInterrupt:
        pass
    sender.join()
    take(0.0)
    expect(taken == list(range(key + 1)), "taken", taken)
stop.set()
print("ok")
"""


@pytest.mark.parametrize("computing", [False, True], ids=["quiet", "another thread computing"])
@pytest.mark.parametrize("call", list(TAKES))
def test_an_interrupted_read_or_poll_loses_no_sample(run_python, call, computing):
    scenario = LOSSES.replace("TAKE", textwrap.dedent(TAKES[call])).replace("COMPUTING", str(computing))
    assert run_clean(run_python, SETUP, scenario) == "ok\n"



# A signal whose handler raises lands while the main thread waits, a few
# milliseconds before what it waits for comes (a reply, room on a full
# queue): the call either completes and returns, or raises and leaves what it
# waited for untaken. The signal is pending before the driver completes the
# wait, whatever the load, or comes after that, once the call lets the driver
# run; a round whose signal comes before the call starts holds the same. With
# another Python thread computing, the main thread waits for the interpreter
# lock at the end of the call, while the signal may come.
LAST_INSTANT = """
ROUNDS = 50
SIGNAL_AFTER, COMPLETE_AFTER = 0.025, 0.030
fired = []
stop = threading.Event()


def compute():
    while not stop.is_set():
        sum(range(1000))


if @COMPUTING@:
    threading.Thread(target=compute, daemon=True).start()


class Deadline(Exception):
    pass


def on_signal(signum, frame):
    fired.append(signum)
    raise KeyboardInterrupt if signum == signal.SIGINT else Deadline(signum)


signal.signal(signal.SIGINT, on_signal)
signal.signal(signal.SIGALRM, on_signal)
@CALL@
@SENDER@


def drive(entered, complete):
    expect(entered.wait(WAIT), "the main thread never started the call")
    start = time.monotonic()
    send_after(start)
    time.sleep(max(0.0, start + COMPLETE_AFTER - time.monotonic()))
    complete()
    send_after_completing()


wrong = []
for n in range(ROUNDS):
    fired.clear()
    call, complete, check = prepare(n)
    entered = threading.Event()
    driver = threading.Thread(target=drive, args=(entered, complete))
    driver.start()
    got = []
    try:
        arm()
        entered.set()
        got.append(call())
        # A signal that came after the return is handled here at the latest.
        wait_until(lambda: fired, "the signal")
    except (KeyboardInterrupt, Deadline):
        pass
    entered.set()
    driver.join()
    problem = check(n, bool(got), got[0] if got else None)
    if problem:
        wrong.append((n, problem))
stop.set()
expect(not wrong, len(wrong), "of", ROUNDS, "rounds wrong; the first:", wrong[:3])
print("ok")
"""

LAST_INSTANT_SENDERS = {
    "SIGALRM deadline": """
        arm = lambda: signal.setitimer(signal.ITIMER_REAL, SIGNAL_AFTER)
        send_after = lambda start: None
        send_after_completing = lambda: None
    """,
    "Ctrl-C": """
        arm = lambda: None
        send_after_completing = lambda: None


        def send_after(start):
            time.sleep(SIGNAL_AFTER)
            os.kill(os.getpid(), signal.SIGINT)
    """,
    # Up to a few milliseconds after the wait was completed, from a Python
    # thread: it runs only while the call does not hold the interpreter lock,
    # so the signal comes before the call's last check, or after it returned.
    "Ctrl-C from a thread after the wait is completed": """
        import random
        arm = lambda: None
        send_after = lambda start: None


        def send_after_completing():
            time.sleep(random.uniform(0.0, 0.004))
            os.kill(os.getpid(), signal.SIGINT)
    """,
}

# prepare(n) gives the call, what completes its wait, and check(n, returned,
# value), which says what went wrong (None when nothing did).
LAST_INSTANT_CALLS = {
    # An interrupted get() leaves the value in the future: the next get()
    # returns it. The service answers each request once its future is
    # completed here.
    "future get before its reply": """
        def prepare(n):
            future = asynchronous.SetActive(argument)
            wait_until(lambda: len(never_answered) > n, "the request")
            return (future.get, lambda: never_answered[n].set_result(f"reply {n}"),
                    lambda n, returned, value: check_reply(future, n, returned, value))


        def check_reply(future, n, returned, value):
            if not returned:
                try:
                    value = future.get()
                except Exception as error:
                    return f"raised, then the next get raised {error!r}"
            return None if value == f"reply {n}" else f"returned {returned}, value {value!r}"
    """,
    # A publish that raised delivered nothing to the subscription it waited
    # on; one that returned delivered its sample. Each round fills the queue
    # first; the driver makes room by polling that sample.
    "publish before room on a full queue": """
        FILLER = 1000
        received = []
        full_topic = fresh("full")
        full = Z.LgsPositions.staticGetSubscriber(F, full_topic, pykelcpp.PsQosList(), {"ps.queue_depth": "1"})
        into_full = Z.LgsPositions.staticGetPublisher(F, full_topic, pykelcpp.PsQosList(), {})
        waited_on = Z.LgsPositions.staticSubscribe(full, FILTER, lambda s, e: received.append(key_of_positions(e.data)))


        def prepare(n):
            received.clear()
            into_full.publish(positions(FILLER + n), WAIT)
            return lambda: into_full.publish(positions(n), HOUR), lambda: full.poll(1, 0.0), check_delivery


        def check_delivery(n, returned, value):
            full.poll(0, 0.0)
            expected = [FILLER + n] + ([n] if returned else [])
            return None if received == expected else f"returned {returned}, received {received}"
    """,
}


@pytest.mark.parametrize("computing", [False, True], ids=["quiet", "another thread computing"])
@pytest.mark.parametrize("sender", list(LAST_INSTANT_SENDERS))
@pytest.mark.parametrize("call", list(LAST_INSTANT_CALLS))
def test_a_signal_just_before_the_wait_ends_loses_nothing(run_python, call, sender, computing):
    scenario = LAST_INSTANT.replace("@CALL@", textwrap.dedent(LAST_INSTANT_CALLS[call])).replace(
        "@SENDER@", textwrap.dedent(LAST_INSTANT_SENDERS[sender])).replace("@COMPUTING@", str(computing))
    assert run_clean(run_python, SETUP, scenario) == "ok\n"
