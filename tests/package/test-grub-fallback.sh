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
# ENV_FILE: where the fragment saves; (hd0)/grubenv unless a case says otherwise.
write_menu() {
  cat >"$work/grub.cfg" <<EOF
set timeout=0
set default=A
load_env --file (hd0)/grubenv
if [ -n "\${saved_entry}" ]; then
  set default="\${saved_entry}"
fi
set tessald_env=$1
source (hd0)/fallback.cfg
menuentry A --id A { echo "BOOTED A"; halt; }
menuentry B --id B { echo "BOOTED B"; halt; }
EOF
}

# A fresh image holding the fragment and an environment block with the given NAME=VALUE pairs
# ("none": no environment block at all).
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

# Boots grub-emu once; prints the entry it booted (or what it printed instead).
boot_once() {
  local out
  out=$(timeout 20 grub-emu -d "$work" -m "$work/device.map" </dev/null 2>&1 | tr -d '\r')
  local booted
  booted=$(grep -o 'BOOTED [A-Z]' <<<"$out" | cut -d' ' -f2)
  if [[ -n $booted ]]; then echo "$booted"; else echo "nothing: $(tail -c 300 <<<"$out")"; fi
}

# The environment block on the image, one NAME=VALUE per word, sorted, empty values left out.
env_after() {
  mtype -i "$work/esp.img" ::/grubenv 2>/dev/null | grep -v '^#' | grep -v '=$' | sort | tr '\n' ' ' | sed 's/ $//'
}

# check NAME ENV_BEFORE WANT_BOOTED WANT_ENV_AFTER [ENV_FILE]
check() {
  local name=$1 before=$2 want_booted=$3 want_after=$4 env_file=${5:-(hd0)/grubenv}
  fresh_image "$before"
  write_menu "$env_file"
  local booted after
  booted=$(boot_once)
  after=$(env_after)
  if [[ $booted == "$want_booted" && $after == "$want_after" ]]; then
    echo "ok   $name"; passed=$((passed + 1))
  else
    echo "FAIL $name: booted [$booted] (want $want_booted), environment after [$after] (want [$want_after])"
    failed=$((failed + 1))
  fi
}

# State before -> entry booted, environment after.
check "no environment block: the menu's default" none A ""
check "no trial, no saved entry: the menu's default" "" A ""
check "no trial: the saved entry, nothing written" "saved_entry=B tessald_good=A" B "saved_entry=B tessald_good=A"
check "a failed trial already reported stays as it is" \
  "saved_entry=A tessald_good=A tessald_failed=B tessald_failed_logged=yes" A \
  "saved_entry=A tessald_failed=B tessald_failed_logged=yes tessald_good=A"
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
check "tries that cannot be saved: the last good entry, nothing written" \
  "saved_entry=B tessald_trial=B tessald_tries=3 tessald_good=A" A \
  "saved_entry=B tessald_good=A tessald_trial=B tessald_tries=3" "(host)$work/nowhere"

# One armed trial over five boots of a machine whose entry B never comes up.
fresh_image "saved_entry=B tessald_trial=B tessald_tries=3 tessald_good=A"
write_menu "(hd0)/grubenv"
sequence=
for _ in 1 2 3 4 5; do sequence+=$(boot_once); done
if [[ $sequence == BBBAA && $(env_after) == "saved_entry=A tessald_failed=B tessald_good=A" ]]; then
  echo "ok   a trial boots three times, then the last good entry for good"; passed=$((passed + 1))
else
  echo "FAIL five boots: [$sequence] (want BBBAA), environment after [$(env_after)]"; failed=$((failed + 1))
fi

echo "grub fallback: $passed passed, $failed failed"
((failed == 0))
