"""The eight unit-argument structures: member conversions, the receiver check
and the shape of each family (classes, bases, constructors, docstrings)."""
import math
import struct
import textwrap
from decimal import Decimal
from fractions import Fraction

import pytest
from hypothesis import given, settings, strategies as st

import pykelcpp
import ModQuenbirodal
import ModZarvo
from conversion_cases import BOOL_CASES, BOOL_IDS, Index, IntOnly, Raising, SubFloat

Z = ModZarvo.Zarvo
AltAz = ModQuenbirodal.Quenbirodal.AltAz
INT32_MIN, INT32_MAX = -2**31, 2**31 - 1

# structure -> (value member, kind of the value member)
STRUCTURES = {
    "EnablePositionStreamArgs": ("enabled", "bool"),
    "SetActiveArgs": ("active", "bool"),
    "SetJlmIgnoreArgs": ("ignore", "bool"),
    "SetJlmParkPosArgs": ("park_pos", "LgsJlmParkPos"),
    "SetOffsetPosArgs": ("offset", "AltAz"),
    "SetLaserDetuningArgs": ("detuned", "bool"),
    "SetFocusOffsetArgs": ("offset", "double"),
    "SetOpsStateArgs": ("operational_state", "LgsOperationalState"),
}
NAMES = list(STRUCTURES)
COMPANIONS = ["", "InstancePublisher", "Publisher", "DataEvent", "DataEventFilter", "LoanedDataEntity",
              "Subscriber", "MrvSubscriber"]


def of_kind(kind):
    return [name for name, (_, k) in STRUCTURES.items() if k == kind]


def accessors(member):
    upper = member[0].upper() + member[1:]
    return "get" + upper, "set" + upper


def kel():
    return pykelcpp.DroFactory.getInstance().getKel("inproc://unit-args")


def entity(name):
    return getattr(Z, name).staticCreateDataEntity(kel())


# (argument, stored value) or (argument, TypeError)
UNIT_CASES = [
    (7, 7), (0, 0), (-1, -1), (INT32_MAX, INT32_MAX), (INT32_MIN, INT32_MIN),
    (True, 1), (False, 0), (Index(5), 5), (IntOnly(), 3),
    (Decimal("7.9"), 7), (Decimal("-7.9"), -7), (Fraction(29, 10), 2),
    (INT32_MAX + 1, TypeError), (INT32_MIN - 1, TypeError), (10**30, TypeError), (Index(2**31), TypeError),
    (Decimal(2**31), TypeError), (Decimal("NaN"), TypeError), (Decimal("Infinity"), TypeError),
    (2.0, TypeError), (SubFloat(2.0), TypeError), ("3", TypeError), (b"3", TypeError), (None, TypeError),
    (1j, TypeError), ([1], TypeError), (Raising(), TypeError),
]
UNIT_IDS = ["7", "0", "-1", "max", "min", "True", "False", "__index__", "__int__", "Decimal 7.9", "Decimal -7.9",
            "Fraction 2.9", "max+1", "min-1", "1e30", "__index__ 2**31", "Decimal 2**31", "Decimal NaN",
            "Decimal inf", "float", "float subclass", "str", "bytes", "None", "complex", "list", "raising"]

DOUBLE_CASES = [
    (1.25, 1.25), (-0.0, -0.0), (math.inf, math.inf), (-math.inf, -math.inf), (math.nan, math.nan),
    (2e4, 2e4), (-1e300, -1e300), (5e-324, 5e-324), (SubFloat(0.1), 0.1),
    (3, 3.0), (True, 1.0), (2**53 + 1, float(2**53)), (Index(4), 4.0), (Decimal("2.5"), 2.5),
    (Fraction(1, 3), 1 / 3),
    (10**400, TypeError), ("1.5", TypeError), (b"1.5", TypeError), (None, TypeError), (1j, TypeError),
    ([1.0], TypeError), (IntOnly(), TypeError), (Raising(), TypeError),
]
DOUBLE_IDS = ["1.25", "-0.0", "inf", "-inf", "nan", "2e4", "-1e300", "denormal", "float subclass", "int",
              "True", "2**53+1", "__index__", "Decimal", "Fraction", "10**400", "str", "bytes", "None", "complex",
              "list", "__int__ only", "raising"]


def same_double(a, b):
    return struct.pack("<d", a) == struct.pack("<d", b)


