"""The client side of the command interface: the submodule tree, the client
classes and their methods, staticGetClient and what it asks of the
middleware, and arguments that are refused before any native call."""
import re
import sys
import weakref
import xml.etree.ElementTree as ElementTree

import pytest

import pykelcpp
from _commands_support import COMMANDS, WAIT, C, Host, Service, Z, argument, factory, host, summary  # noqa: F401
from conversion_cases import PROPERTY_MAPS_REFUSED

import _commands_testing

CLIENT_MODULES = [C.CommandsSync, C.CommandsAsync]
CONNECTION_METHODS = [
    ("asyncConnect", "Explicit connect request"),
    ("close", "Close this instance and release all resources"),
    ("registerConnectionListener", "Register connection listener"),
    ("getKel", "Return reference to the Kel owning this entity"),
    ("serviceDescription", "Return description of this service in XML format"),
]


def doc_text(function):
    """The docstring that follows pybind11's signature lines."""
    return function.__doc__.split("\n\n", 1)[1].strip()


def client_class(module):
    return getattr(module, module.__name__.rsplit(".", 1)[1])


@pytest.fixture
def probe():
    kel = factory().getKel("probe://commands-probe")
    defaults = kel.getDefaultProperties()
    kel.clearCalls()
    yield kel
    kel.setReturnNull(False)
    kel.setFailure(None)
    kel.setDefaultProperties(defaults)
    kel.clearCalls()


class TestTree:
    def test_submodules_in_order_with_their_docstrings(self):
        assert [name for name, value in vars(C).items() if type(value) is type(sys)] == [
            "CommandsSync", "CommandsAsync", "CommandsSyncService", "CommandsAsyncService"]
        assert [m.__doc__ for m in (C.CommandsSync, C.CommandsAsync, C.CommandsSyncService,
                                    C.CommandsAsyncService)] == [
            "Submodule for commandsSync", "Submodule for commandsAsync",
            "Sync service implementation for commandsSync", "Async service implementation for commandsSync"]
        for name in ("CommandsSync", "CommandsAsync", "CommandsSyncService", "CommandsAsyncService"):
            assert sys.modules[f"ModZarvo.Zarvo.Commands.{name}"] is getattr(C, name)

    @pytest.mark.parametrize("module", CLIENT_MODULES)
    def test_client_module_holds_static_get_client_and_the_class(self, module):
        assert [n for n in vars(module) if not n.startswith("__")] == ["staticGetClient", client_class(module).__name__]
        doc = module.staticGetClient.__doc__
        assert doc.count("Return new instance of Client Rr Entity delegate") == 2
        overloads = [line for line in doc.splitlines() if line.startswith(("1. ", "2. "))]
        assert "Uri" in overloads[0] and "arg1: str" in overloads[1]

    @pytest.mark.parametrize("module", [C.CommandsSyncService, C.CommandsAsyncService])
    def test_service_module_holds_register_service(self, module):
        assert [n for n in vars(module) if not n.startswith("__")] == ["registerService"]
        assert doc_text(module.registerService) == "Internal registration of the service"

    @pytest.mark.parametrize("module", CLIENT_MODULES)
    def test_client_class_methods_in_order_with_docstrings(self, module):
        cls = client_class(module)
        assert issubclass(cls, pykelcpp.ClientRrEntityBaseDelegate)
        assert cls.__doc__ is None
        assert [n for n in vars(cls) if not n.startswith("_")] == [n for n, _ in CONNECTION_METHODS] + list(COMMANDS)
        for name, doc in CONNECTION_METHODS + [(c, c) for c in COMMANDS]:
            assert doc_text(getattr(cls, name)) == doc

    @pytest.mark.parametrize("module", CLIENT_MODULES)
    def test_client_class_has_no_constructor(self, module):
        with pytest.raises(TypeError):
            client_class(module)()


