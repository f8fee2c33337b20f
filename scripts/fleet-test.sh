#!/usr/bin/env bash
# Fleet test: the rollout playbook as the package installs it (/usr/share/tessald/ansible, taken
# from the built package) updates three QEMU machines through tessald, over SSH. The machines boot
# copy-on-write overlays of the whole-machine test's disk (kept by scripts/vm-test.sh, or built
# here), in the fleet mode that the host passes through QEMU's firmware configuration: the guest
# then runs sshd with the keys the host passed, and no test of its own. Each machine has QEMU's
# user network with restrict=on: SSH from the host's 127.0.0.1 (hostfwd), and the images from a
# server on the host's loopback at http://10.0.2.100:8080 (guestfwd); no other address is reached.
#   1 a rollout whose digest is not the image's: the first machine fails it (the daemon checks the
#     digest before writing anything), the play stops at the first wave, and the other two are
#     never touched: their boot state and slot B, read from the overlays after power-off, are as
#     built;
#   2 the machines boot again; --check says what would happen and changes nothing;
#   3 the rollout of image B in three waves of one: each machine restarts into slot B and is
#     blessed before the next wave starts;
#   4 the same rollout again finds nothing to do at its first look, runs no wave and restarts nothing;
#   5 after power-off, every overlay holds image B in slot B, B the default and last good.
# The role's decisions are also tested without machines first (tests/fleet/role_test.py).
# Run as root:  bash scripts/fleet-test.sh [--console]
#   --console                stream the first machine's serial console while it runs
#   TESSALD_VM_WORK, TESSALD_VM_ACCEL, TESSALD_VM_DISK, TESSALD_VM_DEB   as for scripts/vm-test.sh
#   TESSALD_FLEET_TIMEOUT=S  hard limit for the whole test (default 3000)
# Each boot is a QEMU process of its own, as in scripts/vm-test.sh: a guest restart ends it
# (-no-reboot) and the next starts on the same overlay and firmware variables.
# shellcheck disable=SC2154  # the partition layout comes from layout.env
set -euo pipefail

if [[ -z ${TESSALD_FLEET_UNDER_LIMIT:-} ]]; then
  export TESSALD_FLEET_UNDER_LIMIT=1
  exec timeout --kill-after=30 "${TESSALD_FLEET_TIMEOUT:-3000}" bash "$0" "$@"
fi

repo=$(cd "$(dirname "$0")/.." && pwd)
vm=$repo/tests/vm
fleet=$repo/tests/fleet
work=${TESSALD_VM_WORK:-/var/tmp/tessald-vm}
run=$work/fleet
accel=${TESSALD_VM_ACCEL:-tcg}
console=0
[[ ${1:-} == --console ]] && console=1
machines=(fleet1 fleet2 fleet3)
# Seconds the playbook gives a machine to come back after its update, and again to be blessed.
settle=600

if [[ $(id -u) != 0 ]]; then
  echo "fleet-test: run as root" >&2
  exit 2
fi
mkdir -p "$work"

