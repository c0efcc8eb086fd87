"""fork() in a process where the middleware runs. A child has none of the
parent's threads: it exits cleanly whatever it does; there the middleware
refuses with KelException what needs a thread of its own (servers, requests,
asynchronous subscriptions) and keeps doing what needs none; multiprocessing's
fork start method works for children that only compute."""
import os

import pytest

from _reliability import WATCHDOG, run_clean, run_clean_many

# GCC 12's AddressSanitizer does not hold its allocator's lock across fork():
# a child may find it taken by a thread of the parent and hang in malloc.
pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="the AddressSanitizer runtime is not fork-safe")

# A parent with a live server, services, clients, subscriptions and pending
# requests. Children are forked one after the other; each must end in time
# with the status it chose. Python warns about fork() with threads running;
# these scenarios fork on purpose.
PARENT = """
import multiprocessing, signal, warnings
warnings.filterwarnings("ignore", message=r".*use of fork\\(\\) may lead to deadlocks", category=DeprecationWarning)
WATCHDOG = @WATCHDOG@
busy = Busy()
filt = Z.LgsPositions.staticGetDataEventFilter()
pending = busy.clients["async"].SetActive(COMMANDS["SetActive"][0](1))
CHILDREN = 12


def ended(pid):
    # The child's exit status, or "hung" when it does not end in time.
    deadline = time.monotonic() + WAIT
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return "hung"
        time.sleep(0.005)


def forked(child):
    # The statuses of CHILDREN children that each run child() and then end
    # the interpreter as a script does.
    statuses = []
    for _ in range(CHILDREN):
        sys.stdout.flush()
        # The watchdog's thread would not exist in the child, which would wait
        # for it at exit; ended() bounds the child instead.
        faulthandler.cancel_dump_traceback_later()
        pid = os.fork()
        if pid != 0:
            faulthandler.dump_traceback_later(WATCHDOG, exit=True)
        else:
            try:
                child()
            except BaseException as error:
                if not isinstance(error, SystemExit):
                    print(f"child: {error!r}", file=sys.stderr, flush=True)
                raise
            raise SystemExit(0)
        statuses.append(ended(pid))
    return statuses


def uses_the_middleware():
    for what, call in [
        ("server", lambda: F.createServer(fresh("host"), pykelcpp.RrQosList(), {})),
        ("synchronous request", lambda: busy.clients["sync"].SetActive(COMMANDS["SetActive"][0](1))),
        ("asynchronous request", lambda: reply_of(busy.clients["async"].SetActive(COMMANDS["SetActive"][0](1)))),
        ("connect", lambda: C.CommandsSync.staticGetClient(F, busy.host + "/absent", pykelcpp.RrQosList(), {})
                                .asyncConnect().get()),
        ("asynchronous subscription", lambda: Z.LgsPositions.staticSubscribeAsync(busy.subscriber, filt, print)),
    ]:
        try:
            call()
        except pykelcpp.KelException as error:
            expect("forked" in str(error), what, error)
        else:
            raise AssertionError(f"{what} worked in the child")
    # What needs no thread of the middleware works: a polled delivery.
    topic = fresh("child")
    sub = Z.LgsPositions.staticGetSubscriber(F, topic, pykelcpp.PsQosList(), {})
    got = []
    polled = Z.LgsPositions.staticSubscribe(sub, filt, lambda s, e: got.append(key_of_positions(e.data)))
    Z.LgsPositions.staticGetPublisher(F, topic, pykelcpp.PsQosList(), {}).publish(positions(5), WAIT)
    expect(sub.poll(0, WAIT) == 1 and got == [5], "polled delivery in the child", got)


def closes_and_drops_what_it_inherited():
    # The parent's threads may have held or waited on what these hold.
    for subscription in busy.subscriptions.values():
        subscription.cancel()
    for endpoint in [busy.server, busy.subscriber, busy.mrv, *busy.clients.values(), *busy.publishers]:
        endpoint.close()
    for holders in (busy.subscriptions, busy.holders, busy.clients):
        holders.clear()
    busy.publishers.clear()
    busy.server = busy.subscriber = busy.mrv = busy.listening = None
    gc.collect()


def square(n):
    return n * n
""".replace("@WATCHDOG@", str(WATCHDOG))

CHILDREN = {  # what each child does, and the status it ends with
    "exits": ("pass", 0),
    "exits with a status": ("sys.exit(7)", 7),
    "ends with an exception": ("os.dup2(os.open(os.devnull, os.O_WRONLY), 2); 1 / 0", 1),
    "uses the middleware": ("uses_the_middleware()", 0),
    "closes and drops what it inherited": ("closes_and_drops_what_it_inherited()", 0),
}