class TestUnit:
    @pytest.mark.parametrize("name", NAMES)
    @pytest.mark.parametrize("value, expected", UNIT_CASES, ids=UNIT_IDS)
    def test_conversion(self, name, value, expected):
        target = entity(name)
        target.setUnit(-5)
        if expected is TypeError:
            with pytest.raises(TypeError):
                target.setUnit(value)
            assert target.getUnit() == -5
        else:
            assert target.setUnit(value) is None
            result = target.getUnit()
            assert type(result) is int and result == expected

    @settings(max_examples=200, deadline=None)
    @given(st.integers())
    def test_any_int(self, value):
        target = entity("SetOpsStateArgs")
        target.setUnit(11)
        if INT32_MIN <= value <= INT32_MAX:
            target.setUnit(value)
            assert target.getUnit() == value
        else:
            with pytest.raises(TypeError):
                target.setUnit(value)
            assert target.getUnit() == 11

    @pytest.mark.parametrize("name", NAMES)
    def test_keyword_and_count_refused(self, name):
        target = entity(name)
        target.setUnit(2)
        for call in (lambda: target.setUnit(unit=3), lambda: target.setUnit(), lambda: target.setUnit(3, 4),
                     lambda: target.getUnit(3)):
            with pytest.raises(TypeError):
                call()
        assert target.getUnit() == 2


class TestBooleanMembers:
    @pytest.mark.parametrize("name", of_kind("bool"))
    @pytest.mark.parametrize("value, expected", BOOL_CASES, ids=BOOL_IDS)
    def test_conversion(self, name, value, expected):
        get, set_ = accessors(STRUCTURES[name][0])
        target = entity(name)
        for previous in (True, False):
            getattr(target, set_)(previous)
            if expected is TypeError:
                with pytest.raises(TypeError):
                    getattr(target, set_)(value)
                assert getattr(target, get)() is previous
            else:
                assert getattr(target, set_)(value) is None
                assert getattr(target, get)() is expected


class TestFocusOffset:
    @pytest.mark.parametrize("value, expected", DOUBLE_CASES, ids=DOUBLE_IDS)
    def test_conversion(self, value, expected):
        target = entity("SetFocusOffsetArgs")
        target.setOffset(-7.5)
        if expected is TypeError:
            with pytest.raises(TypeError):
                target.setOffset(value)
            assert same_double(target.getOffset(), -7.5)
        else:
            assert target.setOffset(value) is None
            result = target.getOffset()
            assert type(result) is float and same_double(result, expected)

    @settings(max_examples=200, deadline=None)
    @given(st.floats(allow_nan=True, allow_infinity=True))
    def test_any_double_passes_bit_exact(self, value):
        target = entity("SetFocusOffsetArgs")
        target.setOffset(value)
        assert same_double(target.getOffset(), value)

    def test_raising_float_conversion_does_not_leak_its_error(self):
        with pytest.raises(TypeError) as info:
            entity("SetFocusOffsetArgs").setOffset(Raising())
        assert "own error" not in str(info.value)


class TestOffsetPosition:
    def altaz(self, alt, az):
        point = AltAz.staticCreateDataEntity(kel())
        point.setAlt(alt)
        point.setAz(az)
        return point

    def test_set_object_comes_back_itself(self):
        target = entity("SetOffsetPosArgs")
        point = self.altaz(0.25, -0.5)
        assert target.setOffset(point) is None
        assert target.getOffset() is point
        assert target.getOffset() is target.getOffset()

    def test_shared_not_copied(self):
        target = entity("SetOffsetPosArgs")
        point = self.altaz(0.25, -0.5)
        target.setOffset(point)
        point.setAlt(1.5)
        target.getOffset().setAz(2.5)
        assert (point.getAlt(), point.getAz()) == (1.5, 2.5)

    def test_native_object_outlives_its_python_object(self):
        target = entity("SetOffsetPosArgs")
        target.setOffset(self.altaz(0.125, 0.375))
        again = target.getOffset()
        assert type(again) is AltAz
        assert (again.getAlt(), again.getAz()) == (0.125, 0.375)

    def test_offset_outlives_the_entity(self):
        target = entity("SetOffsetPosArgs")
        target.setOffset(self.altaz(0.5, 0.5))
        point = target.getOffset()
        del target
        assert (point.getAlt(), point.getAz()) == (0.5, 0.5)

    def test_shared_between_two_entities(self):
        first, second = entity("SetOffsetPosArgs"), entity("SetOffsetPosArgs")
        point = self.altaz(0.0, 0.0)
        first.setOffset(point)
        second.setOffset(point)
        assert first.getOffset() is second.getOffset() is point

    @pytest.mark.parametrize("bad", [None, 1, 0.5, (0.1, 0.2), "x", "entity", "focus entity"])
    def test_refused(self, bad):
        target = entity("SetOffsetPosArgs")
        point = self.altaz(0.75, 0.25)
        target.setOffset(point)
        bad = {"entity": lambda: entity("SetOffsetPosArgs"),
               "focus entity": lambda: entity("SetFocusOffsetArgs")}.get(bad, lambda: bad)()
        with pytest.raises(TypeError):
            target.setOffset(bad)
        assert target.getOffset() is point

    def test_offset_accessors_of_the_two_structures_do_not_mix(self):
        pos, focus = entity("SetOffsetPosArgs"), entity("SetFocusOffsetArgs")
        with pytest.raises(TypeError):
            Z.SetOffsetPosArgs.getOffset(focus)
        with pytest.raises(TypeError):
            Z.SetFocusOffsetArgs.getOffset(pos)
        with pytest.raises(TypeError):
            Z.SetFocusOffsetArgs.setOffset(pos, 1.0)


