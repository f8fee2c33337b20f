#!/usr/bin/env bash
# Builds tessald and every test with clang-19 under a sanitizer and runs the CTest suite:
#   asan  AddressSanitizer + LeakSanitizer + UndefinedBehaviorSanitizer, in build-asan
#   tsan  ThreadSanitizer, in build-tsan
# The first report stops the process that made it. Reports are written to files, so one from a
# process whose output a test does not read (peer_server under the Python clients, a forked
# child) still fails the run; the daemon of the end-to-end sandbox starts with an empty
# environment and reports on its standard error, which those tests compare exactly.
# Usage: scripts/sanitize.sh asan|tsan [--build-only]
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-}"
case "$kind" in
  asan) sanitizer=address ;;
  tsan) sanitizer=thread ;;
  *) echo "usage: scripts/sanitize.sh asan|tsan" >&2; exit 2 ;;
esac
source scripts/build-dirs.sh
build_variable="build_$kind"
build="${!build_variable}"
# -O1 -g1 keeps the build and the run short while reports still name files and lines.
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DTESSALD_SANITIZER="$sanitizer" -DTESSALD_WERROR=ON -DTESSALD_TESTS=ON -DTESSALD_FUZZ=OFF -DTESSALD_BENCH=OFF >/dev/null
cmake --build "$build" -j"${TESSALD_BUILD_JOBS:-$(nproc)}"
[[ ${2:-} == --build-only ]] && exit 0

reports="$PWD/$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
common="halt_on_error=1:log_path=$reports/$kind"
export ASAN_OPTIONS="$common:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1"
export UBSAN_OPTIONS="$common:print_stacktrace=1"
export TSAN_OPTIONS="$common:second_deadlock_stack=1"
status=0
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" || status=$?
if compgen -G "$reports/*" >/dev/null; then
  for report in "$reports"/*; do
    echo "---- $report"
    cat "$report"
  done
  echo "$kind: sanitizer reports above"
  status=1
fi
exit "$status"
