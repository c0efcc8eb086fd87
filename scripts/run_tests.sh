#!/usr/bin/env bash
# Builds everything (see bootstrap.sh), checks that a second bootstrap finds
# nothing to do, and runs every test: the native tests under CTest and the
# Python tests under pytest. Then the same tests again on
# a build with AddressSanitizer and UndefinedBehaviorSanitizer, and the native
# transport tests on a ThreadSanitizer build; any sanitizer report fails the
# run. Fails when any part fails.
#
# ZARVO_SANITIZERS=0 skips the sanitizer runs. Build folders: ZARVO_BUILD_DIR
# (default build/), ZARVO_ASAN_BUILD_DIR (build-asan/), ZARVO_TSAN_BUILD_DIR
# (build-tsan/).
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
started=$SECONDS
bash scripts/bootstrap.sh || exit 1
build_dir=${ZARVO_BUILD_DIR:-$root/build}
jobs=$(nproc)

status=0
timings=("$(printf '%5ds  %s' $((SECONDS - started)) "bootstrap and build")")
stage() {  # name, command...: runs the command and records its time; a failure fails the run
  local name=$1 begin=$SECONDS result=0
  shift
  echo "== $name"
  "$@" || result=1
  [ $result -eq 0 ] || { status=1; echo "== FAILED: $name"; }
  timings+=("$(printf '%5ds  %s' $((SECONDS - begin)) "$name")")
  return $result
}

# A second bootstrap finds everything ready: it prints nothing and configures
# to the same build files, so builds nothing. Only the list of what the rule
# that reruns CMake watches may differ: a first configure also lists CMake's
# own modules of the compiler checks there, which are left out.
second_bootstrap() {
  local saved printed modules changed=0 file
  saved=$(mktemp -d)
  cp "$build_dir/build.ninja" "$build_dir/CMakeFiles/rules.ninja" "$saved/"
  printed=$(bash scripts/bootstrap.sh 2>&1)
  if [ -n "$printed" ]; then
    echo "a second bootstrap printed:"
    echo "$printed"
    changed=1
  fi
  modules=$(sed -n 's/^CMAKE_ROOT:INTERNAL=//p' "$build_dir/CMakeCache.txt")/Modules/
  without_modules() { sed "s|$modules[^ ]*||g" "$1" | tr -s ' '; }
  for file in build.ninja CMakeFiles/rules.ninja; do
    if ! diff <(without_modules "$saved/${file##*/}") <(without_modules "$build_dir/$file") >"$saved/diff"; then
      echo "a second configure changed $file:"
      head -c 4000 "$saved/diff"
      changed=1
    fi
  done
  rm -rf "$saved"
  return $changed
}

stage "second bootstrap" second_bootstrap
stage "native tests" ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 300
stage "python tests" .venv/bin/python -m pytest -q -p no:cacheprovider

build_sanitized() {  # folder, sanitizers, [targets...]
  local dir=$1 sanitizers=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARVO_SANITIZE="$sanitizers" \
    -DPython_EXECUTABLE="$root/.venv/bin/python" \
    -Dpybind11_DIR="$(.venv/bin/python -m pybind11 --cmakedir)" \
    ${ZARVO_CMAKE_ARGS:-} >/dev/null &&
    cmake --build "$dir" -j "$jobs" ${1:+--target "$@"}
}

if [ "${ZARVO_SANITIZERS:-1}" != 0 ]; then
  asan_dir=${ZARVO_ASAN_BUILD_DIR:-$root/build-asan}
  tsan_dir=${ZARVO_TSAN_BUILD_DIR:-$root/build-tsan}
  # Checks of the shipped libraries' exports and load order: instrumentation
  # adds its own symbols and runtime libraries, so they hold for the normal
  # build only.
  library_shape='^kel_siblings_libraries$|^LibraryFile\.'

  # AddressSanitizer and UndefinedBehaviorSanitizer: every native test, and
  # every Python test on the extension modules of this build. The
  # interpreter is not instrumented: the ASan runtime (and the C++ runtime,
  # whose throw it intercepts) is preloaded into it, Python objects are
  # allocated with malloc so that ASan watches them too, and leak checking
  # is off there, as what CPython keeps until exit is not ours. The native
  # tests check leaks. pytest does not capture the standard error stream at
  # file level, so a report is seen even when it ends the process.
  ubsan=halt_on_error=1:print_stacktrace=1:suppressions=$root/python/common/tests/ubsan.supp
  asan=halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1
  if stage "address,undefined: build" build_sanitized "$asan_dir" address,undefined; then
    stage "address,undefined: native tests" env ASAN_OPTIONS="$asan:detect_leaks=1" UBSAN_OPTIONS="$ubsan" \
      ctest --test-dir "$asan_dir" --output-on-failure -j "$jobs" --timeout 600 --exclude-regex "$library_shape"
    # Valgrind cannot run a process that carries the ASan runtime; the normal
    # run covers those cases. The reliability scenarios' watchdog allows for
    # the slower build.
    stage "address,undefined: python tests" env ASAN_OPTIONS="$asan:detect_leaks=0" UBSAN_OPTIONS="$ubsan" \
      LD_PRELOAD="$(c++ -print-file-name=libasan.so) $(c++ -print-file-name=libstdc++.so)" \
      PYTHONMALLOC=malloc PYTHONPATH="$asan_dir/python" ZARVO_RELIABILITY_WATCHDOG=300 \
      .venv/bin/python -m pytest -q -p no:cacheprovider --capture=sys -k "not valgrind"
  fi

  # ThreadSanitizer: the native tests of the in-process transport, the
  # middleware's own, those of the zarvo entities, clients and services on
  # it, and those of the sibling entities. The other test programs are not
  # built here; CTest lists them as NOT_BUILT.
  if stage "thread: build" build_sanitized "$tsan_dir" thread kel_platform_tests kel_zarvo_inproc_tests \
    kel_siblings_tests; then
    stage "thread: transport tests" \
      env TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/platform/tests/tsan.supp" \
      ctest --test-dir "$tsan_dir" --output-on-failure -j "$jobs" --timeout 600 \
      --exclude-regex "_NOT_BUILT\$|$library_shape"
  fi
fi

timings+=("$(printf '%5ds  %s' $((SECONDS - started)) "total")")
echo "== timings"
printf '%s\n' "${timings[@]}"
exit $status
