"""The Maneuver family: member conversions, receiver checks and the shape of
the eight classes."""
import textwrap
from decimal import Decimal
from fractions import Fraction

import pytest
from hypothesis import given, settings, strategies as st

import pykelcpp
import ModTulmeraxstroke
from conversion_cases import BOOL_CASES, BOOL_IDS, Index, IntOnly, Raising, SubFloat

R = ModTulmeraxstroke.Tulmerax.Rous
Maneuver = R.Maneuver
COMPANIONS = ["", "InstancePublisher", "Publisher", "DataEvent", "DataEventFilter", "LoanedDataEntity",
              "Subscriber", "MrvSubscriber"]
BOOLEANS = [("getStatus", "setStatus"), ("getManeuver_in_progress", "setManeuver_in_progress")]


def entity():
    return Maneuver.staticCreateDataEntity(pykelcpp.DroFactory.getInstance().getKel("inproc://maneuver"))


# (argument, stored value) or (argument, TypeError)
COUNTER_CASES = [
    (0, 0), (65535, 65535), (7, 7), (True, 1), (False, 0), (Index(9), 9), (IntOnly(), 3),
    (Decimal("7.9"), 7), (Decimal("65535.9"), 65535), (Decimal("-0.5"), 0), (Fraction(7, 2), 3),
    (65536, TypeError), (-1, TypeError), (2**64, TypeError), (Index(65536), TypeError), (Index(-1), TypeError),
    (Decimal("65536"), TypeError), (Decimal("-1"), TypeError), (Decimal("NaN"), TypeError),
    (3.0, TypeError), (SubFloat(3.0), TypeError), ("12", TypeError), (b"12", TypeError), (None, TypeError),
    (1j, TypeError), ([1], TypeError), (Raising(), TypeError),
]
COUNTER_IDS = ["0", "65535", "7", "True", "False", "__index__", "__int__", "Decimal 7.9", "Decimal 65535.9",
               "Decimal -0.5", "Fraction 3.5", "65536", "-1", "2**64", "__index__ 65536", "__index__ -1",
               "Decimal 65536", "Decimal -1", "Decimal NaN", "float", "float subclass", "str", "bytes", "None",
               "complex", "list", "raising"]

class TestCounter:
    @pytest.mark.parametrize("value, expected", COUNTER_CASES, ids=COUNTER_IDS)
    def test_conversion(self, value, expected):
        target = entity()
        target.setCounter_act(4321)
        if expected is TypeError:
            with pytest.raises(TypeError):
                target.setCounter_act(value)
            assert target.getCounter_act() == 4321
        else:
            assert target.setCounter_act(value) is None
            result = target.getCounter_act()
            assert type(result) is int and result == expected

    @settings(max_examples=200, deadline=None)
    @given(st.integers(min_value=-2**70, max_value=2**70))
    def test_any_int(self, value):
        target = entity()
        target.setCounter_act(99)
        if 0 <= value <= 65535:
            target.setCounter_act(value)
            assert target.getCounter_act() == value
        else:
            with pytest.raises(TypeError):
                target.setCounter_act(value)
            assert target.getCounter_act() == 99

    def test_keyword_and_count_refused(self):
        target = entity()
        for call in (lambda: target.setCounter_act(counter_act=1), lambda: target.setCounter_act(),
                     lambda: target.setCounter_act(1, 2), lambda: target.getStatus(True)):
            with pytest.raises(TypeError):
                call()


class TestBooleans:
    @pytest.mark.parametrize("get, set_", BOOLEANS, ids=["status", "maneuver_in_progress"])
    @pytest.mark.parametrize("value, expected", BOOL_CASES, ids=BOOL_IDS)
    def test_conversion(self, get, set_, value, expected):
        target = entity()
        for previous in (True, False):
            getattr(target, set_)(previous)
            if expected is TypeError:
                with pytest.raises(TypeError):
                    getattr(target, set_)(value)
                assert getattr(target, get)() is previous
            else:
                assert getattr(target, set_)(value) is None
                assert getattr(target, get)() is expected

    def test_members_are_independent(self):
        target = entity()
        target.setCounter_act(12)
        target.setStatus(True)
        target.setManeuver_in_progress(False)
        assert (target.getCounter_act(), target.getStatus(), target.getManeuver_in_progress()) == (12, True, False)
        target.setManeuver_in_progress(True)
        target.setStatus(False)
        assert (target.getCounter_act(), target.getStatus(), target.getManeuver_in_progress()) == (12, False, True)


