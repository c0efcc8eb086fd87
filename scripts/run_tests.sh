#!/usr/bin/env bash
# Builds everything (see bootstrap.sh) and runs every test: the native tests
# under CTest and the Python tests under pytest. Fails when either fails.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/bootstrap.sh || exit 1
build_dir=${ZARVO_BUILD_DIR:-$root/build}

status=0
echo "== native tests"
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --timeout 300 || status=1
echo "== python tests"
.venv/bin/python -m pytest -q -p no:cacheprovider || status=1
exit $status
