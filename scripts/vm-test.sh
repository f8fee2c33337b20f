#!/usr/bin/env bash
# Whole-machine test: a QEMU machine (OVMF, real GRUB with the package's trial-boot fragment, a
# GPT disk whose slots, mounts and GRUB entries are named by partition label, as the guest's
# /etc/tessald/tessald.conf names the slots) boots slot A with the project's Debian package
# installed, fails one update on a 404, updates itself through tessald to an image B whose boot
# fails, tries B three times and comes back to A by itself; updates to an image B without a
# kernel, which fails inside GRUB and comes back to A at once; then it updates to a good image B,
# whose health check fails on its first boot: there an update is refused and the trial deadline
# restarts the machine; on its next try B is blessed, boots once more and powers off. The host then
# checks the serial console and the disk file (tests/vm/check.sh).
# Run as root:  bash scripts/vm-test.sh [--console]
#   --console or TESSALD_VM_CONSOLE=1   stream the guest's serial console while it runs
#   TESSALD_VM_WORK=DIR       work and cache directory (default /var/tmp/tessald-vm)
#   TESSALD_VM_TIMEOUT=S      hard limit for the whole test (default 3000)
#   TESSALD_VM_BOOT_TIMEOUT=S hard limit for the machine run (default 2400)
#   TESSALD_VM_WITHOUT_FALLBACK=1  leave the fragment out of grub.cfg: the checks must then fail
#   TESSALD_VM_ACCEL=kvm      use KVM instead of TCG (only where /dev/kvm works)
#   TESSALD_VM_DISK=ide       attach the disk as IDE (/dev/sda) instead of virtio (/dev/vda)
#   TESSALD_VM_DEB=FILE       use this already built package instead of building it
# Nothing is mounted and no loop device is used on the host; the guest has no network device.
set -euo pipefail

if [[ -z ${TESSALD_VM_UNDER_LIMIT:-} ]]; then
  export TESSALD_VM_UNDER_LIMIT=1
  exec timeout --kill-after=30 "${TESSALD_VM_TIMEOUT:-3000}" bash "$0" "$@"
fi

repo=$(cd "$(dirname "$0")/.." && pwd)
vm=$repo/tests/vm
work=${TESSALD_VM_WORK:-/var/tmp/tessald-vm}
run=$work/run
console=${TESSALD_VM_CONSOLE:-0}
[[ ${1:-} == --console ]] && console=1
boot_timeout=${TESSALD_VM_BOOT_TIMEOUT:-2400}
accel=${TESSALD_VM_ACCEL:-tcg}

if [[ $(id -u) != 0 ]]; then
  echo "vm-test: run as root" >&2
  exit 2
fi
mkdir -p "$work"

