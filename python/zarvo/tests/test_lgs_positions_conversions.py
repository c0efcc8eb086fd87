"""The conversions shared by every structure binding, on their own: timeouts,
endpoint texts and Python callables turned into native functions."""
import datetime
import decimal
import textwrap
import threading

import pytest

_kelbind_testing = pytest.importorskip("_kelbind_testing")


class SubFloat(float):
    pass


class SubDelta(datetime.timedelta):
    pass


td = datetime.timedelta


TIMEOUTS = [
    (td(microseconds=1999), 1),
    (td(microseconds=999), 0),
    (td(microseconds=-1), 0),
    (td(microseconds=-1999), -1),
    (td(days=1), 86_400_000),
    (td(days=-1, seconds=86_399, microseconds=999_999), 0),
    (td(0), 0),
    (SubDelta(seconds=2), 2000),
    (0.0019, 1),
    (-0.0019, -1),
    (2.5, 2500),
    (0.0, 0),
    (-0.0, 0),
    (SubFloat(1.25), 1250),
    (1e15, 10 ** 18),
    (td(days=999_999), 999_999 * 86_400_000),
    # Beyond 64 bits of microseconds a timedelta still has its exact count.
    (td.max, 86_399_999_999_999_999),
    (td.min, -86_399_999_913_600_000),
    # Beyond 64 bits of milliseconds a float saturates to their ends.
    (9.3e15, 2**63 - 1),
    (1e300, 2**63 - 1),
    (float("inf"), 2**63 - 1),
    (-9.3e15, -2**63),
    (-1e300, -2**63),
    (float("-inf"), -2**63),
    (-9223372036854775.808, -2**63),
]


@pytest.mark.parametrize("timeout, millis", TIMEOUTS, ids=str)
def test_timeouts_truncate_toward_zero(timeout, millis):
    assert _kelbind_testing.toMilliseconds(timeout) == millis


def test_timeouts_of_the_pure_python_datetime(run_python):
    # Without its C extension, datetime's timedelta is a Python class whose
    # objects hold their fields as attributes: the same table holds for it
    # and a subclass, and a publish waits for as long as it is told.
    deltas = [(t.days, t.seconds, t.microseconds, millis) for t, millis in TIMEOUTS if isinstance(t, td)]
    result = run_python(textwrap.dedent(f"""
        import sys
        sys.modules["_datetime"] = None
        import datetime
        import pykelcpp, ModZarvo, _kelbind_testing
        assert datetime.timedelta.__module__ == "_pydatetime", datetime.timedelta

        class SubDelta(datetime.timedelta):
            pass

        for days, seconds, micros, millis in {deltas!r}:
            for cls in (datetime.timedelta, SubDelta):
                got = _kelbind_testing.toMilliseconds(cls(days=days, seconds=seconds, microseconds=micros))
                assert got == millis, (cls, days, seconds, micros, got)
        F, P = pykelcpp.DroFactory.getInstance(), ModZarvo.Zarvo.LgsPositions
        sub = P.staticGetSubscriber(F, "inproc://pure/t", pykelcpp.PsQosList(), {{"ps.queue_depth": "1"}})
        subscription = P.staticSubscribe(sub, P.staticGetDataEventFilter(), lambda s, e: None)
        pub = P.staticGetPublisher(F, "inproc://pure/t", pykelcpp.PsQosList(), {{}})
        sample = P.staticCreateDataEntity(F.getKel("inproc://pure"))
        pub.publish(sample, 60.0)
        for timeout in (datetime.timedelta(milliseconds=50), SubDelta(milliseconds=70)):
            try:
                pub.publish(sample, timeout)
            except pykelcpp.TimeoutException as error:
                print(str(error).rpartition(": ")[2])
        pub.close()
        sub.close()
    """))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [f"a subscriber queue stayed full for {ms} ms" for ms in (50, 70)]


@pytest.mark.parametrize("timeout, error", [
    (1, TypeError),
    (True, TypeError),
    (None, TypeError),
    ("1.0", TypeError),
    (decimal.Decimal("1.0"), TypeError),
    (float("nan"), ValueError),
    (-float("nan"), ValueError),
], ids=str)
def test_refused_timeouts(timeout, error):
    with pytest.raises(error, match="timeout is NaN" if error is ValueError else None):
        _kelbind_testing.toMilliseconds(timeout)


@pytest.mark.parametrize("text, ok", [("inproc://a/b", True), ("", True), (b"inproc://a/b", False),
                                      (None, False), (5, False)])
def test_endpoint_text_is_a_str_only(text, ok):
    if ok:
        assert _kelbind_testing.textOf(text) == text
    else:
        with pytest.raises(TypeError):
            _kelbind_testing.textOf(text)


class TestCallables:
    @pytest.fixture(autouse=True)
    def reset(self):
        _kelbind_testing.resetCounts()

    @pytest.mark.parametrize("other_thread", [False, True], ids=["here", "native thread"])
    def test_python_callable_is_called_with_the_lock_on_the_calling_thread(self, other_thread):
        calls = []
        native = _kelbind_testing.callBool(lambda flag: calls.append((flag, threading.get_ident())) or "dropped",
                                           True, other_thread)
        assert native is False
        assert [flag for flag, _ in calls] == [True]
        assert (calls[0][1] != threading.get_ident()) == other_thread

    class Callable:
        def __init__(self):
            self.args = []

        def __call__(self, flag):
            self.args.append(flag)

        def method(self, flag):
            self.args.append(flag)

    @pytest.mark.parametrize("make", [
        lambda: TestCallables.Callable(),
        lambda: TestCallables.Callable().method,
    ], ids=["callable object", "bound method"])
    def test_any_python_callable_is_taken(self, make):
        target = make()
        _kelbind_testing.callBool(target, False, True)
        owner = target if isinstance(target, TestCallables.Callable) else target.__self__
        assert owner.args == [False]

    def test_stateless_native_function_of_the_exact_signature_is_called_directly(self):
        assert _kelbind_testing.callBool(_kelbind_testing.recordBool, True, True) is True
        assert _kelbind_testing.counts()["true"] == 1

    def test_native_function_of_another_signature_goes_through_python(self):
        assert _kelbind_testing.callBool(_kelbind_testing.recordBoolAndAnswer, True, True) is False
        assert _kelbind_testing.counts()["true"] == 1

    @pytest.mark.parametrize("bad", [None, 5, "recordBool", [print]], ids=["None", "int", "str", "list"])
    def test_none_and_non_callables_are_refused(self, bad):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            _kelbind_testing.callBool(bad, True, False)

    @pytest.mark.parametrize("other_thread", [False, True], ids=["here", "native thread"])
    def test_python_error_leaves_the_call(self, other_thread):
        def fail(flag):
            raise LookupError(f"flag {flag}")
        with pytest.raises(LookupError, match="flag False"):
            _kelbind_testing.callBool(fail, False, other_thread)

    def test_wrong_arity_raises_at_the_call(self):
        with pytest.raises(TypeError):
            _kelbind_testing.callBool(lambda: None, True, True)

    def test_held_callable_is_released_under_the_lock_on_any_thread(self):
        released = []

        class Tracked:
            def __call__(self, flag):
                pass

            def __del__(self):
                released.append(threading.get_ident())

        _kelbind_testing.holdCallback(Tracked())
        assert released == []
        _kelbind_testing.dropCallbackOnThread()
        assert len(released) == 1 and released[0] != threading.get_ident()
