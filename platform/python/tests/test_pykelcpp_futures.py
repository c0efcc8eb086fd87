"""The future wrappers FutureString and FutureVoid over native futures."""
import datetime
import threading

import pytest

import pykelcpp
import _kel_testing

Status = pykelcpp.FutureStatus


def pending(kind):
    promise = _kel_testing.StringPromise() if kind == "string" else _kel_testing.VoidPromise()
    return promise, promise.future()


@pytest.mark.parametrize("kind, cls", [("string", pykelcpp.FutureString), ("void", pykelcpp.FutureVoid)])
def test_wrapper_classes(kind, cls):
    _, future = pending(kind)
    assert type(future) is cls
    assert future.valid()


class TestWaitFor:
    @pytest.mark.parametrize("timeout", [0.0, -1.0, datetime.timedelta(0), datetime.timedelta(microseconds=-1),
                                         0.001, datetime.timedelta(milliseconds=1)])
    def test_pending_future_times_out(self, timeout):
        _, future = pending("string")
        assert future.wait_for(timeout) == Status.timeout

    @pytest.mark.parametrize("kind", ["string", "void"])
    def test_completed_future_is_ready_without_waiting(self, kind):
        promise, future = pending(kind)
        promise.setValue(*(["x"] if kind == "string" else []))
        assert future.wait_for(0.0) == Status.ready
        assert int(future.wait_for(datetime.timedelta(0))) == 0

    def test_deferred_future_is_reported_not_run(self):
        future = _kel_testing.deferredString("later")
        assert future.wait_for(10.0) == Status.deferred
        assert int(Status.deferred) == 2
        assert future.get() == "later"

    @pytest.mark.parametrize("timeout", [1, 0, True, None, "1", datetime.datetime.now()])
    def test_refuses_non_timeouts(self, timeout):
        _, future = pending("string")
        with pytest.raises(TypeError):
            future.wait_for(timeout)

    def test_refuses_nan(self):
        _, future = pending("string")
        with pytest.raises(ValueError, match="timeout is NaN"):
            future.wait_for(float("nan"))

    @pytest.mark.parametrize("timeout", [-float("inf"), -1e300, -1e16, datetime.timedelta.min])
    def test_negative_beyond_the_range_does_not_wait(self, timeout):
        _, future = pending("string")
        assert future.wait_for(timeout) == Status.timeout

    @pytest.mark.parametrize("timeout", [float("inf"), 1e300, 1e16, datetime.timedelta.max])
    def test_beyond_the_range_waits_until_ready(self, timeout):
        promise, future = pending("string")
        setter = threading.Timer(0.1, promise.setValue, ["x"])
        setter.start()
        try:
            assert future.wait_for(timeout) == Status.ready
        finally:
            setter.join()
        assert future.get() == "x"


class TestGet:
    @pytest.mark.parametrize("value", ["reply", "", "ünïcödé"])
    def test_returns_the_value(self, value):
        promise, future = pending("string")
        promise.setValue(value)
        assert future.get() == value

    def test_void_returns_none(self):
        promise, future = pending("void")
        promise.setValue()
        assert future.get() is None

    @pytest.mark.parametrize("kind, fail, expected", [
        ("string", "setKelException", pykelcpp.KelException),
        ("string", "setTimeoutException", pykelcpp.TimeoutException),
        ("string", "setRuntimeError", RuntimeError),
        ("void", "setKelException", pykelcpp.KelException),
    ])
    def test_raises_what_the_future_holds(self, kind, fail, expected):
        promise, future = pending(kind)
        getattr(promise, fail)("stored failure")
        future.wait()  # waiting does not raise the stored exception
        with pytest.raises(expected, match="stored failure") as caught:
            future.get()
        assert type(caught.value) is expected

    def test_blocks_with_the_lock_released(self):
        promise, future = pending("string")
        barrier = threading.Barrier(2)

        def complete_later():
            barrier.wait()
            promise.setValue("done")  # needs the interpreter while get() blocks

        thread = threading.Thread(target=complete_later)
        thread.start()
        barrier.wait()
        assert future.get() == "done"
        thread.join()

    def test_wait_blocks_with_the_lock_released(self):
        promise, future = pending("void")
        barrier = threading.Barrier(2)

        def complete_later():
            barrier.wait()
            promise.setValue()

        thread = threading.Thread(target=complete_later)
        thread.start()
        barrier.wait()
        future.wait()
        assert future.wait_for(0.0) == Status.ready
        thread.join()


class TestWithoutSharedState:
    def test_valid_is_false(self):
        assert not _kel_testing.emptyFutureString().valid()

    @pytest.mark.parametrize("call", [lambda f: f.wait(), lambda f: f.wait_for(0.0), lambda f: f.get()])
    def test_waits_and_get_raise(self, call):
        with pytest.raises(RuntimeError):
            call(_kel_testing.emptyFutureString())

    def test_get_twice_raises(self):
        promise, future = pending("string")
        promise.setValue("once")
        assert future.get() == "once"
        assert not future.valid()
        with pytest.raises(RuntimeError):
            future.get()


class TestMiddlewareFutures:
    @pytest.fixture
    def echo_client(self, factory):
        replies = {"ok": lambda text: text, "fails": lambda text: int(text)}
        server = factory.createServer("inproc://futures-host", pykelcpp.RrQosList(), {})
        for name, function in replies.items():
            _kel_testing.registerEchoService(server, name, function)
        yield lambda name: _kel_testing.openEchoClient(f"inproc://futures-host/{name}")
        server.close()

    def test_connect_future_completes_with_none(self, echo_client):
        future = echo_client("ok").asyncConnect()
        assert type(future) is pykelcpp.FutureVoid
        assert future.get() is None

    def test_reply_future_carries_the_reply(self, echo_client):
        future = echo_client("ok").callAsync("reply")
        assert future.wait_for(datetime.timedelta(seconds=30)) == Status.ready
        assert future.get() == "reply"

    def test_reply_future_carries_the_service_error(self, echo_client):
        future = echo_client("fails").callAsync("not a number")
        future.wait()
        with pytest.raises(RuntimeError, match="ValueError"):
            future.get()

    def test_request_to_missing_service_fails(self, factory):
        client = _kel_testing.openEchoClient("inproc://futures-nobody/echo")
        with pytest.raises(pykelcpp.KelException):
            client.callAsync("x").get()