ENUM_CASES = [
    ("SetJlmParkPosArgs", "LgsJlmParkPos", ["CENTER", "HOMEPOS"], "LgsOperationalState"),
    ("SetOpsStateArgs", "LgsOperationalState", ["IDLE", "READY", "PROPAGATE"], "LgsOperationalMode"),
]


class TestEnumerationMembers:
    @pytest.mark.parametrize("name, enum, members, _other", ENUM_CASES)
    def test_members_round_trip_as_new_objects(self, name, enum, members, _other):
        get, set_ = accessors(STRUCTURES[name][0])
        target = entity(name)
        cls = getattr(Z, enum)
        for index, member in enumerate(members):
            value = getattr(cls, member)
            assert getattr(target, set_)(value) is None
            first, second = getattr(target, get)(), getattr(target, get)()
            assert type(first) is cls
            assert first == value == getattr(Z, member) == index and int(first) == index
            assert first is not value and first is not second

    @pytest.mark.parametrize("name, enum, _members, _other", ENUM_CASES)
    def test_value_outside_the_enumerators_passes(self, name, enum, _members, _other):
        get, set_ = accessors(STRUCTURES[name][0])
        target = entity(name)
        getattr(target, set_)(getattr(Z, enum)(7))
        result = getattr(target, get)()
        assert type(result) is getattr(Z, enum)
        assert int(result) == 7 and result.name == "???"

    @pytest.mark.parametrize("name, enum, members, other", ENUM_CASES)
    @pytest.mark.parametrize("bad", ["int", "True", "None", "str", "other enumeration", "tracking mode"])
    def test_only_own_class_accepted(self, name, enum, members, other, bad):
        get, set_ = accessors(STRUCTURES[name][0])
        target = entity(name)
        previous = getattr(getattr(Z, enum), members[1])
        getattr(target, set_)(previous)
        value = {"int": 1, "True": True, "None": None, "str": members[1],
                 "other enumeration": getattr(Z, other)(1), "tracking mode": Z.LgsTrackingMode(1)}[bad]
        with pytest.raises(TypeError):
            getattr(target, set_)(value)
        assert getattr(target, get)() == previous


class TestReceiver:
    @pytest.mark.parametrize("name", NAMES)
    def test_accessors_refuse_another_structure(self, name):
        cls = getattr(Z, name)
        same_kind = [n for n in of_kind(STRUCTURES[name][1]) if n != name]
        following = NAMES[(NAMES.index(name) + 1) % len(NAMES)]
        for other in {following, *same_kind[:1]}:
            foreign = entity(other)
            for method in ("getUnit", accessors(STRUCTURES[name][0])[0], "clone", "cloneKey", "hasKey"):
                with pytest.raises(TypeError):
                    getattr(cls, method)(foreign)
            with pytest.raises(TypeError):
                cls.setUnit(foreign, 1)
            with pytest.raises(TypeError):
                entity(name).keyEquals(foreign)

    def test_set_active_method_with_enable_position_stream_receiver(self):
        foreign = entity("EnablePositionStreamArgs")
        foreign.setUnit(4)
        foreign.setEnabled(True)
        for call in (lambda: Z.SetActiveArgs.getActive(foreign), lambda: Z.SetActiveArgs.setActive(foreign, False),
                     lambda: Z.SetActiveArgs.setUnit(foreign, 9), lambda: Z.EnablePositionStreamArgs.getEnabled(
                         entity("SetActiveArgs"))):
            with pytest.raises(TypeError):
                call()
        assert (foreign.getUnit(), foreign.getEnabled()) == (4, True)

    def test_none_receiver_is_refused_without_crash(self, run_python):
        # In a child process: a receiver reaching native code as a null
        # pointer would end the process, not raise.
        code = textwrap.dedent("""
            import pykelcpp, ModZarvo, ModQuenbirodal
            Z = ModZarvo.Zarvo
            kel = pykelcpp.DroFactory.getInstance().getKel("inproc://unit-args")
            values = {"bool": True, "double": 1.0, "LgsJlmParkPos": Z.CENTER, "LgsOperationalState": Z.IDLE,
                      "AltAz": ModQuenbirodal.Quenbirodal.AltAz.staticCreateDataEntity(kel)}
            STRUCTURES = %r
            calls = []
            for name, (member, kind) in STRUCTURES.items():
                cls = getattr(Z, name)
                upper = member[0].upper() + member[1:]
                other = cls.staticCreateDataEntity(kel)
                calls += [(cls.getUnit, ()), (cls.setUnit, (1,)), (getattr(cls, "get" + upper), ()),
                          (getattr(cls, "set" + upper), (values[kind],)), (cls.clone, ()), (cls.cloneKey, ()),
                          (cls.hasKey, ()), (cls.keyEquals, (other,))]
                event = getattr(Z, name + "DataEvent")
                calls += [(getattr(event, m), ()) for m in ("hasValidData", "getInstanceState",
                                                             "getInstanceEvent", "getData", "getSourceTimestamp")]
                calls += [(getattr(event, p).fget, ()) for p in ("data", "event", "state", "sourceTimestamp")]
                calls += [(getattr(Z, name + "LoanedDataEntity").getData, ()),
                          (getattr(Z, name + "LoanedDataEntity").close, ()),
                          (getattr(Z, name + "Subscriber").close, ()),
                          (getattr(Z, name + "MrvSubscriber").close, ()),
                          (getattr(Z, name + "InstancePublisher").close, ()),
                          (getattr(Z, name + "Publisher").close, ())]
            outcomes = set()
            for function, args in calls:
                try:
                    function(None, *args)
                    outcomes.add("accepted " + function.__qualname__)
                except TypeError:
                    outcomes.add("TypeError")
            print(sorted(outcomes))
        """ % (STRUCTURES,))
        result = run_python(code)
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == "['TypeError']"


