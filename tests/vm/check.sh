#!/usr/bin/env bash
# shellcheck disable=SC2154  # the partition layout comes from layout.env
# Checks what the guest's seven boots left (see guest/tessald-vm-test): the serial console's GRUB
# and VMTEST lines and the disk file itself (partitions read with dd, ext4 with debugfs, the EFI
# partition with mtools; nothing is mounted). Prints one line per check and exits 0 only when
# every check held.
# Usage: check.sh RUN_DIR MACHINE_END
set -uo pipefail
run=$1
machine_end=$2
console=$run/console.txt
disk=$run/disk.img
# Partition offsets and sizes in MiB: esp_start, a_start, b_start, slot_mib, p_start, persist_mib.
# shellcheck disable=SC1091
source "$run/layout.env"
# shellcheck source=tests/vm/steps.sh
source "$(dirname "$0")/steps.sh"

# The VMTEST lines of the Nth boot that reached the test (1-based), without the "VMTEST " prefix.
boot_lines() {
  awk -v n="$1" '/^VMTEST boot / { k++ } k == n && /^VMTEST / { sub(/^VMTEST /, ""); print }' "$console"
}
# The first value of KEY=... among boot N's lines that start with PREFIX.
field() { # boot prefix key
  boot_lines "$1" | grep -a "^$2" | grep -oE "(^| )$3=[^ ]*" | head -n1 | sed 's/^ //' | cut -d= -f2-
}
has_line() { grep -aqxF -- "$1" "$console"; }
boot_has() { boot_lines "$1" | grep -aqxF -- "$2"; }
boot_matches() { boot_lines "$1" | grep -aqxE -- "$2"; }
boot_has_prefix() { boot_lines "$1" | grep -aqF -- "$2"; }
# Lines in console order: $1 appears before $2.
in_order() {
  local a b
  a=$(grep -anF -- "$1" "$console" | head -n1 | cut -d: -f1)
  b=$(grep -anF -- "$2" "$console" | tail -n1 | cut -d: -f1)
  [[ -n $a && -n $b && $a -lt $b ]]
}

partition() { # start_mib size_mib out
  dd if="$disk" of="$3" bs=1M skip="$1" count="$2" status=none
}

url_404='http://127.0.0.1:8080/missing.img'
# The daemon's live state in tessalctl status --json on a boot before any update there, running
# slot $1 and booting $2 by default, as the daemon read them from the machine.
idle() {
  echo '"daemon":{"phase":"idle","image_url":null,"started_unix_ms":null,"bytes_done":0,"bytes_total":null,"running_slot":"'"$1"'","boot_default":"'"$2"'","last_outcome":null}'
}
id1=$(field 1 boot boot_id)
id2=$(field 2 boot boot_id)
id3=$(field 3 boot boot_id)
id4=$(field 4 boot boot_id)
fail_id=$(field 1 after-fail boot_id)

echo "Machine: $machine_end"
check "the machine powered itself off at the end of the last boot" grep -aq 'reboot: Power down' "$console"
check "exactly seven boots through GRUB" equals "$(grep -ac 'Welcome to GRUB' "$console")" 7
check "four of them reached the test, in slots A, A, B, B" \
  equals "$(grep -a '^VMTEST boot ' "$console" | grep -oE 'slot=[^ ]*' | tr '\n' ' ')" "slot=A slot=A slot=B slot=B "
# What GRUB chose on each boot, with the trial state it saved before booting.
grub_want="GRUB saved entry: [A] booting: A
GRUB trial: [] tries: [] good: [] failed: []
GRUB saved entry: [B] booting: B
GRUB trial: [B] tries: [2] good: [A] failed: []
GRUB saved entry: [B] booting: B
GRUB trial: [B] tries: [1] good: [A] failed: []
GRUB saved entry: [B] booting: B
GRUB trial: [B] tries: [0] good: [A] failed: []
GRUB saved entry: [A] booting: A
GRUB trial: [] tries: [] good: [A] failed: [B]
GRUB saved entry: [B] booting: B
GRUB trial: [B] tries: [2] good: [A] failed: []
GRUB saved entry: [B] booting: B
GRUB trial: [] tries: [] good: [B] failed: []"
grub_seen=$(grep -a '^GRUB ' "$console")
if [[ $grub_seen == "$grub_want" ]]; then
  echo "PASS  GRUB booted A; B on trial three times; A by itself; B on trial; B as last good"
