#!/usr/bin/env bash
# shellcheck disable=SC2154  # the partition layout comes from layout.env
# Power-cut test of a real update. The whole-machine test's QEMU machine (tests/vm) updates itself
# from slot A to image B, boots B and blesses it, with QEMU's write-logging block driver
# (blklogwrites) between its disk and the disk file; the guest marks in the log where the update
# starts, where the blessing begins and where it has ended. tests/crash/campaign.py then rebuilds
# every crash state of that window from the log (each flush, and sampled subsets of the writes
# between flushes) and asks real GRUB (grub-emu) which slot each boots and whether that slot is
# whole: there must be none that is not. Three of those states are then booted for real and must
# come up on the slot the check predicted, and each boot runs a new update: the one in the middle
# of the slot write with a daemon whose slot flush is taken out (built here from a patched copy of
# the source), the one after the slot flush with a boot-default switch that writes the environment
# in two steps, both recorded, and the campaign must find bad states in both; the one right after
# the switch reached the disk with the real daemon, to its end.
# Run as root:  bash scripts/crash-test.sh [--long] [--console]
#   --long                  a longer campaign: more sampled subsets per flush epoch (100, not 20)
#   --console               stream each machine's serial console while it runs
#   TESSALD_CRASH_SAMPLES=N random subsets per flush epoch
#   TESSALD_VM_WORK, TESSALD_VM_ACCEL, TESSALD_VM_DISK, TESSALD_VM_DEB   as for scripts/vm-test.sh
#   TESSALD_CRASH_TIMEOUT=S       hard limit for the whole test (default 3000)
#   TESSALD_CRASH_RUN_TIMEOUT=S   hard limit for each machine run (default 900)
# Nothing is mounted and no loop device is used on the host; the guest has no network device.
set -euo pipefail

if [[ -z ${TESSALD_CRASH_UNDER_LIMIT:-} ]]; then
  export TESSALD_CRASH_UNDER_LIMIT=1
  exec timeout --kill-after=30 "${TESSALD_CRASH_TIMEOUT:-3000}" bash "$0" "$@"
fi

repo=$(cd "$(dirname "$0")/.." && pwd)
source "$repo/scripts/build-dirs.sh"
vm=$repo/tests/vm
crash=$repo/tests/crash
work=${TESSALD_VM_WORK:-/var/tmp/tessald-vm}
run=$work/crash
accel=${TESSALD_VM_ACCEL:-tcg}
run_timeout=${TESSALD_CRASH_RUN_TIMEOUT:-900}
samples=${TESSALD_CRASH_SAMPLES:-20}
console=0
for arg in "$@"; do
  case $arg in
  --long) samples=${TESSALD_CRASH_SAMPLES:-100} ;;
  --console) console=1 ;;
  *) echo "usage: crash-test.sh [--long] [--console]" >&2; exit 2 ;;
  esac
done

if [[ $(id -u) != 0 ]]; then
  echo "crash-test: run as root" >&2
  exit 2
fi
mkdir -p "$work"

