# shellcheck shell=bash
# Sourced by the whole-machine scripts: the packages they need, their timed stages and their
# PASS/FAIL checks.

# Installs the Debian packages named that are not installed yet (the project's own first).
install_packages() { # package...
  bash "$(dirname "${BASH_SOURCE[0]}")/../../scripts/install-deps.sh" >&2
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    apt-get update -q >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >&2
  fi
}

# Stage timings, printed by print_stage_timings at the end.
stage_names=()
stage_secs=()
stage_started=0
stage() { # name: ends the stage before, if any, and starts this one
  local now
  now=$(date +%s)
  if ((${#stage_names[@]})); then stage_secs+=($((now - stage_started))); fi
  stage_started=$now
  stage_names+=("$1")
  echo "== $1" >&2
}
stage_end() {
  stage_secs+=($(($(date +%s) - stage_started)))
}
print_stage_timings() { # name column width
  local i
  echo
  echo "Stage timings:"
  for i in "${!stage_names[@]}"; do
    printf "  %-${1}s %5ss\n" "${stage_names[$i]}" "${stage_secs[$i]}"
  done
}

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
equals() { [[ $1 == "$2" ]]; }

# The line of a machine's console that shows a state it cannot leave by itself — systemd's
# emergency or rescue shell (the root account is locked, so nobody logs in), the initramfs's shell
# when the root device never came, or a kernel panic that does not restart (a panic that restarts,
# as panic=1 makes it, prints "Rebooting in" instead of its end line) — printed, and success;
# failure while the console shows none.
console_stuck() { # console file
  local line
  line=$(grep -m1 -aE -e 'You are in (emergency|rescue) mode' -e 'Give root password for maintenance' \
    -e 'Cannot open access to console' -e 'Dropping to a shell' -e '---\[ end Kernel panic' -- "$1") || return 1
  tr -d '\r' <<<"$line" | sed 's/\x1b\[[0-9;=?]*[A-Za-z]//g'
}

# The last N lines of a machine's console, without carriage returns and terminal escapes, indented.
console_tail() { # console file, N
  tail -n "$2" -- "$1" | tr -d '\r' | sed 's/\x1b\[[0-9;=?]*[A-Za-z]//g; s/^/      /'
}

# The test machines' disk: "virtio" (the guest's /dev/vda, as most machines boot from today) or
# "ide" (/dev/sda), by TESSALD_VM_DISK.
# The guest names its slots and mounts by partition label, so the same image boots on either.
machine_disk_bus=${TESSALD_VM_DISK:-virtio}
# The name the guest's kernel gives the disk.
machine_disk_name() {
  if [[ $machine_disk_bus == virtio ]]; then echo vda; else echo sda; fi
}
# QEMU's -device argument that attaches the drive NODE as that disk, with any further properties.
machine_disk_device() { # node [property=value,...]
  if [[ $machine_disk_bus == virtio ]]; then
    echo "virtio-blk-pci,drive=$1${2:+,$2}"
  else
    echo "ide-hd,drive=$1,bus=ide.0${2:+,$2}"
  fi
}