@pytest.mark.parametrize("case", list(CHILDREN))
def test_forked_child_ends_cleanly(run_python, case):
    body, status = CHILDREN[case]
    out = run_clean(run_python, PARENT, f"""
        def child():
            {body}
        statuses = forked(child)
        expect(statuses == [{status}] * CHILDREN, statuses)
        # The parent goes on as before.
        expect(reply_of(busy.clients["sync"].SetActive(COMMANDS["SetActive"][0](2))).startswith("SetActive"), "reply")
        expect(reply_of(pending).startswith("SetActive"), "pending reply")
        print("ok")
    """)
    assert out == "ok\n"


@pytest.mark.parametrize("case", ["exits", "exits with a status", "ends with an exception", "closes and drops what it inherited"])
def test_children_of_a_busy_parent_end_cleanly(run_python, case):
    # Forked while the parent's threads call, publish and serve.
    body, status = CHILDREN[case]
    out = run_clean(run_python, PARENT, f"""
        busy.start()
        def child():
            {body}
        statuses = forked(child)
        expect(statuses == [{status}] * CHILDREN, statuses)
        busy.finish()
        print("ok")
    """)
    assert out == "ok\n"


def test_multiprocessing_fork_children_compute_while_the_parent_is_busy(run_python):
    out = run_clean(run_python, PARENT, """
        busy.start()
        context = multiprocessing.get_context("fork")
        for _ in range(3):
            with context.Pool(4) as pool:
                expect(pool.map(square, range(200)) == [n * n for n in range(200)], "results")
        busy.finish()
        print("ok")
    """)
    assert out == "ok\n"


# Importing the modules starts no thread: the middleware starts its threads
# when first used. The threads an import leaves are log4cplus's pool, which
# it starts as it loads; a host that loaded log4cplus earlier (here through a
# program module that logs) has them already. A child forked right after the
# import ends as a script does.
IMPORTED_ONLY = """
import os, signal, sys, time, warnings
import _host_logging
before = len(os.listdir("/proc/self/task"))
import @MODULES@
after = len(os.listdir("/proc/self/task"))
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() with log4cplus's threads
    pid = os.fork()
if pid == 0:
    sys.exit(0)
deadline = time.monotonic() + @WATCHDOG@
while not (ended := os.waitpid(pid, os.WNOHANG))[0]:
    if time.monotonic() > deadline:
        os.kill(pid, signal.SIGKILL)
        ended = os.waitpid(pid, 0)
        break
    time.sleep(0.005)
print(os.waitstatus_to_exitcode(ended[1]), after - before)
""".replace("@WATCHDOG@", str(WATCHDOG))

MODULE_LINES = ["pykelcpp", "ModZarvo", "ModTulmeraxstroke", "pykelcpp, ModZarvo, ModTulmeraxstroke"]


@pytest.mark.parametrize("modules", MODULE_LINES)
def test_an_import_starts_no_thread(run_python, modules):
    outputs = run_clean_many(run_python, IMPORTED_ONLY.replace("@MODULES@", modules), runs=24, prelude=False)
    assert set(outputs) == {"0 0\n"}, outputs


# A worker forked from a process that already runs log4cplus (any library
# of the host may link it) imports the modules and uses them: the import
# leaves log4cplus alone, whose pool's threads the fork did not copy.
FORKED_IMPORT = """
import multiprocessing, os, sys, warnings
import faulthandler
faulthandler.dump_traceback_later(@WATCHDOG@, exit=True)
import _host_logging


def work(n):
    import pykelcpp, ModZarvo, ModTulmeraxstroke
    kel = pykelcpp.DroFactory.getInstance().getKel("inproc://forked-import")
    args = ModZarvo.Zarvo.SetActiveArgs.staticCreateDataEntity(kel)
    args.setUnit(n)
    return args.getUnit()


if __name__ == "__main__":
    with multiprocessing.get_context("fork").Pool(2) as pool:
        assert pool.map(work, range(8)) == list(range(8))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork() with log4cplus's threads
        pid = os.fork()
    if pid == 0:
        os._exit(0 if work(3) == 3 else 1)
    assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
    print("ok")
""".replace("@WATCHDOG@", str(WATCHDOG))


def test_a_worker_forked_from_a_logging_process_imports_the_modules(run_python):
    assert set(run_clean_many(run_python, FORKED_IMPORT, runs=12, prelude=False)) == {"ok\n"}
