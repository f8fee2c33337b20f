#!/usr/bin/env bash
# The main job: a whole A/B update of a sandboxed machine with the real daemon. Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh >/dev/null
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target tessald -j"$(nproc)" >/dev/null
cd tests/e2e
TESSALD_BINARY="$PWD/../../build/tessald" PYTHONDONTWRITEBYTECODE=1 exec /usr/bin/python3 demo.py
