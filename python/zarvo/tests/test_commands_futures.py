"""pyFutToKel, the bridge from a Python future to the native future that an
asynchronous service returns, seen through the future wrapper of pykelcpp."""
import concurrent.futures
import gc
import threading
import weakref

import pytest

import pykelcpp
from _commands_support import WAIT, Z, argument, completed_future, failed_future, host, reply  # noqa: F401

import _commands_testing

READY, TIMEOUT = pykelcpp.FutureStatus.ready, pykelcpp.FutureStatus.timeout


class Handmade:
    """The least a Python future needs: add_done_callback and result. The
    callbacks run only when the test says so."""

    def __init__(self, result=None, error=None):
        self.callbacks = []
        self._result, self._error = result, error

    def add_done_callback(self, fn):
        self.callbacks.append(fn)

    def result(self):
        if self._error is not None:
            raise self._error
        return self._result

    def run_callbacks(self):
        for fn in self.callbacks:
            fn(self)


class Immediate(Handmade):
    """Runs a new callback at once, from within add_done_callback."""

    def add_done_callback(self, fn):
        fn(self)


@pytest.mark.parametrize("text", ["reply", "", "\u00e9t\u00e9 \u2713 \U0001F680"])
@pytest.mark.parametrize("make", [completed_future, lambda text: Immediate(result=text)], ids=["completed", "immediate"])
def test_completed_future_gives_a_ready_native_future_with_its_text(make, text):
    native = _commands_testing.pyFutToKel(make(text))
    assert native.wait_for(0.0) == READY
    assert native.get() == text


def test_pending_future_becomes_ready_when_it_completes():
    future = concurrent.futures.Future()
    native = _commands_testing.pyFutToKel(future)
    assert native.valid()
    assert native.wait_for(0.0) == TIMEOUT
    future.set_result("later")
    assert native.wait_for(WAIT) == READY
    native.wait()
    assert native.get() == "later"


ERRORS = [
    ("an integer", lambda f: f.set_result(5), RuntimeError, "Unable to cast"),
    ("None", lambda f: f.set_result(None), RuntimeError, "Unable to cast"),
    ("ValueError", lambda f: f.set_exception(ValueError("late")), ValueError, "late"),
    ("cancellation", lambda f: f.cancel(), concurrent.futures.CancelledError, ""),
]


class SubclassFuture(concurrent.futures.Future):
    pass


@pytest.mark.parametrize("case, complete, error, text", ERRORS, ids=[e[0] for e in ERRORS])
@pytest.mark.parametrize("future_class", [concurrent.futures.Future, SubclassFuture], ids=["Future", "subclass"])
@pytest.mark.parametrize("finished_before", [False, True], ids=["completed later", "completed before"])
def test_failed_future_gives_a_native_future_holding_the_error(case, complete, error, text, future_class,
                                                               finished_before):
    future = future_class()
    if finished_before:
        complete(future)
    native = _commands_testing.pyFutToKel(future)
    if not finished_before:
        complete(future)
    native.wait()  # returns without raising
    with pytest.raises(error, match=text):
        native.get()


def test_lgs_exception_of_the_future_is_kept_as_the_python_error_not_bridged():
    raised = Z.LgsException("in future", 9)
    native = _commands_testing.pyFutToKel(failed_future(raised))
    with pytest.raises(Z.LgsException) as caught:
        native.get()
    # The very Python exception object comes back: no native LgsException
    # (whose Python face would be a new object reading the bridge's values).
    assert caught.value is raised


def test_future_dropped_unfinished_gives_a_broken_promise():
    future = concurrent.futures.Future()
    native = _commands_testing.pyFutToKel(future)
    del future
    gc.collect()
    assert native.wait_for(WAIT) == READY
    with pytest.raises(Exception, match="(?i)promise"):
        native.get()


@pytest.mark.parametrize("candidate", [object(), "text", 5])
def test_object_without_add_done_callback_is_refused_with_attribute_error(candidate):
    with pytest.raises(AttributeError, match="add_done_callback"):
        _commands_testing.pyFutToKel(candidate)


def test_coroutine_object_is_refused_and_not_awaited():
    async def answer():
        return "never"

    coroutine = answer()
    with pytest.raises(AttributeError):
        _commands_testing.pyFutToKel(coroutine)
    coroutine.close()


def test_add_done_callback_that_raises_leaves_as_its_error():
    class Refusing(Handmade):
        def add_done_callback(self, fn):
            raise OSError("no callbacks here")

    with pytest.raises(OSError, match="no callbacks here"):
        _commands_testing.pyFutToKel(Refusing())


def test_second_call_of_the_callback_raises_and_the_first_result_stays():
    future = Handmade(result="first")
    native = _commands_testing.pyFutToKel(future)
    [callback] = future.callbacks
    callback(future)
    future._result = "second"
    with pytest.raises(Exception, match="(?i)already"):
        callback(future)
    assert native.get() == "first"


def test_callback_takes_exactly_one_argument():
    future = Handmade(result="x")
    native = _commands_testing.pyFutToKel(future)
    [callback] = future.callbacks
    with pytest.raises(TypeError):
        callback()
    assert callback(future) is None
    assert native.get() == "x"


