"""The eight classes of the LgsPositions family: names, order, forms,
docstrings and the rules every class shares."""
import pytest

import pykelcpp
from _lgs_positions_support import Z, Endpoints, factory, filled, inproc_kel

FAMILY = [
    "LgsPositions",
    "LgsPositionsInstancePublisher",
    "LgsPositionsPublisher",
    "LgsPositionsDataEvent",
    "LgsPositionsDataEventFilter",
    "LgsPositionsLoanedDataEntity",
    "LgsPositionsSubscriber",
    "LgsPositionsMrvSubscriber",
]

ENTITY_MEMBERS = [
    ("getLgs_position", "method", "Return lgs_position"),
    ("setLgs_position", "method", "Set lgs_position"),
    ("getLgs_positionShape", "static", "Return dimensions of the array"),
    ("getApply_new_position", "method", "Return apply_new_position"),
    ("setApply_new_position", "method", "Set apply_new_position"),
    ("swapApply_new_position", "method", "Swap apply_new_position"),
    ("getApply_new_positionShape", "static", "Return dimensions of the array"),
    ("getPreset_with_lpc", "method", "Return preset_with_lpc"),
    ("setPreset_with_lpc", "method", "Set preset_with_lpc"),
    ("clone", "method", "Create clone of this instance"),
    ("cloneKey", "method", "Create clone of this instance, only key fields are copied"),
    ("keyEquals", "method", "Test equality of key with another instance and return boolean result"),
    ("hasKey", "method", "Check whether entity has a key"),
    ("_internalReadDa", "method", "read instance value trough DataAccess client"),
    ("_internalWriteDa", "method", "write instance value trough DataAccess client"),
    ("staticGetSubscriber", "static", "Factory method, returning new instance of the Subscriber"),
    ("staticGetPublisher", "static", "Factory method, returning new instance of the Publisher"),
    ("staticGetMrvSubscriber", "static", "Factory method, returning new instance of the MrvSubscriber"),
    ("staticGetDataEventFilter", "static", "Factory method, returning new instance of DataEventFilter"),
    ("staticCreateDataEntity", "static", "Create new instance of the DataEntity"),
    ("staticCreateDataEntityDa", "static", "Create new instance of the DataEntity trough DataAccess client"),
    ("staticMakeVector", "static", "Return new empty vector container for DataEntity"),
    ("staticSubscribe", "static", "Subscribe to events to be polled"),
    ("staticSubscribeAsync", "static", "Subscribe to events asynchronously"),
    ("staticSubscribeAsyncNotifier", "static", "Subscribe to new data events asynchronously"),
]

# (class, name, form, docstring); None: no docstring besides the signature.
COMPANION_MEMBERS = [
    ("LgsPositionsInstancePublisher", "createDataEntity", "method", "Create new LgsPositions instance"),
    ("LgsPositionsInstancePublisher", "close", "method", "Close this instance of the publisher"),
    ("LgsPositionsInstancePublisher", "publish", "method",
     "Publish data instance or raise TimeoutException on timeout"),
    ("LgsPositionsInstancePublisher", "publishWithTimestamp", "method",
     "Publish data instance with user supplied timestamp or raise TimeoutException on timeout"),
    ("LgsPositionsInstancePublisher", "getKel", "method", "Return reference to the corresponding KEL instance"),
    ("LgsPositionsPublisher", "createInstancePublisher", "method",
     "Create new instance of the Instance Publisher for LgsPositions"),
    ("LgsPositionsDataEvent", "hasValidData", "method", "Return indication whether event instance holds valid data"),
    ("LgsPositionsDataEvent", "getInstanceState", "method", "Return instance state"),
    ("LgsPositionsDataEvent", "getInstanceEvent", "method", "Return instance event"),
    ("LgsPositionsDataEvent", "getData", "method", "Return data instance"),
    ("LgsPositionsDataEvent", "getSourceTimestamp", "method", "Return sample timestamp"),
    ("LgsPositionsDataEvent", "data", "ro-property", "Data property"),
    ("LgsPositionsDataEvent", "event", "ro-property", "Event property"),
    ("LgsPositionsDataEvent", "state", "ro-property", "State property"),
    ("LgsPositionsDataEvent", "sourceTimestamp", "ro-property", "SourceTimestamp property"),
    ("LgsPositionsDataEventFilter", "setInstance", "method", "Set filter instance"),
    ("LgsPositionsDataEventFilter", "setInstanceState", "method", "Set filter instance state"),
    ("LgsPositionsDataEventFilter", "setInstanceEvents", "method", "Set filter instance events"),
    ("LgsPositionsDataEventFilter", "getInstance", "method", "Return filter instance"),
    ("LgsPositionsDataEventFilter", "getInstanceState", "method", "Return filter instance state"),
    ("LgsPositionsDataEventFilter", "getInstanceEvents", "method", "Return Filter instance events"),
    ("LgsPositionsDataEventFilter", "instance", "rw-property", "Topic instance property"),
    ("LgsPositionsDataEventFilter", "state", "rw-property", "Instance state property"),
    ("LgsPositionsDataEventFilter", "events", "rw-property", "Instance events property"),
    ("LgsPositionsLoanedDataEntity", "getData", "method", "Return loaned data entity"),
    ("LgsPositionsLoanedDataEntity", "close", "method", "Close and shutdown this instance"),
    ("LgsPositionsSubscriber", "close", "method", None),
    ("LgsPositionsSubscriber", "createDataEntity", "method", "Create new data entity"),
    ("LgsPositionsSubscriber", "read", "method", "read up to given number of samples, 0 = read all"),
    ("LgsPositionsSubscriber", "readInstance", "method", "read instance"),
    ("LgsPositionsSubscriber", "readInstanceValue", "method", "read instance value"),
    ("LgsPositionsSubscriber", "loanedRead", "method", "loaned read"),
    ("LgsPositionsSubscriber", "loanedReadInstance", "method", "loaned read instance"),
    ("LgsPositionsSubscriber", "readDataEvents", "method", "read data events"),
    ("LgsPositionsSubscriber", "poll", "method", "synchronous poll for events"),
    ("LgsPositionsMrvSubscriber", "close", "method", "close MRV subscriber and release all resources"),
    ("LgsPositionsMrvSubscriber", "readMostRecent", "method", "read most recent values"),
]