class TestReceiver:
    @pytest.mark.parametrize("foreign", ["filter", "object", "int"])
    def test_accessors_refuse_another_receiver(self, foreign):
        receiver = {"filter": Maneuver.staticGetDataEventFilter(), "object": object(), "int": 3}[foreign]
        for method, args in (("getCounter_act", ()), ("setCounter_act", (1,)), ("getStatus", ()),
                             ("setStatus", (True,)), ("getManeuver_in_progress", ()),
                             ("setManeuver_in_progress", (True,)), ("clone", ()), ("hasKey", ())):
            with pytest.raises(TypeError):
                getattr(Maneuver, method)(receiver, *args)

    def test_none_receiver_is_refused_without_crash(self, run_python):
        # In a child process: a receiver reaching native code as a null
        # pointer would end the process, not raise.
        code = textwrap.dedent("""
            import pykelcpp, ModTulmeraxstroke
            R = ModTulmeraxstroke.Tulmerax.Rous
            M = R.Maneuver
            other = M.staticCreateDataEntity(pykelcpp.DroFactory.getInstance().getKel("inproc://maneuver"))
            calls = [(M.getCounter_act, ()), (M.setCounter_act, (1,)), (M.getStatus, ()), (M.setStatus, (1,)),
                     (M.getManeuver_in_progress, ()), (M.setManeuver_in_progress, (1,)), (M.clone, ()),
                     (M.cloneKey, ()), (M.hasKey, ()), (M.keyEquals, (other,))]
            calls += [(getattr(R.ManeuverDataEvent, m), ()) for m in (
                "hasValidData", "getInstanceState", "getInstanceEvent", "getData", "getSourceTimestamp")]
            calls += [(getattr(R.ManeuverDataEvent, p).fget, ()) for p in ("data", "event", "state",
                                                                            "sourceTimestamp")]
            calls += [(R.ManeuverLoanedDataEntity.getData, ()), (R.ManeuverLoanedDataEntity.close, ()),
                      (R.ManeuverSubscriber.close, ()), (R.ManeuverMrvSubscriber.close, ()),
                      (R.ManeuverPublisher.close, ()), (R.ManeuverInstancePublisher.getKel, ())]
            outcomes = set()
            for function, args in calls:
                try:
                    function(None, *args)
                    outcomes.add("accepted " + function.__qualname__)
                except TypeError:
                    outcomes.add("TypeError")
            print(sorted(outcomes))
        """)
        result = run_python(code)
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == "['TypeError']"


class TestFamily:
    def test_entity_members_come_first_in_order(self):
        own = [n for n in vars(Maneuver) if not n.startswith(("__", "_pybind11"))]
        assert own[:10] == ["getCounter_act", "setCounter_act", "getStatus", "setStatus", "getManeuver_in_progress",
                            "setManeuver_in_progress", "clone", "cloneKey", "keyEquals", "hasKey"]
        assert not any(n.endswith("Shape") or n.startswith("swap") for n in own)

    @pytest.mark.parametrize("method, doc", [
        ("getCounter_act", "Return counter_act"), ("setCounter_act", "Set counter_act"),
        ("getStatus", "Return status"), ("setStatus", "Set status"),
        ("getManeuver_in_progress", "Return maneuver_in_progress"),
        ("setManeuver_in_progress", "Set maneuver_in_progress"),
    ])
    def test_accessor_docstrings(self, method, doc):
        lines = [line for line in getattr(Maneuver, method).__doc__.splitlines() if line.strip()]
        assert lines[0].startswith(method + "(self: ModTulmeraxstroke.Tulmerax.Rous.Maneuver")
        assert lines[1:] == [doc]

    def test_docstrings_naming_the_type(self):
        assert R.ManeuverInstancePublisher.createDataEntity.__doc__.splitlines()[-1] == "Create new Maneuver instance"
        assert R.ManeuverPublisher.createInstancePublisher.__doc__.splitlines()[-1] == (
            "Create new instance of the Instance Publisher for Maneuver")

    @pytest.mark.parametrize("suffix", COMPANIONS)
    def test_no_constructor_no_docstring(self, suffix):
        cls = getattr(R, "Maneuver" + suffix)
        assert cls.__doc__ is None
        with pytest.raises(TypeError):
            cls()

    def test_only_publisher_has_a_python_base(self):
        assert R.ManeuverPublisher.__bases__ == (R.ManeuverInstancePublisher,)
        for suffix in COMPANIONS:
            if suffix != "Publisher":
                assert getattr(R, "Maneuver" + suffix).__bases__[0].__name__ == "pybind11_object"

    def test_make_vector_gives_a_new_empty_list(self):
        first, second = Maneuver.staticMakeVector(), Maneuver.staticMakeVector()
        assert first == [] and type(first) is list and first is not second

    def test_entity_clone_and_key(self):
        target = entity()
        assert type(target) is Maneuver
        target.setCounter_act(300)
        target.setStatus(True)
        copy = target.clone()
        assert type(copy) is Maneuver and copy is not target
        assert (copy.getCounter_act(), copy.getStatus()) == (300, True)
        copy.setCounter_act(1)
        assert target.getCounter_act() == 300
        assert target.hasKey() in (True, False) and target.keyEquals(copy) in (True, False)
        assert type(target.cloneKey()) is Maneuver
        with pytest.raises(TypeError):
            target.keyEquals(None)
