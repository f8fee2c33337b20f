#!/usr/bin/env bash
# shellcheck disable=SC2154  # the partition layout comes from layout.env
# Checks what the guest's ten boots left (see guest/tessald-vm-test): the serial console's GRUB,
# VMTEST and VMCHECK lines and the disk file itself (partitions read with dd, ext4 with debugfs, the EFI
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
# Each grep reads its input to the end (no -q): under pipefail a grep that quits at its first match
# fails the check whenever the writer is still writing, by the writer's SIGPIPE.
boot_has() { boot_lines "$1" | grep -axF -- "$2" >/dev/null; }
boot_matches() { boot_lines "$1" | grep -axE -- "$2" >/dev/null; }
boot_has_prefix() { boot_lines "$1" | grep -aF -- "$2" >/dev/null; }
# boot_has, but "@RECORDS@" in $2 stands for any slot records in tessalctl status --json (their
# URL, digest and time vary from run to run): {"A":null or {...},"B":null or {...}}.
status_has() {
  local before=${2%%@RECORDS@*} after=${2#*@RECORDS@} escape='s/[][\.*^$(){}?+|/]/\\&/g'
  boot_matches "$1" "$(sed "$escape" <<<"$before")"'\{"A":(null|\{[^{}]*\}),"B":(null|\{[^{}]*\})\}'"$(sed "$escape" <<<"$after")"
}
# The console of the Nth boot through GRUB (1-based), from GRUB's welcome to the next one's.
grub_boot() { awk -v n="$1" '/Welcome to GRUB/ { k++ } k == n' "$console"; }
grub_boot_has() { grub_boot "$1" | grep -aF -- "$2" >/dev/null; }
grub_boot_matches() { grub_boot "$1" | grep -aE -- "$2" >/dev/null; }
# The console from the Nth boot's update call to the image $2 until the next boot: tessalctl's own
# lines, unprefixed, are among them.
after_call() { # boot image
  grub_boot "$1" | sed -n "/^VMTEST update-call start image=$2 /,\$p"
}
# The text $2 has (or lacks) a line that matches the extended regular expression $1.
text_has() { grep -aqE -- "$1" <<<"$2"; }
text_lacks() { ! grep -aqE -- "$1" <<<"$2"; }

# The slots as the guest resolves them from its tessald.conf: partitions 2 and 3 of its disk.
guest_disk=/dev/$(machine_disk_name)
dev_a=${guest_disk}2
dev_b=${guest_disk}3
# The slots as the guest's tessald.conf names them, and tessalctl status --json's view of both.
conf_a=/dev/disk/by-partlabel/slot-a
conf_b=/dev/disk/by-partlabel/slot-b
slots_json='"slots":{"A":{"device":"'"$conf_a"'","resolves_to":"'"$dev_a"'"},"B":{"device":"'"$conf_b"'","resolves_to":"'"$dev_b"'"}},'

partition() { # start_mib size_mib out
  dd if="$disk" of="$3" bs=1M skip="$1" count="$2" status=none
}

url_404='http://127.0.0.1:8080/missing.img'
url_b='http://127.0.0.1:8080/b.img'
refusal='refusing to update: slot B is running on trial and is not yet blessed (bless it with "tessalctl bless", or restart to fall back to A)'
# The refusal as an extended regular expression: its characters that have a meaning there escaped.
# shellcheck disable=SC2001,SC2016
refusal_re=$(sed 's/[][\.*^$()+?{}|]/\\&/g' <<<"$refusal")
# The daemon's live state in tessalctl status --json on a boot before any update there, running
# slot $1 and booting $2 by default, as the daemon read them from the machine.
idle() {
  echo '"daemon":{"phase":"idle","image_url":null,"started_unix_ms":null,"bytes_done":0,"bytes_total":null,"running_slot":"'"$1"'","boot_default":"'"$2"'","last_outcome":null}'
}
# Boots through GRUB, and which of them reached the test (boot_lines counts those):
#   GRUB 1 2 3 4 5 6 7 8 9 10
#   test 1 - - - 2 - 3 4 5 6
for n in 1 2 3 4 5 6; do declare "id$n=$(field $n boot boot_id)"; done
fail_id=$(field 1 after-fail boot_id)
refusal_id=$(field 4 after-refusal boot_id)

echo "Machine: $machine_end"
check "the machine powered itself off at the end of the last boot" grep -aq 'reboot: Power down' "$console"
check "exactly ten boots through GRUB" equals "$(grep -ac 'Welcome to GRUB' "$console")" 10
check "six of them reached the test, in slots A, A, A, B, B, B" \
  equals "$(grep -a '^VMTEST boot ' "$console" | grep -oE 'slot=[^ ]*' | tr '\n' ' ')" "slot=A slot=A slot=A slot=B slot=B slot=B "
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
GRUB saved entry: [A] booting: A
GRUB trial: [] tries: [] good: [A] failed: [B]
GRUB saved entry: [B] booting: B
GRUB trial: [B] tries: [2] good: [A] failed: []
GRUB saved entry: [B] booting: B
GRUB trial: [B] tries: [1] good: [A] failed: []
GRUB saved entry: [B] booting: B
GRUB trial: [] tries: [] good: [B] failed: []"
grub_seen=$(grep -a '^GRUB ' "$console")
if [[ $grub_seen == "$grub_want" ]]; then
  echo "PASS  GRUB booted A; B on trial three times; A by itself; B on trial once; A by itself; B on trial twice; B as last good"
else
  echo "FAIL  GRUB's choices, boot by boot:"; diff <(echo "$grub_want") <(echo "$grub_seen") | sed 's/^/      /'
  failures=$((failures + 1))
fi

echo "First boot (slot A):"
check "tessald.conf names the slots by label, and they are partitions 2 and 3 of its disk" \
  boot_has 1 "slots a=$dev_a b=$dev_b"
check "slot A came up on $dev_a" bash -c "[[ '$(field 1 boot root)' == $dev_a ]]"
check "lsblk names / as the mount point of slot A's device" boot_has 1 'lsblk a=[/] b=[]'
check "tessald's service was active and enabled by the package" boot_has 1 'tessald active enabled=enabled'
check "the blessing ran and found no trial" boot_has 1 'bless active: slot A is running; no trial to bless|'
check "tessalctl status: slot A running, no trial, nothing rolled back" boot_has 1 \
  'status rc=0 {"running":{"entry":"A","device":"'"$conf_a"'"},"default":"A","last_good":null,"trial":null,"rolled_back":null,"warning":null,"signatures":{"required":false,"keys":[]},'"$slots_json$(idle A A)"',"records":{"A":null,"B":null},"errors":{}}'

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
# The update to an image on a boot (its number among the boots that reached the test, and through
# GRUB): the call was made, answered no failure, and the machine restarted after it.
updated() { # test boot, GRUB boot, image
  check "the update call was made" boot_has_prefix "$1" "update-call start image=$3 "
  check "no failure was answered to the update call" text_lacks 'tessalctl: update failed' "$(after_call "$2" "$3")"
  call_exit "$1"
  check "the machine restarted by itself after the call" text_has 'reboot: Restarting system' "$(after_call "$2" "$3")"
}

echo "Update to the broken image B:"
updated 1 1 bad.img
check "slot B's kernel panicked three times, when its init exited" \
  equals "$(grep -ac 'Kernel panic - not syncing: Attempted to kill init' "$console")" 3

echo "Fifth boot (slot A again, by GRUB's fallback after three tries):"
check "slot A came up on $dev_a, in a new boot" \
  bash -c "[[ '$(field 2 boot root)' == $dev_a && -n '$id2' && '$id2' != '$id1' ]]"
check "the environment says B's trial failed and A is the default" boot_has 2 \
  'grubenv saved_entry=A tessald_good=A tessald_failed=B tessald_failed_logged=yes '
check "the blessing logged the rollback" boot_has 2 \
  'bless active: the update to slot B was rolled back: it failed its trial, so slot A booted again|'
check "tessalctl status --json reports the rollback" status_has 2 \
  'status rc=0 {"running":{"entry":"A","device":"'"$conf_a"'"},"default":"A","last_good":"A","trial":null,"rolled_back":"B","warning":null,"signatures":{"required":false,"keys":[]},'"$slots_json$(idle A A)"',"records":@RECORDS@,"errors":{}}'
check "tessalctl status says so in words" boot_has 2 'status-text rolled back:   yes, the update to B failed its trial'
echo "Update to the image B without a kernel:"
updated 2 5 nokernel.img

echo "Sixth boot (slot B without a kernel: GRUB falls back at once):"
check "GRUB could not load B's kernel" grub_boot_matches 6 "error: file .?/boot/vmlinuz-[^ ]+.? not found"
check "GRUB went to the fragment's entry" grub_boot_has 6 "Falling back to \`tessald: B did not load, back to A'"
check "no kernel started: GRUB itself restarted the machine" \
  text_lacks 'reboot: |Kernel panic|Welcome to Debian|^VMTEST ' "$(grub_boot 6)"

echo "Seventh boot (slot A again, by the fragment's fallback entry):"
check "slot A came up on $dev_a, in a new boot" \
  bash -c "[[ '$(field 3 boot root)' == $dev_a && -n '$id3' && '$id3' != '$id2' ]]"
check "the environment says B's trial failed and A is the default" boot_has 3 \
  'grubenv saved_entry=A tessald_good=A tessald_failed=B tessald_failed_logged=yes '
check "the blessing logged the rollback" boot_has 3 \
  'bless active: the update to slot B was rolled back: it failed its trial, so slot A booted again|'
check "tessalctl status --json reports the rollback" status_has 3 \
  'status rc=0 {"running":{"entry":"A","device":"'"$conf_a"'"},"default":"A","last_good":"A","trial":null,"rolled_back":"B","warning":null,"signatures":{"required":false,"keys":[]},'"$slots_json$(idle A A)"',"records":@RECORDS@,"errors":{}}'
check "tessalctl status says so in words" boot_has 3 'status-text rolled back:   yes, the update to B failed its trial'
echo "Update to the good image B, its health check armed to fail once:"
check "the check's marker was made" boot_has 3 'check armed: /persist/vmtest-fail-check-once'
updated 3 7 b.img

echo "Eighth boot (the good slot B on trial; its check fails):"
check "slot B came up on $dev_b, in a new boot" \
  bash -c "[[ '$(field 4 boot root)' == $dev_b && -n '$id4' && '$id4' != '$id3' ]]"
check "the slot B marker is there" boot_has 4 'marker B'
check "the health check failed, once, and removed its marker" grub_boot_has 8 'VMCHECK failing once on purpose; marker removed'
check "so boot-complete.target was not reached" boot_matches 4 'checks vm-check=failed boot-complete=(inactive|failed)'
check "and the blessing did not run" boot_has 4 'bless inactive: '
check "the environment says B is on trial with 2 tries left, A last good" boot_has 4 \
  'grubenv saved_entry=B tessald_trial=B tessald_tries=2 tessald_good=A '
check "tessalctl status --json shows the trial" status_has 4 \
  'status rc=0 {"running":{"entry":"B","device":"'"$conf_b"'"},"default":"B","last_good":"A","trial":{"entry":"B","tries_left":2},"rolled_back":null,"warning":null,"signatures":{"required":false,"keys":[]},'"$slots_json$(idle B B)"',"records":@RECORDS@,"errors":{}}'
check "tessalctl status says so in words" boot_has 4 'status-text trial:         B, 2 tries left'
echo "Update while slot B is on trial and not blessed:"
check "tessalctl exited 1 with the refusal" boot_has 4 "refused-call rc=1 out=tessalctl: update failed: $refusal"
check "the daemon answered status 2 with it" boot_matches 4 \
  "refused-raw grpc-status: 2 grpc-message: $refusal_re ?"
check "the environment block was not written (same bytes)" equals "$(field 4 after-refusal grubenv-bytes)" same
check "boot default and trial unchanged" boot_has 4 \
  'after-refusal grubenv saved_entry=B tessald_trial=B tessald_tries=2 tessald_good=A '
check "nothing was downloaded: no image in /persist, its files the same" \
  bash -c "[[ '$(field 4 after-refusal update.img)' == absent && '$(field 4 after-refusal persist-files)' == same ]]"
check "nothing restarted (same boot after the refusal)" bash -c "[[ -n '$id4' && '$refusal_id' == '$id4' ]]"
check "tessalctl status shows the daemon idle after it" boot_has 4 'after-refusal status-text daemon:        idle'
check "and the refusal as the daemon's last update" boot_matches 4 \
  "after-refusal status-text last update:   failed at [0-9-]{10} [0-9:]{8} UTC: $refusal_re \\($url_b\\)"
echo "The trial deadline:"
check "its timer ran with the guest's drop-in: 2 minutes after boot" boot_matches 4 \
  'deadline-timer active .*OnBootUSec=2min.*'
echo "NOTE  the test had made its calls $(field 4 awaiting uptime) s after boot and waited for the deadline"
deadline_line=$(boot_lines 4 | grep -a '^deadline ' | head -n1)
echo "NOTE  the deadline said: ${deadline_line#deadline }"
check "it restarted the trial that was not blessed" grep -aqxE \
  'deadline slot B was not blessed within [0-9]+ minutes? of boot: restarting, so that GRUB tries it again or goes back to slot A' \
  <<<"$deadline_line"
check "the machine restarted while the test waited, which asked for no restart" text_has 'reboot: Restarting system' \
  "$(grub_boot 8 | sed -n '/^VMTEST awaiting the trial deadline/,$p' | grep -av '^VMTEST deadline ')"
check "and the test found nothing wrong" text_lacks '^VMTEST (restart|error)' "$(grub_boot 8)"

echo "Ninth boot (slot B on trial again, one try fewer; blessed):"
check "slot B came up on $dev_b, in a new boot" \
  bash -c "[[ '$(field 5 boot root)' == $dev_b && -n '$id5' && '$id5' != '$id4' ]]"
check "lsblk names / as the mount point of slot B's device" boot_has 5 'lsblk a=[] b=[/]'
check "the slot B marker is there" boot_has 5 'marker B'
check "the health check passed" grub_boot_has 9 'VMCHECK passed'
check "the blessing marked B good" boot_has 5 'bless active: slot B booted on trial and is now the last good slot|'
check "the environment says B is the default and last good, no trial" boot_has 5 \
  'grubenv saved_entry=B tessald_good=B '
check "tessalctl status agrees" status_has 5 \
  'status rc=0 {"running":{"entry":"B","device":"'"$conf_b"'"},"default":"B","last_good":"B","trial":null,"rolled_back":null,"warning":null,"signatures":{"required":false,"keys":[]},'"$slots_json$(idle B B)"',"records":@RECORDS@,"errors":{}}'
check "after the update, tessalctl status shows slot B running" boot_has 5 "status-text running slot:  B ($conf_b)"
check "and the restarted daemon idle" boot_has 5 'status-text daemon:        idle'
check "with no update of its own yet" boot_has 5 'status-text last update:   none since the daemon started'
check "the guest restarted once more" text_has 'reboot: Restarting system' "$(grub_boot 9 | sed -n '/^VMTEST restart$/,$p')"

echo "Tenth boot (slot B stays):"
check "slot B came up on $dev_b, in a new boot" \
  bash -c "[[ '$(field 6 boot root)' == $dev_b && -n '$id6' && '$id6' != '$id5' ]]"
check "the blessing found nothing to do" boot_has 6 'bless active: slot B is running; no trial to bless|'
check "the guest finished its checks" boot_has 6 "done"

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
check "the health check's marker is gone: its removal reached the disk" \
  bash -c "grep -q '/vmtest-refused/' <<<'$persist_root' && ! grep -q '/vmtest-fail-check-once/' <<<'$persist_root'"
check "/persist is readable and still holds what it served" \
  bash -c "debugfs -R 'ls -p /serve' '$run/part-persist.img' 2>/dev/null | grep -q '/b.img/'"
rm -f "$run/part-persist.img"

echo
if ((failures)); then
  echo "vm-test: $failures check(s) failed"
  exit 1
fi
echo "vm-test: every check held"