class TestStaticGetClient:
    @pytest.mark.parametrize("module, registry", [(C.CommandsSync, "zarvo_CommandsSync"),
                                                  (C.CommandsAsync, "zarvo_CommandsAsync")])
    @pytest.mark.parametrize("as_uri", [True, False], ids=["uri", "text"])
    def test_asks_the_middleware_by_registry_pair_with_merged_properties(self, probe, module, registry, as_uri):
        probe.setDefaultProperties({"rr.timeout_ms": "10000", "rr.workers": "4", "kept": "default"})
        address = "probe://commands-probe/svc"
        client = module.staticGetClient(factory(), pykelcpp.Uri(address) if as_uri else address,
                                        pykelcpp.RrQosList(), {"rr.timeout_ms": "250", "added": "x"})
        assert type(client) is client_class(module)
        [call] = probe.calls()
        assert call == {"operation": "createClientEntity", "package": "zarvo", "registry": registry,
                        "endpoint": address,
                        "properties": {"rr.timeout_ms": "250", "rr.workers": "4", "kept": "default", "added": "x"}}

    @pytest.mark.parametrize("module", CLIENT_MODULES)
    def test_empty_properties_give_exactly_the_defaults(self, probe, module):
        module.staticGetClient(factory(), "probe://commands-probe/svc", pykelcpp.RrQosList(), {})
        assert probe.calls()[0]["properties"] == probe.getDefaultProperties()

    @pytest.mark.parametrize("module", CLIENT_MODULES)
    def test_no_client_from_the_middleware_gives_none(self, probe, module):
        probe.setReturnNull(True)
        assert module.staticGetClient(factory(), "probe://commands-probe/svc", pykelcpp.RrQosList(), {}) is None

    @pytest.mark.parametrize("module", CLIENT_MODULES)
    @pytest.mark.parametrize("address", ["probe://commands-probe/svc", "nosuchscheme://host/svc"])
    def test_middleware_failure_raises_kel_exception(self, probe, module, address):
        probe.setFailure("creation refused")
        with pytest.raises(pykelcpp.KelException):
            module.staticGetClient(factory(), address, pykelcpp.RrQosList(), {})

    @pytest.mark.parametrize("module", CLIENT_MODULES)
    @pytest.mark.parametrize("as_uri", [False, True], ids=["text", "uri"])
    @pytest.mark.parametrize("address", ["probe://", "probe:///svc", "probe:svc", "probe:///" + "s" * 30])
    def test_address_without_host_is_refused_before_any_creation(self, probe, module, as_uri, address):
        with pytest.raises(pykelcpp.KelException, match=re.escape(f"'{address}'")):
            module.staticGetClient(factory(), pykelcpp.Uri(address) if as_uri else address, pykelcpp.RrQosList(), {})
        assert probe.calls() == []

    @pytest.mark.parametrize("module", CLIENT_MODULES)
    def test_client_of_an_address_without_service_fails_at_the_command(self, module):
        client = module.staticGetClient(factory(), "inproc://commands-nobody/svc", pykelcpp.RrQosList(), {})
        with pytest.raises(pykelcpp.KelException, match="no service"):
            result = client.SetOpsMode(Z.STANDALONE)
            result.get()


ADDRESS = "inproc://commands-refused/svc"
GOOD_ARGS = [pykelcpp.DroFactory.getInstance(), ADDRESS, pykelcpp.RrQosList(), {}]
BAD_GET_CLIENT = [
    ("None factory", [None, ADDRESS, pykelcpp.RrQosList(), {}]),
    ("None address", [GOOD_ARGS[0], None, pykelcpp.RrQosList(), {}]),
    ("bytes address", [GOOD_ARGS[0], ADDRESS.encode(), pykelcpp.RrQosList(), {}]),
    ("None QoS list", [GOOD_ARGS[0], ADDRESS, None, {}]),
    ("Python list as QoS list", [GOOD_ARGS[0], ADDRESS, [], {}]),
    ("publish/subscribe QoS list", [GOOD_ARGS[0], ADDRESS, pykelcpp.PsQosList(), {}]),
    ("None properties", [GOOD_ARGS[0], ADDRESS, pykelcpp.RrQosList(), None]),
    ("non-string property", [GOOD_ARGS[0], ADDRESS, pykelcpp.RrQosList(), {"a": 1}]),
    ("missing argument", GOOD_ARGS[:3]),
]