else
  echo "FAIL  GRUB's choices, boot by boot:"; diff <(echo "$grub_want") <(echo "$grub_seen") | sed 's/^/      /'
  failures=$((failures + 1))
fi

echo "First boot (slot A):"
check "slot A came up on /dev/sda2" bash -c "[[ '$(field 1 boot root)' == /dev/sda2 ]]"
check "lsblk names / as the mount point of /dev/sda2" boot_has 1 'lsblk sda2=[/] sda3=[]'
check "tessald's service was active and enabled by the package" boot_has 1 'tessald active enabled=enabled'
check "the blessing ran and found no trial" boot_has 1 'bless active: slot A is running; no trial to bless|'
check "tessalctl status: slot A running, no trial, nothing rolled back" boot_has 1 \
  'status rc=0 {"running":{"entry":"A","device":"/dev/sda2"},"default":"A","last_good":null,"trial":null,"rolled_back":null,'"$(idle A A)"',"errors":{}}'

echo "Failing update (404):"
check "tessalctl exited 1 with the download error" \
  has_line "VMTEST fail-call rc=1 out=tessalctl: update failed: Get \"$url_404\": unexpected HTTP status 404 Not Found"
check "the daemon answered status 2 with that message" \
  grep -aqiE '^VMTEST fail-raw grpc-status: 2 grpc-message: Get .*unexpected HTTP status 404 Not Found' "$console"
# The download helper under the real service, seen from /proc while it waits on a silent server.
helper=$(boot_lines 1 | grep -a '^helper ' | head -n1)
check "the download helper runs as a user and group that are not root, with no supplementary groups" \
  grep -qE 'Uid: [1-9][0-9]* [1-9][0-9]* [1-9][0-9]* [1-9][0-9]* ?\|Gid: [1-9][0-9]* [1-9][0-9]* [1-9][0-9]* [1-9][0-9]* ?\|Groups: ?\|' <<<"$helper"
check "the download helper has empty capability sets, bounding set included" \
  grep -qE 'CapInh: 0+ ?\|CapPrm: 0+ ?\|CapEff: 0+ ?\|CapBnd: 0+ ?\|CapAmb: 0+ ?\|' <<<"$helper"
check "the download helper has no_new_privs and a seccomp filter" grep -qE 'NoNewPrivs: 1 ?\|Seccomp: 2 ?\|' <<<"$helper"
check "the update from the silent server failed once it was ended" equals "$(field 1 helper-call rc)" 1
check "GRUB's saved entry stayed A, no trial armed" has_line "VMTEST after-fail grubenv saved_entry=A "
check "nothing restarted (same boot after the failure)" bash -c "[[ -n '$id1' && '$fail_id' == '$id1' ]]"
check "no image file was left in /persist" equals "$(field 1 after-fail update.img)" absent
check "tessalctl status shows the daemon idle after it" boot_has 1 'after-fail status-text daemon:        idle'
check "and the failure as the daemon's last update" boot_matches 1 \
  "after-fail status-text last update:   failed at [0-9-]{10} [0-9:]{8} UTC: Get \"$url_404\": unexpected HTTP status 404 Not Found \\($url_404\\)"

echo "Update to the broken image B:"
check "the update call was made" boot_has_prefix 1 'update-call start image=bad.img '
check "no failure was answered to the update call" \
  bash -c "! sed -n '/^VMTEST update-call start image=bad.img/,/^VMTEST boot /p' '$console' | grep -aq 'tessalctl: update failed'"
# A successful update never answers: the machine restarts while the call is open, so tessalctl
# only gets to report if the connection closed before the reset; then it must have exited 0.
call_exit() { # boot
  local rc
  rc=$(field "$1" "update-call rc" rc)
  if [[ -z $rc ]]; then
    echo "NOTE  tessalctl was still waiting when the machine restarted (no answer, as a successful update ends)"
  else
    check "tessalctl exited 0" equals "$rc" 0
  fi
}
call_exit 1
check "the machine restarted by itself after the call" \
  in_order "VMTEST update-call start image=bad.img" "reboot: Restarting system"
check "slot B's kernel panicked three times, when its init exited" \
  equals "$(grep -ac 'Kernel panic - not syncing: Attempted to kill init' "$console")" 3

echo "Fifth boot (slot A again, by GRUB's fallback):"
check "slot A came up on /dev/sda2, in a new boot" \
  bash -c "[[ '$(field 2 boot root)' == /dev/sda2 && -n '$id2' && '$id2' != '$id1' ]]"