# How a Python future fails: at once, by cancellation, or later on a thread of
# its own (the callback then runs there).
def _fail_now(future):
    future.set_exception(ValueError("x" * 10000))


def _cancel(future):
    future.cancel()


def _fail_on_a_thread(future):
    thread = threading.Thread(target=future.set_exception, args=(ValueError("late"),))
    thread.start()
    thread.join()


FAILURES = {"failed": _fail_now, "cancelled": _cancel, "failed on a thread": _fail_on_a_thread}


@pytest.mark.parametrize("fail", FAILURES.values(), ids=FAILURES.keys())
def test_failed_future_is_freed_with_the_native_future(fail):
    # The error's traceback reaches the future, which keeps its callbacks:
    # the callback must not keep the error through the promise.
    future = concurrent.futures.Future()
    native = _commands_testing.pyFutToKel(future)
    fail(future)
    with pytest.raises(Exception):
        native.get()
    freed = weakref.ref(future)
    del future, native
    gc.collect()
    assert freed() is None


@pytest.mark.parametrize("fail", FAILURES.values(), ids=FAILURES.keys())
@pytest.mark.parametrize("asynchronous_client", [False, True], ids=["sync client", "async client"])
def test_failed_futures_of_a_service_are_freed_after_the_reply(host, asynchronous_client, fail):
    returned = []

    class Failing:
        def SetActive(self, argument):
            future = concurrent.futures.Future()
            returned.append(weakref.ref(future))
            fail(future)
            return future

    host.register("failing", Failing(), asynchronous=True)
    client = host.client("failing", asynchronous=asynchronous_client)
    for _ in range(3):
        with pytest.raises(Exception):
            reply(client.SetActive(argument("SetActive", host.kel)))
    gc.collect()
    assert [ref() for ref in returned] == [None] * 3


# A finished concurrent.futures.Future replies what its methods give: its
# add_done_callback runs the callback at once, which calls result(). Changes
# on the instance: (change, reply).
INSTANCE_CHANGES = {
    "result": (lambda f: setattr(f, "result", lambda timeout=None: "instance result"), "instance result"),
    "add_done_callback": (lambda f: setattr(f, "add_done_callback", lambda fn: fn(completed_future("other future"))),
                          "other future"),
    "private __get_result": (lambda f: setattr(f, "_Future__get_result", lambda: "private"), "private"),
    "done, which the methods do not ask": (lambda f: setattr(f, "done", lambda: False), "value"),
}


@pytest.mark.parametrize("change, expected", INSTANCE_CHANGES.values(), ids=INSTANCE_CHANGES.keys())
def test_finished_future_replies_what_its_methods_give(change, expected):
    future = completed_future("value")
    change(future)
    assert _commands_testing.pyFutToKel(future).get() == expected


def _other_code(self, timeout=None):
    return "replaced code"


CLASS_CHANGES = {
    "result": (lambda patch: patch.setattr(concurrent.futures.Future, "result",
                                           lambda self, timeout=None: "class result"), "class result"),
    "add_done_callback": (lambda patch: patch.setattr(concurrent.futures.Future, "add_done_callback",
                                                      lambda self, fn: fn(completed_future("other future"))),
                          "other future"),
    "private __get_result": (lambda patch: patch.setattr(concurrent.futures.Future, "_Future__get_result",
                                                         lambda self: "private"), "private"),
    "code of result": (lambda patch: patch.setattr(concurrent.futures.Future.result, "__code__",
                                                   _other_code.__code__), "replaced code"),
}


@pytest.mark.parametrize("change, expected", CLASS_CHANGES.values(), ids=CLASS_CHANGES.keys())
def test_finished_future_follows_its_class_as_it_changes_and_is_restored(change, expected):
    replies = []
    for patched in (False, True, False):
        with pytest.MonkeyPatch.context() as patch:
            if patched:
                change(patch)
            replies.append(_commands_testing.pyFutToKel(completed_future("value")).get())
    assert replies == ["value", expected, "value"]


def test_finished_future_with_a_condition_of_its_own_goes_through_its_methods():
    class Recording:
        def __init__(self, inner):
            self.inner, self.entered = inner, 0

        def __enter__(self):
            self.entered += 1
            return self.inner.__enter__()

        def __exit__(self, *exc):
            return self.inner.__exit__(*exc)

    future = completed_future("value")
    future._condition = condition = Recording(future._condition)
    assert _commands_testing.pyFutToKel(future).get() == "value"
    assert condition.entered == 2  # add_done_callback and result


def test_service_reply_is_what_the_futures_result_gives(host):
    class Answering:
        def SetOpsMode(self, mode):
            future = completed_future("fields")
            future.result = lambda timeout=None: "method"
            return future

    host.register("answering", Answering(), asynchronous=True)
    for asynchronous_client in (False, True):
        client = host.client("answering", asynchronous=asynchronous_client)
        assert reply(client.SetOpsMode(Z.LgsOperationalMode.INSTRUMENT_2)) == "method"
