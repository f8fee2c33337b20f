#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-19 in build-fuzz and runs the connection fuzzer for a
# bounded time on a copy of its seed corpus. Fails on any crash, leak or undefined behaviour.
# Usage: scripts/fuzz.sh [seconds]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
build=build-fuzz
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALD_FUZZ=ON -DTESSALD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target connection_fuzzer
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp -r fuzz/corpus/connection "$work/corpus"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
"$build/fuzz/connection_fuzzer" "$work/corpus" -max_total_time="$seconds" -rss_limit_mb=2048 \
  -timeout=30 -artifact_prefix="$work/" -print_final_stats=1 2>"$work/log" || {
  tail -n 60 "$work/log"
  for crash in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
    [[ -e "$crash" ]] && cp "$crash" "$build/" && echo "kept $build/$(basename "$crash")"
  done
  echo "connection_fuzzer: FAILED"
  exit 1
}
grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units)' "$work/log" || true
echo "connection_fuzzer: no crash in ${seconds}s"
