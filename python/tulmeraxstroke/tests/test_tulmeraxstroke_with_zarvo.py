"""ModZarvo and ModTulmeraxstroke in one process, imported in either order."""
import textwrap

import pytest

CODE = textwrap.dedent("""
    import importlib
    for name in {order!r}:
        importlib.import_module(name)

    import pykelcpp, ModZarvo, ModTulmeraxstroke
    import _zarvo_testing as hooks
    Z = ModZarvo.Zarvo
    R = ModTulmeraxstroke.Tulmerax.Rous
    factory = pykelcpp.DroFactory.getInstance()

    def round_trip(cls, fill, read, address):
        # Each module converts pykelcpp's factory, address, QoS list and Kel.
        kel = factory.getKel(address)
        publisher = cls.staticGetPublisher(factory, pykelcpp.Uri(address), pykelcpp.PsQosList(), {{}})
        subscriber = cls.staticGetSubscriber(factory, address, pykelcpp.PsQosList(), {{}})
        sent = cls.staticCreateDataEntity(kel)
        fill(sent)
        publisher.publish(sent, 5.0)
        assert type(publisher.getKel()) is pykelcpp.Kel
        [received] = subscriber.read(0)
        state = cls.staticGetDataEventFilter().getInstanceState()
        assert type(state) is pykelcpp.InstanceState and int(state) == 2
        publisher.close()
        subscriber.close()
        return read(received)

    def fill_maneuver(m):
        m.setCounter_act(777)
        m.setStatus(True)

    def fill_ops(s):
        s.setUnit(3)
        s.setOperational_state(Z.PROPAGATE)

    print(round_trip(R.Maneuver, fill_maneuver, lambda m: (m.getCounter_act(), m.getStatus()), "inproc://both/m"))
    print(round_trip(Z.SetOpsStateArgs, fill_ops, lambda s: (s.getUnit(), int(s.getOperational_state())),
                     "inproc://both/s"))

    # The native LgsException still becomes the Python one.
    try:
        hooks.throw_lgs_exception("laser 3 down", 42)
    except Z.LgsException as error:
        print(type(error).__name__, str(error), Z.LgsException.getDesc(), Z.LgsException.getCode())

    # Native errors under Maneuver methods pass on to the middleware's translator.
    probe = factory.getKel("probe://both")
    probe.setFailure("no maneuver today")
    try:
        R.Maneuver.staticCreateDataEntity(probe)
    except pykelcpp.KelException as error:
        print(type(error).__name__, str(error))
    probe.setFailure(None)
    try:
        hooks.throw_runtime_error("plain native error")
    except RuntimeError as error:
        print(type(error).__name__, str(error))
""")


@pytest.mark.parametrize("order", [("ModZarvo", "ModTulmeraxstroke"), ("ModTulmeraxstroke", "ModZarvo")],
                         ids=["ModZarvo first", "ModTulmeraxstroke first"])
def test_both_modules_in_one_process(run_python, testing_dir, order):
    result = run_python(CODE.format(order=order))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "(777, True)",
        "(3, 2)",
        "LgsException ::zarvo::LgsException laser 3 down 42",
        "KelException no maneuver today",
        "RuntimeError plain native error",
    ]
