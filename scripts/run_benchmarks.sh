#!/usr/bin/env bash
# Builds everything (see bootstrap.sh) and runs every benchmark in one run;
# arguments go to bench/run_benchmarks.py (--quick, --only GROUP ...).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/bootstrap.sh >&2  # set-up and build messages, apart from the figures
exec .venv/bin/python bench/run_benchmarks.py "$@"
