"""ModVarnu, ModQuenbirodal and ModTulmerax, and the one registry they share with pykelcpp."""
import math

import pytest

import pykelcpp
import ModQuenbirodal
import ModTulmerax
import ModVarnu
import _kel_testing

AltAz = ModQuenbirodal.Quenbirodal.AltAz
ExceptionErr = ModVarnu.Varnu.ExceptionErr


class TestNamespaces:
    @pytest.mark.parametrize("module, name", [
        (ModVarnu, "Varnu"), (ModQuenbirodal, "Quenbirodal"), (ModTulmerax, "Tulmerax"),
    ])
    def test_submodule(self, module, name):
        import sys
        submodule = getattr(module, name)
        assert submodule.__doc__ == "Submodule"
        assert sys.modules[f"{module.__name__}.{name}"] is submodule


class TestAltAz:
    @pytest.mark.parametrize("alt, az", [(0.0, 0.0), (0.5, -1.25), (math.pi / 2, 2 * math.pi), (-0.0, 1e-300)])
    def test_angles_round_trip(self, factory, alt, az):
        entity = AltAz.staticCreateDataEntity(factory.getKel("inproc://altaz"))
        assert isinstance(entity, AltAz)
        entity.setAlt(alt)
        entity.setAz(az)
        assert (entity.getAlt(), entity.getAz()) == (alt, az)

    def test_integers_convert_to_float(self, factory):
        entity = AltAz.staticCreateDataEntity(factory.getKel("inproc://altaz"))
        entity.setAlt(2)
        assert entity.getAlt() == 2.0 and isinstance(entity.getAlt(), float)

    @pytest.mark.parametrize("call", [
        lambda e: e.setAlt(None), lambda e: e.setAz("1.0"), lambda e: e.setAlt(),
    ])
    def test_bad_arguments_raise_type_error(self, factory, call):
        entity = AltAz.staticCreateDataEntity(factory.getKel("inproc://altaz"))
        with pytest.raises(TypeError):
            call(entity)

    @pytest.mark.parametrize("argument", [None, "inproc://altaz", 5])
    def test_create_needs_a_kel(self, argument):
        with pytest.raises(TypeError):
            AltAz.staticCreateDataEntity(argument)

    def test_no_constructor(self):
        with pytest.raises(TypeError):
            AltAz()

    def test_entities_are_independent(self, factory):
        kel = factory.getKel("inproc://altaz")
        first, second = AltAz.staticCreateDataEntity(kel), AltAz.staticCreateDataEntity(kel)
        first.setAlt(1.0)
        second.setAlt(2.0)
        assert (first.getAlt(), second.getAlt()) == (1.0, 2.0)


class TestProbeRecordsCreation:
    def test_create_data_entity_is_recorded(self, probe_kel):
        entity = AltAz.staticCreateDataEntity(probe_kel)
        assert isinstance(entity, AltAz)
        calls = probe_kel.calls()
        assert len(calls) == 1
        call = calls[0]
        assert set(call) == {"operation", "package", "registry", "endpoint", "properties"}
        assert call["operation"] == "createDataEntityByName"
        assert (call["package"], call["registry"]) == ("quenbirodal", "quenbirodal_AltAz")
        assert isinstance(call["properties"], dict)

    def test_calls_accumulate_oldest_first_until_cleared(self, probe_kel):
        for _ in range(3):
            AltAz.staticCreateDataEntity(probe_kel)
        assert [c["operation"] for c in probe_kel.calls()] == ["createDataEntityByName"] * 3
        probe_kel.clearCalls()
        assert probe_kel.calls() == []

    def test_return_null_gives_none_and_is_recorded(self, probe_kel):
        probe_kel.setReturnNull(True)
        assert AltAz.staticCreateDataEntity(probe_kel) is None
        assert len(probe_kel.calls()) == 1
        probe_kel.setReturnNull(False)
        assert isinstance(AltAz.staticCreateDataEntity(probe_kel), AltAz)

    def test_failure_raises_kel_exception_with_text(self, probe_kel):
        probe_kel.setFailure("made to fail")
        with pytest.raises(pykelcpp.KelException, match="made to fail"):
            AltAz.staticCreateDataEntity(probe_kel)
        assert len(probe_kel.calls()) == 1
        probe_kel.setFailure(None)
        assert isinstance(AltAz.staticCreateDataEntity(probe_kel), AltAz)

    @pytest.mark.parametrize("open_endpoint, operation, registry", [
        (_kel_testing.openPublisher, "createPublisherEntity", "keltesting_Sample"),
        (_kel_testing.openSubscriber, "createSubscriberEntity", "keltesting_Sample"),
        (_kel_testing.openEchoClient, "createClientEntity", "keltesting_EchoClient"),
    ])
    def test_endpoint_creation_records_endpoint_and_properties(self, probe_kel, open_endpoint, operation,
                                                               registry):
        address = "probe://pykelcpp-tests/endpoint"
        open_endpoint(address)
        assert probe_kel.calls() == [{
            "operation": operation,
            "package": "keltesting",
            "registry": registry,
            "endpoint": address,
            "properties": probe_kel.getDefaultProperties(),
        }]

    @pytest.mark.parametrize("bad", [1, ["text"]])
    def test_set_failure_takes_text_or_none(self, probe_kel, bad):
        with pytest.raises(TypeError):
            probe_kel.setFailure(bad)


