#!/usr/bin/env python3
"""Every benchmark of the zarvo bindings in one run, each figure as a ratio to
a baseline measured in the same run on the same machine.

Groups (see each module's docstring for what is timed):
  structures  accessor calls and publish-to-read of LgsPositions (structures.py)
  commands    synchronous round trip and asynchronous throughput (commands.py)
  delivery    asynchronous subscription delivery to a Python and a native callback (delivery.py)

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
    "commands": (commands, dict(number=5_000, batch=20_000, repeat=13), dict(number=1_000, batch=2_000, repeat=3)),
    "delivery": (delivery, dict(events=50_000, repeat=7), dict(events=5_000, repeat=3)),
}


def amount(seconds, rate):
    if rate:
        return f"{1.0 / seconds:,.0f} /s"
    for scale, unit in ((1e-6, "ns"), (1e-3, "us"), (1.0, "ms")):
        if seconds < scale:
            return f"{seconds / scale * 1e3:.1f} {unit}"
    return f"{seconds:.2f} s"


def describe(figure):
    if figure.kind == "cost":
        ratio = f"{figure.ratio:.2f}x cost"
        bound = f"<= {figure.target}" if figure.target is not None else ""
    else:
        ratio = f"{figure.ratio:.2f}x faster"
        bound = f">= {figure.target}" if figure.target is not None else ""
    verdict = {None: "", True: "met", False: "MISSED"}[figure.met]
    return ratio, bound, verdict


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes: a fast smoke run, rougher figures")
    parser.add_argument("--only", nargs="+", choices=sorted(GROUPS), help="run only these groups")
    args = parser.parse_args()

    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")
    print(f"Python {platform.python_version()} on {platform.machine()}, {os.cpu_count()} CPUs, "
          f"load average {load:.1f}{', quick sizes' if args.quick else ''}")
    header = f"{'figure':42} {'measured':>14}   {'baseline':38} {'baseline':>14} {'ratio':>14} {'target':>7} verdict"
    print(header)
    print("-" * len(header))
    figures, notes = [], []
    for group in args.only or GROUPS:
        module, full, quick = GROUPS[group]
        got, said = module.figures(**(quick if args.quick else full))
        notes.extend(said)
        for figure in got:
            ratio, bound, verdict = describe(figure)
            print(f"{figure.name:42} {amount(figure.seconds, figure.show_rate):>14}   {figure.baseline:38} "
                  f"{amount(figure.baseline_seconds, figure.show_rate):>14} {ratio:>14} {bound:>7} {verdict}",
                  flush=True)
        figures.extend(got)
    for note in notes:
        print(f"note: {note}")
    targeted = [f for f in figures if f.met is not None]
    missed = [f.name for f in targeted if not f.met]
    print(f"targets: {len(targeted) - len(missed)} of {len(targeted)} met"
          + (f"; missed: {', '.join(missed)}" if missed else ""))


if __name__ == "__main__":
    main()