declare -A loop_pid=()
server_pid=
stream_pid=
# shellcheck disable=SC2317  # called by the EXIT trap
cleanup() {
  local name pid
  if [[ -n $stream_pid ]]; then kill "$stream_pid" 2>/dev/null || true; fi
  for name in "${!loop_pid[@]}"; do
    kill "${loop_pid[$name]}" 2>/dev/null || true
    pid=$(cat "$run/$name/qemu.pid" 2>/dev/null || true)
    if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
      echo "fleet-test: stopping QEMU of $name (pid $pid)" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT
trap 'exit 124' TERM INT

started=$(date +%s)
# shellcheck source=tests/vm/steps.sh
source "$vm/steps.sh"
# shellcheck source=tests/vm/fleet-image.sh
source "$vm/fleet-image.sh"

stage "install packages"
install_packages qemu-system-x86 qemu-utils ovmf debootstrap mtools dosfstools \
  grub-efi-amd64-bin grub2-common e2fsprogs fdisk ansible-core openssh-client socat python3

stage "build package"
if [[ -n ${TESSALD_VM_DEB:-} ]]; then
  deb=$TESSALD_VM_DEB
else
  deb=$(bash "$repo/scripts/package.sh" | tail -n1)
fi
echo "package: $deb" >&2
rm -rf "$run"
mkdir -p "$run"
# The playbook and role as the package installs them.
dpkg-deb -x "$deb" "$run/package"
playbook=$run/package/usr/share/tessald/ansible/rollout.yml

stage "role and playbook, without machines"
python3 "$fleet/role_test.py" || failures=$((failures + 1))

stage "disk image (the VM test's, or built here)"
mirror=$(apt-cache policy | awk '$3 == "bookworm/main" && $4 == "amd64" { print $2; exit }')
mirror=${mirror:-http://deb.debian.org/debian}
base=$(bash "$vm/guest-base.sh" "$work" "$mirror")
key=$(disk_key "$base" "$deb")
image=$work/image
if kept_disk_is "$image" "$key"; then
  echo "the disk the VM test built from the same package and files: $image" >&2
else
  echo "no disk kept for this package and these files: building one" >&2
  rm -rf "$run/build"
  mkdir -p "$run/build"
  kver=$(bash "$vm/guest-root.sh" "$base" "$deb" "$run/build/root")
  bash "$vm/make-disk.sh" "$run/build/root" "$kver" "$run/build" >&2
  rm -rf "$run/build/root"
  keep_disk "$run/build" "$key" "$image"
  rm -rf "$run/build"
fi
# Partition offsets and sizes in MiB: esp_start, a_start, b_start, slot_mib, p_start, persist_mib.
# shellcheck disable=SC1091
source "$image/layout.env"
# The slots as the guests resolve them from their tessald.conf: partitions 2 and 3 of their disk.
dev_a=/dev/$(machine_disk_name)2
dev_b=/dev/$(machine_disk_name)3

stage "keys, overlays and the image server"
ssh-keygen -q -t ed25519 -N '' -C tessald-fleet-test -f "$run/client_key"
mkdir -p "$run/serve"
ln "$image/b.img" "$run/serve/b.img"
sha_b=$(sha256sum "$run/serve/b.img" | cut -d' ' -f1)
sha_wrong=$(printf 'not image B' | sha256sum | cut -d' ' -f1)
# The server listens on a free port of the host's loopback; every machine reaches it as
# 10.0.2.100:8080, through a socat that QEMU starts for each connection the guest makes.
timeout "${TESSALD_FLEET_TIMEOUT:-3000}" python3 - "$run/serve" "$run/http.port" 2>"$run/http.log" <<'EOF' &
import functools, http.server, os, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
with open(sys.argv[2] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(sys.argv[2] + ".tmp", sys.argv[2])
server.serve_forever()
EOF
server_pid=$!
for _ in $(seq 50); do [[ -s $run/http.port ]] && break; sleep 0.2; done
http_port=$(cat "$run/http.port")
# Free ports on the loopback for each machine's SSH.
mapfile -t ssh_ports < <(python3 -c '
import socket
socks = [socket.socket() for _ in range(3)]
for s in socks: s.bind(("127.0.0.1", 0))
for s in socks: print(s.getsockname()[1])')
declare -A port=()
: >"$run/known_hosts"
{
  echo "[tessald]"
  for i in "${!machines[@]}"; do
    name=${machines[$i]}
    port[$name]=${ssh_ports[$i]}
    mkdir -p "$run/$name"
    ssh-keygen -q -t ed25519 -N '' -C "$name" -f "$run/$name/host_key"
    echo "[127.0.0.1]:${port[$name]} $(cut -d' ' -f1,2 "$run/$name/host_key.pub")" >>"$run/known_hosts"
    qemu-img create -q -f qcow2 -F raw -b "$image/disk.img" "$run/$name/disk.qcow2"
    cp /usr/share/OVMF/OVMF_VARS_4M.fd "$run/$name/vars.fd"
    echo "$name ansible_host=127.0.0.1 ansible_port=${port[$name]}"
  done
  cat <<EOF
[tessald:vars]
ansible_user=root
ansible_ssh_private_key_file=$run/client_key
ansible_ssh_common_args='-F /dev/null -o UserKnownHostsFile=$run/known_hosts -o StrictHostKeyChecking=yes'
ansible_python_interpreter=/usr/bin/python3
# The machines' root is read-only: Ansible's files go to their /tmp.
ansible_remote_tmp=/tmp/.ansible
# Image B carries the marker B, slot A's system the marker A: the version each runs.
tessald_running_version_command=cat /etc/tessald-vm-slot
tessald_settle_timeout=$settle
EOF
} >"$run/inventory"
export ANSIBLE_HOME=$run/ansible ANSIBLE_LOCAL_TEMP=$run/ansible/tmp ANSIBLE_SSH_CONTROL_PATH_DIR=$run/ansible/cp
export ANSIBLE_NOCOLOR=1 ANSIBLE_CALLBACK_RESULT_FORMAT=json ANSIBLE_CALLBACK_FORMAT_PRETTY=false
export ANSIBLE_PIPELINING=true ANSIBLE_RETRY_FILES_ENABLED=false

# start NAME: boots the machine NAME in the background until it powers itself off, each boot a
# QEMU process of its own; the console of every boot is appended to $run/NAME/console.log.
start() {
  local name=$1
  boot_loop "$name" &
  loop_pid[$name]=$!
  if [[ $console == 1 && $name == "${machines[0]}" && -z $stream_pid ]]; then
    # Each boot's console starts the file over; tail follows it across.
    tail -n +1 -F "$run/$name/boot.serial" 2>/dev/null &
    stream_pid=$!
  fi
}
# shellcheck disable=SC2317  # runs in the background, started by start
boot_loop() {
  local name=$1 dir=$run/$1 qemu status boot stuck
  trap 'kill -KILL "$qemu" 2>/dev/null; exit 1' TERM
  while :; do
    boot=$(($(cat "$dir/boots" 2>/dev/null || echo 0) + 1))
    echo "$boot" >"$dir/boots"
    : >"$dir/boot.serial"
    nice -n 10 qemu-system-x86_64 -machine q35,accel="$accel" -smp 1 -m 768 \
      -nodefaults -no-user-config -display none -vga none -no-reboot \
      -drive if=pflash,format=raw,unit=0,readonly=on,file=/usr/share/OVMF/OVMF_CODE_4M.fd \
      -drive if=pflash,format=raw,unit=1,file="$dir/vars.fd" \
      -drive if=none,id=disk0,format=qcow2,file="$dir/disk.qcow2" \
      -device "$(machine_disk_device disk0)" \
      -netdev "user,id=net0,restrict=on,hostfwd=tcp:127.0.0.1:${port[$name]}-:22,guestfwd=tcp:10.0.2.100:8080-cmd:socat - TCP:127.0.0.1:$http_port" \
      -device virtio-net-pci,netdev=net0,romfile= \
      -fw_cfg name=opt/tessald/fleet-mode,string=fleet \
      -fw_cfg name=opt/tessald/fleet-host-key,file="$dir/host_key" \
      -fw_cfg name=opt/tessald/fleet-authorized-keys,file="$run/client_key.pub" \
      -serial file:"$dir/boot.serial" >>"$dir/qemu.out" 2>&1 &
    qemu=$!
    echo "$qemu" >"$dir/qemu.pid"
    # A boot that shows a state it cannot leave (emergency mode, a panic that does not restart)
    # ends the machine at once, with the console's last lines as its verdict.
    stuck=
    while kill -0 "$qemu" 2>/dev/null; do
      if stuck=$(console_stuck "$dir/boot.serial"); then
        kill -KILL "$qemu" 2>/dev/null || true
        break
      fi
      sleep 2
    done
    status=0
    wait "$qemu" || status=$?
    tr -d '\r' <"$dir/boot.serial" | sed 's/\x1b\[[0-9;=?]*[A-Za-z]//g' >>"$dir/console.log"
    if [[ -n $stuck ]]; then
      { echo "boot $boot cannot go on: $stuck; the console's last lines:"; console_tail "$dir/boot.serial" 30; } >"$dir/verdict"
      return 1
    fi
    if ((status != 0)); then
      echo "qemu exited with status $status on boot $boot" >"$dir/verdict"
      return 1
    fi
    grep -aq 'reboot: Power down' "$dir/boot.serial" && return 0
  done
}

guest() { # NAME COMMAND...: runs COMMAND on the machine NAME over SSH
  local name=$1
  shift
  timeout 60 ssh -F /dev/null -i "$run/client_key" -o UserKnownHostsFile="$run/known_hosts" \
    -o StrictHostKeyChecking=yes -o BatchMode=yes -o ConnectTimeout=10 -p "${port[$name]}" root@127.0.0.1 "$@"
}

# Waits until every machine answers over SSH; fails when one does not within LIMIT seconds.
await_machines() { # limit
  local name deadline=$(($(date +%s) + $1))
  for name in "${machines[@]}"; do
    until guest "$name" true >/dev/null 2>&1; do
      if (($(date +%s) > deadline)) || ! kill -0 "${loop_pid[$name]}" 2>/dev/null; then
        echo "FAIL  $name did not answer over SSH within $1 s: $(cat "$run/$name/verdict" 2>/dev/null || true)"
        failures=$((failures + 1))
        return 1
      fi
      sleep 3
    done
  done
}

# Powers every machine off over SSH and waits for its QEMU to end.
power_off() {
  local name deadline
  for name in "${machines[@]}"; do guest "$name" systemctl poweroff >/dev/null 2>&1 || true; done
  deadline=$(($(date +%s) + 180))
  for name in "${machines[@]}"; do
    while kill -0 "${loop_pid[$name]}" 2>/dev/null && (($(date +%s) <= deadline)); do sleep 1; done
    kill "${loop_pid[$name]}" 2>/dev/null || true
    if ! wait "${loop_pid[$name]}"; then
      echo "FAIL  $name did not power off by itself: $(cat "$run/$name/verdict" 2>/dev/null || echo still running)"
      failures=$((failures + 1))
    fi
    unset "loop_pid[$name]"
  done
}

# Ends the test at once when a machine ended by itself with a verdict (a boot it cannot leave, or
# QEMU failing): nothing that waits for it can succeed any more.
stop_on_a_stuck_machine() {
  local name
  for name in "${machines[@]}"; do
    if [[ -s $run/$name/verdict ]]; then
      echo "FAIL  $name: $(cat "$run/$name/verdict")"
      exit 1
    fi
  done
}

rollout() { # LOG ARGS...: the packaged playbook over the three machines, its output in LOG; its status
  local log=$1
  shift
  local status=0 pid
  timeout 2400 ansible-playbook -i "$run/inventory" "$playbook" -e tessald_image_url=http://10.0.2.100:8080/b.img \
    -e tessald_image_version=B "$@" >"$run/$log" 2>&1 &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    if [[ -n $(cat "$run"/fleet*/verdict 2>/dev/null) ]]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" || true
      stop_on_a_stuck_machine
    fi
    sleep 2
  done
  wait "$pid" || status=$?
  return "$status"
}

# Reading the overlays after power-off (nothing is mounted): a partition of machine NAME, as the
# machine left it or as built.
partition_of() { # NAME START_MIB SIZE_MIB OUT
  # qemu-img dd counts the blocks it skips among those it copies.
  qemu-img dd -f qcow2 -O raw bs=1M skip="$2" count=$(($2 + $3)) if="$run/$1/disk.qcow2" of="$4"
}
built_partition() { # START_MIB SIZE_MIB OUT
  dd if="$image/disk.img" of="$3" bs=1M skip="$1" count="$2" status=none
}
grubenv_of() { # NAME: the environment block's variables that are set, in one line
  partition_of "$1" "$esp_start" "$esp_mib" "$run/esp.img"
  MTOOLS_SKIP_CHECK=1 mtype -i "$run/esp.img" ::/grubenv | grep -a '^[a-z_]*=.' | tr '\n' ' '
  rm -f "$run/esp.img"
}
slot_b_is() { # NAME REFERENCE: slot B of NAME's overlay is byte for byte REFERENCE
  partition_of "$1" "$b_start" "$slot_mib" "$run/part.img" && cmp -s "$run/part.img" "$2"
  local same=$?
  rm -f "$run/part.img"
  return "$same"
}
persist_lacks_update_img() { # NAME: /persist holds no update.img (its root listing read with debugfs)
  local listing
  partition_of "$1" "$p_start" "$persist_mib" "$run/persist.img"
  listing=$(debugfs -R 'ls -p /' "$run/persist.img" 2>/dev/null)
  rm -f "$run/persist.img"
  grep -q '/serve/' <<<"$listing" && ! grep -q '/update.img/' <<<"$listing"
}
status_of() { guest "$1" tessalctl status --json; }
text_has() { grep -qF -- "$2" <<<"$1"; }
# The slot and root device of each boot of machine NAME that has ended, as its fleet unit said them.
# Each root must be the device the guest's tessald.conf names for its slot (a boot where it is not
# shows as "?").
boots_of() {
  sed -n 's/^FLEET boot slot=\([AB]\) root=\([^ ]*\) slot_device=\2 .*/\1:\2/p; t; s/^FLEET boot .*/?/p' \
    "$run/$1/console.log" | tr '\n' ' '
}
log_has() { grep -aqE -- "$2" "$run/$1"; }
log_lacks() { ! grep -aqE -- "$2" "$run/$1"; }
plays_in() { grep -ac '^PLAY \[' "$run/$1"; }
# The log's waves: what follows the playbook's first look at every machine (its first play), as a
# log of its own beside it (LOG.waves), which the checks below name.
waves_of() { # LOG
  awk '/^PLAY \[/ { n++ } n >= 2' "$run/$1" >"$run/$1.waves"
  echo "$1.waves"
}
# The first line of log LOG matching the extended regular expression RE (0 when none).
line_of() {
  local n
  n=$(grep -anE -- "$2" "$run/$1" | head -n1 | cut -d: -f1)
  echo "${n:-0}"
}
before() { # LOG RE1 RE2: RE1's first line comes before RE2's
  local a b
  a=$(line_of "$1" "$2")
  b=$(line_of "$1" "$3")
  ((a > 0 && b > 0 && a < b))
}

stage "boot three machines on slot A"
for name in "${machines[@]}"; do start "$name"; done
await_machines 900 || exit 1
echo "NOTE  all three answered over SSH $(($(date +%s) - stage_started)) s after their start, booted side by side"

stage "rollout with a digest that is not image B's"
echo "Rollout with a digest that is not image B's (log: $run/wrong-digest.log):"
rollout wrong-digest.log -e tessald_image_sha256="$sha_wrong" && status=0 || status=$?
check "ansible-playbook fails (exit 2)" equals "$status" 2
check "the first machine failed with tessalctl's words: the digest does not match" log_has wrong-digest.log \
  "^fatal: \[fleet1\]: FAILED! => .*not updated: tessalctl: update failed: image digest mismatch: want sha256:$sha_wrong, got sha256:$sha_b"
check "the play stopped at the first wave" equals "$(plays_in "$(waves_of wrong-digest.log)")" 1
check "the other two machines were only looked at: never named in a wave" \
  log_lacks "$(waves_of wrong-digest.log)" '\[fleet[23]\]'

stage "power off; read the overlays"
power_off
echo "After power-off:"
for name in "${machines[@]}"; do
  check "$name: the boot state is as built (saved entry A, no trial)" equals "$(grubenv_of "$name")" "saved_entry=A "
  built_partition "$b_start" "$slot_mib" "$run/built-b.img"
  check "$name: slot B is as built" slot_b_is "$name" "$run/built-b.img"
done
rm -f "$run/built-b.img"
check "fleet1: the daemon kept no download in /persist" persist_lacks_update_img fleet1

stage "boot again; rollout --check"
for name in "${machines[@]}"; do start "$name"; done
await_machines 900 || exit 1
echo "Rollout --check (log: $run/check.log):"
rollout check.log --check -e tessald_image_sha256="$sha_b" && status=0 || status=$?
check "ansible-playbook --check succeeds" equals "$status" 0
for name in "${machines[@]}"; do
  check "it says $name would be updated from slot A to slot B" log_has check.log \
    "^ok: \[$name\] => .*\"$name would be updated from slot A to slot B: http://10.0.2.100:8080/b.img, sha256 $sha_b, version B\""
  check "$name still runs slot A, no trial, A the default" text_has "$(status_of "$name")" \
    '"running":{"entry":"A","device":"/dev/disk/by-partlabel/slot-a"},"default":"A","last_good":null,"trial":null,"rolled_back":null,'
done

stage "rollout of image B in waves"
echo "Rollout of image B (log: $run/rollout.log):"
rollout rollout.log -e tessald_image_sha256="$sha_b" && status=0 || status=$?
check "ansible-playbook succeeds" equals "$status" 0
check "in three waves" equals "$(plays_in "$(waves_of rollout.log)")" 3
blessed() { echo "^ok: \[$1\] => .*\"$1 updated: slot B runs version B, blessed \(last good B\); slot A keeps the system it ran before\""; }
for name in "${machines[@]}"; do
  check "$name was updated and blessed on slot B" log_has rollout.log "$(blessed "$name")"
done
check "fleet1 was blessed before fleet2's wave" before "$(waves_of rollout.log)" "$(blessed fleet1)" '\[fleet2\]'
check "fleet2 was blessed before fleet3's wave" before "$(waves_of rollout.log)" "$(blessed fleet2)" '\[fleet3\]'
for name in "${machines[@]}"; do
  check "$name: tessalctl status shows slot B running, the default and last good, no trial" text_has "$(status_of "$name")" \
    '"running":{"entry":"B","device":"/dev/disk/by-partlabel/slot-b"},"default":"B","last_good":"B","trial":null,"rolled_back":null,"warning":null,'
done

stage "the same rollout again"
declare -A boot_id=()
for name in "${machines[@]}"; do boot_id[$name]=$(guest "$name" cat /proc/sys/kernel/random/boot_id); done
echo "The same rollout again (log: $run/again.log):"
rollout again.log -e tessald_image_sha256="$sha_b" && status=0 || status=$?
check "ansible-playbook succeeds" equals "$status" 0
check "no wave ran: every machine was left out at the first look" log_has "$(waves_of again.log)" '^skipping: no hosts matched'
for name in "${machines[@]}"; do
  check "$name already runs version B: nothing to do" log_has again.log \
    "^ok: \[$name\] => .*\"$name already runs version B on slot B: nothing to do\""
  check "$name did not restart" equals "$(guest "$name" cat /proc/sys/kernel/random/boot_id)" "${boot_id[$name]}"
done

stage "power off; read the overlays"
power_off
echo "After power-off:"
built_partition "$a_start" "$slot_mib" "$run/built-a.img"
for name in "${machines[@]}"; do
  check "$name: the boot state says B, last good B, no trial" equals "$(grubenv_of "$name")" "saved_entry=B tessald_good=B "
  check "$name: slot B holds image B byte for byte" slot_b_is "$name" "$run/serve/b.img"
  partition_of "$name" "$a_start" "$slot_mib" "$run/part.img"
  check "$name: slot A is as built" cmp -s "$run/part.img" "$run/built-a.img"
  rm -f "$run/part.img"
  check "$name booted slot A twice, then slot B once" equals "$(boots_of "$name")" "A:$dev_a A:$dev_a B:$dev_b "
done
rm -f "$run/built-a.img"
stage_end

print_stage_timings 44
echo "Whole test: $(($(date +%s) - started))s; consoles in $run/fleet*/console.log, Ansible's logs in $run/*.log"
if ((failures)); then
  echo "fleet-test: $failures check(s) failed"
  exit 1
fi
# The overlays are only worth keeping to look into a failure.
rm -f "$run"/fleet*/disk.qcow2 "$run/serve/b.img"
echo "fleet-test: every check held"
