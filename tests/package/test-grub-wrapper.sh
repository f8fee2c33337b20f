#!/usr/bin/env bash
# Tests the package's grub2-set-default (cmd/grub2-set-default) on a temporary /boot, reading
# what it saved with the real grub-editenv (grub2-common): each case runs in a fresh mount
# namespace where a temp directory is bind-mounted over /boot, so the machine's own /boot is never
# touched. Where a case needs the machine to run slot A or B, the namespace gets a /proc of its own
# (a tmpfs) whose self/mountinfo names the slot's device at /.
# The namespace's /dev is a tmpfs of its own too, holding device nodes for the slots (8:2 and 8:3)
# that the programs only ever examine.
#   bash tests/package/test-grub-wrapper.sh WRAPPER [TESSALCTL]
set -uo pipefail

wrapper=${1:?usage: test-grub-wrapper.sh WRAPPER [TESSALCTL]}
tessalctl=${2:-}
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

# The program's own name stays readable there, as a sanitizer build of the wrapper looks it up.
# A sanitizer runtime reads its options from /proc/self/environ before the C library starts: the
# namespace's own /proc gives it one with leak checks off (they cannot run without the real /proc,
# and leaks are the unit tests' to find).
on_slot() { # DEVICE [MAJ:MIN]: a setup snippet that makes / look mounted from DEVICE
  local number=${2:-}
  if [[ -z $number ]]; then
    case $1 in /dev/sda2) number=8:2 ;; /dev/sda3) number=8:3 ;; *) number=254:1 ;; esac
  fi
  echo "mount -t tmpfs dev /dev && mknod /dev/null c 1 3 && mknod /dev/sda2 b 8 2 && mknod /dev/sda3 b 8 3 &&" \
    "mount -t tmpfs proc /proc && mkdir /proc/self && ln -s \"\$3\" /proc/self/exe &&" \
    "printf 'ASAN_OPTIONS=detect_leaks=0\\0' >/proc/self/environ &&" \
    "echo '22 1 $number / / ro - ext4 $1 ro' >/proc/self/mountinfo"
}
# with_config TEXT: a setup snippet that gives the namespace an /etc/tessald/tessald.conf holding
# TEXT (no quotes in it), on a layer over the host's /etc that ends with the namespace.
with_config() {
  echo "mkdir -p \"\$1/etc-layer\" && mount -t tmpfs etc-layer \"\$1/etc-layer\" &&" \
    "mkdir \"\$1/etc-layer/upper\" \"\$1/etc-layer/work\" &&" \
    "mount -t overlay etc-layer -o \"lowerdir=/etc,upperdir=\$1/etc-layer/upper,workdir=\$1/etc-layer/work\" /etc &&" \
    "mkdir -p /etc/tessald && printf '$1' >/etc/tessald/tessald.conf"
}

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
check "saves B" 0 B '^$' "$(on_slot /dev/sda2)" B
check "saves A back" 0 A '^$' "$(on_slot /dev/sda2)" A
rm -f "$work/boot/grub/grubenv"
check "creates a missing grubenv" 0 B '^$' "$(on_slot /dev/sda2)" B

fresh_boot
check "read-only /boot fails and keeps the entry" 1 A \
  '^grub2-set-default: /boot/grub/grubenv does not hold saved_entry=B \(.*[Rr]ead-only file system' \
  "mount -o remount,bind,ro /boot && $(on_slot /dev/sda2)" B

rm -rf "$work/boot/grub/grubenv"; mkdir -p "$work/boot/grub/grubenv"
check "an unreadable grubenv fails" 1 "<no grubenv>" '^grub2-set-default: /boot/grub/grubenv does not hold saved_entry=A' \
  "$(on_slot /dev/sda2)" A

fresh_boot
check "no entry is bad usage" 2 A '^usage: grub2-set-default ENTRY$' ':'
check "two entries are bad usage" 2 A '^usage: grub2-set-default ENTRY$' ':' A B

# Trial boots: leaving the running slot's entry arms a trial of the other one.
env_words() { grub-editenv "$work/boot/grub/grubenv" list | grep -v '=$' | tr '\n' ' ' | sed 's/ $//'; }
# check_env NAME WANT_ENV SETUP ARGS...: the wrapper succeeds and leaves exactly WANT_ENV.
check_env() {
  local name=$1 want=$2 setup=$3; shift 3
  local result
  result=$(run_wrapper "$setup" "$@")
  if [[ $result == 0 && $(env_words) == "$want" ]]; then
    echo "ok   $name"; passed=$((passed + 1))
  else
    echo "FAIL $name: [$result] environment [$(env_words)] (want [$want])"; failed=$((failed + 1))
  fi
}
fresh_boot
check_env "slot A running, switch to B: B on trial, A last good" \
  "saved_entry=B tessald_trial=B tessald_tries=3 tessald_good=A" "$(on_slot /dev/sda2)" B
