"""Threads and lifetimes of the command interface: the interpreter lock
released by the commands, connection listeners called from middleware
threads, services released on threads Python did not start, and interpreter
exit while a server still holds Python services. Cases that would hang if the
lock were mishandled run in a fresh interpreter with a time limit."""
import pathlib
import queue
import textwrap
import threading

import pytest

import pykelcpp
from _commands_support import WAIT, C, Service, factory, new_host

TESTS_DIR = pathlib.Path(__file__).resolve().parent
LIMIT = 120  # seconds a subprocess may take


def script(*parts):
    """A program that finds the test helpers, then runs the parts in turn."""
    return "\n".join([f"import sys\nsys.path.insert(0, {str(TESTS_DIR)!r})"] + [textwrap.dedent(p) for p in parts])


def run_ok(run_python, *parts):
    result = run_python(script(*parts), timeout=LIMIT)
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    return result.stdout


@pytest.mark.parametrize("asynchronous_service", [False, True])
@pytest.mark.parametrize("asynchronous_client", [False, True])
def test_two_threads_calling_one_client_are_served_at_the_same_time(run_python, asynchronous_client,
                                                                    asynchronous_service):
    # Each request waits inside the service until the other one has arrived:
    # both client threads must be in their command, without the lock, at once.
    out = run_ok(run_python, f"""
        import concurrent.futures, threading
        from _commands_support import Host, argument, in_threads, reply
        host = Host()
        both_inside = threading.Barrier(2, timeout=60)

        class Meeting:
            def SetActive(self, arg):
                both_inside.wait()
                return "met"

        class AsyncMeeting(Meeting):
            def SetActive(self, arg):
                future = concurrent.futures.Future()
                future.set_result(Meeting.SetActive(self, arg))
                return future

        host.register("svc", AsyncMeeting() if {asynchronous_service} else Meeting(),
                      asynchronous={asynchronous_service})
        client = host.client("svc", asynchronous={asynchronous_client}, properties={{"rr.timeout_ms": "60000"}})
        arg = argument("SetActive", host.kel)
        start = threading.Barrier(2, timeout=60)
        results = []

        def call():
            start.wait()
            results.append(reply(client.SetActive(arg)))

        in_threads(2, call)
        host.close()
        print(results)
    """)
    assert out.strip() == "['met', 'met']"


@pytest.mark.parametrize("workers", [1, 2, 4])
def test_as_many_services_run_at_once_as_the_server_has_workers(run_python, workers):
    # Four client threads call a service that spends a millisecond with the
    # lock released (as a hardware call would): the calls overlap up to the
    # number of workers, never beyond.
    out = run_ok(run_python, f"""
        import threading, time
        from _commands_support import Host, argument, in_threads
        host = Host(properties={{"rr.workers": "{workers}"}})
        lock = threading.Lock()
        inside = most = 0

        class Hardware:
            def SetActive(self, arg):
                global inside, most
                with lock:
                    inside += 1
                    most = max(most, inside)
                time.sleep(0.001)
                with lock:
                    inside -= 1
                return "ok"

        host.register("svc", Hardware())
        arg = argument("SetActive", host.kel)
        bound = time.monotonic() + 60

        def call():
            client = host.client("svc", properties={{"rr.timeout_ms": "60000"}})
            calls = 0
            while calls < 20 or (most < {workers} and time.monotonic() < bound):
                assert client.SetActive(arg) == "ok"
                calls += 1

        in_threads(4, call)
        host.close()
        print(most)
    """)
    assert out.strip() == str(workers)


@pytest.mark.parametrize("workers, outcome", [(1, "timed out"), (2, "nested reply")])
def test_service_calling_another_service_of_its_server(run_python, workers, outcome):
    # The nested call needs a free worker. With one, the worker serving the
    # outer call is the only one: the nested call ends in TimeoutException
    # after its rr.timeout_ms (it never hangs), the outer call fails with it,
    # and the server serves on. The short timeout serves the one-worker case
    # only: with two, a busy machine may take longer to run the nested call.
    timeout = "300" if workers == 1 else "60000"
    out = run_ok(run_python, f"""
        import pykelcpp
        from _commands_support import Host, Service, Z, argument
        host = Host(properties={{"rr.workers": "{workers}"}})
        host.register("inner", Service())
        inner = host.client("inner", properties={{"rr.timeout_ms": "{timeout}"}})

        class Outer:
            def SetActive(self, arg):
                return "nested " + inner.SetTrackingMode(Z.LgsTrackingMode.SKY)

        host.register("outer", Outer())
        outer = host.client("outer", properties={{"rr.timeout_ms": "60000"}})
        try:
            print("nested reply" if outer.SetActive(argument("SetActive", host.kel)).startswith("nested ")
                  else "wrong reply")
        except pykelcpp.KelException as error:
            print("timed out" if "no reply within 300 ms" in str(error) else error)
        # Served on by the same worker, now free.
        assert host.client("inner").SetTrackingMode(Z.LgsTrackingMode.SKY).startswith("SetTrackingMode:")
        host.close()
    """)
    assert out.strip() == outcome


