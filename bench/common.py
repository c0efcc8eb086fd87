"""Helpers of the benchmarks: timing in paired turns with a baseline, the figure
record that every benchmark returns, and the folders of the non-shipped
native modules next to the built module folder."""
import dataclasses
import importlib
import importlib.util
import pathlib
import sys
import timeit


def paired_turns(measure, baseline, repeat):
    """Seconds per operation of measure and of baseline, both from the turn
    whose ratio of the two is the median of repeat turns. A turn runs the
    baseline, then measure, back to back, so that both see the same machine;
    a turn in which another process interrupted either side gives an outlying
    ratio, which the median leaves aside. (The best time of each side taken
    apart would set a lucky turn of one against an ordinary turn of the
    other, and on a busy machine lucky turns are rare and uneven.)"""
    turns = []
    for _ in range(repeat):
        base = baseline()
        mine = measure()
        turns.append((mine / base, mine, base))
    turns.sort(key=lambda turn: turn[0])
    _, mine, base = turns[len(turns) // 2]
    return mine, base


def paired_calls(call, baseline, number, repeat):
    """paired_turns of number calls of call and of baseline per turn, as
    seconds per call."""
    return paired_turns(lambda: timeit.timeit(call, number=number) / number,
                        lambda: timeit.timeit(baseline, number=number) / number, repeat)


@dataclasses.dataclass
class Figure:
    """One measured figure and its baseline from the same run, both in
    seconds per operation. A "cost" figure's ratio is seconds /
    baseline_seconds (lower is better, its target an upper bound); a "speedup"
    figure's ratio is baseline_seconds / seconds (higher is better, its target
    a lower bound). Figures
    that are rates (show_rate) print as operations per second."""
    name: str
    seconds: float
    baseline: str
    baseline_seconds: float
    kind: str = "cost"
    target: float = None
    show_rate: bool = False

    @property
    def ratio(self):
        if self.kind == "cost":
            return self.seconds / self.baseline_seconds
        return self.baseline_seconds / self.seconds

    @property
    def met(self):
        if self.target is None:
            return None
        return self.ratio <= self.target if self.kind == "cost" else self.ratio >= self.target


def module_dir(name):
    spec = importlib.util.find_spec(name)
    return pathlib.Path(spec.origin).resolve().parent if spec is not None and spec.origin else None


def import_beside(module, folder, anchor="ModZarvo"):
    """Imports a non-shipped module built into <build>/<folder>, next to the
    module folder of anchor; None when it is not built."""
    base = module_dir(anchor)
    if base is not None:
        path = base.parent / folder
        if path.is_dir() and str(path) not in sys.path:
            sys.path.insert(0, str(path))
    try:
        return importlib.import_module(module)
    except ImportError:
        return None
