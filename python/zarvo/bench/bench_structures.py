#!/usr/bin/env python3
"""Cost of the LgsPositions binding, as ratios to a bare pybind11 method call
measured in the same run on the same machine.

Reports, per call, the best mean time over several repeats and its ratio to
the baseline: a bound method of a trivial native class (the test-only module
_kelbind_testing when it is built), else the bound __len__ of a pykelcpp
SharedVectorBool. The accessor target is a ratio of at most 1.2.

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


def best(statement, number, repeat):
    """Best mean seconds per call of statement over repeat runs."""
    return min(timeit.repeat(statement, number=number, repeat=repeat)) / number


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--number", type=int, default=200_000, help="calls per timing run")
    parser.add_argument("--repeat", type=int, default=7, help="timing runs; the best counts")
    args = parser.parse_args()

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
        baseline_name, baseline = "bare method (_kelbind_testing.Bare.getValue)", bare.getValue
    else:
        baseline_name, baseline = "bare method (pykelcpp.SharedVectorBool.__len__)", flags.__len__

    def round_trip():
        publisher.publish(entity, timeout)
        subscriber.read(1)

    n, r = args.number, args.repeat
    base = best(baseline, n, r)
    accessors = [
        ("hasKey", entity.hasKey),
        ("getPreset_with_lpc", entity.getPreset_with_lpc),
        ("setPreset_with_lpc", functools.partial(entity.setPreset_with_lpc, mode)),
        ("getApply_new_position", entity.getApply_new_position),
        ("setApply_new_position", functools.partial(entity.setApply_new_position, flags)),
        ("getLgs_position (6 elements)", entity.getLgs_position),
        ("setLgs_position (6 elements)", functools.partial(entity.setLgs_position, points)),
    ]
    if testing is not None:
        accessors.insert(0, ("bare setter (Bare.setValue)", functools.partial(bare.setValue, 1)))

    print(f"baseline: {baseline_name}: {base * 1e9:8.1f} ns")
    print(f"{'call':45} {'ns/call':>10} {'ratio':>8}")
    for name, call in accessors:
        cost = best(call, n, r)
        print(f"{name:45} {cost * 1e9:10.1f} {cost / base:8.2f}")
    trip = best(round_trip, max(n // 50, 100), r)
    print(f"{'publish + read round trip':45} {trip * 1e9:10.1f} {trip / base:8.2f}")
    ratio = best(entity.hasKey, n, r) / base
    print(f"accessor target (hasKey vs baseline <= {TARGET}): {'met' if ratio <= TARGET else 'missed'} ({ratio:.2f})")
    publisher.close()
    subscriber.close()


if __name__ == "__main__":
    main()
