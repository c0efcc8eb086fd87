#!/usr/bin/env python3
"""Every benchmark of the zarvo bindings in one run, each figure as a ratio to
a baseline measured in the same run on the same machine.

Groups (see each module's docstring for what is timed):
  structures  accessor calls and publish-to-read of LgsPositions (structures.py)
  commands    round trips, throughput, paced latency, parallel and nested services (commands.py)
  delivery    subscription delivery to Python and native callbacks, publish-to-callback fan-out (delivery.py)

Run with the built modules importable, e.g. `bash scripts/run_benchmarks.sh`, or
    PYTHONPATH=build/python .venv/bin/python bench/run_benchmarks.py [--quick] [--only GROUP ...]
"""
import argparse
import os
import pathlib
import platform
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import commands  # noqa: E402
import delivery  # noqa: E402
import structures  # noqa: E402

GROUPS = {
    # group: (module, full sizes, quick sizes); odd counts, for a median.
    # Short turns in blocks: the best of a block is mostly a turn that ran
    # uninterrupted, even on a busy machine.
    "structures": (structures, dict(number=2_000, repeat=25, block=5), dict(number=1_000, repeat=5, block=3)),
    # Thread hand-offs: the scheduler treats each turn a little differently.
    "commands": (commands, dict(number=5_000, batch=20_000, repeat=13, stream=500, calls=50, sync_stream=250,
                                sync_blocks=21),
                 dict(number=1_000, batch=2_000, repeat=3, stream=100, calls=10, sync_stream=100, sync_blocks=5)),
    "delivery": (delivery, dict(events=50_000, repeat=7, published=20_000),
                 dict(events=5_000, repeat=3, published=2_000)),
}


def amount(value, rate=False, unit="s"):
    if unit == "count":
        return f"{value:,.0f}"
    if rate:
        return f"{1.0 / value:,.0f} /s"
    for scale, name in ((1e-6, "ns"), (1e-3, "us"), (1.0, "ms")):
        if value < scale:
            return f"{value / scale * 1e3:.1f} {name}"
    return f"{value:.2f} s"


def describe(figure):
    if figure.ratio is None:
        ratio = ""
    elif figure.kind == "cost":
        ratio = f"{figure.ratio:.2f}x cost"
    else:
        ratio = f"{figure.ratio:.2f}x faster"
    bounds = []
    if figure.target is not None:
        bounds.append(f"{'<=' if figure.kind == 'cost' else '>='} {figure.target}")
    if figure.limit is not None:
        bounds.append(f"<= {amount(figure.limit, unit=figure.unit)}")
    verdict = {None: "", True: "met", False: "MISSED"}[figure.met]
    return ratio, ", ".join(bounds), verdict


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes: a fast smoke run, rougher figures")
    parser.add_argument("--only", nargs="+", choices=sorted(GROUPS), help="run only these groups")
    args = parser.parse_args()

    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")
    print(f"Python {platform.python_version()} on {platform.machine()}, {os.cpu_count()} CPUs, "
          f"load average {load:.1f}{', quick sizes' if args.quick else ''}")
    header = f"{'figure':46} {'measured':>14}   {'baseline':38} {'baseline':>14} {'ratio':>14} {'target':>8} verdict"
    print(header)
    print("-" * len(header))
    figures, notes = [], []
    for group in args.only or GROUPS:
        module, full, quick = GROUPS[group]
        got, said = module.figures(**(quick if args.quick else full))
        notes.extend(said)
        for figure in got:
            ratio, bound, verdict = describe(figure)
            print(f"{figure.name:46} {amount(figure.seconds, figure.show_rate, figure.unit):>14}   "
                  f"{figure.baseline:38} {amount(figure.baseline_seconds, figure.show_rate, figure.unit):>14} "
                  f"{ratio:>14} {bound:>8} {verdict}", flush=True)
            spread = figure.describe_spread()
            if spread:
                print(f"  {spread}", flush=True)
        figures.extend(got)
    for note in notes:
        print(f"note: {note}")
    targeted = [f for f in figures if f.met is not None]
    missed = [f.name for f in targeted if not f.met]
    print(f"targets: {len(targeted) - len(missed)} of {len(targeted)} met"
          + (f"; missed: {', '.join(missed)}" if missed else ""))


if __name__ == "__main__":
    main()