class TestSharedRegistry:
    def test_kel_from_pykelcpp_accepted_by_sibling(self, factory):
        kel = pykelcpp.DroFactory.getInstance().getKel("inproc://x")
        assert isinstance(ModQuenbirodal.Quenbirodal.AltAz.staticCreateDataEntity(kel), AltAz)

    def test_server_from_pykelcpp_accepted_by_test_module(self, factory):
        server = factory.createServer("inproc://registry-host", pykelcpp.RrQosList(), {})
        try:
            _kel_testing.registerEchoService(server, "echo", lambda text: text)
            client = _kel_testing.openEchoClient("inproc://registry-host/echo")
            future = client.callAsync("across")
            assert type(future) is pykelcpp.FutureString
            assert future.get() == "across"
        finally:
            server.close()


class TestExceptionErr:
    def test_type(self):
        assert issubclass(ExceptionErr, pykelcpp.KelException)
        assert ExceptionErr.__name__ == "ExceptionErr"
        assert ExceptionErr.__module__ == "ModVarnu.Varnu"

    def test_native_translation_keeps_desc_and_code(self):
        with pytest.raises(ExceptionErr) as first:
            _kel_testing.throwExceptionErr("first", 7)
        assert str(first.value) == "::varnu::ExceptionErr"
        assert (ExceptionErr.getDesc(), ExceptionErr.getCode()) == ("first", 7)
        assert (first.value.getDesc(), first.value.getCode()) == ("first", 7)
        with pytest.raises(ExceptionErr) as second:
            _kel_testing.throwExceptionErr("second", -8)
        # The class reports the most recent translation, each instance its own.
        assert (ExceptionErr.getDesc(), ExceptionErr.getCode()) == ("second", -8)
        assert (first.value.getDesc(), first.value.getCode()) == ("first", 7)
        assert (second.value.getDesc(), second.value.getCode()) == ("second", -8)

    @pytest.mark.parametrize("args, desc, code", [(("made", 4), "made", 4), ((), "", 0), ((b"raw", 2.0), "raw", 0)])
    def test_instance_made_in_python_reports_its_arguments(self, args, desc, code):
        with pytest.raises(ExceptionErr):
            _kel_testing.throwExceptionErr("native", 1)
        assert (ExceptionErr(*args).getDesc(), ExceptionErr(*args).getCode()) == (desc, code)
        assert (ExceptionErr.getDesc(), ExceptionErr.getCode()) == ("native", 1)

    @pytest.mark.parametrize("name, doc", [("getDesc", "Return value of desc"), ("getCode", "Return value of code")])
    def test_functions_are_plain_builtins(self, name, doc):
        # Called on the class, a plain function that takes no object; read
        # through an instance, a function of the same kind bound to it.
        function = getattr(ExceptionErr, name)
        instance = ExceptionErr("own", 3)
        own = getattr(instance, name)
        assert (type(function).__name__, function.__doc__) == ("builtin_function_or_method", doc)
        assert vars(ExceptionErr)[name].__func__ is function
        assert (type(own), own.__doc__, own.__self__) == (type(function), doc, instance)
        with pytest.raises(TypeError):
            function(instance)

    @pytest.mark.parametrize("name", ["getDesc", "getCode"])
    def test_functions_refuse_arguments(self, name):
        for call in (lambda: getattr(ExceptionErr, name)(1), lambda: getattr(ExceptionErr("x"), name)(1)):
            with pytest.raises(TypeError):
                call()

    @pytest.mark.parametrize("args, desc, code", [
        (["a", 3], "a", 3),
        (["a"], "a", 0),
        ([], "", 0),
        (("t", 5), "t", 5),
        ([b"raw", -2, "ignored"], "raw", -2),
    ])
    def test_bridge_throws_native_exception_err(self, args, desc, code):
        bridge = ExceptionErr._cpp_exception_factory(args)
        assert type(bridge) is pykelcpp.KelPythonExceptionObjectPtr
        with pytest.raises(ExceptionErr):
            bridge.throw_cpp_exception()
        assert (ExceptionErr.getDesc(), ExceptionErr.getCode()) == (desc, code)

    def test_bridge_takes_items_from_a_list_not_from_a_tuple(self):
        items, fixed = ["a", 3, "rest"], ("a", 3)
        ExceptionErr._cpp_exception_factory(items)
        ExceptionErr._cpp_exception_factory(fixed)
        assert items == ["rest"] and fixed == ("a", 3)

    @pytest.mark.parametrize("args, message, desc", [
        (5, "general fail", ""),
        ([1.5], "cast fail", ""),
        (["a", 2**40], "cast fail", "a"),
        (["a", 2.0], "cast fail", "a"),
    ])
    def test_bridge_reports_bad_arguments_and_keeps_what_it_has(self, capfd, args, message, desc):
        bridge = ExceptionErr._cpp_exception_factory(args)
        err = capfd.readouterr().err
        assert err.startswith(f"cpp_exception_factory for ExceptionErrExc {message}: ") and err.endswith("\n")
        with pytest.raises(ExceptionErr):
            bridge.throw_cpp_exception()
        assert (ExceptionErr.getDesc(), ExceptionErr.getCode()) == (desc, 0)

    def test_exception_raised_by_python_service_reaches_client_as_itself(self, factory):
        server = factory.createServer("inproc://varnu-host", pykelcpp.RrQosList(), {})

        def failing(text):
            raise ExceptionErr(text, 42)

        try:
            _kel_testing.registerEchoService(server, "echo", failing)
            client = _kel_testing.openEchoClient("inproc://varnu-host/echo")
            with pytest.raises(ExceptionErr):
                client.call("from service")
            assert (ExceptionErr.getDesc(), ExceptionErr.getCode()) == ("from service", 42)
        finally:
            server.close()
