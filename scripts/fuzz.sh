#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-19 in build-fuzz and runs each for a bounded time on a
# copy of its seed corpus (fuzz/corpus/<target without "_fuzzer">). Every target runs even when
# one fails; the run fails if any target found a crash, leak, timeout or undefined behaviour, and
# each finding is kept in build-fuzz/findings/.
# Usage: scripts/fuzz.sh [seconds per target] [target...]   (default 60 s; every target)
#        scripts/fuzz.sh --build-only   builds every target and runs none
set -euo pipefail
cd "$(dirname "$0")/.."
build_only=0
if [[ ${1:-} == --build-only ]]; then
  build_only=1
  shift
fi
seconds="${1:-60}"
shift || true
targets=("$@")
((${#targets[@]})) || targets=(connection_fuzzer request_fuzzer url_fuzzer user_info_fuzzer proxy_fuzzer log_format_fuzzer response_fuzzer answer_headers_fuzzer
                                   minisign_fuzzer block_index_fuzzer range_body_fuzzer)
source scripts/build-dirs.sh
build="$build_fuzz"
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALD_FUZZ=ON -DTESSALD_WERROR=ON -DTESSALD_TESTS=OFF >/dev/null
cmake --build "$build" -j"${TESSALD_BUILD_JOBS:-$(nproc)}" --target "${targets[@]}"
((build_only)) && exit 0
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$build/findings"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
failed=()
for target in "${targets[@]}"; do
  mkdir -p "$work/$target"
  cp -r "fuzz/corpus/${target%_fuzzer}" "$work/$target/corpus"
  if "$build/fuzz/$target" "$work/$target/corpus" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=30 \
    -artifact_prefix="$work/$target/" -print_final_stats=1 2>"$work/$target/log"; then
    runs="$(grep -aoE '^stat::number_of_executed_units: [0-9]+' "$work/$target/log" | grep -oE '[0-9]+$' || echo '?')"
    echo "$target: no finding in ${seconds}s ($runs runs)"
  else
    tail -n 60 "$work/$target/log"
    for finding in "$work/$target"/{crash,leak,timeout,oom,slow-unit}-*; do
      [[ -e "$finding" ]] || continue
      cp "$finding" "$build/findings/$target-$(basename "$finding")"
      echo "kept $build/findings/$target-$(basename "$finding")"
    done
    echo "$target: FAILED"
    failed+=("$target")
  fi
done
if ((${#failed[@]})); then
  echo "fuzzing failed: ${failed[*]}"
  exit 1
fi
