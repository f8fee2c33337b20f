#!/usr/bin/env bash
# shellcheck disable=SC2016  # the checks' inner shells expand their own arguments
# The machine scripts' console watcher (console_stuck in steps.sh) on consoles kept from boots:
# each state a machine cannot leave by itself is named by its line, without the terminal's
# carriage returns and colours; a panic that restarts and a boot that ends well are not.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/vm/steps.sh
source "$here/steps.sh"

# The console file, and the line console_stuck must print (empty: it must find none).
cases=(
  "emergency-root-locked.txt|Cannot open access to console, the root account is locked."
  "emergency-password.txt|You are in emergency mode. After logging in, type \"journalctl -xb\" to view"
  "initramfs-shell.txt|ALERT!  PARTLABEL=slot-a does not exist.  Dropping to a shell!"
  "panic-halted.txt|[    2.919330] ---[ end Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0) ]---"
  "panic-restarting.txt|"
  "powered-off.txt|"
)
for entry in "${cases[@]}"; do
  file=${entry%%|*}
  want=${entry#*|}
  status=0
  got=$(console_stuck "$here/consoles/$file") || status=$?
  if [[ -n $want ]]; then
    check "$file: stuck, saying: $want" bash -c '[[ $1 == 0 && $2 == "$3" ]]' _ "$status" "$got" "$want"
  else
    check "$file: not stuck" bash -c '[[ $1 != 0 && -z $2 ]]' _ "$status" "$got"
  fi
done

# The tail shows the console's own last lines, cleaned, whatever its line endings.
check "console_tail: the last lines, without carriage returns and colours" equals \
  "$(console_tail "$here/consoles/emergency-root-locked.txt" 9 | head -n 2)" \
  "$(printf '      %s\n' '[ TIME ] Timed out waiting for device dev-sda1.device - /dev/sda1.' \
    '[DEPEND] Dependency failed for boot-grub.mount - /boot/grub.')"
check "console_stuck on a console not written yet: none" bash -c \
  'source "$1/steps.sh"; ! console_stuck "$1/consoles/no-such-console.txt"' _ "$here"

if ((failures)); then
  echo "console watcher: $failures check(s) failed"
  exit 1
fi
echo "console watcher: every check held"
