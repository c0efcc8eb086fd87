"""Helpers of the benchmarks: timing in paired turns with a baseline, the figure
record that every benchmark returns, and the folders of the non-shipped
native modules next to the built module folder."""
import dataclasses
import importlib
import importlib.util
import math
import pathlib
import sys
import timeit


def _turns(measure, baseline, repeat):
    """repeat pairs (measure(), baseline()), taken back to back, the order
    swapped from one pair to the next: both sides see the same machine, and
    neither is always the one that a regularly recurring interruption falls
    on."""
    swap = False
    for _ in range(repeat):
        if swap:
            mine = measure()
            base = baseline()
        else:
            base = baseline()
            mine = measure()
        swap = not swap
        yield mine, base


def paired_turns(measure, baseline, repeat, block=1):
    """Seconds per operation of measure and of baseline from repeat blocks of
    block turns of each, taken in pairs (see _turns). A block gives the best
    time of each side within it and their ratio; the block whose ratio is the
    median gives the result. A block in which other processes slowed one side
    throughout gives an outlying ratio, which the median leaves aside; the
    best of a few short turns is mostly one that ran uninterrupted. (The best
    time of each side over the whole run instead would set a lucky turn of one
    against an ordinary one of the other.)"""
    turns = list(_turns(measure, baseline, repeat * block))  # the order keeps swapping across blocks
    blocks = []
    for start in range(0, len(turns), block):
        pairs = turns[start:start + block]
        mine = min(m for m, _ in pairs)
        base = min(b for _, b in pairs)
        blocks.append((mine / base, mine, base))
    blocks.sort(key=lambda result: result[0])
    _, mine, base = blocks[len(blocks) // 2]
    return mine, base


def _ratio(mine, base):
    if base > 0:
        return mine / base
    return math.inf if mine > 0 else 1.0


def paired_stats(measure, baseline, repeat, stats):
    """For measures whose turn gives a sample rather than one time (the
    latencies of a paced run, say): repeat blocks, each a turn of each side
    taken in pairs (see _turns); stats maps a name to a function of one
    turn's result (a percentile, a maximum, a count). For each name, the
    block whose ratio of that statistic is the median gives it, and the
    ratios of all blocks give its spread: {name: Paired}."""
    turns = list(_turns(measure, baseline, repeat))
    result = {}
    for name, statistic in stats.items():
        pairs = sorted(((statistic(mine), statistic(base)) for mine, base in turns), key=lambda p: _ratio(*p))
        mine, base = pairs[len(pairs) // 2]
        result[name] = Paired(mine, base, [_ratio(*pair) for pair in pairs])
    return result


@dataclasses.dataclass
class Paired:
    """The median block of paired_stats, and the ratios of all its blocks
    (measured / baseline), in ascending order."""
    seconds: float
    baseline_seconds: float
    ratios: list


def percentile(values, fraction):
    """The value below which the given fraction of values lie (nearest rank)."""
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, math.ceil(fraction * len(ordered)) - 1))]


def paired_calls(call, baseline, number, repeat, block=1):
    """paired_turns of number calls of call and of baseline per turn, as
    seconds per call."""
    return paired_turns(lambda: timeit.timeit(call, number=number) / number,
                        lambda: timeit.timeit(baseline, number=number) / number, repeat, block)


@dataclasses.dataclass
class Figure:
    """One measured figure and its baseline from the same run, both in
    seconds per operation (or both counts, with unit "count"). A "cost"
    figure's ratio is seconds / baseline_seconds (lower is better, its target
    an upper bound); a "speedup" figure's ratio is baseline_seconds / seconds
    (higher is better, its target a lower bound). A limit bounds the measured
    value itself (a latency in seconds, a count), whatever the baseline did;
    counts have no ratio. Figures that are rates (show_rate) print as
    operations per second. A figure taken from blocks has their ratios
    as its spread."""
    name: str
    seconds: float
    baseline: str
    baseline_seconds: float
    kind: str = "cost"
    target: float = None
    show_rate: bool = False
    limit: float = None
    unit: str = "s"
    spread: list = None  # the cost ratios of every block, ascending (paired_stats)

    @property
    def ratio(self):
        if self.unit == "count":
            return None
        if self.kind == "cost":
            return self.seconds / self.baseline_seconds
        return self.baseline_seconds / self.seconds

    @property
    def met(self):
        verdicts = []
        if self.target is not None:
            verdicts.append(self.ratio <= self.target if self.kind == "cost" else self.ratio >= self.target)
        if self.limit is not None:
            verdicts.append(self.seconds <= self.limit)
        return all(verdicts) if verdicts else None

    def describe_spread(self):
        """The spread of the block ratios: lowest, middle half, highest, and
        in how many blocks the target held; None without blocks."""
        if not self.spread or self.ratio is None or self.kind != "cost":
            return None
        ratios = self.spread
        text = (f"{len(ratios)} blocks: ratio {ratios[0]:.2f} to {ratios[-1]:.2f}, "
                f"middle half {percentile(ratios, 0.25):.2f} to {percentile(ratios, 0.75):.2f}")
        if self.target is not None:
            text += f"; <= {self.target} in {sum(r <= self.target for r in ratios)} of {len(ratios)}"
        return text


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
