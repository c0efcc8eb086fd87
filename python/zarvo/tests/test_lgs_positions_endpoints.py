"""Endpoint and entity factories of LgsPositions, observed through the
recording transport: registry pair, endpoint text, property merge, empty
results and failures."""
import re

import pytest

import pykelcpp
from _lgs_positions_support import Z, factory, probe_kel  # noqa: F401
from conversion_cases import PROPERTY_MAPS_REFUSED

PAIR = {"package": "zarvo", "registry": "zarvo_LgsPositions"}
ENDPOINTS = [
    ("staticGetSubscriber", "createSubscriberEntity", "LgsPositionsSubscriber"),
    ("staticGetPublisher", "createPublisherEntity", "LgsPositionsPublisher"),
    ("staticGetMrvSubscriber", "createMrvSubscriberEntity", "LgsPositionsMrvSubscriber"),
]
ADDRESS = "probe://lgs-tests/endpoint"
DEFAULTS = {"alpha": "1", "beta": "2"}


def open_endpoint(static, address, properties):
    return getattr(Z.LgsPositions, static)(factory(), address, pykelcpp.PsQosList(), properties)


@pytest.mark.parametrize("static, operation, cls", ENDPOINTS)
@pytest.mark.parametrize("as_uri", [True, False], ids=["Uri", "str"])
def test_endpoint_creation_call(probe_kel, static, operation, cls, as_uri):
    probe_kel.setDefaultProperties(DEFAULTS)
    address = pykelcpp.Uri(ADDRESS) if as_uri else ADDRESS
    endpoint = open_endpoint(static, address, {})
    assert type(endpoint).__name__ == cls
    assert probe_kel.calls() == [dict(operation=operation, endpoint=ADDRESS, properties=DEFAULTS, **PAIR)]
    endpoint.close()


@pytest.mark.parametrize("caller, merged", [
    ({}, DEFAULTS),
    ({"alpha": "x"}, {"alpha": "x", "beta": "2"}),
    ({"gamma": "3"}, {"alpha": "1", "beta": "2", "gamma": "3"}),
    ({"beta": "", "gamma": "3"}, {"alpha": "1", "beta": "", "gamma": "3"}),
], ids=["empty", "override", "new key", "empty value"])
@pytest.mark.parametrize("static, operation, cls", ENDPOINTS)
def test_properties_merge_over_the_defaults(probe_kel, static, operation, cls, caller, merged):
    probe_kel.setDefaultProperties(DEFAULTS)
    open_endpoint(static, ADDRESS, caller).close()
    assert [call["properties"] for call in probe_kel.calls()] == [merged]
    assert probe_kel.getDefaultProperties() == DEFAULTS


def test_entity_creation_calls(probe_kel):
    assert type(Z.LgsPositions.staticCreateDataEntity(probe_kel)) is Z.LgsPositions
    da_address = "probe://lgs-tests/da"
    access = factory().getDataAccess(da_address, pykelcpp.RrQosList(), {})
    assert type(Z.LgsPositions.staticCreateDataEntityDa(access)) is Z.LgsPositions
    calls = probe_kel.calls()
    assert [(c["operation"], c["package"], c["registry"]) for c in calls] == [
        ("createDataEntityByName", "zarvo", "zarvo_LgsPositions"),
        ("createEntity", "zarvo", "zarvo_LgsPositions"),
    ]


CREATIONS = [
    *[(static, lambda static=static: open_endpoint(static, ADDRESS, {})) for static, _, _ in ENDPOINTS],
    ("staticCreateDataEntity",
     lambda: Z.LgsPositions.staticCreateDataEntity(factory().getKel(ADDRESS))),
    ("staticCreateDataEntityDa",
     lambda: Z.LgsPositions.staticCreateDataEntityDa(
         factory().getDataAccess("probe://lgs-tests/da", pykelcpp.RrQosList(), {}))),
]


@pytest.mark.parametrize("create", [c for _, c in CREATIONS], ids=[n for n, _ in CREATIONS])
def test_no_result_gives_none(probe_kel, create):
    probe_kel.setReturnNull(True)
    assert create() is None
    assert len(probe_kel.calls()) == 1


@pytest.mark.parametrize("create", [c for _, c in CREATIONS], ids=[n for n, _ in CREATIONS])
def test_middleware_failure_reaches_python(probe_kel, create):
    probe_kel.setFailure("probe refuses")
    with pytest.raises(pykelcpp.KelException, match="probe refuses"):
        create()


def test_unknown_scheme_fails_before_any_creation(probe_kel):
    with pytest.raises(pykelcpp.KelException):
        open_endpoint("staticGetSubscriber", "nosuchscheme://x/y", {})


# Short and long texts (the native text's inline buffer holds 15 characters).
HOSTLESS = ["probe://", "probe:///", "probe:///x", "probe:x", *("probe:///" + "a" * n for n in range(0, 40, 6))]


@pytest.mark.parametrize("as_uri", [False, True], ids=["str", "Uri"])
@pytest.mark.parametrize("address", HOSTLESS)
@pytest.mark.parametrize("static", [s for s, _, _ in ENDPOINTS])
def test_address_without_host_is_refused_before_any_creation(probe_kel, static, address, as_uri):
    with pytest.raises(pykelcpp.KelException, match=re.escape(f"'{address}'")):
        open_endpoint(static, pykelcpp.Uri(address) if as_uri else address, {})
    assert probe_kel.calls() == []


@pytest.mark.parametrize("args", [
    lambda: (None, ADDRESS, pykelcpp.PsQosList(), {}),
    lambda: (factory(), None, pykelcpp.PsQosList(), {}),
    lambda: (factory(), ADDRESS.encode(), pykelcpp.PsQosList(), {}),
    lambda: (factory(), 5, pykelcpp.PsQosList(), {}),
    lambda: (factory(), ADDRESS, None, {}),
    lambda: (factory(), ADDRESS, [], {}),
    lambda: (factory(), ADDRESS, pykelcpp.RrQosList(), {}),
    lambda: (factory(), ADDRESS, pykelcpp.PsQosList()),
    *[lambda p=p: (factory(), ADDRESS, pykelcpp.PsQosList(), p) for _, p in PROPERTY_MAPS_REFUSED],
    *[lambda p=p: (factory(), pykelcpp.Uri(ADDRESS), pykelcpp.PsQosList(), p) for _, p in PROPERTY_MAPS_REFUSED],
], ids=["factory None", "address None", "address bytes", "address int", "qos None", "qos list",
        "qos of request/reply", "missing argument", *[f"properties {i}" for i, _ in PROPERTY_MAPS_REFUSED],
        *[f"Uri, properties {i}" for i, _ in PROPERTY_MAPS_REFUSED]])
@pytest.mark.parametrize("static", [s for s, _, _ in ENDPOINTS])
def test_refused_arguments_create_nothing(probe_kel, static, args):
    with pytest.raises(TypeError) as raised:
        getattr(Z.LgsPositions, static)(*args())
    assert "incompatible function arguments" in str(raised.value)
    assert probe_kel.calls() == []