qemu_pid=
stream_pid=
daemon_build_pid=
# shellcheck disable=SC2317  # called by the EXIT trap
cleanup() {
  if [[ -n $stream_pid ]]; then kill "$stream_pid" 2>/dev/null || true; fi
  if [[ -n $daemon_build_pid ]] && kill -0 "$daemon_build_pid" 2>/dev/null; then
    kill -TERM -- "-$daemon_build_pid" 2>/dev/null || true
  fi
  if [[ -n $qemu_pid ]] && kill -0 "$qemu_pid" 2>/dev/null; then
    echo "crash-test: stopping QEMU (pid $qemu_pid)" >&2
    kill -KILL "$qemu_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'exit 124' TERM INT

started=$(date +%s)
# shellcheck source=tests/vm/steps.sh
source "$vm/steps.sh"

# machine NAME DISK MODE LOG BOOTS [QEMU OPTIONS...]: runs the test machine on DISK with the guest's
# power-cut test MODE (tests/vm/guest/tessald-crash-test) until it powers itself off, or, with
# BOOTS=1, until its first restart, which is where an update ends. Every boot is a QEMU process of
# its own (-no-reboot; the next starts on the same disk and firmware variables, as after a power
# cycle): across a warm reset TCG keeps the code it translated before, and a GRUB starting over it
# has been seen to crawl for many minutes. With LOG set, every write and flush the disk completes
# is recorded there, each boot appending to the record. Leaves the console in $run/NAME.console;
# fails when the machine does not end by itself in time or boots more often than BOOTS.
machine() {
  local name=$1 disk=$2 mode=$3 log=$4 boots=$5
  shift 5
  [[ -n $log ]] && : >"$log"
  cp /usr/share/OVMF/OVMF_VARS_4M.fd "$run/vars.fd"
  : >"$run/$name.serial"
  local deadline=$(($(date +%s) + run_timeout)) verdict= stuck boot=0 qemu_status boot_log=$run/$name.boot.serial
  while :; do
    boot=$((boot + 1))
    local drive=(-blockdev "driver=file,filename=$disk,node-name=disk-file") node=disk-file
    if [[ -n $log ]]; then
      # The first boot starts the record; the sector size of a record that goes on is its own.
      local record=log-sector-size=512
      ((boot > 1)) && record=log-append=on
      drive+=(-blockdev "driver=file,filename=$log,node-name=log-file"
        -blockdev "driver=blklogwrites,file=disk-file,log=log-file,$record,node-name=logged")
      node=logged
    fi
    : >"$boot_log"
    # The disk has a volatile write cache, as most do: the guest flushes it, and the log shows where.
    nice -n 10 qemu-system-x86_64 -machine q35,accel="$accel" -smp 1 -m 768 \
      -nodefaults -no-user-config -display none -vga none -nic none -no-reboot \
      -drive if=pflash,format=raw,unit=0,readonly=on,file=/usr/share/OVMF/OVMF_CODE_4M.fd \
      -drive if=pflash,format=raw,unit=1,file="$run/vars.fd" \
      "${drive[@]}" -device "$(machine_disk_device "$node" write-cache=on)" \
      -fw_cfg name=opt/tessald/crash-mode,string="$mode" "$@" \
      -serial file:"$boot_log" >>"$run/$name.qemu" 2>&1 &
    qemu_pid=$!
    if [[ $console == 1 ]]; then
      tail -n +1 -F --pid="$qemu_pid" "$boot_log" &
      stream_pid=$!
    fi
    # A boot that shows a state it cannot leave (emergency mode, a panic that does not restart)
    # ends the run at once.
    while kill -0 "$qemu_pid" 2>/dev/null; do
      if (($(date +%s) > deadline)); then verdict="machine still running after ${run_timeout}s"; break; fi
      if stuck=$(console_stuck "$boot_log"); then verdict="boot $boot cannot go on: $stuck"; break; fi
      sleep 2
    done
    [[ -n $verdict ]] && kill -KILL "$qemu_pid" 2>/dev/null
    qemu_status=0
    wait "$qemu_pid" 2>/dev/null || qemu_status=$?
    qemu_pid=
    if [[ -n $stream_pid ]]; then
      wait "$stream_pid" 2>/dev/null || true
      stream_pid=
    fi
    cat "$boot_log" >>"$run/$name.serial"
    [[ -n $verdict ]] && break
    if ((qemu_status != 0)); then verdict="qemu exited with status $qemu_status on boot $boot"; break; fi
    grep -aq 'reboot: Power down' "$boot_log" && break
    if ((boot == boots)); then
      ((boots > 1)) && verdict="more than $boots boot(s)"
      break
    fi
  done
  rm -f "$boot_log"
  tr -d '\r' <"$run/$name.serial" | sed 's/\x1b\[[0-9;=?]*[A-Za-z]//g' >"$run/$name.console"
  rm -f "$run/$name.serial" "$run/vars.fd"
  if [[ -n $verdict ]]; then
    echo "FAIL  $name: $verdict (console: $run/$name.console); its last lines:"
    console_tail "$run/$name.console" 30
    failures=$((failures + 1))
    return 1
  fi
}

# The lines the guest's test wrote on the console of run NAME, without the "CRASHTEST " prefix.
said() { sed -n 's/^CRASHTEST //p' "$run/$1.console"; }
# Each grep reads its input to the end (no -q): under pipefail a grep that quits at its first match
# fails the check whenever the writer is still writing, by the writer's SIGPIPE.
said_line() { said "$1" | grep -axF -- "$2" >/dev/null; }
said_prefix() { said "$1" | grep -aF -- "$2" >/dev/null; }
# Run NAME's update started, tessalctl reported no failure (a successful update restarts the
# machine while the call is open; it may get to say rc=0 first) and the machine restarted.
updated_to_restart() {
  said_line "$1" "mark update-start rc=0" && ! said "$1" | grep -a '^update-call rc=[1-9]' >/dev/null &&
    grep -aq 'reboot: Restarting system' "$run/$1.console"
}

partition_equals() { # disk start_mib size_mib image
  cmp <(dd if="$1" bs=1M skip="$2" count="$3" status=none) "$4"
}
grubenv_of() { # disk: the environment block's variables that are set, sorted, in one line
  MTOOLS_SKIP_CHECK=1 mtype -i "$1@@${esp_start}M" ::/grubenv | grep -a '^[a-z_]*=.' | sort | tr '\n' ' '
}
judge() { # disk: the judge's verdict on it ("GRUB boots A; ..."), good or not
  python3 "$crash/judge.py" "$run/layout.env" "$1" "$run/slot-a.img" "$run/b.img" || true
}
# campaign NAME LOG DISK_AT_START UNTIL: the campaign's report, every state's verdict included, in
# $run/NAME.campaign; its status.
campaign() {
  local status=0
  PYTHONDONTWRITEBYTECODE=1 nice -n 5 python3 "$crash/campaign.py" --write-log "$write_log" --log "$2" \
    --disk "$3" --layout "$run/layout.env" --slot-a "$run/slot-a.img" --slot-b "$run/b.img" \
    --until "$4" --samples "$samples" --work "$run" --verbose >"$run/$1.campaign" 2>&1 || status=$?
  return "$status"
}
# The campaign's counts, and its first bad states.
campaign_summary() { # NAME
  { grep -a '^BAD ' "$run/$1.campaign" || true; } | head -n 3 | sed 's/^/      /'
  if (($(grep -ac '^BAD ' "$run/$1.campaign") > 3)); then echo "      ..."; fi
  sed -n '/^crash states checked, by phase:/,$p' "$run/$1.campaign" | sed 's/^/    /'
}

stage "install packages"
install_packages qemu-system-x86 ovmf debootstrap mtools dosfstools grub-efi-amd64-bin \
  grub2-common grub-emu e2fsprogs fdisk python3 git

stage "build write-log and the package"
# write-log is a test tool: it lives in the test build, which scripts/test.sh has built already.
if [[ ! -f $repo/$build_test/CMakeCache.txt ]]; then
  cmake -S "$repo" -B "$repo/$build_test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALD_WERROR=ON >&2
fi
cmake --build "$repo/$build_test" --target write-log -j"$(nproc)" >&2
write_log=$repo/$build_test/tests/crash/write-log
if [[ -n ${TESSALD_VM_DEB:-} ]]; then
  deb=$TESSALD_VM_DEB
else
  deb=$(bash "$repo/scripts/package.sh" | tail -n1)
fi
echo "package: $deb" >&2

stage "patch a copy of the daemon: no slot flush"
# A copy of the source in which RealHost::FlushFile and the slot record's fsyncs do nothing, built in Release (the daemon
# only) beside the next stages, at low priority; the copy and its build stay in the work directory,
# so a second run builds only what changed.
patched=$work/crash-daemon
rm -rf "$patched/src"
mkdir -p "$patched/src"
git -C "$repo" ls-files -z --cached --others --exclude-standard |
  (cd "$repo" && tar --null -T - -cf -) | tar -xf - -C "$patched/src"
host_source=$patched/src/cmd/agent/server/real_host.cpp
sed -i 's|RealHost::FlushFile(const std::string& path) { return FsyncFile(path); }|RealHost::FlushFile(const std::string\&) { return {}; }|' \
  "$host_source"
if ! grep -qF 'RealHost::FlushFile(const std::string&) { return {}; }' "$host_source"; then
  echo "crash-test: RealHost::FlushFile is no longer what this script takes out; update the script" >&2
  exit 1
fi
# The slot record's fsyncs, between the slot write and the switch, flush the whole disk's cache as
# well: taken out too, or they would flush the slot in the slot flush's place.
record_source=$patched/src/lib/records/slot_record.cpp
sed -i 's|::fsync(fd.get())|0|g' "$record_source"
if grep -qF '::fsync(' "$record_source"; then
  echo "crash-test: the slot record flushes in a way this script does not take out; update the script" >&2
  exit 1
fi
unflushed_daemon=$patched/build/tessald
rm -f "$unflushed_daemon"
# In a session of its own, so that the exit trap can stop the whole build by its process group.
# shellcheck disable=SC2016  # the inner shell expands its own arguments
setsid --wait nice -n 19 bash -c 'cmake -S "$1/src" -B "$1/build" -DCMAKE_BUILD_TYPE=Release -DTESSALD_TESTS=OFF &&
  cmake --build "$1/build" --target tessald -j"$(nproc)"' build "$patched" >"$patched/build.log" 2>&1 &
daemon_build_pid=$!
daemon_build_started=$(date +%s)

# The guest comes from the mirror the host's own apt sources use for bookworm's main.
mirror=$(apt-cache policy | awk '$3 == "bookworm/main" && $4 == "amd64" { print $2; exit }')
mirror=${mirror:-http://deb.debian.org/debian}

stage "guest base (debootstrap, cached)"
base=$(bash "$vm/guest-base.sh" "$work" "$mirror")

stage "guest root and disk image"
rm -rf "$run"
mkdir -p "$run"
kver=$(bash "$vm/guest-root.sh" "$base" "$deb" "$run/root")
bash "$vm/make-disk.sh" "$run/root" "$kver" "$run" >&2
rm -rf "$run/root"
mv "$run/disk.img" "$run/start.img"
# Partition offsets and sizes in MiB: esp_start, a_start, b_start, slot_mib, p_start, persist_mib.
# shellcheck disable=SC1091
source "$run/layout.env"

stage "record: update A -> B, first boot of B, blessing"
cp --sparse=always "$run/start.img" "$run/record.img"
if machine record "$run/record.img" "update A" "$run/record.log" 2; then
  check "the guest marked the update's start" said_line record "mark update-start rc=0"
  check "slot B came up after the update and was blessed" said_line record \
    "bless active: slot B booted on trial and is now the last good slot|"
  check "the guest marked the blessing's end" said_line record "mark blessed rc=0"
  check "the machine powered itself off" grep -aq 'reboot: Power down' "$run/record.console"
  check "slot B holds image B" partition_equals "$run/record.img" "$b_start" "$slot_mib" "$run/b.img"
  check "the environment block says B, last good B" equals "$(grubenv_of "$run/record.img")" "saved_entry=B tessald_good=B "
fi
rm -f "$run/record.img"

stage "campaign over the record"
campaign main "$run/record.log" "$run/start.img" blessed && status=0 || status=$?
echo "Campaign over the recorded update (samples per flush epoch: $samples):"
campaign_summary main
check "every crash state boots a whole slot GRUB may boot (0 bad)" \
  bash -c "(($status == 0)) && grep -aq '^crash states: [0-9]* checked, 0 bad$' '$run/main.campaign'"

# crash_state POINT SLOT WHAT: rebuilds the crash state at POINT of the recorded update into
# $run/POINT.img (and a copy $run/POINT-start.img, the disk as a record made from it starts) and
# checks that the judge says GRUB boots SLOT there, whole; leaves the slot it says in $predicted.
predicted=
crash_state() {
  local entries verdict
  entries=$(python3 "$crash/campaign.py" --write-log "$write_log" --log "$run/record.log" \
    --layout "$run/layout.env" --prefix-of "$1")
  cp --sparse=always "$run/start.img" "$run/$1.img"
  "$write_log" apply "$run/record.log" "$run/$1.img" "$entries"
  cp --sparse=always "$run/$1.img" "$run/$1-start.img"
  verdict=$(judge "$run/$1.img")
  echo "Crash state $1 (log entries $entries): $verdict"
  predicted=$(sed -n 's/^GRUB boots \([A-Z]*\);.*/\1/p' <<<"$verdict")
  check "the judge predicts a whole slot $2 $3" grep -q "^GRUB boots $2; environment block parses; slot $2 is " <<<"$verdict"
}
# The run's first boot came up on the slot predicted, its root the device that the guest's
# tessald.conf names for that slot.
predicted_boot() { # run slot
  said "$1" | grep -aE "^boot slot=$2 root=(/dev/[^ ]+) slot_device=\1 " >/dev/null
}
# The campaign over a failure demo's recording must find bad states.
failure_demo() { # NAME DESCRIPTION
  local status=0
  campaign "$1" "$run/$1.log" "$run/$1-start.img" end || status=$?
  echo "Campaign over the update with $2:"
  campaign_summary "$1"
  check "the campaign finds bad states when $2" \
    bash -c "(($status == 1)) && grep -aqE '^crash states: [0-9]+ checked, [1-9][0-9]* bad$' '$run/$1.campaign'"
}

stage "mid-write state: boot, update without slot flush, campaign"
if ! wait "$daemon_build_pid"; then
  daemon_build_pid=
  echo "crash-test: building the daemon without the slot flush failed:" >&2
  tail -n 40 "$patched/build.log" >&2
  exit 1
fi
daemon_build_pid=
echo "The daemon without the slot flush was built in $(($(stat -c %Y "$unflushed_daemon") - daemon_build_started))s, beside the stages before."
point=mid-write
crash_state $point A "in the middle of the slot write"
if machine $point "$run/$point.img" "update A" "$run/$point.log" 1 \
  -fw_cfg name=opt/tessald/tessald,file="$unflushed_daemon"; then
  check "the state booted for real came up on the slot the judge predicted ($predicted)" predicted_boot $point "$predicted"
  check "the daemon without the slot flush was put in place" said_prefix $point "replaced /usr/sbin/tessald "
  check "its update ran to the machine's restart" updated_to_restart $point
  failure_demo $point "a daemon that does not flush the slot"
fi
rm -f "$run/$point.img" "$run/$point-start.img" "$run/$point.log"

stage "slot-flushed state: boot, update with two-step switch, campaign"
point=slot-flushed
crash_state $point A "after the slot flush, before the switch"
if machine $point "$run/$point.img" "update A" "$run/$point.log" 1 \
  -fw_cfg name=opt/tessald/grub2-set-default,file="$crash/grub2-set-default-in-two-steps"; then
  check "the state booted for real came up on the slot the judge predicted ($predicted)" predicted_boot $point "$predicted"
  check "the two-step switch was put in place" said_prefix $point "replaced /usr/lib/tessald/bin/grub2-set-default "
  check "its update ran to the machine's restart" updated_to_restart $point
  failure_demo $point "a boot-default switch written in two steps"
fi
rm -f "$run/$point.img" "$run/$point-start.img" "$run/$point.log"

stage "switched state: boot, new update to its end"
point=switched
crash_state $point B "right after the switch reached the disk"
if machine $point "$run/$point.img" "update B" "" 1; then
  check "the state booted for real came up on the slot the judge predicted ($predicted)" predicted_boot $point "$predicted"
  check "the blessing marked slot B good" said_line $point \
    "bless active: slot B booted on trial and is now the last good slot|"
  check "the new update ran to the machine's restart" updated_to_restart $point
  check "slot A now holds image B" partition_equals "$run/$point.img" "$a_start" "$slot_mib" "$run/b.img"
  check "the environment block puts A on trial, B last good" equals "$(grubenv_of "$run/$point.img")" \
    "saved_entry=A tessald_good=B tessald_trial=A tessald_tries=3 "
  check "the judge says GRUB boots A, which is whole" equals "$(judge "$run/$point.img")" \
    "GRUB boots A; environment block parses; slot A is image B"
fi
rm -f "$run/$point.img" "$run/$point-start.img"
stage_end

print_stage_timings 64
echo "Whole test: $(($(date +%s) - started))s; consoles and campaign reports in $run"
if ((failures)); then
  echo "crash-test: $failures check(s) failed"
  exit 1
fi
# The record and the disks are only worth keeping to look into a failure.
rm -f "$run"/*.img "$run/record.log"
echo "crash-test: every check held"
