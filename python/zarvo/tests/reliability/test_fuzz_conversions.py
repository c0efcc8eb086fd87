"""Fuzz pass over the argument conversions of ModZarvo and ModTulmeraxstroke:
member accessors, endpoint and entity factories, subscriber and publisher
arguments, filters, subscriptions, command clients and services, and the
enumeration constructors. Any Python value gives either the value that the
conversion rules store, or TypeError (ValueError for a NaN timeout,
KelException for a text that is no usable address), never a crash and never
a silently different value.

An oracle per kind of argument says, for a value, whether it must convert
(and to what), must be refused, or may go either way (numbers of other
types, which the binding layer converts by their own protocols; a stored
value must then still be the one those protocols give)."""
import datetime
import decimal
import fractions
import math
import numbers
import operator

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import pykelcpp
import ModQuenbirodal
import ModTulmeraxstroke
import ModZarvo
from conversion_cases import Index

Z = ModZarvo.Zarvo
C = Z.Commands
M = ModTulmeraxstroke.Tulmerax.Rous
AltAz = ModQuenbirodal.Quenbirodal.AltAz
F = pykelcpp.DroFactory.getInstance()
KEL = F.getKel("inproc://fuzz")
PROBE = F.getKel("probe://fuzz")

FUZZ = settings(max_examples=30, deadline=None, derandomize=True, database=None,
                suppress_health_check=list(HealthCheck))


# ---------------------------------------------------------------- values

class Broken:
    """Every number and sequence protocol raises."""

    def __index__(self):
        raise RuntimeError("no index")

    def __float__(self):
        raise RuntimeError("no float")

    def __bool__(self):
        raise RuntimeError("no truth")

    def __len__(self):
        raise LookupError("no length")

    def __getitem__(self, i):
        raise LookupError("no item")


