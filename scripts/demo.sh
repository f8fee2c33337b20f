#!/usr/bin/env bash
# The main job: a whole A/B update of a sandboxed machine with the real daemon, driven with tessalctl
# as an administrator drives it. Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build-dirs.sh
step() { printf '\n== demo: %s\n' "$*"; }
step "installing the Debian packages the build and the sandbox use (only what is missing)"
bash scripts/install-deps.sh 2>&1 | sed -u 's/^/   /'
step "configuring the build in $build_test"
cmake -S . -B "$build_test" -DCMAKE_BUILD_TYPE=RelWithDebInfo 2>&1 | sed -u 's/^/   /' | tail -n 3
step "building tessald, its download helper, tessalctl and grub2-set-default (a few minutes the first time on a small machine)"
cmake --build "$build_test" --target tessald tessald-fetch tessalctl grub2-set-default -j"$(nproc)" 2>&1 | sed -u 's/^/   /'
step "starting the sandboxed machine"
build="$PWD/$build_test"
cd tests/e2e
TESSALD_BINARY="$build/tessald" TESSALCTL_BINARY="$build/cmd/tessalctl/tessalctl" \
  GRUB2_SET_DEFAULT_BINARY="$build/cmd/grub2-set-default/grub2-set-default" PYTHONDONTWRITEBYTECODE=1 \
  exec /usr/bin/python3 demo.py
