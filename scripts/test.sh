#!/usr/bin/env bash
# Installs what the build needs, builds tessald and its tests, runs every test, then fuzzes the
# RPC connection for a short bounded time. Run as root: the sandboxed tests use namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build-dirs.sh
bash scripts/install-deps.sh
cmake -S . -B "$build_test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALD_WERROR=ON
cmake --build "$build_test" -j"$(nproc)"
ctest --test-dir "$build_test" --output-on-failure -j"$(nproc)"
# The Debian package as an administrator meets it: lintian, contents, and dpkg -i into a fresh
# debootstrap root.
bash tests/package/test-package.sh
bash scripts/fuzz.sh 60
# The same unit, peer and end-to-end tests under AddressSanitizer + UndefinedBehaviorSanitizer,
# then under ThreadSanitizer (build-asan, build-tsan).
bash scripts/sanitize.sh asan
bash scripts/sanitize.sh tsan