class TestFamily:
    def test_classes_registered_in_order(self):
        expected = [name + suffix for name in NAMES for suffix in COMPANIONS]
        assert [n for n in vars(Z) if n in expected] == expected

    @pytest.mark.parametrize("name", NAMES)
    def test_entity_members_come_first_in_order(self, name):
        get, set_ = accessors(STRUCTURES[name][0])
        own = [n for n in vars(getattr(Z, name)) if not n.startswith(("__", "_pybind11"))]
        assert own[:8] == ["getUnit", "setUnit", get, set_, "clone", "cloneKey", "keyEquals", "hasKey"]
        assert not any(n.endswith("Shape") or n.startswith("swap") for n in own)

    @pytest.mark.parametrize("name", NAMES)
    def test_accessor_docstrings(self, name):
        member = STRUCTURES[name][0]
        get, set_ = accessors(member)
        cls = getattr(Z, name)
        for method, doc in (("getUnit", "Return unit"), ("setUnit", "Set unit"), (get, "Return " + member),
                            (set_, "Set " + member)):
            lines = [line for line in getattr(cls, method).__doc__.splitlines() if line.strip()]
            assert lines[0].startswith(method + "(self: ModZarvo.Zarvo." + name)
            assert lines[1:] == [doc]

    @pytest.mark.parametrize("name", NAMES)
    def test_docstrings_naming_the_type(self, name):
        create = getattr(Z, name + "InstancePublisher").createDataEntity.__doc__.splitlines()
        instance = getattr(Z, name + "Publisher").createInstancePublisher.__doc__.splitlines()
        assert create[-1] == f"Create new {name} instance"
        assert instance[-1] == f"Create new instance of the Instance Publisher for {name}"

    @pytest.mark.parametrize("name", NAMES)
    def test_no_constructor_no_docstring(self, name):
        for suffix in COMPANIONS:
            cls = getattr(Z, name + suffix)
            assert cls.__doc__ is None and cls.__module__ == "ModZarvo.Zarvo"
            with pytest.raises(TypeError):
                cls()

    @pytest.mark.parametrize("name", NAMES)
    def test_only_publisher_has_a_python_base(self, name):
        assert getattr(Z, name + "Publisher").__bases__ == (getattr(Z, name + "InstancePublisher"),)
        for suffix in COMPANIONS:
            if suffix != "Publisher":
                assert getattr(Z, name + suffix).__bases__[0].__name__ == "pybind11_object"

    @pytest.mark.parametrize("name", NAMES)
    def test_make_vector_gives_a_new_empty_list(self, name):
        cls = getattr(Z, name)
        first, second = cls.staticMakeVector(), cls.staticMakeVector()
        assert first == [] and type(first) is list and first is not second

    @pytest.mark.parametrize("name", NAMES)
    def test_entities_and_clones(self, name):
        target = entity(name)
        assert type(target) is getattr(Z, name)
        target.setUnit(6)
        copy = target.clone()
        assert type(copy) is getattr(Z, name) and copy is not target
        assert copy.getUnit() == 6
        copy.setUnit(1)
        assert target.getUnit() == 6
        assert target.hasKey() in (True, False)
        with pytest.raises(TypeError):
            target.keyEquals(None)