def test_commands_beside_a_stream_are_served_as_they_come(run_python):
    # An async client sends a command every millisecond without waiting for
    # the replies, to a service that spends 2 ms with the lock released;
    # meanwhile a sync client of the same service and one of another service
    # of the server call every 5 ms. Nothing waits for the stream to pause:
    # three quarters of the stream, and of the calls, are served within
    # 100 ms, even on a busy machine.
    out = run_ok(run_python, """
        import threading, time
        from _commands_support import Host, Service, Z, unit_args
        host = Host()
        entered = {}

        class Stamps:
            def SetActive(self, arg):
                entered[arg.getUnit()] = time.perf_counter()
                time.sleep(0.002)
                return "ok"

        host.register("stream", Stamps())
        host.register("other", Service())
        hour = {"rr.timeout_ms": "3600000"}
        stream = host.client("stream", asynchronous=True, properties=hour)
        count = 300
        args = [unit_args(Z.SetActiveArgs, host.kel, i, "setActive", True) for i in range(count)]
        calls, streaming = [], threading.Event()
        streaming.set()

        def caller(name):
            client = host.client(name, properties=hour)
            arg = unit_args(Z.SetActiveArgs, host.kel, -1, "setActive", True)
            while streaming.is_set():
                start = time.perf_counter()
                client.SetActive(arg)
                calls.append(time.perf_counter() - start)
                time.sleep(0.005)

        callers = [threading.Thread(target=caller, args=(name,)) for name in ("stream", "other")]
        for t in callers:
            t.start()
        sent, futures = [], []
        for i in range(count):
            time.sleep(0.001)
            sent.append(time.perf_counter())
            futures.append(stream.SetActive(args[i]))
        streaming.clear()
        for t in callers:
            t.join()
        for future in futures:
            assert future.get() == "ok"
        host.close()
        delays = sorted(entered[i] - sent[i] for i in range(count))
        calls.sort()
        print(delays[count * 3 // 4] < 0.1, calls[len(calls) * 3 // 4] < 0.1)
    """)
    assert out.split() == ["True", "True"], out


def test_waiting_for_async_connect_lets_other_python_threads_run(run_python):
    # While the main thread blocks in wait() on asyncConnect's future, another
    # Python thread registers the service it waits for.
    out = run_ok(run_python, """
        import threading
        from _commands_support import Host, Service, C, factory
        import pykelcpp
        host = Host()
        client = C.CommandsSync.staticGetClient(factory(), host.address + "/late", pykelcpp.RrQosList(),
                                                {"rr.timeout_ms": "60000"})
        connecting = client.asyncConnect()
        registrar = threading.Timer(0.05, lambda: host.register("late", Service()))
        registrar.start()
        connecting.wait()
        registrar.join()
        print(connecting.get())
        host.close()
    """)
    assert out.strip() == "None"


def test_connection_listener_hears_the_service_go_and_come():
    base = new_host()
    servers = [factory().createServer(base, pykelcpp.RrQosList(), {})]
    try:
        C.CommandsSyncService.registerService(servers[0], "svc", Service())
        client = C.CommandsSync.staticGetClient(factory(), f"{base}/svc", pykelcpp.RrQosList(), {})
        heard = queue.Queue()
        registration = client.registerConnectionListener(
            lambda up: heard.put((up, threading.current_thread() is threading.main_thread())))
        assert type(registration) is pykelcpp.ListenerRegistration

        servers[0].close()
        assert heard.get(timeout=WAIT) == (False, False)
        servers.append(factory().createServer(base, pykelcpp.RrQosList(), {}))
        C.CommandsSyncService.registerService(servers[1], "svc", Service())
        assert heard.get(timeout=WAIT) == (True, False)

        # Dropping the registration unregisters that listener only.
        kept = queue.Queue()
        kept_registration = client.registerConnectionListener(kept.put)
        del registration
        servers[1].close()
        assert kept.get(timeout=WAIT) is False
        # Both would have been called in registration order on one strand.
        assert heard.empty()
        del kept_registration
    finally:
        for server in servers:
            server.close()


