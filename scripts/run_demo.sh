#!/usr/bin/env bash
# Builds everything (see bootstrap.sh) and runs the demo.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/bootstrap.sh >/dev/null
exec .venv/bin/python demo/demo.py