class TestRefusedArguments:
    @pytest.mark.parametrize("module", CLIENT_MODULES)
    @pytest.mark.parametrize("case, args", BAD_GET_CLIENT, ids=[c for c, _ in BAD_GET_CLIENT])
    def test_static_get_client(self, module, case, args):
        with pytest.raises(TypeError):
            module.staticGetClient(*args)

    @pytest.mark.parametrize("module", CLIENT_MODULES)
    @pytest.mark.parametrize("as_uri", [False, True], ids=["text", "uri"])
    @pytest.mark.parametrize("properties", [p for _, p in PROPERTY_MAPS_REFUSED],
                             ids=[i for i, _ in PROPERTY_MAPS_REFUSED])
    def test_static_get_client_takes_only_str_properties(self, probe, module, as_uri, properties):
        address = "probe://commands-probe/svc"
        with pytest.raises(TypeError, match="incompatible function arguments"):
            module.staticGetClient(factory(), pykelcpp.Uri(address) if as_uri else address, pykelcpp.RrQosList(),
                                   properties)
        assert probe.calls() == []

    @pytest.mark.parametrize("module", CLIENT_MODULES)
    def test_static_get_client_keyword_argument(self, module):
        with pytest.raises(TypeError):
            module.staticGetClient(*GOOD_ARGS[:3], properties={})

    @pytest.mark.parametrize("module", CLIENT_MODULES)
    @pytest.mark.parametrize("command", COMMANDS)
    def test_command_with_none_or_a_wrong_type(self, host, module, command):
        implementation = Service()
        host.register("svc", implementation)
        client = host.client("svc", asynchronous=module is C.CommandsAsync)
        good = argument(command, host.kel)
        wrong_structure = argument("SetActive" if command != "SetActive" else "SetJlmIgnore", host.kel)
        for bad in (None, 1, "SKY", wrong_structure):
            with pytest.raises(TypeError):
                getattr(client, command)(bad)
        with pytest.raises(TypeError):
            getattr(client, command)()
        with pytest.raises(TypeError):
            getattr(client, command)(arg=good)
        assert implementation.calls == []

    @pytest.mark.parametrize("module", CLIENT_MODULES)
    @pytest.mark.parametrize("method", [n for n, _ in CONNECTION_METHODS] + list(COMMANDS))
    def test_none_as_the_client_object(self, module, method):
        function = getattr(client_class(module), method)
        args = [None] if method in ("asyncConnect", "close", "getKel", "serviceDescription") else [None, print]
        if method in COMMANDS:
            args = [None, argument(method, factory().getKel(ADDRESS))]
        with pytest.raises(TypeError):
            function(*args)

    @pytest.mark.parametrize("module", CLIENT_MODULES)
    @pytest.mark.parametrize("listener", [None, 5, "callable?"])
    def test_listener_that_is_none_or_not_callable(self, module, listener):
        client = module.staticGetClient(*GOOD_ARGS)
        with pytest.raises(TypeError):
            client.registerConnectionListener(listener)