check "the environment says B's trial failed and A is the default" boot_has 2 \
  'grubenv saved_entry=A tessald_good=A tessald_failed=B tessald_failed_logged=yes '
check "the blessing logged the rollback" boot_has 2 \
  'bless active: the update to slot B was rolled back: it did not boot in 3 tries, so slot A booted again|'
check "tessalctl status --json reports the rollback" boot_has 2 \
  'status rc=0 {"running":{"entry":"A","device":"/dev/sda2"},"default":"A","last_good":"A","trial":null,"rolled_back":"B",'"$(idle A A)"',"errors":{}}'
check "tessalctl status says so in words" boot_has 2 'status-text rolled back:   yes, the update to B failed its trial'
check "the update to the good image B was made" boot_has_prefix 2 'update-call start image=b.img '
call_exit 2
check "no failure was answered to it" \
  bash -c "! sed -n '/^VMTEST update-call start image=b.img/,\$p' '$console' | grep -aq 'tessalctl: update failed'"

echo "Sixth boot (the good slot B, on trial):"
check "slot B came up on /dev/sda3, in a new boot" \
  bash -c "[[ '$(field 3 boot root)' == /dev/sda3 && -n '$id3' && '$id3' != '$id2' ]]"
check "lsblk names / as the mount point of /dev/sda3" boot_has 3 'lsblk sda2=[] sda3=[/]'
check "the slot B marker is there" boot_has 3 'marker B'
check "the blessing marked B good" boot_has 3 'bless active: slot B booted on trial and is now the last good slot|'
check "the environment says B is the default and last good, no trial" boot_has 3 \
  'grubenv saved_entry=B tessald_good=B '
check "tessalctl status agrees" boot_has 3 \
  'status rc=0 {"running":{"entry":"B","device":"/dev/sda3"},"default":"B","last_good":"B","trial":null,"rolled_back":null,'"$(idle B B)"',"errors":{}}'
check "after the update, tessalctl status shows slot B running" boot_has 3 'status-text running slot:  B (/dev/sda3)'
check "and the restarted daemon idle" boot_has 3 'status-text daemon:        idle'
check "with no update of its own yet" boot_has 3 'status-text last update:   none since the daemon started'
check "the guest restarted once more" in_order "VMTEST restart" "reboot: Restarting system"

echo "Seventh boot (slot B stays):"
check "slot B came up on /dev/sda3, in a new boot" \
  bash -c "[[ '$(field 4 boot root)' == /dev/sda3 && -n '$id4' && '$id4' != '$id3' ]]"
check "the blessing found nothing to do" boot_has 4 'bless active: slot B is running; no trial to bless|'
check "the guest finished its checks" boot_has 4 "done"

echo "Disk file after power-off:"
export MTOOLS_SKIP_CHECK=1
grubenv=$(mtype -i "$disk@@${esp_start}M" ::/grubenv 2>/dev/null | grep -a '^[a-z_]*=.' | tr '\n' ' ')
check "grubenv on the EFI partition: saved entry B, last good B, no trial" \
  equals "$grubenv" "saved_entry=B tessald_good=B "
partition "$a_start" "$slot_mib" "$run/part-a.img"
check "slot A is byte-for-byte unchanged" cmp "$run/part-a.img" "$run/slot-a.img"
partition "$b_start" "$slot_mib" "$run/part-b.img"
check "slot B holds the served image byte for byte" cmp "$run/part-b.img" "$run/b.img"
check "slot B's root carries the marker B" \
  bash -c "[[ \$(debugfs -R 'cat /etc/tessald-vm-slot' '$run/part-b.img' 2>/dev/null) == B ]]"
rm -f "$run/part-a.img" "$run/part-b.img"
partition "$p_start" "$persist_mib" "$run/part-persist.img"
persist_root=$(debugfs -R 'ls -p /' "$run/part-persist.img" 2>/dev/null)
# debugfs exits 0 even when it read nothing: only a listing that shows the root's own entry says
# anything about what is missing from it.
check "/persist/update.img is gone" \
  bash -c "grep -q '^/2/040[0-7]*/[0-9]*/[0-9]*/\./' <<<'$persist_root' && ! grep -q '/update.img/' <<<'$persist_root'"
check "/persist is readable and still holds what it served" \
  bash -c "debugfs -R 'ls -p /serve' '$run/part-persist.img' 2>/dev/null | grep -q '/b.img/'"
rm -f "$run/part-persist.img"

echo
if ((failures)); then
  echo "vm-test: $failures check(s) failed"
  exit 1
fi
echo "vm-test: every check held"
