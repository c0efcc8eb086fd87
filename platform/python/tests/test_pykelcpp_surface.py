"""pykelcpp's registered types: construction, conversions and errors."""
import importlib
import re

import pytest

import pykelcpp
import _kel_testing


@pytest.mark.parametrize("name", ["pykelcpp", "ModVarnu", "ModQuenbirodal", "ModTulmerax"])
def test_module_imports_alone_in_fresh_process(run_python, name):
    result = run_python(f"""
        import sys
        import {name}
        assert "pykelcpp" in sys.modules
        print("ok")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
    assert result.stderr == ""


@pytest.mark.parametrize("name", [
    "DroFactory", "Kel", "Server", "DataAccessSync", "Subscription", "ListenerRegistration",
    "ClientRrEntityBaseDelegate", "FutureString", "FutureVoid", "KelPythonExceptionObjectPtr",
])
def test_classes_made_only_natively_have_no_constructor(name):
    with pytest.raises(TypeError):
        getattr(pykelcpp, name)()


@pytest.mark.parametrize("name", ["PsQosList", "RrQosList", "SampleInfo", "SharedVectorBool", "PsQoS", "RrQoS"])
def test_value_classes_construct_empty(name):
    getattr(pykelcpp, name)()


class TestExceptions:
    def test_hierarchy(self):
        assert issubclass(pykelcpp.KelException, Exception)
        assert issubclass(pykelcpp.TimeoutException, pykelcpp.KelException)
        assert pykelcpp.KelException.__module__ == "pykelcpp"

    @pytest.mark.parametrize("throw, expected", [
        (_kel_testing.throwKelException, pykelcpp.KelException),
        (_kel_testing.throwTimeoutException, pykelcpp.TimeoutException),
    ])
    def test_native_exception_arrives_with_its_text(self, throw, expected):
        with pytest.raises(expected) as caught:
            throw("the text")
        assert type(caught.value) is expected
        assert str(caught.value) == "the text"

    @pytest.mark.parametrize("address", ["nosuch://host", pykelcpp.Uri("nosuch://host")])
    def test_unknown_scheme_raises_kel_exception(self, factory, address):
        with pytest.raises(pykelcpp.KelException, match="nosuch"):
            factory.getKel(address)

    def test_invalid_address_text_raises_kel_exception(self, factory):
        with pytest.raises(pykelcpp.KelException):
            factory.getKel("no scheme at all")


# Addresses without a host, short and long (the native text's inline buffer
# holds 15 characters): valid URIs, but no address of the middleware.
HOSTLESS = ["inproc://", "inproc:///", "inproc:///x", "probe:///", "probe://", "inproc://:80/x", "inproc:x",
            *("inproc:///" + "a" * n for n in range(0, 40, 3))]


# Property maps are dicts of str to str; bytes are no text for them.
NOT_TEXT_MAPS = [{"k": 1}, {1: "v"}, ["k"], None, {b"k": "v"}, {"k": b"v"}, {b"ps.queue_depth": b"7"},
                 {"k": bytearray(b"v")}, {"k": object()}, {"\ud800": "v"}]
NOT_TEXT_MAP_IDS = ["int value", "int key", "list", "None", "bytes key", "bytes value", "bytes key and value",
                    "bytearray value", "object value", "lone surrogate key"]


class TestUri:
    @pytest.mark.parametrize("text", ["inproc://host/topic", "probe://x", "inproc://h/a/b?q=1", *HOSTLESS])
    def test_keeps_its_text(self, text):
        uri = pykelcpp.Uri(text)
        assert uri.string() == text
        assert str(uri) == text

    @pytest.mark.parametrize("text", ["", "relative/path", "inproc://bad host", "://nothing"])
    def test_invalid_text_raises_value_error(self, text):
        with pytest.raises(ValueError):
            pykelcpp.Uri(text)

    @pytest.mark.parametrize("value", [None, 5, ["inproc://x"]])
    def test_non_text_raises_type_error(self, value):
        with pytest.raises(TypeError):
            pykelcpp.Uri(value)


class TestFactoryAndKel:
    def test_factory_is_one_object(self, factory):
        assert pykelcpp.DroFactory.getInstance() is factory

    @pytest.mark.parametrize("first, second", [
        ("inproc://a/x", "inproc://b/y"),
        ("inproc://a/x", pykelcpp.Uri("inproc://other")),
        ("probe://a", pykelcpp.Uri("probe://b/c")),
    ])
    def test_one_kel_per_scheme(self, factory, first, second):
        assert factory.getKel(first) is factory.getKel(second)

    def test_schemes_have_distinct_kels(self, factory):
        assert factory.getKel("inproc://a") is not factory.getKel("probe://a")

    def test_default_properties_round_trip(self, factory):
        kel = factory.getKel("inproc://props")
        saved = kel.getDefaultProperties()
        assert isinstance(saved, dict)
        try:
            kel.setDefaultProperties({**saved, "test.key": "value"})
            assert kel.getDefaultProperties() == {**saved, "test.key": "value"}
            assert kel.getDefaultProperties() is not kel.getDefaultProperties()
        finally:
            kel.setDefaultProperties(saved)
        assert kel.getDefaultProperties() == saved

    @pytest.mark.parametrize("properties", NOT_TEXT_MAPS, ids=NOT_TEXT_MAP_IDS)
    def test_set_default_properties_refuses_non_text_maps(self, factory, properties):
        kel = factory.getKel("inproc://props")
        saved = kel.getDefaultProperties()
        with pytest.raises(TypeError):
            kel.setDefaultProperties(properties)
        assert kel.getDefaultProperties() == saved

    @pytest.mark.parametrize("call", [
        lambda factory, address, properties: factory.createServer(address, pykelcpp.RrQosList(), properties),
        lambda factory, address, properties: factory.getDataAccess(address, pykelcpp.RrQosList(), properties),
    ], ids=["createServer", "getDataAccess"])
    @pytest.mark.parametrize("as_uri", [False, True], ids=["str", "Uri"])
    @pytest.mark.parametrize("properties", NOT_TEXT_MAPS, ids=NOT_TEXT_MAP_IDS)
    def test_creations_refuse_non_text_maps(self, factory, call, as_uri, properties):
        address = "inproc://props-refused"
        with pytest.raises(TypeError, match="incompatible function arguments"):
            call(factory, pykelcpp.Uri(address) if as_uri else address, properties)

    @pytest.mark.parametrize("call", [
        lambda kel: kel.calls(),
        lambda kel: kel.clearCalls(),
        lambda kel: kel.setReturnNull(True),
        lambda kel: kel.setFailure("x"),
    ])
    def test_probe_controls_refused_on_other_kel(self, factory, call):
        with pytest.raises(pykelcpp.KelException, match="probe"):
            call(factory.getKel("inproc://not-a-probe"))

    @pytest.mark.parametrize("address", ["inproc://srv-text", pykelcpp.Uri("inproc://srv-uri")])
    def test_server_create_and_close(self, factory, address):
        server = factory.createServer(address, pykelcpp.RrQosList(), {})
        assert isinstance(server, pykelcpp.Server)
        server.close()
        server.close()

    @pytest.mark.parametrize("call", [
        lambda factory, address: factory.getKel(address),
        lambda factory, address: factory.createServer(address, pykelcpp.RrQosList(), {}),
        lambda factory, address: factory.getDataAccess(address, pykelcpp.RrQosList(), {}),
    ], ids=["getKel", "createServer", "getDataAccess"])
    @pytest.mark.parametrize("as_uri", [False, True], ids=["str", "Uri"])
    @pytest.mark.parametrize("text", HOSTLESS)
    def test_address_without_host_is_refused_naming_it(self, factory, call, as_uri, text):
        with pytest.raises(pykelcpp.KelException, match=re.escape(f"'{text}'")):
            call(factory, pykelcpp.Uri(text) if as_uri else text)

    def test_server_refuses_ps_qos_list(self, factory):
        with pytest.raises(TypeError):
            factory.createServer("inproc://srv-bad", pykelcpp.PsQosList(), {})

    @pytest.mark.parametrize("address", ["inproc://da", pykelcpp.Uri("inproc://da")])
    def test_data_access_ref_is_the_client(self, factory, address):
        access = factory.getDataAccess(address, pykelcpp.RrQosList(), {})
        client = access.ref()
        assert isinstance(client, pykelcpp.DataAccessSync)
        assert access.ref() is client


class TestQosLists:
    @pytest.mark.parametrize("list_class, element_class", [
        (pykelcpp.PsQosList, pykelcpp.PsQoS),
        (pykelcpp.RrQosList, pykelcpp.RrQoS),
    ])
    def test_behave_as_lists_of_their_element(self, list_class, element_class):
        qos = list_class()
        assert len(qos) == 0
        element = element_class()
        qos.append(element)
        assert len(qos) == 1 and qos[0] is element

    @pytest.mark.parametrize("list_class, wrong", [
        (pykelcpp.PsQosList, pykelcpp.RrQoS),
        (pykelcpp.RrQosList, pykelcpp.PsQoS),
    ])
    def test_refuse_the_other_element(self, list_class, wrong):
        with pytest.raises(TypeError):
            list_class().append(wrong())

    def test_plain_list_is_not_a_qos_list(self, factory):
        with pytest.raises(TypeError):
            factory.createServer("inproc://srv-list", [], {})


class TestEnumerations:
    @pytest.mark.parametrize("enum, names", [
        (pykelcpp.InstanceState, ["ALIVE", "NOT_ALIVE", "ANY"]),
        (pykelcpp.InstanceEvent, ["CREATED", "DATA_AVAILABLE", "DISPOSED", "UNREGISTERED"]),
        (pykelcpp.FutureStatus, ["ready", "timeout", "deferred"]),
    ])
    def test_values_in_order_and_integer_construction(self, enum, names):
        assert list(enum.__members__) == names
        for value, name in enumerate(names):
            assert int(getattr(enum, name)) == value
            assert enum(value) == getattr(enum, name)

    def test_filter_default_state_is_two(self):
        assert pykelcpp.InstanceState(2) == pykelcpp.InstanceState.ANY


class TestSampleInfo:
    def test_fields_are_readable_not_writable(self):
        info = pykelcpp.SampleInfo()
        assert (info.valid, info.sourceTimestamp, info.sequence) == (False, 0.0, 0)
        with pytest.raises(AttributeError):
            info.valid = True


class TestSharedVectorBool:
    @pytest.mark.parametrize("values", [[], [True], [True, False, True, True, False, False]])
    def test_sequence_behaviour(self, values):
        vector = pykelcpp.SharedVectorBool(values)
        assert len(vector) == len(values)
        assert list(vector) == values
        assert [vector[i] for i in range(len(values))] == values
        if values:
            assert vector[-1] == values[-1]

    @pytest.mark.parametrize("source", [iter([True, False]), (True, False), {True: 1, False: 2}])
    def test_takes_any_iterable(self, source):
        assert list(pykelcpp.SharedVectorBool(source)) == [True, False]

    @pytest.mark.parametrize("bad", [[1, 0], [True, None], "ab", 5, None])
    def test_refuses_non_bools(self, bad):
        with pytest.raises(TypeError):
            pykelcpp.SharedVectorBool(bad)

    @pytest.mark.parametrize("index", [3, -4])
    def test_index_out_of_range(self, index):
        with pytest.raises(IndexError):
            pykelcpp.SharedVectorBool([True, False, True])[index]

    def test_equality(self):
        a = pykelcpp.SharedVectorBool([True, False])
        assert a == pykelcpp.SharedVectorBool([True, False])
        assert a != pykelcpp.SharedVectorBool([True, True])
        assert a != pykelcpp.SharedVectorBool([True])
        assert a != [True, False]

    def test_iterator_outlives_vector_reference(self):
        iterator = iter(pykelcpp.SharedVectorBool([False, True]))
        assert list(iterator) == [False, True]