def own_names(cls):
    """Names registered on cls, without Python's and the binding layer's own."""
    return [name for name in vars(cls) if not name.startswith(("__", "_pybind11"))]


def doc_texts(doc):
    """The texts of a pybind11 docstring without its signature lines."""
    lines = [line for line in doc.splitlines() if line.strip()]
    return [line for line in lines if "(" not in line and line != "Overloaded function."]


def test_classes_are_registered_in_family_order():
    names = [name for name in vars(Z) if name in FAMILY]
    assert names == FAMILY


@pytest.mark.parametrize("cls_name, expected", [
    ("LgsPositions", [name for name, _, _ in ENTITY_MEMBERS]),
    *[(cls, [n for c, n, _, _ in COMPANION_MEMBERS if c == cls]) for cls in FAMILY[1:]],
])
def test_members_are_registered_in_order(cls_name, expected):
    assert own_names(getattr(Z, cls_name)) == expected


@pytest.mark.parametrize("cls_name, name, form, doc",
                         [("LgsPositions", *member) for member in ENTITY_MEMBERS] + COMPANION_MEMBERS)
def test_member_forms_and_docstrings(cls_name, name, form, doc):
    raw = vars(getattr(Z, cls_name))[name]
    if form == "static":
        assert isinstance(raw, staticmethod)
        text = raw.__func__.__doc__
    elif form.endswith("property"):
        assert isinstance(raw, property)
        assert (raw.fset is not None) == (form == "rw-property")
        assert raw.fdel is None
        assert raw.__doc__ == doc
        return
    else:
        assert not isinstance(raw, (staticmethod, property))
        text = raw.__doc__
    assert set(doc_texts(text)) == ({doc} if doc else set())


def test_endpoint_statics_have_uri_overload_first():
    for name in ("staticGetSubscriber", "staticGetPublisher", "staticGetMrvSubscriber"):
        signatures = [line for line in getattr(Z.LgsPositions, name).__doc__.splitlines()
                      if line.startswith(("1. ", "2. ", "3. "))]
        assert len(signatures) == 2
        assert "Uri" in signatures[0] and "arg1: str" in signatures[1]


def test_no_class_has_a_docstring_or_constructor():
    for name in FAMILY:
        cls = getattr(Z, name)
        assert cls.__doc__ is None
        with pytest.raises(TypeError):
            cls()


def test_publisher_is_an_instance_publisher():
    assert issubclass(Z.LgsPositionsPublisher, Z.LgsPositionsInstancePublisher)
    assert [b.__name__ for b in Z.LgsPositionsPublisher.__bases__] == ["LgsPositionsInstancePublisher"]
    for cls in FAMILY:
        if cls != "LgsPositionsPublisher":
            assert getattr(Z, cls).__bases__[0].__name__ == "pybind11_object"


@pytest.mark.parametrize("name", ["getLgs_positionShape", "getApply_new_positionShape"])
def test_shapes_on_class_and_instance(name):
    assert getattr(Z.LgsPositions, name)() == (6,)
    assert getattr(Z.LgsPositions.staticCreateDataEntity(inproc_kel()), name)() == (6,)


