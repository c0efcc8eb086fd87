#!/usr/bin/env python3
"""Moved: the commands figures are measured by bench/commands.py and reported, with every
other benchmark, by the one benchmark command bench/run_benchmarks.py. This
script runs that command for the commands group only; arguments are passed on.
"""
import pathlib
import runpy
import sys

command = pathlib.Path(__file__).resolve().parents[3] / "bench" / "run_benchmarks.py"
sys.argv = [str(command), "--only", "commands", *sys.argv[1:]]
runpy.run_path(str(command), run_name="__main__")
