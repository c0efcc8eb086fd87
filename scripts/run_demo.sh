#!/usr/bin/env bash
# Builds everything (see bootstrap.sh) and runs the demo.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
# Set-up and build messages go to standard error, keeping standard output for the demo.
bash scripts/bootstrap.sh >&2
exec .venv/bin/python demo/demo.py
