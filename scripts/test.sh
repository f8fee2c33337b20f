#!/usr/bin/env bash
# Installs what the build needs, builds tessald and its tests and runs every test: unit, real-client
# peers, the end-to-end sandbox, the Debian package, the whole-machine VM and its power-cut test,
# the rollout playbook over three such machines, a short bounded fuzz run of every fuzz target, and
# the suite again under AddressSanitizer and ThreadSanitizer.
# Run as root: the sandboxed tests use namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build-dirs.sh
source tests/vm/steps.sh
prebuild_pid=
# Where the run's time went, printed however it ends; a build still running in the background stops.
trap 'stage_end; print_stage_timings 24; [[ -z $prebuild_pid ]] || kill -- "-$prebuild_pid" 2>/dev/null || true' EXIT
stage packages
bash scripts/install-deps.sh
stage build
cmake -S . -B "$build_test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALD_WERROR=ON
cmake --build "$build_test" -j"$(nproc)"
stage ctest
ctest --test-dir "$build_test" --output-on-failure -j"$(nproc)"
# The Debian package as an administrator meets it: lintian, contents, and dpkg -i into a fresh
# debootstrap root.
stage package
bash tests/package/test-package.sh
# The machines below keep one core busy (TCG, one virtual CPU); the sanitizer and fuzz trees build
# on the other meanwhile, below them in priority, and their stages then find them built.
stage "prebuild (background)"
prebuild_log=$build_test/prebuild.log
# In a process group of its own, so that a run ending early stops the whole build.
setsid nice -n 19 env TESSALD_BUILD_JOBS=1 bash -c \
  'bash scripts/sanitize.sh asan --build-only && bash scripts/sanitize.sh tsan --build-only &&
   bash scripts/fuzz.sh --build-only' >"$prebuild_log" 2>&1 &
prebuild_pid=$!
# A QEMU machine that really boots from GRUB updates itself from slot A to a broken slot B, comes
# back to A by GRUB's trial-boot fallback (after three tries, and at once for a slot GRUB cannot
# load), then updates to a good slot B whose failing check keeps it on trial: an update is refused
# there and the trial deadline restarts it, and its next try is blessed.
stage vm
bash scripts/vm-test.sh
# The same machine's update recorded write by write: every state a power cut could leave boots a
# whole slot GRUB may boot; three of them booted for real; a missing slot flush and a boot switch
# written in two steps are caught.
stage power-cut
bash scripts/crash-test.sh
# The package's Ansible playbook rolls image B out to three such machines over SSH: a digest that
# does not match stops it at the first machine with the others untouched; then each is updated and
# blessed in its own wave, and a second run finds nothing to do.
stage fleet
bash scripts/fleet-test.sh
stage "prebuild (what is left)"
# A failed build shows again, with its errors, in the stage that needs the tree.
wait "$prebuild_pid" || echo "prebuild failed: its log is $prebuild_log" >&2
prebuild_pid=
stage fuzz
bash scripts/fuzz.sh 30
# The same unit, peer and end-to-end tests under AddressSanitizer + UndefinedBehaviorSanitizer,
# then under ThreadSanitizer (build-asan, build-tsan).
stage asan
bash scripts/sanitize.sh asan
stage tsan
bash scripts/sanitize.sh tsan
