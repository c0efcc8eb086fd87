#!/usr/bin/env python3
"""Cost of the LgsPositions binding, as ratios to bare pybind11 method calls
measured in the same run on the same machine.

Each accessor is set against a bare method of the same shape (same kind of
argument and result) of a trivial native class bound the plainest way, from
the test-only module _kelbind_testing; without that module, every call is set
against the bound __len__ of a pykelcpp SharedVectorBool. The accessor target
is a ratio of at most 1.2. The publish-to-read round trip is reported against
the plain bare call.

Run with the built modules on the path, for example:
    PYTHONPATH=build/python .venv/bin/python python/zarvo/bench/bench_structures.py
"""
import argparse
import datetime
import functools
import importlib.util
import pathlib
import sys
import timeit

import pykelcpp
import ModQuenbirodal
import ModZarvo

TARGET = 1.2


def testing_module():
    spec = importlib.util.find_spec("ModZarvo")
    testing = pathlib.Path(spec.origin).resolve().parent.parent / "python-testing"
    if testing.is_dir() and str(testing) not in sys.path:
        sys.path.insert(0, str(testing))
    try:
        import _kelbind_testing
    except ImportError:
        return None
    return _kelbind_testing


def best(call, number, repeat):
    """Best mean seconds per call over repeat timing runs."""
    return min(timeit.repeat(call, number=number, repeat=repeat)) / number


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--number", type=int, default=200_000, help="calls per timing run")
    parser.add_argument("--repeat", type=int, default=7, help="timing runs; the best counts")
    args = parser.parse_args()
    n, r = args.number, args.repeat

    z = ModZarvo.Zarvo
    factory = pykelcpp.DroFactory.getInstance()
    topic = "inproc://bench/structures"
    kel = factory.getKel(topic)
    entity = z.LgsPositions.staticCreateDataEntity(kel)
    points = [ModQuenbirodal.Quenbirodal.AltAz.staticCreateDataEntity(kel) for _ in range(6)]
    entity.setLgs_position(points)
    flags = pykelcpp.SharedVectorBool([True, False] * 3)
    entity.setApply_new_position(flags)
    mode = z.LgsPresetWithLpcMode.PRESET_WITH_LPC
    publisher = z.LgsPositions.staticGetPublisher(factory, topic, pykelcpp.PsQosList(), {})
    subscriber = z.LgsPositions.staticGetSubscriber(factory, topic, pykelcpp.PsQosList(), {})
    timeout = datetime.timedelta(seconds=5)

    testing = testing_module()
    if testing is not None:
        bare = testing.makeBare()
        plain = ("Bare.getValue", bare.getValue)
        shapes = {
            "scalar result": plain,
            "enumeration result": ("Bare.getMode", bare.getMode),
            "enumeration argument": ("Bare.setMode", functools.partial(bare.setMode, testing.BareMode.BARE_ON)),
            "shared vector result": ("Bare.getFlags", bare.getFlags),
            "shared vector argument": ("Bare.setFlags", functools.partial(bare.setFlags, flags)),
        }
    else:
        plain = ("SharedVectorBool.__len__", flags.__len__)
        shapes = {}

    accessors = [
        ("hasKey", entity.hasKey, "scalar result"),
        ("getPreset_with_lpc", entity.getPreset_with_lpc, "enumeration result"),
        ("setPreset_with_lpc", functools.partial(entity.setPreset_with_lpc, mode), "enumeration argument"),
        ("getApply_new_position", entity.getApply_new_position, "shared vector result"),
        ("setApply_new_position", functools.partial(entity.setApply_new_position, flags), "shared vector argument"),
        ("getLgs_position (6 elements)", entity.getLgs_position, None),
        ("setLgs_position (6 elements)", functools.partial(entity.setLgs_position, points), None),
    ]

    def round_trip():
        publisher.publish(entity, timeout)
        subscriber.read(1)

    costs = {}

    def cost(name, call, number=n):
        if name not in costs:
            costs[name] = best(call, number, r)
        return costs[name]

    print(f"{'call':32} {'ns/call':>9}   {'baseline':18} {'ns/call':>9} {'ratio':>7}")
    worst = 0.0
    for name, call, shape in accessors:
        base_name, base_call = shapes.get(shape, plain)
        mine, base = cost(name, call), cost(base_name, base_call)
        ratio = mine / base
        if shape in shapes:
            worst = max(worst, ratio)
        print(f"{name:32} {mine * 1e9:9.1f}   {base_name:18} {base * 1e9:9.1f} {ratio:7.2f}")
    trip = cost("round trip", round_trip, max(n // 20, 100))
    base = cost(*plain)
    print(f"{'publish + read round trip':32} {trip * 1e9:9.1f}   {plain[0]:18} {base * 1e9:9.1f} {trip / base:7.2f}")
    if shapes:
        verdict = "met" if worst <= TARGET else "missed"
        print(f"accessor target (same-shape ratio <= {TARGET}): {verdict}, worst {worst:.2f}")
    publisher.close()
    subscriber.close()


if __name__ == "__main__":
    main()
