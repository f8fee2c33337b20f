#!/usr/bin/env bash
# Runs the trial-boot fragment (packaging/grub/fallback.cfg) in real GRUB, grub-emu: each case puts
# an environment block and the fragment on a FAT image that grub-emu sees as (hd0), boots once
# with a menu shaped like a machine's (saved_entry, then the fragment; entries A and B that only
# say which one booted), and compares the entry booted and the environment block afterwards, read
# back from the image. No device, mount or /boot is touched.
#   bash tests/package/test-grub-fallback.sh [FRAGMENT]
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
fragment=${1:-$here/../../packaging/grub/fallback.cfg}
work=$(mktemp -d /tmp/tessald-grub-fallback.XXXXXX)
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1
passed=0 failed=0

# grub-emu reads grub.cfg from its directory (-d) and maps (hd0) to the image through device.map.
ln -s /usr/lib/grub/x86_64-emu "$work/x86_64-emu"
echo "(hd0) $work/esp.img" >"$work/device.map"
# The menu of the next boot, from $menu: entry ids in menu order (the fragment is sourced before
# them), each saying which one booted; "B!" is an entry B whose kernel GRUB cannot load. grub-emu
# has no `linux` loader, so there the command fails as a missing or unreadable kernel does on the
# machine: an error and no kernel loaded, and GRUB goes to its fallback. The fragment saves to
# $env_file.
menu="A B" env_file="(hd0)/grubenv"
write_menu() {
  cat >"$work/grub.cfg" <<EOF
set timeout=0
set default=A
load_env --file (hd0)/grubenv
if [ -n "\${saved_entry}" ]; then
  set default="\${saved_entry}"
fi
set tessald_env=$env_file
source (hd0)/fallback.cfg
EOF
  local id
  for id in $menu; do
    if [[ $id == *! ]]; then
      echo "menuentry ${id%!} --id ${id%!} { linux /nonexistent-kernel; initrd /nonexistent-initrd; }"
    else
      echo "menuentry $id --id $id { echo \"BOOTED $id\"; halt; }"
    fi
  done >>"$work/grub.cfg"
}

# A fresh image holding the fragment and an environment block with the given NAME=VALUE pairs
# in that order ("none": no environment block at all; "NAME=": present and empty).
fresh_image() {
  rm -f "$work/esp.img" "$work/grubenv"
  truncate -s 4M "$work/esp.img"
  mkfs.vfat -n ESP "$work/esp.img" >/dev/null
  mcopy -i "$work/esp.img" "$fragment" ::/fallback.cfg
  [[ $1 == none ]] && return
  grub-editenv "$work/grubenv" create
  if [[ -n $1 ]]; then
    # shellcheck disable=SC2086  # the pairs are words
    grub-editenv "$work/grubenv" set $1
  fi
  mcopy -i "$work/esp.img" "$work/grubenv" ::/grubenv
}

# Boots grub-emu once; prints the entry it booted, "restart" when GRUB ended by itself without
# booting one (the fragment's own entry restarts the machine), or "stuck" when it was still
# waiting at its menu after 45 s (a failed entry holds GRUB 10 s at "Press any key").
# What GRUB printed is kept in $work/out.
boot_once() {
  timeout 45 grub-emu -d "$work" -m "$work/device.map" </dev/null 2>&1 | tr -d '\r' >"$work/out"
  local status=${PIPESTATUS[0]} booted
  booted=$(grep -ao 'BOOTED [A-Z]' "$work/out" | cut -d' ' -f2)
  if [[ -n $booted ]]; then
    echo "$booted"
  elif ((status == 0)); then
    echo restart
  else
    echo stuck
  fi
}

# The environment block on the image, one NAME=VALUE per word, sorted, empty values left out.
env_after() {
  mtype -i "$work/esp.img" ::/grubenv 2>/dev/null | grep -v '^#' | grep -v '=$' | sort | tr '\n' ' ' | sed 's/ $//'
}