class Sequence:
    """A sequence that is neither a list nor a tuple."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


class Liar(Sequence):
    """Claims one item more than it has."""

    def __len__(self):
        return len(self.items) + 1


class Text(str):
    pass


class Real(float):
    pass


class Delta(datetime.timedelta):
    pass


def _zoo():
    """Live objects of the bound classes, of the right class for some
    argument and of the wrong class for most."""
    objects = [F, KEL, pykelcpp.Uri("inproc://fuzz/zoo"), pykelcpp.PsQosList(), pykelcpp.RrQosList(),
               pykelcpp.SampleInfo(), pykelcpp.SharedVectorBool([True, False] * 3), pykelcpp.SharedVectorBool([]),
               F.getDataAccess("inproc://fuzz", pykelcpp.RrQosList(), {}), AltAz.staticCreateDataEntity(KEL),
               Z.LgsPositions, Z.LgsException("zoo", 1), len, print, lambda *a: None]
    objects.append(objects[-7].ref())  # the data-access client itself
    for enum in (Z.LgsPresetWithLpcMode, Z.LgsTrackingMode, Z.LgsJlmParkPos, Z.LgsOperationalMode,
                 Z.LgsOperationalState, pykelcpp.InstanceState, pykelcpp.InstanceEvent):
        objects.extend(enum.__members__.values())
    for cls in STRUCTURES:
        entity = cls.staticCreateDataEntity(KEL)
        objects += [entity, cls.staticGetDataEventFilter()]
    topic = "inproc://fuzz/zoo"
    objects += [Z.LgsPositions.staticGetSubscriber(F, topic, pykelcpp.PsQosList(), {}),
                M.Maneuver.staticGetPublisher(F, topic, pykelcpp.PsQosList(), {})]
    return objects


STRUCTURES = [Z.LgsPositions, Z.EnablePositionStreamArgs, Z.SetActiveArgs, Z.SetJlmIgnoreArgs, Z.SetJlmParkPosArgs,
              Z.SetOffsetPosArgs, Z.SetLaserDetuningArgs, Z.SetFocusOffsetArgs, Z.SetOpsStateArgs, M.Maneuver]
ZOO = _zoo()
ALTAZ = [AltAz.staticCreateDataEntity(KEL) for _ in range(3)]

def _can_hash(value):
    try:
        hash(value)
    except TypeError:
        return False
    return True


EDGES = [0, 1, -1, 2**15, 2**16 - 1, 2**16, 2**31 - 1, 2**31, -2**31, -2**31 - 1, 2**32 - 1, 2**32,
         2**63 - 1, 2**63, -2**63, -2**63 - 1, 2**64 - 1, 2**64, 10**30]
ints = st.integers() | st.sampled_from(EDGES)
floats = st.floats() | st.sampled_from([0.0, -0.0, 0.0019, -0.0019, 1e300, 9.3e15, math.inf, -math.inf, math.nan])
texts = st.text(max_size=12) | st.sampled_from(["\ud800", "a\x00b", "ßé☃", Text("sub")])
scalars = st.one_of(
    st.none(), st.booleans(), ints, floats, st.complex_numbers(max_magnitude=1e6),
    st.decimals(allow_nan=True, places=3) | st.just(decimal.Decimal("NaN")), st.fractions(max_denominator=7),
    texts, st.binary(max_size=8), st.binary(max_size=4).map(bytearray),
    st.timedeltas() | st.sampled_from([datetime.timedelta(microseconds=1999), datetime.timedelta(-1),
                                       Delta(milliseconds=5), datetime.timedelta.max]),
    floats.map(Real), ints.map(Index), st.just(Broken()), st.just(object()), st.sampled_from(ZOO),
    st.sampled_from(ALTAZ))
containers = st.one_of(
    st.lists(scalars, max_size=5), st.lists(st.sampled_from(ALTAZ), max_size=8),
    st.lists(st.sampled_from(ALTAZ), max_size=7).map(tuple), st.lists(st.sampled_from(ALTAZ), max_size=3).map(Sequence),
    st.lists(st.sampled_from(ALTAZ), max_size=3).map(Liar), st.just(range(0)), st.just(range(3)),
    st.sets(st.sampled_from(list(pykelcpp.InstanceEvent.__members__.values()))),
    st.frozensets(st.sampled_from(list(pykelcpp.InstanceEvent.__members__.values()) + [None, 1])),
    st.dictionaries(texts, texts, max_size=3), st.dictionaries(scalars.filter(_can_hash), scalars, max_size=2))
values = scalars | containers


# ---------------------------------------------------------------- oracle

MUST, REFUSED, EITHER = "must convert", "refused", "either"


def attempt(call):
    """(True, result) or (False, exception); exceptions of any kind are data."""
    try:
        return True, call()
    except Exception as error:  # noqa: BLE001 - the oracle judges it
        return False, error


def as_int(value):
    try:
        return operator.index(value)
    except Exception:  # noqa: BLE001
        return None


def int_rule(lo, hi):
    """Integers by the binding layer's integer conversion: a Python int (a
    bool is one) in range, or an object with __index__; no float; other
    numbers may convert by truncation."""
    def rule(value):
        if isinstance(value, float):
            return REFUSED, None
        if isinstance(value, int):
            return (MUST, int(value)) if lo <= value <= hi else (REFUSED, None)
        index = as_int(value)
        if index is not None:
            return (EITHER, index) if lo <= index <= hi else (REFUSED, None)
        if isinstance(value, numbers.Number) and not isinstance(value, complex):
            try:
                truncated = int(value)
            except (ValueError, OverflowError):
                return REFUSED, None
            return (EITHER, truncated) if lo <= truncated <= hi else (REFUSED, None)
        return REFUSED, None
    return rule


def bool_rule(value):
    """True or False; in the converting pass also None (False) and anything
    with a truth-value slot, by that truth value."""
    if value is True or value is False:
        return MUST, value
    if value is None:
        return MUST, False
    if getattr(type(value), "__bool__", None) is None:
        return REFUSED, None
    try:
        truth = bool(value)
    except Exception:  # noqa: BLE001
        return REFUSED, None
    return (MUST if isinstance(value, numbers.Number) else EITHER), truth


def double_rule(value):
    """A float as it is; an int or another number through float()."""
    if isinstance(value, float):
        return MUST, float(value)
    if isinstance(value, str | bytes | bytearray) or not (isinstance(value, numbers.Number)
                                                           or as_int(value) is not None):
        return REFUSED, None
    try:
        converted = float(value)
    except (TypeError, ValueError, OverflowError):
        return REFUSED, None
    return (MUST if isinstance(value, int) else EITHER), converted


def instance_rule(cls):
    def rule(value):
        return (MUST, value) if isinstance(value, cls) else (REFUSED, None)
    return rule


def sequence_of_altaz_rule(value):
    """Any sequence but str and bytes, every item an AltAz."""
    if isinstance(value, Liar):
        return EITHER, None  # its own IndexError, or TypeError
    if isinstance(value, str | bytes | dict) or not hasattr(type(value), "__getitem__") \
            or not hasattr(type(value), "__len__") or isinstance(value, Broken):
        return (EITHER, None) if isinstance(value, Broken) else (REFUSED, None)
    items = [value[i] for i in range(len(value))]
    return (MUST, items) if all(isinstance(i, AltAz) for i in items) else (REFUSED, None)


def timeout_rule(value):
    """A timedelta or a float of seconds, however large (beyond the range a
    timeout saturates); NaN raises ValueError; refused: ints, None, anything
    else."""
    if isinstance(value, datetime.timedelta):
        return MUST, None
    if isinstance(value, float):
        return ("ValueError", None) if math.isnan(value) else (MUST, None)
    return REFUSED, None


def judge(rule, value, ok, outcome, stored=None):
    """Checks one call against the rule; stored() reads the value back."""
    verdict, expected = rule(value)
    if verdict == "ValueError":
        assert not ok and type(outcome) is ValueError, (value, outcome)
        return
    if ok:
        assert verdict != REFUSED, f"{value!r} was accepted"
        if stored is not None and expected is not None:
            got = stored()
            if isinstance(expected, list):  # shared objects: the very items given
                assert len(got) == len(expected) and all(g is e for g, e in zip(got, expected)), (value, got)
            elif isinstance(expected, float) and math.isnan(expected):
                assert math.isnan(got), (value, got)
            else:
                assert got == expected and type(got) is type(expected) or got is expected, (value, got, expected)
    else:
        assert verdict != MUST, f"{value!r} was refused: {outcome!r}"
        allowed = (TypeError, LookupError) if verdict == EITHER else (TypeError,)
        assert isinstance(outcome, allowed) and not isinstance(outcome, pykelcpp.KelException), (value, outcome)


# ---------------------------------------------------------------- accessors

def shared_vector_rule(value):
    """Only the shared vector class; compared by contents."""
    return (MUST, tuple(value)) if isinstance(value, pykelcpp.SharedVectorBool) else (REFUSED, None)


# (class, member, rule): every member kind of both modules. The unit
# accessors of the eight argument structures are one template; three stand
# for them.
MEMBERS = [(cls, "Unit", int_rule(-2**31, 2**31 - 1))
           for cls in (Z.EnablePositionStreamArgs, Z.SetOffsetPosArgs, Z.SetOpsStateArgs)] + [
    (Z.LgsPositions, "Lgs_position", sequence_of_altaz_rule),
    (Z.LgsPositions, "Apply_new_position", shared_vector_rule),
    (Z.LgsPositions, "Preset_with_lpc", instance_rule(Z.LgsPresetWithLpcMode)),
    (Z.EnablePositionStreamArgs, "Enabled", bool_rule),
    (Z.SetActiveArgs, "Active", bool_rule),
    (Z.SetJlmIgnoreArgs, "Ignore", bool_rule),
    (Z.SetJlmParkPosArgs, "Park_pos", instance_rule(Z.LgsJlmParkPos)),
    (Z.SetOffsetPosArgs, "Offset", instance_rule(AltAz)),
    (Z.SetLaserDetuningArgs, "Detuned", bool_rule),
    (Z.SetFocusOffsetArgs, "Offset", double_rule),
    (Z.SetOpsStateArgs, "Operational_state", instance_rule(Z.LgsOperationalState)),
    (M.Maneuver, "Counter_act", int_rule(0, 2**16 - 1)),
    (M.Maneuver, "Status", bool_rule),
    (M.Maneuver, "Maneuver_in_progress", bool_rule),
]


def readable(value):
    """A member value in a form that compares by what it holds; objects that
    the entity shares stay themselves (compared by identity)."""
    return tuple(value) if isinstance(value, pykelcpp.SharedVectorBool) else value


def same(before, after):
    if isinstance(before, list):
        return len(before) == len(after) and all(b is a for b, a in zip(before, after))
    if isinstance(before, float) and math.isnan(before):
        return math.isnan(after)
    return before is after or before == after


def check_member(cls, member, rule, value):
    entity = cls.staticCreateDataEntity(KEL)
    getter, setter = getattr(entity, "get" + member), getattr(entity, "set" + member)
    before = readable(getter())  # kept alive: its shared objects keep their Python objects
    ok, outcome = attempt(lambda: setter(value))
    judge(rule, value, ok, outcome, lambda: readable(getter()))
    if not ok:
        assert same(before, readable(getter())), f"refused {value!r} changed the entity"


MEMBER_IDS = [f"{c.__name__}.{m}" for c, m, _ in MEMBERS]


@pytest.mark.parametrize("cls,member,rule", MEMBERS, ids=MEMBER_IDS)
@FUZZ
@given(value=values)
def test_member_setters_store_the_value_or_refuse_it(cls, member, rule, value):
    check_member(cls, member, rule, value)


# The boundaries of every integer range, and the numbers of other types,
# that a short random run may miss.
NUMBER_EDGES = sorted({s * b + d for b in (0, 2**15, 2**16, 2**31, 2**32, 2**63, 2**64) for d in (-1, 0, 1)
                       for s in (1, -1)}) + [
    True, False, None, 0.0, -0.0, 1.5, -2.5, math.nan, math.inf, -math.inf, Real(2.5), 1j, Index(7),
    Index(2**16), Index(-1), decimal.Decimal("2.7"), decimal.Decimal("-2.7"), decimal.Decimal("NaN"),
    fractions.Fraction(7, 2), "1", b"1", Broken(), object()]


@pytest.mark.parametrize("cls,member,rule", MEMBERS, ids=MEMBER_IDS)
def test_member_setters_at_the_edges(cls, member, rule):
    for value in NUMBER_EDGES:
        check_member(cls, member, rule, value)


@FUZZ
@given(value=values)
def test_swap_exchanges_with_a_shared_vector_or_refuses(value):
    entity = Z.LgsPositions.staticCreateDataEntity(KEL)
    entity.setApply_new_position(pykelcpp.SharedVectorBool([True, False, True, False, True, True]))
    mine = list(entity.getApply_new_position())
    theirs = list(value) if isinstance(value, pykelcpp.SharedVectorBool) else None
    ok, outcome = attempt(lambda: entity.swapApply_new_position(value))
    if isinstance(value, pykelcpp.SharedVectorBool):
        assert ok, outcome
        assert (list(entity.getApply_new_position()), list(value)) == (theirs, mine)
        entity.swapApply_new_position(value)  # the zoo's vector gets its contents back
        assert list(value) == theirs
    else:
        assert isinstance(outcome, TypeError), outcome
        assert list(entity.getApply_new_position()) == mine


# ---------------------------------------------------------------- endpoint factories

FACTORY_STATICS = [(Z.LgsPositions, name) for name in ("staticGetSubscriber", "staticGetPublisher",
                                                       "staticGetMrvSubscriber")] + [(M.Maneuver, "staticGetPublisher")]
KNOWN_KEYS = ("ps.queue_depth", "rr.workers", "rr.timeout_ms")
addresses = texts | texts.map(lambda t: "probe://fuzz/" + t) | scalars
properties = (st.dictionaries(texts | st.sampled_from(KNOWN_KEYS), texts | st.sampled_from(["0", "1", "-1", "64"]),
                              max_size=3)
              | st.dictionaries(texts | st.binary(max_size=6) | st.sampled_from([k.encode() for k in KNOWN_KEYS]),
                                texts | st.binary(max_size=3) | st.binary(max_size=3).map(bytearray), max_size=2)
              | values)


def text_ok(value):
    if not isinstance(value, str):
        return False
    try:
        value.encode()
    except UnicodeEncodeError:
        return False
    return True


@pytest.mark.parametrize("cls,static", FACTORY_STATICS, ids=[f"{c.__name__}.{s}" for c, s in FACTORY_STATICS])
@pytest.mark.parametrize("position", ["factory", "address", "qos", "properties"])
@FUZZ
@given(data=st.data())
def test_endpoint_factories_pass_the_arguments_or_refuse_them(cls, static, position, data):
    value = data.draw({"factory": values, "address": addresses, "qos": values, "properties": properties}[position])
    args = [F, "probe://fuzz/endpoint", pykelcpp.PsQosList(), {}]
    args[["factory", "address", "qos", "properties"].index(position)] = value
    PROBE.clearCalls()
    ok, outcome = attempt(lambda: getattr(cls, static)(*args))
    defaults = PROBE.getDefaultProperties()
    if position == "factory":
        assert ok == isinstance(value, pykelcpp.DroFactory), (value, outcome)
    elif position == "qos":
        assert ok == isinstance(value, pykelcpp.PsQosList), (value, outcome)
    elif position == "address":
        if isinstance(value, pykelcpp.Uri) or text_ok(value):
            assert ok or isinstance(outcome, pykelcpp.KelException), (value, outcome)
            if ok and isinstance(value, str) and value.startswith("probe://"):
                assert PROBE.calls()[-1]["endpoint"] == value
        else:
            assert not ok and isinstance(outcome, TypeError), (value, outcome)
    else:
        if isinstance(value, dict) and all(text_ok(k) and text_ok(v) for k, v in value.items()):
            assert ok or (isinstance(outcome, pykelcpp.KelException) and set(value) & set(KNOWN_KEYS)), outcome
            if ok:
                [call] = PROBE.calls()
                assert (call["package"], call["properties"]) == (
                    "tulmeraxstroke" if cls is M.Maneuver else "zarvo", {**defaults, **value})
        else:  # bytes too: property maps are str to str
            assert not ok and isinstance(outcome, TypeError), (value, outcome)
            assert PROBE.calls() == []
    if ok:
        assert outcome is None or type(outcome).__name__ == cls.__name__ + static[len("staticGet"):]


# ---------------------------------------------------------------- entity statics and methods

class Holder:
    """A data-access object whose ref() returns a given value (or raises)."""

    def __init__(self, value):
        self.value = value

    def ref(self):
        if isinstance(self.value, Broken):
            raise LookupError("no client")
        return self.value


DA = ZOO[8]


def data_access_rule(cls, value):
    """The exceptions the call may end with; () when it must succeed. ref()
    must give the data-access client: no ref is AttributeError, None is
    TypeError, another class is the cast error (RuntimeError), and an error
    of ref() itself goes on as it is."""
    ref = getattr(value, "ref", None)
    if ref is None:
        return (AttributeError,)
    try:
        target = ref()
    except Exception as error:  # noqa: BLE001
        return (type(error),)
    if isinstance(target, pykelcpp.DataAccessSync):
        return ()
    return (TypeError,) if target is None else (RuntimeError,)


def only(kind):
    return lambda cls, value: () if isinstance(value, kind or cls) else (TypeError,)


ENTITY_CALLS = {
    "staticCreateDataEntity": (lambda cls, e, v: cls.staticCreateDataEntity(v), only(pykelcpp.Kel)),
    "staticCreateDataEntityDa": (lambda cls, e, v: cls.staticCreateDataEntityDa(v), data_access_rule),
    "_internalWriteDa": (lambda cls, e, v: e._internalWriteDa(v), data_access_rule),
    "_internalReadDa": (lambda cls, e, v: e._internalReadDa(v, pykelcpp.SampleInfo()), data_access_rule),
    "_internalReadDa sample info": (lambda cls, e, v: e._internalReadDa(DA, v), only(pykelcpp.SampleInfo)),
    "keyEquals": (lambda cls, e, v: e.keyEquals(v), only(None)),
}


@pytest.mark.parametrize("cls", [Z.LgsPositions, M.Maneuver], ids=lambda c: c.__name__)
@pytest.mark.parametrize("call", list(ENTITY_CALLS))
@FUZZ
@given(value=values | values.map(Holder))
def test_entity_statics_and_methods_take_only_their_argument(cls, call, value):
    entity = cls.staticCreateDataEntity(KEL)
    run, rule = ENTITY_CALLS[call]
    ok, outcome = attempt(lambda: run(cls, entity, value))
    allowed = rule(cls, value)
    if allowed == ():
        assert ok, (value, outcome)
    else:
        assert not ok and isinstance(outcome, allowed) and not isinstance(outcome, pykelcpp.KelException), (
            value, outcome)
    if ok and call.startswith("staticCreate"):
        assert type(outcome) is cls


# ---------------------------------------------------------------- subscribers and publishers

@pytest.fixture(scope="module")
def stream():
    topic = "inproc://fuzz/stream"
    made = {
        "sub": Z.LgsPositions.staticGetSubscriber(F, topic, pykelcpp.PsQosList(), {}),
        "mrv": Z.LgsPositions.staticGetMrvSubscriber(F, topic, pykelcpp.PsQosList(), {}),
        "pub": Z.LgsPositions.staticGetPublisher(F, topic, pykelcpp.PsQosList(), {}),
        "quiet": Z.LgsPositions.staticGetPublisher(F, "inproc://fuzz/nobody", pykelcpp.PsQosList(), {}),
        "entity": Z.LgsPositions.staticCreateDataEntity(KEL),
        "filter": Z.LgsPositions.staticGetDataEventFilter(),
    }
    made["pub"].publish(made["entity"], 5.0)  # the MRV subscriber has a value: its reads never wait
    yield made
    for name in ("sub", "mrv", "pub", "quiet"):
        made[name].close()


def count_rule(value):
    return int_rule(0, 2**64 - 1)(value)


def entity_rule(value):
    return (MUST, None) if isinstance(value, Z.LgsPositions) else (REFUSED, None)


# call(objects, value), rule; every call returns at once whatever the value:
# the topic of "quiet" has no subscriber, the MRV subscriber holds a value,
# and readDataEvents finds the sample published just before.
STREAM_CALLS = {
    "read count": (lambda o, v: o["sub"].read(v), count_rule),
    "poll count": (lambda o, v: o["sub"].poll(v, 0.0), count_rule),
    "readDataEvents count": (lambda o, v: o["sub"].readDataEvents(o["filter"], v, 0.0), count_rule),
    "readDataEvents filter": (lambda o, v: o["sub"].readDataEvents(v, 0, 0.0),
                              instance_rule(Z.LgsPositionsDataEventFilter)),
    "readDataEvents timeout": (lambda o, v: (o["pub"].publish(o["entity"], 5.0),
                                             o["sub"].readDataEvents(o["filter"], 1, v)), timeout_rule),
    "readMostRecent timeout": (lambda o, v: o["mrv"].readMostRecent(v), timeout_rule),
    "publish timeout": (lambda o, v: o["quiet"].publish(o["entity"], v), timeout_rule),
    "publish entity": (lambda o, v: o["quiet"].publish(v, 0.0), entity_rule),
    "publishWithTimestamp timestamp": (lambda o, v: o["quiet"].publishWithTimestamp(v, o["entity"], 0.0), double_rule),
    "createInstancePublisher": (lambda o, v: o["quiet"].createInstancePublisher(v), entity_rule),
    "readInstance": (lambda o, v: o["sub"].readInstance(v), entity_rule),
    "loanedReadInstance": (lambda o, v: o["sub"].loanedReadInstance(v), entity_rule),
    "readInstanceValue instance": (lambda o, v: o["sub"].readInstanceValue(v, o["entity"]), entity_rule),
    "readInstanceValue value": (lambda o, v: o["sub"].readInstanceValue(o["entity"], v), entity_rule),
}


@pytest.mark.parametrize("call", list(STREAM_CALLS))
@FUZZ
@given(value=values | st.sampled_from(NUMBER_EDGES))
def test_subscriber_and_publisher_arguments(stream, call, value):
    run, rule = STREAM_CALLS[call]
    ok, outcome = attempt(lambda: run(stream, value))
    judge(rule, value, ok, outcome)
    stream["sub"].read(0)  # keep the queue short


# ---------------------------------------------------------------- filters and subscriptions

EVENTS = set(pykelcpp.InstanceEvent.__members__.values())


def events_rule(value):
    if isinstance(value, set | frozenset) and all(isinstance(e, pykelcpp.InstanceEvent) for e in value):
        return MUST, set(value)
    return REFUSED, None


FILTER_FIELDS = {
    "instance": (lambda v: (MUST, v) if v is None or isinstance(v, Z.LgsPositions) else (REFUSED, None)),
    "state": instance_rule(pykelcpp.InstanceState),
    "events": events_rule,
}
SETTERS = {"instance": "setInstance", "state": "setInstanceState", "events": "setInstanceEvents"}


@pytest.mark.parametrize("field", list(FILTER_FIELDS))
@pytest.mark.parametrize("form", ["method", "property"])
@FUZZ
@given(value=values)
def test_filter_setters_store_the_value_or_leave_the_filter(field, form, value):
    filt = M.Maneuver.staticGetDataEventFilter() if field != "instance" else Z.LgsPositions.staticGetDataEventFilter()
    before = (filt.instance, filt.state, filt.events)
    if form == "method":
        ok, outcome = attempt(lambda: getattr(filt, SETTERS[field])(value))
    else:
        ok, outcome = attempt(lambda: setattr(filt, field, value))
    verdict, expected = FILTER_FIELDS[field](value)
    if verdict == MUST:
        assert ok, (value, outcome)
        got = getattr(filt, field)
        assert got is expected if field == "instance" else got == expected
        if form == "method":
            assert type(outcome) is type(filt) and outcome is not filt and getattr(outcome, field) == got
    else:
        assert not ok and isinstance(outcome, TypeError), (value, outcome)
        assert (filt.instance, filt.state, filt.events) == before


SUBSCRIBERS = {name: Z.SetOpsStateArgs.staticGetSubscriber(F, "inproc://fuzz/subscribed", pykelcpp.PsQosList(), {})
               for name in ("one",)}


@pytest.mark.parametrize("static,position", [("staticSubscribe", 2), ("staticSubscribeAsyncNotifier", 2),
                                             ("staticSubscribeAsync", 0), ("staticSubscribeAsync", 1),
                                             ("staticSubscribeAsync", 2)])
@FUZZ
@given(value=values)
def test_subscribe_takes_a_subscriber_a_filter_and_a_callable(static, position, value):
    args = [SUBSCRIBERS["one"], Z.SetOpsStateArgs.staticGetDataEventFilter(), lambda *a: None]
    args[position] = value
    ok, outcome = attempt(lambda: getattr(Z.SetOpsStateArgs, static)(*args))
    accepted = [isinstance(value, Z.SetOpsStateArgsSubscriber), isinstance(value, Z.SetOpsStateArgsDataEventFilter),
                value is not None and callable(value)][position]
    assert ok == accepted, (value, outcome)
    if ok:
        assert type(outcome) is pykelcpp.Subscription
    else:
        assert isinstance(outcome, TypeError), outcome


# ---------------------------------------------------------------- commands

class Echo:
    def __getattr__(self, name):
        return lambda argument: name


@pytest.fixture(scope="module")
def command_host():
    address = "inproc://fuzz-commands"
    server = F.createServer(address, pykelcpp.RrQosList(), {})
    C.CommandsSyncService.registerService(server, "echo", Echo())
    client = C.CommandsSync.staticGetClient(F, address + "/echo", pykelcpp.RrQosList(), {})
    yield {"server": server, "client": client, "address": address}
    server.close()


ARGUMENT_CLASSES = {
    "SetAsterism": Z.LgsPositions, "SetTrackingMode": Z.LgsTrackingMode, "SetOpsMode": Z.LgsOperationalMode,
    "EnablePositionStream": Z.EnablePositionStreamArgs, "SetActive": Z.SetActiveArgs,
    "SetJlmIgnore": Z.SetJlmIgnoreArgs, "SetJlmParkPos": Z.SetJlmParkPosArgs, "SetJlmOffsetPos": Z.SetOffsetPosArgs,
    "SetFsmOffsetPos": Z.SetOffsetPosArgs, "SetLaserDetuning": Z.SetLaserDetuningArgs,
    "SetFocusOffset": Z.SetFocusOffsetArgs, "SetOpsState": Z.SetOpsStateArgs,
}


@pytest.mark.parametrize("command", list(ARGUMENT_CLASSES))
@FUZZ
@given(value=values)
def test_commands_take_only_their_argument_class(command_host, command, value):
    ok, outcome = attempt(lambda: getattr(command_host["client"], command)(value))
    if isinstance(value, ARGUMENT_CLASSES[command]):
        assert (ok, outcome) == (True, command)
    else:
        assert not ok and isinstance(outcome, TypeError), (value, outcome)


@pytest.mark.parametrize("module", ["CommandsSync", "CommandsAsync"])
@pytest.mark.parametrize("position", ["factory", "address", "qos", "properties"])
@FUZZ
@given(data=st.data())
def test_static_get_client_passes_the_arguments_or_refuses_them(module, position, data):
    value = data.draw({"factory": values, "address": addresses, "qos": values, "properties": properties}[position])
    args = [F, "probe://fuzz/service", pykelcpp.RrQosList(), {}]
    args[["factory", "address", "qos", "properties"].index(position)] = value
    ok, outcome = attempt(lambda: getattr(C, module).staticGetClient(*args))
    if ok:
        assert outcome is None or type(outcome) is getattr(getattr(C, module), module)
    if position == "factory":
        assert ok == isinstance(value, pykelcpp.DroFactory), (value, outcome)
    elif position == "qos":
        assert ok == isinstance(value, pykelcpp.RrQosList), (value, outcome)
    elif position == "address":
        if isinstance(value, pykelcpp.Uri) or text_ok(value):
            assert ok or isinstance(outcome, pykelcpp.KelException), (value, outcome)
        else:
            assert not ok and isinstance(outcome, TypeError), (value, outcome)
    elif isinstance(value, dict) and all(text_ok(k) and text_ok(v) for k, v in value.items()):
        assert ok or (isinstance(outcome, pykelcpp.KelException) and set(value) & set(KNOWN_KEYS)), outcome
    else:  # bytes too: property maps are str to str
        assert not ok and isinstance(outcome, TypeError), (value, outcome)


@pytest.mark.parametrize("module", ["CommandsSyncService", "CommandsAsyncService"])
@pytest.mark.parametrize("position", ["server", "name"])
@FUZZ
@given(value=values)
def test_register_service_takes_a_server_and_a_name(command_host, module, position, value):
    args = [command_host["server"], f"svc-{id(value)}-{position}", Echo()]
    args[0 if position == "server" else 1] = value
    ok, outcome = attempt(lambda: getattr(C, module).registerService(*args))
    if position == "server":
        assert ok == isinstance(value, pykelcpp.Server), (value, outcome)
    elif text_ok(value) or isinstance(value, bytes | bytearray):
        assert ok or isinstance(outcome, pykelcpp.KelException), (value, outcome)  # a taken or unusable name
    else:
        assert not ok and isinstance(outcome, TypeError), (value, outcome)
    if not ok and position == "server":
        assert isinstance(outcome, TypeError), outcome


@FUZZ
@given(value=values)
def test_connection_listener_takes_a_callable(command_host, value):
    ok, outcome = attempt(lambda: command_host["client"].registerConnectionListener(value))
    assert ok == (value is not None and callable(value)), (value, outcome)
    if ok:
        assert type(outcome) is pykelcpp.ListenerRegistration
    else:
        assert isinstance(outcome, TypeError), outcome


# ---------------------------------------------------------------- enumerations

ENUMS = [Z.LgsPresetWithLpcMode, Z.LgsTrackingMode, Z.LgsJlmParkPos, Z.LgsOperationalMode, Z.LgsOperationalState]


@pytest.mark.parametrize("enum", ENUMS, ids=lambda e: e.__name__)
@FUZZ
@given(value=values | st.sampled_from(NUMBER_EDGES))
def test_enumerations_are_made_from_unsigned_32_bit_ints(enum, value):
    ok, outcome = attempt(lambda: enum(value))
    judge(int_rule(0, 2**32 - 1), value, ok, outcome, lambda: int(outcome))
