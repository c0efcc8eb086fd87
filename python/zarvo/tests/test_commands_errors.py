"""What a client sees when a Python service fails, and that the service goes
on serving afterwards."""
import asyncio
import concurrent.futures
import itertools
import threading

import pytest

import pykelcpp
import ModVarnu
from _commands_support import (  # noqa: F401 (host is a fixture)
    WAIT, Host, Z, argument, completed_future, failed_future, host, summary)

import _commands_testing

ExceptionErr = ModVarnu.Varnu.ExceptionErr


class RaisesWithSilentBridge(Exception):
    """An exception whose bridge throws nothing."""
    _cpp_exception_factory = staticmethod(lambda args: _commands_testing.silentBridge())


_kept = []
_names = itertools.count()


class RaisesWithSharedBridge(Exception):
    """An exception whose bridge handle is still referenced elsewhere."""

    @staticmethod
    def _cpp_exception_factory(args):
        handle = Z.LgsException._cpp_exception_factory(args)
        _kept.append(handle)
        return handle


def cancelled_future():
    future = concurrent.futures.Future()
    future.cancel()
    return future


def raise_(exception):
    raise exception


async def coroutine():
    return "never awaited"


# (case, method body, services it applies to, check of the client's exception)
def is_lgs(desc, code):
    def check(error):
        assert type(error) is Z.LgsException
        assert str(error) == "::zarvo::LgsException"
        assert (error.getDesc(), error.getCode()) == (desc, code)
    return check


def is_kel(*texts):
    def check(error):
        assert type(error) is pykelcpp.KelException
        for text in texts:
            assert text in str(error)
    return check


def is_exception_err(desc, code):
    def check(error):
        assert type(error) is ExceptionErr
        assert (error.getDesc(), error.getCode()) == (desc, code)
    return check


BOTH = ("sync", "async")
CASES = [
    ("LgsException with text and code", lambda: raise_(Z.LgsException("text", 7)), BOTH, is_lgs("text", 7)),
    ("LgsException without arguments", lambda: raise_(Z.LgsException()), BOTH, is_lgs("", 0)),
    ("ExceptionErr of varnu", lambda: raise_(ExceptionErr("varnu text", 3)), BOTH, is_exception_err("varnu text", 3)),
    # The traceback names the function that raised.
    ("ValueError", lambda: raise_(ValueError("bad value")), BOTH, is_kel("ValueError: bad value", "raise_")),
    ("bridge throwing nothing", lambda: raise_(RaisesWithSilentBridge("x")), BOTH,
     is_kel("Python implementation exception handler - unknown error")),
    ("bridge handle still shared", lambda: raise_(RaisesWithSharedBridge("x", 1)), BOTH,
     is_kel("multiple references")),
    ("None as reply", lambda: None, ("sync",), is_kel("Unable to cast")),
    ("integer as reply", lambda: 5, ("sync",), is_kel("Unable to cast")),
    ("coroutine object as reply", coroutine, ("async",), is_kel("AttributeError", "add_done_callback")),
    ("string as reply of an async method", lambda: "not a future", ("async",), is_kel("AttributeError")),
    # A failing Python future passes its error untranslated: no LgsException.
    ("future failing with LgsException", lambda: failed_future(Z.LgsException("in future", 9)), ("async",),
     is_kel("LgsException")),
    ("future failing with ValueError", lambda: failed_future(ValueError("late")), ("async",),
     is_kel("ValueError: late")),
    ("cancelled future", cancelled_future, ("async",), is_kel("CancelledError")),
    ("future of an integer", lambda: completed_future(5), ("async",), is_kel("Unable to cast")),
]
PARAMS = [pytest.param(kind, body, check, id=f"{kind}-service-{case}")
          for case, body, kinds, check in CASES for kind in kinds]


class Faulty:
    """SetJlmOffsetPos runs the case's body; SetActive always answers."""

    def __init__(self, body):
        self.body = body

    def SetJlmOffsetPos(self, arg):
        return self.body()

    def SetActive(self, arg):
        return "fine"


class AsyncFaulty(Faulty):
    def SetActive(self, arg):
        return completed_future("fine")


def outcome(client, command, arg):
    """The exception the command raises at the client (at get() of an
    asynchronous client's future)."""
    with pytest.raises(pykelcpp.KelException) as caught:
        result = getattr(client, command)(arg)
        if not isinstance(result, str):
            assert result.wait_for(WAIT) == pykelcpp.FutureStatus.ready
            result.get()
    return caught.value


@pytest.fixture(scope="module")
def faulty_host():
    host = Host()
    yield host
    host.close()


@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited:RuntimeWarning")
@pytest.mark.parametrize("asynchronous_client", [False, True], ids=["sync-client", "async-client"])
@pytest.mark.parametrize("service_kind, body, check", PARAMS)
def test_failure_reaches_the_client_and_the_service_goes_on(faulty_host, service_kind, body, check,
                                                            asynchronous_client):
    name = f"faulty-{next(_names)}"
    asynchronous = service_kind == "async"
    faulty_host.register(name, (AsyncFaulty if asynchronous else Faulty)(body), asynchronous=asynchronous)
    client = faulty_host.client(name, asynchronous=asynchronous_client)

    check(outcome(client, "SetJlmOffsetPos", argument("SetJlmOffsetPos", faulty_host.kel)))

    answer = client.SetActive(argument("SetActive", faulty_host.kel))
    assert (answer if isinstance(answer, str) else answer.get()) == "fine"


@pytest.mark.parametrize("asynchronous", [False, True])
def test_missing_method_is_an_attribute_error_and_the_others_still_work(host, asynchronous):
    host.register("partial", AsyncFaulty(None) if asynchronous else Faulty(None), asynchronous=asynchronous)
    client = host.client("partial")
    error = outcome(client, "SetOpsMode", Z.STANDALONE)
    assert type(error) is pykelcpp.KelException
    assert str(error).startswith("AttributeError")
    assert "SetOpsMode" in str(error)
    assert client.SetActive(argument("SetActive", host.kel)) == "fine"


def test_none_as_implementation_is_accepted_and_every_command_fails_clearly(host):
    host.register("none", None)
    client = host.client("none")
    error = outcome(client, "SetTrackingMode", Z.SKY)
    assert "AttributeError" in str(error) and "NoneType" in str(error)


def test_lgs_exception_through_the_client_stays_readable_after_other_calls(host):
    class Raising:
        def SetFsmOffsetPos(self, arg):
            raise Z.LgsException("stream enabled", 12)

        def SetActive(self, arg):
            return "fine"

    host.register("raising", Raising())
    client = host.client("raising")
    with pytest.raises(Z.LgsException) as caught:
        client.SetFsmOffsetPos(argument("SetFsmOffsetPos", host.kel))
    assert client.SetActive(argument("SetActive", host.kel)) == "fine"
    assert (caught.value.getDesc(), caught.value.getCode()) == ("stream enabled", 12)


def test_asyncio_future_completed_on_its_loop_answers_the_client(host):
    loop = asyncio.new_event_loop()

    class OnLoop:
        def SetActive(self, arg):
            return asyncio.run_coroutine_threadsafe(self.answer(arg), loop)

        async def answer(self, arg):
            await asyncio.sleep(0)
            return summary("SetActive", arg)

    runner = threading.Thread(target=loop.run_forever)
    runner.start()
    try:
        host.register("loop", OnLoop(), asynchronous=True)
        arg = argument("SetActive", host.kel)
        assert host.client("loop").SetActive(arg) == summary("SetActive", arg)
    finally:
        loop.call_soon_threadsafe(loop.stop)
        runner.join(WAIT)
        loop.close()

