#!/usr/bin/env bash
# Builds the benchmarks in build-bench and runs them: download memory across image sizes, then
# RPC round trips and the idle cost of the server. Each prints its table and PASS or FAIL
# against its target. Numbers are only meaningful on an otherwise quiet machine.
# Usage: scripts/bench.sh [--strict]   (--strict: exit 1 when a target is missed)
set -euo pipefail
cd "$(dirname "$0")/.."
strict=()
if [[ "${1:-}" == "--strict" ]]; then strict=(--strict); fi
source scripts/build-dirs.sh
build="$build_bench"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALD_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target download_memory rpc_latency >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
status=0
# The daemon's log lines ("downloaded file ...") go to a file; they are shown only on failure.
for bench in download_memory rpc_latency; do
  if ! "$build/bench/$bench" "${strict[@]}" 2>"$work/$bench.log"; then
    cat "$work/$bench.log"
    echo "$bench: FAILED"
    status=1
  fi
done
exit "$status"
