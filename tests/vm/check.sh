#!/usr/bin/env bash
# shellcheck disable=SC2154  # the partition layout comes from layout.env
# Checks what the guest's two boots left: the serial console's VMTEST lines and the disk file
# itself (partitions read with dd, ext4 with debugfs, the EFI partition with mtools; nothing is
# mounted). Prints one line per check and exits 0 only when every check held.
# Usage: check.sh RUN_DIR MACHINE_END
set -uo pipefail
run=$1
machine_end=$2
console=$run/console.txt
disk=$run/disk.img
# Partition offsets and sizes in MiB: esp_start, a_start, b_start, slot_mib, p_start, persist_mib.
# shellcheck disable=SC1091
source "$run/layout.env"
failures=0

check() { # description, then a command that must succeed
  local what=$1
  shift
  if "$@" >/dev/null 2>&1; then
    echo "PASS  $what"
  else
    echo "FAIL  $what"
    failures=$((failures + 1))
  fi
}

# The first value of KEY=... among the VMTEST lines that start with PREFIX.
field() { # prefix key
  grep -a "^VMTEST $1" "$console" | grep -oE "(^| )$2=[^ ]*" | head -n1 | sed 's/^ //' | cut -d= -f2-
}
has_line() { grep -aqxF -- "$1" "$console"; }
equals() { [[ $1 == "$2" ]]; }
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
boot1=$(grep -a '^VMTEST boot ' "$console" | sed -n 1p)
boot2=$(grep -a '^VMTEST boot ' "$console" | sed -n 2p)
id1=$(grep -oE 'boot_id=[^ ]+' <<<"$boot1" | cut -d= -f2)
id2=$(grep -oE 'boot_id=[^ ]+' <<<"$boot2" | cut -d= -f2)
fail_id=$(field "after-fail" boot_id)

echo "Machine: $machine_end"
check "the machine powered itself off at the end of the second boot" \
  grep -aq 'reboot: Power down' "$console"
check "exactly two boots through GRUB" equals "$(grep -ac 'Welcome to GRUB' "$console")" 2

echo "First boot:"
check "GRUB booted the saved entry A" has_line "GRUB saved entry: [A] booting: A"
check "slot A came up on /dev/sda2" grep -qE '^VMTEST boot slot=A root=/dev/sda2 ' <<<"$boot1"
check "lsblk names / as the mount point of /dev/sda2" \
  grep -aqx 'VMTEST lsblk sda2=\[/\] sda3=\[\]' "$console"
check "tessald's service was active and enabled by the package" \
  grep -aqx 'VMTEST tessald active enabled=enabled' "$console"

echo "Failing update (404):"
check "tessalctl exited 1 with the download error" \
  has_line "VMTEST fail-call rc=1 out=tessalctl: update failed: Get \"$url_404\": unexpected HTTP status 404 Not Found"
check "the daemon answered status 2 with that message" \
  grep -aqiE '^VMTEST fail-raw grpc-status: 2 grpc-message: Get .*unexpected HTTP status 404 Not Found' "$console"
check "GRUB's saved entry stayed A" has_line "VMTEST after-fail grubenv saved_entry=A "
check "nothing restarted (same boot after the failure)" bash -c "[[ -n '$id1' && '$fail_id' == '$id1' ]]"
check "no image file was left in /persist" equals "$(field after-fail update.img)" absent

echo "Update to slot B:"
check "the update call was made" grep -aq '^VMTEST update-call start ' "$console"
# A successful update never answers: the machine restarts while the call is open, so tessalctl
# only gets to report if the connection closed before the reset; then it must have exited 0.
call_end=$(field "update-call rc" rc)
if [[ -z $call_end ]] && grep -aq '^VMTEST update-call start ' "$console"; then
  echo "NOTE  tessalctl was still waiting when the machine restarted (no answer, as a successful update ends)"
else
  check "tessalctl exited 0" equals "$call_end" 0
fi
check "no failure was answered to the update call" \
  bash -c "! sed -n '/^VMTEST update-call start/,\$p' '$console' | grep -aq 'tessalctl: update failed'"
check "the machine restarted by itself after the call" \
  in_order "VMTEST update-call start" "reboot: Restarting system"
check "GRUB then booted the saved entry B" has_line "GRUB saved entry: [B] booting: B"

echo "Second boot:"
check "slot B came up on /dev/sda3" grep -qE '^VMTEST boot slot=B root=/dev/sda3 ' <<<"$boot2"
check "it is a new boot" bash -c "[[ -n '$id2' && '$id2' != '$id1' ]]"
check "lsblk names / as the mount point of /dev/sda3" \
  grep -aqx 'VMTEST lsblk sda2=\[\] sda3=\[/\]' "$console"
check "the slot B marker is there" has_line "VMTEST marker B"
check "the guest sees GRUB's saved entry B" has_line "VMTEST grubenv saved_entry=B "
check "the guest finished its checks" has_line "VMTEST done"

echo "Disk file after power-off:"
export MTOOLS_SKIP_CHECK=1
grubenv=$(mtype -i "$disk@@${esp_start}M" ::/grubenv 2>/dev/null | grep -a '^saved_entry=')
check "grubenv on the EFI partition says saved_entry=B" equals "$grubenv" "saved_entry=B"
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
