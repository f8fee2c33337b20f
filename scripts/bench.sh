#!/usr/bin/env bash
# Measures tessald (Release build) against the tools a user would pick instead, side by side, and
# prints one table with the machine line: the whole update of a 1 GiB image from nginx against
# curl + dd + rm + sync by hand, the download alone against curl, the daemon's peak memory for a
# 1 GiB and a 4 GiB image, its idle cost, and the RPC fast-error path against a libgrpc++ server
# of the same method, driven by one load client. Runs alternate tessald and the peer; medians of
# the pairs after the first. The machine is shared: read ratios, not absolute times.
# Usage: sudo bash scripts/bench.sh [--pairs N] [--skip update,digest,memory,idle,rpc] [--json OUT]
#        sudo bash scripts/bench.sh --micro   (the in-process download and RPC benchmarks instead)
#        sudo bash scripts/bench.sh --idle-memory [--cycles N]   (what the idle daemon keeps after
#                                                floods of connections and calls, cycle by cycle)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build-dirs.sh
build="$build_bench"

# Benchmark-only peers: never part of the daemon, so not in install-deps.sh.
peers=(nginx-light curl libgrpc++-dev protobuf-compiler-grpc pkg-config)
missing=()
for p in "${peers[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # policy-rc.d keeps nginx's package scripts from starting a server on every address.
  had_policy=0; [[ -e /usr/sbin/policy-rc.d ]] && had_policy=1
  ((had_policy)) || { printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d; chmod +x /usr/sbin/policy-rc.d; }
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  ((had_policy)) || rm -f /usr/sbin/policy-rc.d
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTESSALD_BENCH=ON -DTESSALD_TESTS=OFF >/dev/null
if [[ "${1:-}" == "--micro" ]]; then
  cmake --build "$build" -j"$(nproc)" --target download_memory rpc_latency >/dev/null
  for bench in download_memory rpc_latency; do "$build/bench/$bench"; done
  exit 0
fi
cmake --build "$build" -j"$(nproc)" --target tessald tessald-fetch tessalctl >/dev/null
if [[ "${1:-}" == "--idle-memory" ]]; then
  shift
  exec python3 bench/idle_memory.py --binary "$build/tessald" "$@"
fi
cmake -S bench/grpc -B "$build/grpc" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build/grpc" -j"$(nproc)" >/dev/null
exec python3 bench/compare.py --build "$build" --grpc-build "$build/grpc" "$@"
