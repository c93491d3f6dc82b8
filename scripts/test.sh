#!/usr/bin/env bash
# Runs every test: a release build and a second build under
# AddressSanitizer + UndefinedBehaviorSanitizer, each with the same tests.
# Builds first (installing missing packages) when needed.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=$(nproc)

./scripts/setup.sh --deps-only

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j"$JOBS"
  (cd "$dir" && ctest -j"$JOBS" --output-on-failure --timeout 900)
}

status=0
echo "== release build =="
run_suite build/release -DCMAKE_BUILD_TYPE=Release || status=1
echo "== address+undefined sanitizer build =="
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=address,undefined \
    -DMOLVAR_BUILD_BENCH=OFF || status=1
exit $status