def test_listener_that_raises_does_not_stop_later_calls():
    base = new_host()
    servers = []
    try:
        client = C.CommandsAsync.staticGetClient(factory(), f"{base}/svc", pykelcpp.RrQosList(), {})
        heard = queue.Queue()

        def listener(up):
            heard.put(up)
            raise RuntimeError("listener failure")

        registration = client.registerConnectionListener(listener)
        for _ in range(2):
            servers.append(factory().createServer(base, pykelcpp.RrQosList(), {}))
            C.CommandsSyncService.registerService(servers[-1], "svc", Service())
            servers[-1].close()
        assert [heard.get(timeout=WAIT) for _ in range(4)] == [True, False, True, False]
        del registration
    finally:
        for server in servers:
            server.close()


RELEASE_RECORDER = """
    import threading, weakref
    from _commands_support import Host, Service, argument
    released = threading.Event()
    where = []

    def track(implementation):
        def record():
            where.append((threading.get_ident(), type(threading.current_thread()).__name__))
            released.set()
        weakref.finalize(implementation, record)
        return implementation
"""


def test_service_released_on_a_thread_python_never_saw(run_python):
    out = run_ok(run_python, RELEASE_RECORDER, """
        import _commands_testing
        host = Host()
        host.register("sync", track(Service()))
        host.register("async", track(Service()), asynchronous=True)
        assert host.client("sync").SetActive(argument("SetActive", host.kel)).startswith("SetActive:")
        share = _commands_testing.ServerShare(host.server)
        host.server = None
        assert not released.is_set()
        share.dropOnNativeThread()
        assert released.wait(60)
        print(len(where), {ident != threading.main_thread().ident for ident, _ in where},
              {kind for _, kind in where})
    """)
    assert out.strip() == "2 {True} {'_DummyThread'}"


def test_service_released_by_a_middleware_thread_after_its_server_closed(run_python):
    # The request in flight keeps the service after the server dropped it;
    # the worker releases it when the call returns, without the lock.
    out = run_ok(run_python, RELEASE_RECORDER, """
        import pykelcpp
        host = Host()
        entered, proceed = threading.Event(), threading.Event()

        class Slow:
            def SetActive(self, arg):
                entered.set()
                proceed.wait(60)
                return "late"

        host.register("svc", track(Slow()))
        client = host.client("svc", properties={"rr.timeout_ms": "60000"})
        arg = argument("SetActive", host.kel)
        errors = []

        def call():
            try:
                client.SetActive(arg)
            except pykelcpp.KelException as e:
                errors.append(str(e))

        caller = threading.Thread(target=call)
        caller.start()
        assert entered.wait(60)
        host.close()
        assert not released.is_set()
        proceed.set()
        assert released.wait(60)
        caller.join()
        [(ident, kind)] = where
        print(ident not in (threading.main_thread().ident, caller.ident), kind, "closed" in errors[0])
    """)
    assert out.strip() == "True _DummyThread True"


EXIT_CASES = {
    "idle": "",
    "request in flight": """
        import concurrent.futures
        class Never:
            def SetActive(self, arg):
                return concurrent.futures.Future()  # never completed
        host.register("never", Never(), asynchronous=True)
        never = host.client("never", asynchronous=True)
        pending = never.SetActive(argument("SetActive", host.kel))
    """,
    # Without the middleware's exit hook the server outlives the interpreter:
    # its services are released after finalisation and must not touch Python.
    "services released after the interpreter": """
        import atexit, ctypes
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(host.server))
        atexit._clear()
    """,
}


@pytest.mark.parametrize("case", list(EXIT_CASES))
def test_exit_with_a_live_server_holding_python_services(run_python, case):
    run_ok(run_python, """
        from _commands_support import AsyncService, Host, Service, argument
        host = Host()
        host.register("sync", Service())
        host.register("async", AsyncService(deferred=True), asynchronous=True)
        sync_client = host.client("sync")
        async_client = host.client("async", asynchronous=True)
        listening = sync_client.registerConnectionListener(lambda up: None)
        assert sync_client.SetActive(argument("SetActive", host.kel)).startswith("SetActive:")
        assert async_client.SetActive(argument("SetActive", host.kel)).get().startswith("SetActive:")
    """, EXIT_CASES[case])


def test_command_arriving_after_the_interpreter_is_gone_fails_cleanly(run_python):
    # A middleware that outlives the interpreter (no exit hook) serves a
    # native client's request after finalisation: a clear error, no crash.
    out = run_ok(run_python, """
        import atexit, ctypes
        import _commands_testing
        from _commands_support import Host, Service
        host = Host()
        address = host.register("svc", Service())
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(host.server))
        _commands_testing.callAtProcessExit(address)
        atexit._clear()
    """)
    assert out == "error: SetTrackingMode: the Python implementation is out of reach, the interpreter is shutting down\n"