check_env "slot B on trial and running, set B again: nothing changes" \
  "saved_entry=B tessald_trial=B tessald_tries=3 tessald_good=A" "$(on_slot /dev/sda3)" B
check_env "back to the running slot A: the trial of B ends" \
  "saved_entry=A tessald_good=A" "$(on_slot /dev/sda2)" A
check_env "slot B running, switch to A: A on trial, B last good" \
  "saved_entry=A tessald_trial=A tessald_tries=3 tessald_good=B" "$(on_slot /dev/sda3)" A
# The default never moves without a trial: with the running slot unknown, nothing changes.
check "root on neither slot: the default stays" 1 A \
  '^grub2-set-default: /boot/grub/grubenv does not hold saved_entry=B \(cannot tell the running slot, so no trial can be armed: / is on /dev/vda1, not on slot A \(/dev/sda2\) or slot B \(/dev/sda3\)\)$' \
  "$(on_slot /dev/vda1)" B
# A btrfs root shows an anonymous device number: its mount source tells the slot.
fresh_boot
check_env "btrfs on slot A (device 0:33): B on trial, A last good" \
  "saved_entry=B tessald_trial=B tessald_tries=3 tessald_good=A" "$(on_slot /dev/sda2 0:33)" B
check "btrfs on no slot: the default stays" 1 B \
  '^grub2-set-default: /boot/grub/grubenv does not hold saved_entry=A \(cannot tell the running slot, so no trial can be armed: / is on /dev/vda1 \(device 0:33, which belongs to no disk\)' \
  "$(on_slot /dev/vda1 0:33)" A
# A kernel that mounted the root itself names it /dev/root: the device number still tells the slot.
fresh_boot
check_env "/ shown as /dev/root on slot A: B on trial, A last good" \
  "saved_entry=B tessald_trial=B tessald_tries=3 tessald_good=A" "$(on_slot /dev/root 8:2)" B
check_env "/ by its UUID on slot B: the running trial stays" \
  "saved_entry=B tessald_trial=B tessald_tries=3 tessald_good=A" "$(on_slot /dev/disk/by-uuid/5e1f-77aa 8:3)" B
# While the running slot is on trial, only going back to the last good slot is allowed.
check "the running slot on trial: no other slot becomes the default" 1 B \
  '^grub2-set-default: /boot/grub/grubenv does not hold saved_entry=C \(slot B is running on trial and is not yet blessed' \
  "$(on_slot /dev/root 8:3)" C
check_env "the running slot on trial: back to the last good slot ends its trial" \
  "saved_entry=A tessald_good=A" "$(on_slot /dev/root 8:3)" A

# Slots named in tessald.conf by partition label: the wrapper and tessalctl find the same running
# slot by the labels' device numbers, whatever the mount table calls it; a wrong file changes nothing.
on_labelled_slot() { # SOURCE MAJ:MIN: / mounted from SOURCE on a virtio disk whose slots carry labels
  echo "$(with_config 'slot-a = /dev/disk/by-partlabel/root-a\nslot-b = /dev/disk/by-partlabel/root-b\n') &&" \
    "$(on_slot "$1" "$2") && mknod /dev/vda2 b 254 2 && mknod /dev/vda3 b 254 3 && mkdir -p /dev/disk/by-partlabel &&" \
    "ln -s ../../vda2 /dev/disk/by-partlabel/root-a && ln -s ../../vda3 /dev/disk/by-partlabel/root-b"
}
fresh_boot
check_env "labelled slots, / on slot B by name: A on trial, B last good" \
  "saved_entry=A tessald_trial=A tessald_tries=3 tessald_good=B" "$(on_labelled_slot /dev/vda3 254:3)" A
if [[ -n $tessalctl ]]; then
  status_json=$(wrapper=$tessalctl run_wrapper "$(on_labelled_slot /dev/root 254:3)" status --json)
  if [[ $status_json == *'"running":{"entry":"B","device":"/dev/disk/by-partlabel/root-b"},"default":"A","last_good":"B","trial":{"entry":"A","tries_left":3}'* &&
        $status_json == *'"slots":{"A":{"device":"/dev/disk/by-partlabel/root-a","resolves_to":"/dev/vda2"},"B":{"device":"/dev/disk/by-partlabel/root-b","resolves_to":"/dev/vda3"}}'* ]]; then
    echo "ok   tessalctl status finds the slot the wrapper found, through the same file"; passed=$((passed + 1))
  else
    echo "FAIL tessalctl status on the labelled machine: [$status_json]"; failed=$((failed + 1))
  fi
fi
fresh_boot
check "a wrong tessald.conf: the default stays" 1 A \
  '^grub2-set-default: /boot/grub/grubenv does not hold saved_entry=B \(/etc/tessald/tessald.conf:2: unknown key "slot-c"\)$' \
  "$(with_config 'slot-a = /dev/sda2\nslot-c = /dev/sda3\n') && $(on_slot /dev/sda2)" B

