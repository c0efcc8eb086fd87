"""Helpers of the benchmarks: timing in turns with a baseline, the figure
record that every benchmark returns, and the folders of the non-shipped
native modules next to the built module folder."""
import dataclasses
import importlib
import importlib.util
import pathlib
import sys
import timeit


def best_pair(call, baseline, number, repeat):
    """Best mean seconds per call of call and of baseline, timed in turns so
    that both see the same machine load."""
    mine, base = [], []
    for _ in range(repeat):
        base.append(timeit.timeit(baseline, number=number))
        mine.append(timeit.timeit(call, number=number))
    return min(mine) / number, min(base) / number


def best_of_turns(measure, baseline, repeat):
    """Best (smallest) of repeat results of measure and of baseline, each in
    seconds per operation, taken in turns."""
    mine, base = [], []
    for _ in range(repeat):
        base.append(baseline())
        mine.append(measure())
    return min(mine), min(base)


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
