"""Every command through the in-process transport: Python services registered
with registerService (synchronous, asynchronous with completed futures,
asynchronous with futures completed later by a Python thread), called by
synchronous and asynchronous clients."""
import threading

import pytest

import pykelcpp
from _commands_support import (ARGUMENT_CLASSES, COMMANDS, WAIT, AsyncService, C, Host, Service, Z, argument,
                               factory, host, reply, summary)  # noqa: F401 (host is a fixture)

SERVICES = {
    "sync": lambda: Service(),
    "async-completed": lambda: AsyncService(),
    "async-deferred": lambda: AsyncService(deferred=True),
}


@pytest.fixture(scope="module")
def served():
    """One host serving each kind of implementation under its own name."""
    host = Host()
    implementations = {}
    for kind, make in SERVICES.items():
        implementations[kind] = make()
        host.register(kind, implementations[kind], asynchronous=kind.startswith("async"))
    yield host, implementations
    host.close()
    for implementation in implementations.values():
        if isinstance(implementation, AsyncService) and implementation.pool is not None:
            implementation.pool.shutdown()


@pytest.mark.parametrize("client_kind", ["sync", "async"])
@pytest.mark.parametrize("service_kind", list(SERVICES))
@pytest.mark.parametrize("command", COMMANDS)
def test_command_reaches_its_method_with_its_argument_and_returns_the_reply(served, service_kind, client_kind,
                                                                           command):
    host, implementations = served
    implementation = implementations[service_kind]
    client = host.client(service_kind, asynchronous=client_kind == "async")
    arg = argument(command, host.kel)
    implementation.calls.clear()

    result = getattr(client, command)(arg)

    if client_kind == "sync":
        assert isinstance(result, str)
    else:
        assert isinstance(result, pykelcpp.FutureString)
    # The service answers with the summary of what it received: equal to
    # the summary of what was sent only if every value arrived intact.
    assert reply(result) == summary(command, arg)
    [(called, received)] = implementation.calls
    assert called == command
    assert type(received) is ARGUMENT_CLASSES[command]


@pytest.mark.parametrize("asynchronous", [False, True])
def test_offset_commands_reach_their_own_methods_with_one_argument_object(served, asynchronous):
    host, implementations = served
    implementation = implementations["sync"]
    client = host.client("sync", asynchronous=asynchronous)
    offset = argument("SetJlmOffsetPos", host.kel)
    implementation.calls.clear()

    replies = [reply(client.SetJlmOffsetPos(offset)), reply(client.SetFsmOffsetPos(offset))]

    assert replies == [summary("SetJlmOffsetPos", offset), summary("SetFsmOffsetPos", offset)]
    assert [name for name, _ in implementation.calls] == ["SetJlmOffsetPos", "SetFsmOffsetPos"]


def test_enumeration_argument_arrives_as_an_enumeration_object_equal_to_the_value(served):
    host, implementations = served
    implementation = implementations["sync"]
    client = host.client("sync")
    implementation.calls.clear()
    for mode in (Z.LgsTrackingMode.NONE, Z.LgsTrackingMode.PUPIL, Z.LgsTrackingMode.SKY, Z.LgsTrackingMode(7)):
        client.SetTrackingMode(mode)
    received = [arg for _, arg in implementation.calls]
    assert all(type(arg) is Z.LgsTrackingMode for arg in received)
    assert [int(arg) for arg in received] == [0, 1, 2, 7]


def test_async_client_futures_wait_and_wait_for_then_get(served):
    host, _ = served
    client = host.client("async-deferred", asynchronous=True)
    arg = argument("SetActive", host.kel)
    futures = [client.SetActive(arg) for _ in range(20)]
    futures[0].wait()
    assert futures[0].valid()
    assert all(f.wait_for(WAIT) == pykelcpp.FutureStatus.ready for f in futures)
    assert {f.get() for f in futures} == {summary("SetActive", arg)}


def test_reply_text_travels_as_utf8(host):
    class Unicode:
        def SetActive(self, arg):
            return "Laser \u00e9t\u00e9 \u2713 \U0001F680"
    host.register("unicode", Unicode())
    client = host.client("unicode")
    assert client.SetActive(argument("SetActive", host.kel)) == "Laser \u00e9t\u00e9 \u2713 \U0001F680"


def test_one_implementation_under_two_names_serves_both(host):
    implementation = Service()
    host.register("first", implementation)
    host.register("second", implementation, asynchronous=False)
    arg = argument("SetOpsMode", host.kel)
    assert host.client("first").SetOpsMode(arg) == host.client("second").SetOpsMode(arg) == summary("SetOpsMode", arg)
    assert len(implementation.calls) == 2


def test_methods_are_looked_up_on_every_request(host):
    implementation = Service()
    host.register("svc", implementation)
    client = host.client("svc")
    arg = argument("SetActive", host.kel)
    assert client.SetActive(arg) == summary("SetActive", arg)
    implementation.SetActive = lambda a: "replaced"
    assert client.SetActive(arg) == "replaced"


def test_sync_and_async_client_of_one_service_from_several_threads(served):
    host, _ = served
    sync_client = host.client("async-deferred")
    async_client = host.client("async-deferred", asynchronous=True)
    arg = argument("SetFocusOffset", host.kel)
    expected = summary("SetFocusOffset", arg)
    barrier = threading.Barrier(4, timeout=WAIT)
    results = []

    def run(client):
        barrier.wait()
        results.extend(reply(client.SetFocusOffset(arg)) for _ in range(25))

    threads = [threading.Thread(target=run, args=(c,)) for c in (sync_client, async_client) * 2]
    for t in threads:
        t.start()
    for t in threads:
        t.join(WAIT)
    assert results == [expected] * 100


def test_clients_made_from_uri_object_and_text_reach_the_same_service(host):
    implementation = Service()
    address = host.register("svc", implementation)
    for module in (C.CommandsSync, C.CommandsAsync):
        by_uri = module.staticGetClient(factory(), pykelcpp.Uri(address), pykelcpp.RrQosList(), {})
        by_text = module.staticGetClient(factory(), address, pykelcpp.RrQosList(), {})
        for client in (by_uri, by_text):
            assert reply(client.SetOpsState(argument("SetOpsState", host.kel))).startswith("SetOpsState:")
    assert len(implementation.calls) == 4