class TestClientMethods:
    @pytest.mark.parametrize("module, native", [(C.CommandsSync, _commands_testing.syncServiceDescription),
                                                (C.CommandsAsync, _commands_testing.asyncServiceDescription)])
    def test_service_description_is_the_interface_library_document_also_after_close(self, module, native):
        client = module.staticGetClient(*GOOD_ARGS)
        document = client.serviceDescription()
        assert document.encode() == native()
        root = ElementTree.fromstring(document)
        package = root.find("package[@name='zarvo']")
        assert package is not None
        assert all(command in document for command in COMMANDS)
        client.close()
        assert client.serviceDescription() == document

    @pytest.mark.parametrize("module", CLIENT_MODULES)
    def test_get_kel_is_the_instance_of_the_address(self, module):
        client = module.staticGetClient(*GOOD_ARGS)
        assert client.getKel() is factory().getKel(ADDRESS)

    @pytest.mark.parametrize("asynchronous", [False, True])
    def test_close_is_forwarded_every_time_and_commands_after_it_fail(self, host, asynchronous):
        host.register("svc", Service())
        client = host.client("svc", asynchronous=asynchronous)
        client.close()
        client.close()
        with pytest.raises(pykelcpp.KelException, match="closed"):
            result = client.SetOpsMode(Z.STANDALONE)
            result.get()

    @pytest.mark.parametrize("asynchronous", [False, True])
    def test_async_connect_completes_once_the_service_is_there(self, asynchronous):
        host = Host()
        try:
            client = host.client("later", asynchronous=asynchronous)
            pending = client.asyncConnect()
            assert isinstance(pending, pykelcpp.FutureVoid)
            assert pending.valid()
            assert pending.wait_for(0.0) == pykelcpp.FutureStatus.timeout
            host.register("later", Service())
            assert pending.wait_for(WAIT) == pykelcpp.FutureStatus.ready
            assert pending.get() is None
            assert client.asyncConnect().wait_for(WAIT) == pykelcpp.FutureStatus.ready
        finally:
            host.close()


class TestRegisterService:
    @pytest.mark.parametrize("module", [C.CommandsSyncService, C.CommandsAsyncService])
    def test_refused_arguments(self, host, module):
        for args in ([None, "svc", Service()], ["server?", "svc", Service()], [host.server, None, Service()],
                     [host.server, 5, Service()], [host.server, "svc"]):
            with pytest.raises(TypeError):
                module.registerService(*args)

    @pytest.mark.parametrize("module", [C.CommandsSyncService, C.CommandsAsyncService])
    def test_server_refusal_reaches_python(self, host, module):
        module.registerService(host.server, "taken", Service())
        with pytest.raises(pykelcpp.KelException, match="already registered"):
            module.registerService(host.server, "taken", Service())
        host.close()
        with pytest.raises(pykelcpp.KelException, match="closed"):
            module.registerService(host.server, "after-close", Service())

    @pytest.mark.parametrize("module", [C.CommandsSyncService, C.CommandsAsyncService])
    @pytest.mark.parametrize("name, shown", [("x?q=1", "'x?q=1'"), ("y#f", "'y#f'"), ("a\0b", r"'a\x00b'"),
                                             ("a b", "'a b'"), (b"a\x80", r"'a\x80'"), ("", None)])
    def test_names_no_client_address_reaches_are_refused(self, host, module, name, shown):
        implementation = Service()
        alive = weakref.ref(implementation)
        with pytest.raises(pykelcpp.KelException) as refused:
            module.registerService(host.server, name, implementation)
        message = str(refused.value)
        assert type(refused.value) is pykelcpp.KelException
        if shown is not None:
            assert f"no client address reaches the service name {shown}: " in message
        assert "\0" not in message
        del implementation, refused
        assert alive() is None

    @pytest.mark.parametrize("address", ["inproc://[::1]", "inproc://[fe80::1]"])
    def test_a_server_at_an_ip_literal_host_serves_its_names(self, address):
        server = factory().createServer(address, pykelcpp.RrQosList(), {})
        try:
            C.CommandsSyncService.registerService(server, "svc", Service())
            client = C.CommandsSync.staticGetClient(factory(), address + "/svc", pykelcpp.RrQosList(), {})
            assert client.SetTrackingMode(Z.LgsTrackingMode.SKY) == summary("SetTrackingMode", Z.LgsTrackingMode.SKY)
        finally:
            server.close()

    def test_registered_object_is_released_when_the_server_drops_it(self, host):
        implementation = Service()
        alive = weakref.ref(implementation)
        host.register("svc", implementation)
        del implementation
        assert alive() is not None
        host.close()
        assert alive() is None