# [menu=...] [env_file=...] check NAME ENV_BEFORE WANT_BOOTED WANT_ENV_AFTER
check() {
  local name=$1 before=$2 want_booted=$3 want_after=$4
  fresh_image "$before"
  write_menu
  local booted after
  booted=$(boot_once)
  after=$(env_after)
  if [[ $booted == "$want_booted" && $after == "$want_after" ]]; then
    echo "ok   $name"; passed=$((passed + 1))
  else
    echo "FAIL $name: booted [$booted] (want $want_booted), environment after [$after] (want [$want_after])"
    echo "     GRUB said: $(grep -aoE "Booting \`[^']*'|error: [^[:cntrl:]]*|Falling back to \`[^']*'|Failed to boot[^.]*" "$work/out" | tr '\n' ' ')"
    failed=$((failed + 1))
  fi
}

# State before -> entry booted, environment after.
check "no environment block: the menu's default" none A ""
check "no trial, no saved entry: the menu's default" "" A ""
check "no trial: the saved entry, nothing written" "saved_entry=B tessald_good=A" B "saved_entry=B tessald_good=A"
menu="B A" check "no trial, a saved entry naming no entry: the menu's first entry, nothing added" \
  "saved_entry=C tessald_good=A" B "saved_entry=C tessald_good=A"
check "a failed trial already reported stays as it is" \
  "saved_entry=A tessald_good=A tessald_failed=B tessald_failed_logged=yes" A \
  "saved_entry=A tessald_failed=B tessald_failed_logged=yes tessald_good=A"
menu="B A" check "all six variables present and empty: the menu's default, nothing written" \
  "saved_entry= tessald_trial= tessald_tries= tessald_good= tessald_failed= tessald_failed_logged=" A ""
menu="B A" check "all six variables, no trial: the saved entry" \
  "saved_entry=A tessald_trial= tessald_tries= tessald_good=A tessald_failed= tessald_failed_logged=" A \
  "saved_entry=A tessald_good=A"
check "all six variables, trial with 3 tries: boots it, 2 left" \
  "saved_entry=B tessald_trial=B tessald_tries=3 tessald_good=A tessald_failed= tessald_failed_logged=" B \
  "saved_entry=B tessald_good=A tessald_trial=B tessald_tries=2"
check "trial, 3 tries: boots it, 2 left" "saved_entry=B tessald_trial=B tessald_tries=3 tessald_good=A" B \
  "saved_entry=B tessald_good=A tessald_trial=B tessald_tries=2"
check "trial, 2 tries: boots it, 1 left" "saved_entry=B tessald_trial=B tessald_tries=2 tessald_good=A" B \
  "saved_entry=B tessald_good=A tessald_trial=B tessald_tries=1"
check "trial, 1 try: boots it, 0 left" "saved_entry=B tessald_trial=B tessald_tries=1 tessald_good=A" B \
  "saved_entry=B tessald_good=A tessald_trial=B tessald_tries=0"
check "trial, no tries left: the last good entry, trial recorded as failed" \
  "saved_entry=B tessald_trial=B tessald_tries=0 tessald_good=A" A \
  "saved_entry=A tessald_failed=B tessald_good=A"
check "trial of A from B, no tries left: back to B" \
  "saved_entry=A tessald_trial=A tessald_tries=0 tessald_good=B tessald_failed_logged=yes" B \
  "saved_entry=B tessald_failed=A tessald_good=B"
check "a count it does not know counts as none left" \
  "saved_entry=B tessald_trial=B tessald_tries=7 tessald_good=A" A \
  "saved_entry=A tessald_failed=B tessald_good=A"
check "no count at all counts as none left" "saved_entry=B tessald_trial=B tessald_good=A" A \
  "saved_entry=A tessald_failed=B tessald_good=A"
check "the trial boots even when saved_entry was changed by hand" \
  "saved_entry=A tessald_trial=B tessald_tries=3 tessald_good=A" B \
  "saved_entry=A tessald_good=A tessald_trial=B tessald_tries=2"
env_file="(host)$work/nowhere" check "tries that cannot be saved: the last good entry, nothing written" \
  "saved_entry=B tessald_trial=B tessald_tries=3 tessald_good=A" A \
  "saved_entry=B tessald_good=A tessald_trial=B tessald_tries=3"

# The way back is the other slot, whatever tessald_good says. The menus start with the slot on
# trial, so a way back naming no entry would boot the failed slot as GRUB's first entry.
menu="B A" check "no tries left, no last good entry: back to the other slot" \
  "saved_entry=B tessald_trial=B tessald_tries=0" A "saved_entry=A tessald_failed=B"
menu="B A" check "no tries left, last good names no entry: back to the other slot" \
  "saved_entry=B tessald_trial=B tessald_tries=0 tessald_good=C" A \
  "saved_entry=A tessald_failed=B tessald_good=C"
menu="B A" check "no tries left, last good is an entry number: back to the other slot" \
  "saved_entry=B tessald_trial=B tessald_tries=0 tessald_good=0" A \
  "saved_entry=A tessald_failed=B tessald_good=0"
menu="B A" check "no tries left, last good is the slot on trial: back to the other slot" \
  "saved_entry=B tessald_trial=B tessald_tries=0 tessald_good=B" A \
  "saved_entry=A tessald_failed=B tessald_good=B"
check "trial of A, no tries left, last good is A: back to B" \
  "saved_entry=A tessald_trial=A tessald_tries=0 tessald_good=A" B \
  "saved_entry=B tessald_failed=A tessald_good=A"
menu="B A" env_file="(host)$work/nowhere" check "tries that cannot be saved, no last good entry: the other slot" \
  "saved_entry=B tessald_trial=B tessald_tries=3" A "saved_entry=B tessald_trial=B tessald_tries=3"

# A trial of neither slot ends at once; the saved entry boots.
menu="B A" check "trial of an entry that does not exist: ended, the saved entry boots" \
  "saved_entry=A tessald_trial=C tessald_tries=2 tessald_good=A" A "saved_entry=A tessald_good=A"
check "trial of an entry number: ended, the saved entry boots" \
  "saved_entry=B tessald_trial=0 tessald_tries=3 tessald_good=A" B "saved_entry=B tessald_good=A"
menu="B A" env_file="(host)$work/nowhere" check "trial of an entry that does not exist, not savable: the saved entry" \
  "saved_entry=A tessald_trial=C tessald_tries=1" A "saved_entry=A tessald_trial=C tessald_tries=1"

# The entry on trial cannot be loaded by GRUB: the trial fails at once and GRUB restarts into
# the other slot, wherever the slots sit in the menu.
menu="A B!" check "trial whose kernel GRUB cannot load: recorded as failed, restart" \
  "saved_entry=B tessald_trial=B tessald_tries=3 tessald_good=A" restart \
  "saved_entry=A tessald_failed=B tessald_good=A"
menu="A B!" check "last try of a kernel GRUB cannot load: recorded as failed, restart" \
  "saved_entry=B tessald_trial=B tessald_tries=1 tessald_good=A" restart \
  "saved_entry=A tessald_failed=B tessald_good=A"
menu="X A! B" check "trial of A, another entry first, earlier failure reported: recorded again, restart" \
  "saved_entry=A tessald_trial=A tessald_tries=2 tessald_good=B tessald_failed=A tessald_failed_logged=yes" restart \
  "saved_entry=B tessald_failed=A tessald_good=B"
menu="A" check "trial of an entry missing from the menu: recorded as failed, restart" \
  "saved_entry=B tessald_trial=B tessald_tries=3 tessald_good=A" restart \
  "saved_entry=A tessald_failed=B tessald_good=A"
menu="B! A" check "all six variables, trial that GRUB cannot load: recorded as failed, restart" \
  "saved_entry=B tessald_trial=B tessald_tries=3 tessald_good=A tessald_failed= tessald_failed_logged=" restart \
  "saved_entry=A tessald_failed=B tessald_good=A"

# sequence NAME ENV_BEFORE WANT_BOOTS WANT_ENV_AFTER: boots the same image once per wanted boot.
sequence() {
  local name=$1 before=$2 want_boots=$3 want_after=$4 boots="" _
  fresh_image "$before"
  write_menu
  for _ in $want_boots; do boots+="${boots:+ }$(boot_once)"; done
  if [[ $boots == "$want_boots" && $(env_after) == "$want_after" ]]; then
    echo "ok   $name"; passed=$((passed + 1))
  else
    echo "FAIL $name: boots [$boots] (want $want_boots), environment after [$(env_after)] (want [$want_after])"
    failed=$((failed + 1))
  fi
}

sequence "a trial boots three times, then the last good entry for good" \
  "saved_entry=B tessald_trial=B tessald_tries=3 tessald_good=A" "B B B A A" \
  "saved_entry=A tessald_failed=B tessald_good=A"
menu="A B!" sequence "a trial GRUB cannot load: one restart, then the last good entry for good" \
  "saved_entry=B tessald_trial=B tessald_tries=3 tessald_good=A" "restart A A" \
  "saved_entry=A tessald_failed=B tessald_good=A"

echo "grub fallback: $passed passed, $failed failed"
((failed == 0))