qemu_pid=
stream_pid=
# shellcheck disable=SC2317  # called by the EXIT trap
cleanup() {
  if [[ -n $stream_pid ]]; then kill "$stream_pid" 2>/dev/null || true; fi
  if [[ -n $qemu_pid ]] && kill -0 "$qemu_pid" 2>/dev/null; then
    echo "vm-test: stopping QEMU (pid $qemu_pid)" >&2
    kill -KILL "$qemu_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'exit 124' TERM INT

# shellcheck source=tests/vm/steps.sh
source "$vm/steps.sh"

stage "install packages"
install_packages qemu-system-x86 ovmf debootstrap mtools dosfstools grub-efi-amd64-bin \
  grub2-common e2fsprogs fdisk

stage "build package"
if [[ -n ${TESSALD_VM_DEB:-} ]]; then
  deb=$TESSALD_VM_DEB
else
  # The release package, built where every script builds it: its path is the last line.
  deb=$(bash "$repo/scripts/package.sh" | tail -n1)
fi
echo "package: $deb" >&2

# The guest comes from the mirror the host's own apt sources use for bookworm's main.
mirror=$(apt-cache policy | awk '$3 == "bookworm/main" && $4 == "amd64" { print $2; exit }')
mirror=${mirror:-http://deb.debian.org/debian}

stage "guest base (debootstrap, cached)"
base=$(bash "$vm/guest-base.sh" "$work" "$mirror")

stage "guest root (package, test unit, initramfs)"
rm -rf "$run"
mkdir -p "$run"
kver=$(bash "$vm/guest-root.sh" "$base" "$deb" "$run/root")

stage "disk image"
bash "$vm/make-disk.sh" "$run/root" "$kver" "$run"
rm -rf "$run/root"
# The disk as built, before the machine writes to it: the fleet test boots overlays of it.
# shellcheck source=tests/vm/fleet-image.sh
source "$vm/fleet-image.sh"
keep_disk "$run" "$(disk_key "$base" "$deb")" "$work/image"

stage "machine run"
cp /usr/share/OVMF/OVMF_VARS_4M.fd "$run/vars.fd"
: >"$run/serial.log"
# Every boot is a QEMU process of its own: the guest's restart ends it (-no-reboot) and the next
# starts on the same disk and firmware variables, as after a power cycle. Across a warm reset TCG
# keeps the code it translated before, and a GRUB starting over it has been seen to crawl in
# TCG's code invalidation for many minutes without reaching its menu.
# The guest powers itself off at the end of its tenth boot (three of them the broken slot B's,
# which panic and restart after panic=1, and one the slot B without a kernel, which GRUB restarts);
# an eleventh boot ends it early.
deadline=$(($(date +%s) + boot_timeout))
verdict=
stuck=
boots=0
while [[ -z $verdict ]]; do
  if ((boots == 10)); then verdict="more than ten boots"; break; fi
  boots=$((boots + 1))
  boot_log=$run/serial.$boots.log
  : >"$boot_log"
  nice -n 10 qemu-system-x86_64 -machine q35,accel="$accel" -smp 1 -m 768 \
    -nodefaults -no-user-config -display none -vga none -nic none -no-reboot \
    -drive if=pflash,format=raw,unit=0,readonly=on,file=/usr/share/OVMF/OVMF_CODE_4M.fd \
    -drive if=pflash,format=raw,unit=1,file="$run/vars.fd" \
    -drive if=none,id=disk0,format=raw,file="$run/disk.img" \
    -device "$(machine_disk_device disk0)" \
    -serial file:"$boot_log" >>"$run/qemu.out" 2>&1 &
  qemu_pid=$!
  if [[ $console == 1 ]]; then
    tail -n +1 -F --pid="$qemu_pid" "$boot_log" &
    stream_pid=$!
  fi
  # A boot that shows a state it cannot leave (emergency mode, a panic that does not restart) ends
  # the run at once, with the console's last lines, instead of waiting out the bound.
  while kill -0 "$qemu_pid" 2>/dev/null; do
    if (($(date +%s) > deadline)); then verdict="machine still running after ${boot_timeout}s"; break; fi
    if stuck=$(console_stuck "$boot_log"); then verdict="boot $boots cannot go on: $stuck"; break; fi
    sleep 2
  done
  if [[ -n $verdict ]]; then
    kill -KILL "$qemu_pid" 2>/dev/null || true
    echo "vm-test: $verdict; the console's last lines:" >&2
    console_tail "$boot_log" 40 >&2
  fi
  qemu_status=0
  wait "$qemu_pid" || qemu_status=$?
  qemu_pid=
  if [[ -n $stream_pid ]]; then
    wait "$stream_pid" 2>/dev/null || true
    stream_pid=
  fi
  cat "$boot_log" >>"$run/serial.log"
  rm -f "$boot_log"
  [[ -n $verdict ]] && break
  if ((qemu_status != 0)); then verdict="qemu exited with status $qemu_status on boot $boots"; break; fi
  grep -aq 'reboot: Power down' "$run/serial.log" && break
done
tr -d '\r' <"$run/serial.log" | sed 's/\x1b\[[0-9;=?]*[A-Za-z]//g' >"$run/console.txt"

stage "checks"
if [[ -n $stuck ]]; then
  # The rest of the boots never happened: their checks would only repeat the failure.
  echo "FAIL  the machine: $verdict (console: $run/console.txt)"
  result=1
else
  bash "$vm/check.sh" "$run" "${verdict:-powered off after $boots boots}" && result=0 || result=$?
fi
stage_end

print_stage_timings 44
echo "Serial console: $run/console.txt"
# The disk and its reference images are only worth keeping to look into a failure.
if ((result == 0)); then
  rm -f "$run/disk.img" "$run/slot-a.img" "$run/b.img" "$run/bad.img" "$run/nokernel.img" "$run/vars.fd"
fi
exit "$result"
