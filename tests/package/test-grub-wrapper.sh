#!/usr/bin/env bash
# Tests packaging/grub2-set-default against the real grub-set-default and grub-editenv
# (grub2-common) on a temporary /boot: each case runs in a fresh mount namespace where a temp
# directory is bind-mounted over /boot, so the machine's own /boot is never touched.
#   bash tests/package/test-grub-wrapper.sh [WRAPPER]
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
wrapper=${1:-$here/../../packaging/grub2-set-default}
work=$(mktemp -d /tmp/tessald-grub-wrapper.XXXXXX)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0

# Runs the wrapper with ENTRY in a private mount namespace on a /boot made from $work/boot;
# SETUP is a shell snippet run in that namespace first (it may make /boot read-only).
# Prints the wrapper's exit status, then its output.
run_wrapper() {
  local setup=$1; shift
  unshare --mount --propagation private sh -c '
    set -e
    [ "$(readlink /proc/self/ns/mnt)" != "$0" ] || { echo "not in a new mount namespace" >&2; exit 99; }
    mount --bind "$1/boot" /boot
    eval "$2"
    shift 2
    set +e
    out=$("$@" 2>&1); status=$?
    echo "$status"; printf "%s" "$out"
  ' "$(readlink /proc/self/ns/mnt)" "$work" "$setup" "$wrapper" "$@"
}

fresh_boot() {
  rm -rf "$work/boot"
  mkdir -p "$work/boot/grub"
  grub-editenv "$work/boot/grub/grubenv" create
  grub-editenv "$work/boot/grub/grubenv" set saved_entry=A
}

saved_entry() { grub-editenv "$work/boot/grub/grubenv" list | sed -n 's/^saved_entry=//p'; }

# check NAME EXPECTED_STATUS EXPECTED_SAVED OUTPUT_PATTERN SETUP ARGS...
check() {
  local name=$1 want_status=$2 want_saved=$3 pattern=$4 setup=$5; shift 5
  local result status output
  result=$(run_wrapper "$setup" "$@")
  status=$(head -n1 <<<"$result")
  output=$(tail -n +2 <<<"$result")
  local saved
  saved=$( [ -f "$work/boot/grub/grubenv" ] && saved_entry || echo "<no grubenv>")
  local lines
  lines=$(printf '%s' "$output" | grep -c '' || true)
  if [[ $status == "$want_status" && $saved == "$want_saved" && $output =~ $pattern && ( -z $output || $lines == 1 ) ]]; then
    echo "ok   $name"; passed=$((passed + 1))
  else
    echo "FAIL $name: status=$status (want $want_status) saved=$saved (want $want_saved) output=[$output]"
    failed=$((failed + 1))
  fi
}

fresh_boot
check "saves B" 0 B '^$' ':' B
check "saves A back" 0 A '^$' ':' A
rm -f "$work/boot/grub/grubenv"
check "creates a missing grubenv" 0 B '^$' ':' B

fresh_boot
check "read-only /boot fails and keeps the entry" 1 A \
  '^grub2-set-default: /boot/grub/grubenv does not hold saved_entry=B \(.*Read-only file system' \
  'mount -o remount,bind,ro /boot' B

rm -rf "$work/boot/grub/grubenv"; mkdir -p "$work/boot/grub/grubenv"
check "an unreadable grubenv fails" 1 "<no grubenv>" '^grub2-set-default: /boot/grub/grubenv does not hold saved_entry=A' ':' A

fresh_boot
check "no entry is bad usage" 2 A '^usage: grub2-set-default ENTRY$' ':'
check "two entries are bad usage" 2 A '^usage: grub2-set-default ENTRY$' ':' A B

# The fault the wrapper exists for: Debian's own command reports success for the read-only case.
fresh_boot
result=$(unshare --mount --propagation private sh -c 'mount --bind "$0/boot" /boot && mount -o remount,bind,ro /boot && grub-set-default B >/dev/null 2>&1; echo $?' "$work")
if [[ $result == 0 && $(saved_entry) == A ]]; then
  echo "ok   grub-set-default alone exits 0 without saving"; passed=$((passed + 1))
else
  echo "FAIL grub-set-default alone: status=$result saved=$(saved_entry)"; failed=$((failed + 1))
fi

echo "grub wrapper: $passed passed, $failed failed"
((failed == 0))