@pytest.fixture
def one_of_each():
    """An object of every class of the family."""
    ends = Endpoints()
    kel = inproc_kel()
    entity = filled(kel, 1)
    ends.publisher.publish(entity, 5.0)
    ends.publisher.publish(entity, 5.0)
    events = ends.subscriber.readDataEvents(Z.LgsPositions.staticGetDataEventFilter(), 1, 5.0)
    objects = {
        "LgsPositions": entity,
        "LgsPositionsInstancePublisher": ends.publisher.createInstancePublisher(entity),
        "LgsPositionsPublisher": ends.publisher,
        "LgsPositionsDataEvent": events[0],
        "LgsPositionsDataEventFilter": Z.LgsPositions.staticGetDataEventFilter(),
        "LgsPositionsLoanedDataEntity": ends.subscriber.loanedRead(),
        "LgsPositionsSubscriber": ends.subscriber,
        "LgsPositionsMrvSubscriber": ends.mrv,
    }
    yield objects
    ends.close()


def test_objects_refuse_new_attributes(one_of_each):
    for name, obj in one_of_each.items():
        assert type(obj).__name__ == name
        with pytest.raises(AttributeError):
            obj.extra = 1


@pytest.mark.parametrize("call", [
    lambda o: o["LgsPositions"].setPreset_with_lpc(preset_with_lpc=Z.LgsPresetWithLpcMode.BLIND_PRESET),
    lambda o: o["LgsPositions"].keyEquals(other=o["LgsPositions"]),
    lambda o: o["LgsPositionsSubscriber"].read(count=0),
    lambda o: o["LgsPositionsPublisher"].publish(o["LgsPositions"], timeout=1.0),
    lambda o: o["LgsPositionsMrvSubscriber"].readMostRecent(timeout=0.0),
    lambda o: o["LgsPositionsDataEventFilter"].setInstance(instance=None),
    lambda o: Z.LgsPositions.staticCreateDataEntity(kel=inproc_kel()),
    lambda o: Z.LgsPositions.staticGetSubscriber(factory(), "inproc://x/y", pykelcpp.PsQosList(), properties={}),
], ids=["enum setter", "keyEquals", "read", "publish", "readMostRecent", "setInstance",
        "staticCreateDataEntity", "staticGetSubscriber"])
def test_keyword_arguments_are_refused(one_of_each, call):
    with pytest.raises(TypeError):
        call(one_of_each)


def test_none_as_receiver_is_refused_everywhere(run_python):
    """Every method called on the class with None in place of the instance
    raises TypeError, whatever it would do with a real instance."""
    result = run_python("""
import pykelcpp, ModZarvo
Z = ModZarvo.Zarvo
kel = pykelcpp.DroFactory.getInstance().getKel("inproc://lgs-tests/receiver")
entity = Z.LgsPositions.staticCreateDataEntity(kel)
flt = Z.LgsPositions.staticGetDataEventFilter()
mode = Z.LgsPresetWithLpcMode.BLIND_PRESET
arguments = {
    "setLgs_position": ([],), "setApply_new_position": (pykelcpp.SharedVectorBool([]),),
    "swapApply_new_position": (pykelcpp.SharedVectorBool([]),), "setPreset_with_lpc": (mode,),
    "keyEquals": (entity,), "_internalReadDa": (object(), pykelcpp.SampleInfo()), "_internalWriteDa": (object(),),
    "publish": (entity, 1.0), "publishWithTimestamp": (1.0, entity, 1.0), "createInstancePublisher": (entity,),
    "setInstance": (entity,), "setInstanceState": (pykelcpp.InstanceState.ANY,), "setInstanceEvents": (set(),),
    "read": (0,), "readInstance": (entity,), "readInstanceValue": (entity, entity), "loanedReadInstance": (entity,),
    "readDataEvents": (flt, 0, 0.0), "poll": (0, 0.0), "readMostRecent": (0.0,),
}
setter_arguments = {"instance": (entity,), "state": (pykelcpp.InstanceState.ANY,), "events": (set(),)}
checked = 0
for cls_name in [n for n in vars(Z) if n.startswith("LgsPositions") and isinstance(getattr(Z, n), type)]:
    cls = getattr(Z, cls_name)
    for name, raw in vars(cls).items():
        if name.startswith("__") or name.startswith("_pybind11") or isinstance(raw, staticmethod):
            continue
        if isinstance(raw, property):
            calls = [(raw.fget, ())] + ([(raw.fset, setter_arguments[name])] if raw.fset else [])
        else:
            calls = [(raw, arguments.get(name, ()))]
        for function, args in calls:
            try:
                function(None, *args)
            except TypeError:
                checked += 1
            else:
                raise AssertionError(f"{cls_name}.{name} took None as its instance")
print("checked", checked)
""")
    assert result.returncode == 0, result.stderr
    assert int(result.stdout.split()[-1]) >= 50
