#!/usr/bin/env bash
# Installs what the build needs (Debian packages, the Python 3.12 virtual
# environment at .venv/), configures and builds everything, and makes the
# built modules importable from .venv without further settings. Says what it
# sets up and shows the build's progress; prints nothing when all is ready.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build_dir=${ZARVO_BUILD_DIR:-$root/build}
build_type=${ZARVO_BUILD_TYPE:-RelWithDebInfo}

apt_packages=(libboost-thread-dev libboost-system-dev libboost-chrono-dev
              liblog4cplus-dev liburiparser-dev libgtest-dev libtinyxml2-dev
              ninja-build pkg-config)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# CMake (3.20 or later) and a C++17 compiler may come from elsewhere (pip,
# a toolchain of your own): their Debian packages only when the command is missing.
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
command -v g++ >/dev/null 2>&1 || missing+=(g++)
if [ ${#missing[@]} -gt 0 ]; then
  echo "bootstrap: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

find_python312() {
  if command -v pyenv >/dev/null 2>&1 && pyenv prefix 3.12.1 >/dev/null 2>&1; then
    echo "$(pyenv prefix 3.12.1)/bin/python3.12"; return
  fi
  for c in python3.12 "$HOME/.pyenv/versions/3.12.1/bin/python3.12"; do
    if command -v "$c" >/dev/null 2>&1; then command -v "$c"; return; fi
  done
  echo "bootstrap: no Python 3.12 found" >&2; exit 1
}
if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))'; then
  python312=$(find_python312)
  echo "bootstrap: creating the Python 3.12 environment .venv/ with $python312"
  rm -rf .venv
  "$python312" -m venv .venv
fi
stamp=.venv/.requirements-installed
if [ ! -f "$stamp" ] || ! cmp -s requirements-dev.txt "$stamp"; then
  echo "bootstrap: installing requirements-dev.txt into .venv/"
  .venv/bin/python -m pip install -q --disable-pip-version-check -r requirements-dev.txt
  cp requirements-dev.txt "$stamp"
fi

# Configuration reports are shown only when it fails; warnings and errors always.
if ! configured=$(cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" \
    -DPython_EXECUTABLE="$root/.venv/bin/python" \
    -Dpybind11_DIR="$(.venv/bin/python -m pybind11 --cmakedir)" \
    ${ZARVO_CMAKE_ARGS:-}); then
  echo "$configured"
  exit 1
fi
# A dry run tells whether anything is to be built; when nothing is, nothing is printed.
pending=$(cmake --build "$build_dir" -- -n)
if [ "$pending" != "ninja: no work to do." ]; then
  if compgen -G "$build_dir/python/ModZarvo*.so" >/dev/null; then
    echo "bootstrap: building what changed in $build_dir"
  else
    echo "bootstrap: first build into $build_dir; it runs once and takes about three minutes on 8 CPUs"
  fi
  cmake --build "$build_dir" -j "$(nproc)"
fi

# The build tree's module folder goes on the environment's path.
site=$(.venv/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
echo "$build_dir/python" > "$site/zarvo-build.pth"