# The arming is one write of the block onto the file itself: no truncation, no new file, no
# rename, and the same inode afterwards (GRUB's save_env writes the sectors it found).
fresh_boot
inode_before=$(stat -c %i "$work/boot/grub/grubenv")
# run_wrapper runs "$wrapper" ARGS: here strace, with the wrapper among its arguments.
program=$wrapper
traced_status=$(wrapper=strace run_wrapper "$(on_slot /dev/sda2)" -f -qq -o "$work/strace.log" \
  -e trace=openat,close,write,pwrite64,writev,pwritev,pwritev2,truncate,ftruncate,rename,renameat,renameat2,unlink,unlinkat,fallocate,fsync,fdatasync,flock \
  "$program" B)
traced=$(cat "$work/strace.log" 2>/dev/null)
# The calls on grubenv: by its name, or on a descriptor while it is open on grubenv (a sanitizer
# build's runtime writes on descriptors of its own, before and after).
file_calls=$(awk '
  /grubenv/ { print; if (match($0, /\) = [0-9]+$/)) open_on[substr($0, RSTART + 4)] = 1; next }
  match($0, /[a-z0-9]+\([0-9]+[,)]/) {
    fd = substr($0, RSTART, RLENGTH); sub(/^[a-z0-9]+\(/, "", fd); sub(/[,)]$/, "", fd)
    if (fd in open_on) { print; if ($0 ~ /close\(/) delete open_on[fd] }
  }' <<<"$traced")
writes=$(grep -cE '^([0-9]+ +)?(write|pwrite64|writev|pwritev2?)\(' <<<"$file_calls")
# The lock before the block is read, the write, then its sync before the descriptor closes.
calls_in_order=$(grep -oE '^([0-9]+ +)?(flock|pwrite64|fsync|fdatasync|close)\(' <<<"$file_calls" | sed -E 's/^[0-9]+ +//; s/\($//' | tr '\n' ' ')
if [[ $traced_status == 0 && $writes == 1 && $(grep -cE 'pwrite64\([0-9]+, "# GRUB Environment Block\\n.*, 1024, 0\) = 1024' <<<"$file_calls") == 1 &&
      $calls_in_order =~ ^flock\ pwrite64\ f(data)?sync\ (close\ )+$ &&
      $(grep -cE 'O_TRUNC|O_CREAT|truncate|rename|unlink|fallocate' <<<"$file_calls") == 0 &&
      $(stat -c %i "$work/boot/grub/grubenv") == "$inode_before" &&
      $(env_words) == "saved_entry=B tessald_trial=B tessald_tries=3 tessald_good=A" ]]; then
  echo "ok   arming is one locked, in-place write of the whole block, synced"; passed=$((passed + 1))
else
  echo "FAIL arming: [$traced_status] $writes write(s), calls [$calls_in_order]; the calls on the file:"; sed 's/^/     /' <<<"$file_calls"
  echo "     environment [$(env_words)]"; failed=$((failed + 1))
fi

# The blessing writes the block the same way: locked, one write, synced before it ends.
if [[ -n $tessalctl ]]; then
  traced_status=$(wrapper=strace run_wrapper "$(on_slot /dev/sda3)" -f -qq -o "$work/strace-bless.log" \
    -e trace=openat,close,pwrite64,write,fsync,fdatasync,flock "$tessalctl" bless)
  bless_calls=$(awk '
    /grubenv/ { if (match($0, /\) = [0-9]+$/)) open_on[substr($0, RSTART + 4)] = 1; next }
    match($0, /[a-z0-9]+\([0-9]+[,)]/) {
      fd = substr($0, RSTART, RLENGTH); sub(/^[a-z0-9]+\(/, "", fd); sub(/[,)]$/, "", fd)
      if (fd in open_on) { print; if ($0 ~ /close\(/) delete open_on[fd] }
    }' "$work/strace-bless.log" | grep -oE '^([0-9]+ +)?(flock|pwrite64|write|fsync|fdatasync|close)\(' |
    sed -E 's/^[0-9]+ +//; s/\($//' | tr '\n' ' ')
  if [[ $(head -n1 <<<"$traced_status") == 0 && $bless_calls =~ ^flock\ pwrite64\ f(data)?sync\ (close\ )+$ &&
        $(env_words) == "saved_entry=B tessald_good=B" ]]; then
    echo "ok   blessing is one locked, in-place write of the whole block, synced"; passed=$((passed + 1))
  else
    echo "FAIL blessing: [$traced_status] calls on the file [$bless_calls], environment [$(env_words)]"
    failed=$((failed + 1))
  fi
fi

echo "grub wrapper: $passed passed, $failed failed"
((failed == 0))
