#!/usr/bin/env bash
# Tests the Debian package as an administrator uses it: builds it with scripts/package.sh, checks
# lintian, its contents and dependencies, the units (systemd-analyze verify, the checks before
# boot-complete.target, the trial deadline), the grub2-set-default wrapper and `cmake --install`,
# then installs it with dpkg -i into a fresh Debian root made by debootstrap (minbase, the host's
# mirror), runs tessalctl and tessald there (chroot, inside fresh mount and PID namespaces),
# checks which units it enabled, and purges it again.
#
# Root only. Nothing is installed on the host itself; the daemon runs only inside the chroot with
# a timeout, and its download goes to a closed port on 127.0.0.1, so it never reaches a command
# or the restart. The debootstrap root is cached as a tarball in the build directory
# (TESSALD_ROOTFS_CACHE), keyed by suite, mirror and package list, and unpacked fresh for each run.
#   bash tests/package/test-package.sh
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$repo/scripts/build-dirs.sh"
build=${TESSALD_RELEASE_BUILD_DIR:-$repo/$build_release}
cache=${TESSALD_ROOTFS_CACHE:-$build/rootfs-cache}
suite=bookworm
work=$(mktemp -d /tmp/tessald-package-test.XXXXXX)
passed=0 failed=0

cleanup() {
  if [[ -d $work/root ]]; then umount -R "$work/root/proc" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

check() {  # check NAME COMMAND...: runs COMMAND, counts it
  local name=$1; shift
  if "$@" >"$work/check.out" 2>&1; then
    echo "ok   $name"; passed=$((passed + 1))
  else
    echo "FAIL $name"; sed 's/^/     /' "$work/check.out" | tail -n 20; failed=$((failed + 1))
  fi
}

phase_start=$SECONDS
timing() { echo "time $1: $((SECONDS - phase_start)) s"; phase_start=$SECONDS; }

# --- build ---
deb=$(bash "$repo/scripts/package.sh" 2>"$work/package.log" | tail -n 1) || { cat "$work/package.log"; exit 1; }
echo "package: $deb"
timing "build the package"

# --- the package file ---
check "lintian: no errors or warnings" lintian --fail-on error,warning "$deb"

expected_files="./etc/grub.d/06_tessald
./etc/tessald/tessald.conf
./lib/systemd/system/tessald.service
./lib/systemd/system/tessald-bless.service
./lib/systemd/system/tessald-serving.service
./lib/systemd/system/tessald-trial-deadline.service
./lib/systemd/system/tessald-trial-deadline.timer
./usr/bin/tessalctl
./usr/bin/tessald-index
./usr/lib/tessald/bin/grub2-set-default
./usr/sbin/tessald
./usr/share/doc/tessald/changelog.Debian.gz
./usr/share/doc/tessald/copyright
./usr/share/lintian/overrides/tessald
./usr/share/man/man8/tessalctl.8.gz
./usr/share/man/man5/tessald.conf.5.gz
./usr/share/man/man1/tessald-index.1.gz
./usr/share/man/man8/tessald.8.gz
./usr/share/tessald/grub/fallback.cfg
./usr/share/tessald/ansible/rollout.yml
./usr/share/tessald/ansible/roles/tessald_update/defaults/main.yml
./usr/share/tessald/ansible/roles/tessald_update/tasks/check.yml
./usr/share/tessald/ansible/roles/tessald_update/tasks/main.yml
./usr/share/tessald/ansible/roles/tessald_update/tasks/plan.yml
./usr/share/tessald/ansible/roles/tessald_update/tasks/status.yml
./usr/share/tessald/ansible/roles/tessald_update/tasks/update.yml
./usr/share/tessald/ansible/roles/tessald_update/tasks/verify.yml
./usr/libexec/tessald/tessald-fetch
./usr/libexec/tessald/tessald-unpack"
files_of_deb() { dpkg-deb --fsys-tarfile "$1" | tar -t | grep -v '/$' | sort; }
expected_files=$(sort <<<"$expected_files")
check "the package holds exactly its files" diff <(echo "$expected_files") <(files_of_deb "$deb")

depends=$(dpkg-deb -f "$deb" Depends)
has_depends() {
  local dependency
  for dependency in util-linux coreutils grub2-common init-system-helpers libc6 libcurl4 libnghttp2-14 libprotobuf-lite32 libnettle8 libsodium23 adduser libseccomp2 libzstd1 liblzma5; do
    grep -Eq "(^|, )$dependency( |,|$)" <<<"$depends" || { echo "Depends lacks $dependency: $depends"; return 1; }
  done
  # The programs use protobuf's lite runtime only; the full one would only cost memory.
  ! grep -Eq "(^|, )libprotobuf32( |,|$)" <<<"$depends" || { echo "Depends names the full libprotobuf32: $depends"; return 1; }
}
check "Depends: the commands, the helpers and the shared libraries" has_depends

mkdir -p "$work/unpacked"
dpkg-deb -x "$deb" "$work/unpacked"
gzip_without_name_or_time() {
  for page in "$work"/unpacked/usr/share/man/man[58]/*.gz "$work"/unpacked/usr/share/doc/tessald/changelog.Debian.gz; do
    # Header: flags byte 3 (FNAME is 0x08) and mtime bytes 4-7 must be zero, as gzip -n writes.
    local header
    header=$(od -An -tx1 -N8 "$page" | tr -d ' \n')
    [[ ${header:6:2} == 00 && ${header:8:8} == 00000000 ]] || { echo "$page: header $header"; return 1; }
    gzip -t "$page"
  done
}
check "man pages and changelog are gzip -9n" gzip_without_name_or_time
check "man pages render without warnings" sh -c '
  for page in "$0"/usr/share/man/man[58]/*.gz; do
    out=$(zcat "$page" | groff -man -Tutf8 -ww -z 2>&1); [ -z "$out" ] || { echo "$page: $out"; exit 1; }
  done' "$work/unpacked"

# systemd-analyze needs the targets the units refer to under its --root: borrow the host's. The
# units are enabled there as postinst enables them, so that starting the blessing pulls in
# boot-complete.target and the checks it requires: verify fails on an ordering cycle among them.
units="tessald.service tessald-serving.service tessald-bless.service tessald-trial-deadline.service tessald-trial-deadline.timer"
verify_units() {
  mkdir -p "$work/verify"
  cp -a "$work/unpacked/." "$work/verify/"
  cp -an /lib/systemd/system/. "$work/verify/lib/systemd/system/"
  systemctl --root="$work/verify" enable tessald.service tessald-serving.service tessald-bless.service \
    tessald-trial-deadline.timer
  test -L "$work/verify/etc/systemd/system/boot-complete.target.requires/tessald-serving.service"
  # shellcheck disable=SC2086
  MANPATH="$work/verify/usr/share/man" systemd-analyze verify --root="$work/verify" $units
}
check "systemd-analyze verify, every unit enabled: $units" verify_units
# The service's hardening as systemd rates it: 2.5 or better (a bare service rates 9.6).
exposure_at_most_2_5() {
  local rating
  rating=$(systemd-analyze security --offline=true --root="$work/verify" tessald.service 2>&1 |
           sed -n 's/^→ Overall exposure level for tessald.service: \([0-9.]*\).*/\1/p')
  echo "exposure $rating"
  [ -n "$rating" ] && awk -v r="$rating" 'BEGIN { exit !(r <= 2.5) }'
}
check "systemd-analyze security rates tessald.service 2.5 or better" exposure_at_most_2_5
# The blessing waits for every health check ordered before boot-complete.target, and needs it.
check "tessald-bless.service is ordered after and requires boot-complete.target" sh -c '
  grep -qx "After=boot-complete.target" "$0" && grep -qx "Requires=boot-complete.target" "$0" &&
  grep -qx "ExecStart=/usr/bin/tessalctl bless" "$0"' "$work/unpacked/lib/systemd/system/tessald-bless.service"
# The daemon's check is one an operator could have written: a oneshot that boot-complete.target
# requires and waits for. Wants= would not fail the target, and a simple service would count as
# started at once.
unit_has_lines() {  # unit_has_lines UNIT LINE...: every LINE is one of UNIT's lines
  local unit=$work/unpacked/lib/systemd/system/$1 line; shift
  for line in "$@"; do grep -qxF "$line" "$unit" || { echo "$unit lacks $line"; return 1; }; done
}
# 1000 watchers hold a descriptor each, and the update needs its own beside them.
check "tessald.service gives the daemon 8192 descriptors" unit_has_lines tessald.service LimitNOFILE=8192
check "tessald-serving.service: a oneshot check of tessald that boot-complete.target requires" unit_has_lines \
  tessald-serving.service Type=oneshot RemainAfterExit=yes Before=boot-complete.target RequiredBy=boot-complete.target \
  After=tessald.service Wants=tessald.service "ExecStart=/usr/bin/tessalctl check-serving"
check "tessald-trial-deadline.timer starts tessalctl trial-deadline 15 minutes after boot" sh -c '
  grep -qx "OnBootSec=15min" "$0/tessald-trial-deadline.timer" && grep -qx "WantedBy=timers.target" "$0/tessald-trial-deadline.timer" &&
  ! grep -q "^Unit=" "$0/tessald-trial-deadline.timer" &&
  grep -qx "ExecStart=/usr/bin/tessalctl trial-deadline" "$0/tessald-trial-deadline.service"' "$work/unpacked/lib/systemd/system"
# The check's own hardening, rated as the daemon's is: it needs far less than the daemon.
serving_exposure_at_most_1_0() {
  local rating
  rating=$(systemd-analyze security --offline=true --root="$work/verify" tessald-serving.service 2>&1 |
           sed -n 's/^→ Overall exposure level for tessald-serving.service: \([0-9.]*\).*/\1/p')
  echo "exposure $rating"
  [ -n "$rating" ] && awk -v r="$rating" 'BEGIN { exit !(r <= 1.0) }'
}
check "systemd-analyze security rates tessald-serving.service 1.0 or better" serving_exposure_at_most_1_0
check "the wrapper against the real grub tools" bash "$repo/tests/package/test-grub-wrapper.sh" \
  "$work/unpacked/usr/lib/tessald/bin/grub2-set-default"

# What update-grub takes from 06_tessald, after Debian's header, reads as GRUB script with the
# fragment it sources.
grub_d_script_is_grub() {
  local out
  out=$("$work/unpacked/etc/grub.d/06_tessald") || return 1
  grep -qF 'source "${prefix}/tessald/fallback.cfg"' <<<"$out" || { echo "$out"; return 1; }
  grub-script-check <(printf '%s\n' "$out") && grub-script-check "$work/unpacked/usr/share/tessald/grub/fallback.cfg"
}
check "/etc/grub.d/06_tessald prints GRUB script that sources the fragment beside grubenv" grub_d_script_is_grub
check "06_tessald is a conffile" sh -c 'dpkg-deb --ctrl-tarfile "$0" | tar -xO ./conffiles | grep -qx /etc/grub.d/06_tessald' "$deb"
check "tessald.conf is a conffile, every key commented out" sh -c '
  dpkg-deb --ctrl-tarfile "$0" | tar -xO ./conffiles | grep -qx /etc/tessald/tessald.conf &&
  ! grep -vE "^(#.*)?$" "$1/etc/tessald/tessald.conf"' "$deb" "$work/unpacked"
check "the daemon may open NVMe and virtio disks besides SCSI ones" unit_has_lines tessald.service DevicePolicy=closed \
  "DeviceAllow=block-sd rw" "DeviceAllow=block-blkext rw" "DeviceAllow=block-virtblk rw"

installed_like_the_package() {
  DESTDIR="$work/installed" cmake --install "$build" >/dev/null
  diff <(echo "$expected_files") <(cd "$work/installed" && find . -type f -o -type l | sort)
}
check "cmake --install puts the same files in place" installed_like_the_package
timing "check the package file"

# --- a fresh Debian root ---
mirror=$(sed -n 's/^URIs: *\([^ ]*\/debian\)$/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)
[[ -n $mirror ]] || mirror=$(sed -n 's/^deb \(http[^ ]*\/debian\) bookworm .*/\1/p' /etc/apt/sources.list 2>/dev/null | head -n 1)
mirror=${mirror:-http://deb.debian.org/debian}
include=$(sed -e 's/([^)]*)//g' -e 's/ //g' <<<"$depends")
key=$(echo "$suite $mirror $include" | sha256sum | cut -c1-16)
tarball=$cache/debian-$suite-minbase-$key.tar
if [[ ! -f $tarball ]]; then
  echo "debootstrap $suite from $mirror (cache miss: $tarball)"
  mkdir -p "$cache" "$work/bootstrap"
  debootstrap --variant=minbase --include="$include" "$suite" "$work/bootstrap" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -n 30 "$work/debootstrap.log"; exit 1; }
  tar -C "$work/bootstrap" -cf "$tarball.part" . && mv "$tarball.part" "$tarball"
  rm -rf "$work/bootstrap"
  timing "debootstrap (cache miss)"
fi
root=$work/root
mkdir -p "$root"
tar -C "$root" -xf "$tarball"
timing "unpack the cached root"

# Runs COMMAND in the root: fresh mount and PID namespaces, its own /proc, a clean environment.
in_root() {
  unshare --mount --pid --fork --kill-child --propagation private sh -c '
    [ "$(readlink /proc/self/ns/pid)" != "$0" ] || { echo "not in a new PID namespace" >&2; exit 99; }
    root=$1; shift
    mount -t proc proc "$root/proc"
    exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 chroot "$root" "$@"
  ' "$(readlink /proc/self/ns/pid)" "$root" "$@"
}

cp "$deb" "$root/tmp/"
# A copy of the trial-boot fragment that an older package left beside grubenv.
mkdir -p "$root/boot/grub/tessald"
echo "# an older fragment" >"$root/boot/grub/tessald/fallback.cfg"
# A grub.cfg made by update-grub, whose run the root records instead of probing devices.
printf '### BEGIN /etc/grub.d/00_header ###\n' >"$root/boot/grub/grub.cfg"
printf '#!/bin/sh\necho "update-grub $*" >>/tmp/update-grub.ran\n' >"$root/usr/sbin/update-grub"
check "dpkg -i installs the package" in_root dpkg -i "/tmp/$(basename "$deb")"
check "the install runs update-grub where grub.cfg is generated, once" \
  sh -c '[ "$(cat "$0/tmp/update-grub.ran")" = "update-grub " ]' "$root"
check "dpkg reports it installed" in_root dpkg-query -W -f='${Status} ${Version}\n' tessald
check "the files are where the package says" in_root sh -c '
  dpkg -L tessald > /tmp/list
  for f in /usr/sbin/tessald /usr/bin/tessalctl /usr/bin/tessald-index /usr/lib/tessald/bin/grub2-set-default \
           /usr/libexec/tessald/tessald-fetch /usr/libexec/tessald/tessald-unpack; do
    grep -qx "$f" /tmp/list && test -x "$f" || { echo "missing $f"; exit 1; }
  done
  for f in /lib/systemd/system/tessald.service /lib/systemd/system/tessald-bless.service \
           /lib/systemd/system/tessald-serving.service /lib/systemd/system/tessald-trial-deadline.service \
           /lib/systemd/system/tessald-trial-deadline.timer /usr/share/man/man8/tessald.8.gz /usr/share/man/man8/tessalctl.8.gz \
           /usr/share/doc/tessald/copyright; do
    grep -qx "$f" /tmp/list && test -f "$f" || { echo "missing $f"; exit 1; }
  done
  ! test -e /usr/sbin/grub2-set-default'
check "the install refreshes the fragment's copy beside grubenv" \
  cmp "$root/usr/share/tessald/grub/fallback.cfg" "$root/boot/grub/tessald/fallback.cfg"
check "the service is enabled on install" test -L "$root/etc/systemd/system/multi-user.target.wants/tessald.service"
check "the download helper's system user exists" in_root sh -c 'id -u _tessald-fetch | grep -qvx 0 && [ "$(id -g _tessald-fetch)" != 0 ]'
check "the blessing is enabled on install" test -L "$root/etc/systemd/system/multi-user.target.wants/tessald-bless.service"
check "boot-complete.target requires the check that tessald serves" \
  test -L "$root/etc/systemd/system/boot-complete.target.requires/tessald-serving.service"
check "the trial deadline's timer is enabled on install" \
  test -L "$root/etc/systemd/system/timers.target.wants/tessald-trial-deadline.timer"
check "the unit runs the installed daemon with the private PATH" grep -qxF \
  'Environment=PATH=/usr/lib/tessald/bin:/usr/sbin:/usr/bin:/sbin:/bin' "$root/lib/systemd/system/tessald.service"

help_shows_usage() {
  local help
  help=$(in_root tessalctl --help)
  grep -q "^Usage: tessalctl update URL" <<<"$help" &&
    grep -qx "       tessalctl check-serving \[--socket PATH\] \[--timeout SECONDS\]" <<<"$help" &&
    grep -qx "       tessalctl trial-deadline" <<<"$help"
}
check "tessalctl --help" help_shows_usage
no_daemon_exits_3() {
  local status=0
  in_root tessalctl update http://127.0.0.1:1/x.img || status=$?
  ((status == 3))
}
check "tessalctl without a daemon exits 3" no_daemon_exits_3
check_serving_without_a_daemon() {
  local status=0
  in_root tessalctl check-serving --timeout 1 2>"$work/check-serving.err" || status=$?
  cat "$work/check-serving.err"
  ((status == 1)) && grep -qx "tessalctl: check-serving: tessald did not serve on /run/tessald/tessald.sock within 1 s: connect /run/tessald/tessald.sock: no such file or directory" "$work/check-serving.err"
}
check "tessalctl check-serving without a daemon fails with the reason" check_serving_without_a_daemon
# The root is on no slot and has no environment block yet, so the deadline cannot tell whether
# this boot is a trial: it refuses, and never reaches the systemctl put first on PATH to record a
# call.
deadline_refuses_without_state() {
  local status=0
  mkdir -p "$root/tmp/fakebin"
  printf '#!/bin/sh\necho "$*" >> /tmp/systemctl.calls\n' >"$root/tmp/fakebin/systemctl"
  chmod 755 "$root/tmp/fakebin/systemctl"
  in_root env PATH=/tmp/fakebin:/usr/bin:/bin tessalctl trial-deadline 2>"$work/deadline.err" || status=$?
  cat "$work/deadline.err"
  ((status == 1)) && grep -q "^tessalctl: trial-deadline: .*, so not restarting: " "$work/deadline.err" &&
    ! test -e "$root/tmp/systemctl.calls"
}
check "tessalctl trial-deadline restarts nothing where it cannot read the boot state" deadline_refuses_without_state

# The daemon in the root: its version line, then a real call that fails at the download.
daemon_answers() {
  in_root sh -c '
    timeout 20 tessald > /tmp/tessald.out 2> /tmp/tessald.err &
    for i in $(seq 100); do [ -S /run/tessald/tessald.sock ] && break; sleep 0.1; done
    tessalctl check-serving --timeout 10 > /tmp/check-serving.out 2>&1
    echo "check-serving exit $?" >> /tmp/check-serving.out
    tessalctl update http://user:secret@127.0.0.1:1/x.img --timeout 15 2> /tmp/tessalctl.err
    echo "exit $?" >> /tmp/tessalctl.err
    kill %1; wait
    cat /tmp/tessald.out /tmp/check-serving.out /tmp/tessalctl.err'
}
# A wrong configuration stops the daemon at start: one line naming the file and line, exit 1.
daemon_refuses_a_wrong_configuration() {
  local status=0
  cp "$root/etc/tessald/tessald.conf" "$work/tessald.conf.shipped"
  printf '# two slots, one disk\nslot-a = /dev/vda2\nslot-b = /dev/vda2\n' >"$root/etc/tessald/tessald.conf"
  in_root timeout 20 tessald >"$work/wrong-conf.out" 2>"$work/wrong-conf.err" || status=$?
  cp "$work/tessald.conf.shipped" "$root/etc/tessald/tessald.conf"
  cat "$work/wrong-conf.err"
  ((status == 1)) && [[ $(grep -c '' "$work/wrong-conf.err") == 1 ]] &&
    grep -qF '/etc/tessald/tessald.conf:3: slot-a and slot-b name the same device /dev/vda2' "$work/wrong-conf.err"
}
check "tessald refuses to start with a wrong tessald.conf, in one line" daemon_refuses_a_wrong_configuration
daemon_output=$(daemon_answers 2>&1 || true)
echo "$daemon_output" | sed 's/^/     /'
# package.sh builds the daemon with TESSALD_VERSION, else the project's version (the package's
# version without its revision).
expected_version=${TESSALD_VERSION:-$(dpkg-deb -f "$deb" Version | sed 's/-[^-]*$//')}
check "tessald prints its version line" grep -qxF "Version is: $expected_version" <<<"$daemon_output"
# The root has no slot devices: the daemon refuses before it downloads anything.
check "tessalctl reaches the daemon and reports its failure" grep -q \
  "^tessalctl: update failed: refusing to update: slot A's device /dev/sda2 does not resolve: " <<<"$daemon_output"
daemon_output_has() {  # daemon_output_has LINE...: each LINE is a whole line of the output
  local line
  for line; do grep -qxF "$line" <<<"$daemon_output" || { echo "no line: $line"; return 1; }; done
}
exits_1_without_password() { daemon_output_has "exit 1" && ! grep -q secret <<<"$daemon_output"; }
check "the call exits 1 and shows no password" exits_1_without_password
check "tessalctl check-serving passes against the running daemon" \
  daemon_output_has "tessald serves on /run/tessald/tessald.sock: idle" "check-serving exit 0"

# The root is on no slot: the wrapper cannot arm a trial, so it leaves the default as it was.
check "the wrapper leaves the default alone where it cannot tell the running slot" in_root sh -c '
  mkdir -p /boot/grub && grub-editenv /boot/grub/grubenv create && grub-editenv /boot/grub/grubenv set saved_entry=B &&
  ! /usr/lib/tessald/bin/grub2-set-default A 2>/tmp/wrapper.err &&
  grep -q "^grub2-set-default: /boot/grub/grubenv does not hold saved_entry=A (cannot tell the running slot, so no trial can be armed: " /tmp/wrapper.err &&
  grub-editenv /boot/grub/grubenv list | grep -qx saved_entry=B'
check "tessalctl status reads the root's boot state without a daemon" in_root sh -c '
  tessalctl status --json | grep -F "\"default\":\"B\"" && tessalctl status | grep -qx "boot default:  B"'
# The root's grub.cfg (the marker above) does not source the fragment: status says fallback is off.
check "tessalctl status says when grub.cfg does not source the fragment" in_root sh -c '
  tessalctl status | grep -qx "warning:       trial boots are off: /boot/grub/grub.cfg does not source tessald/fallback.cfg (run update-grub)"'

check "dpkg --purge removes it" in_root dpkg --purge tessald
check "nothing is left behind" sh -c '! test -e "$0/usr/sbin/tessald" && ! test -e "$0/usr/bin/tessalctl" &&
  ! test -e "$0/usr/libexec/tessald" &&
  ! test -e "$0/lib/systemd/system/tessald.service" && ! test -e "$0/etc/systemd/system/multi-user.target.wants/tessald.service" &&
  ! test -e "$0/lib/systemd/system/tessald-bless.service" &&
  ! test -e "$0/etc/systemd/system/multi-user.target.wants/tessald-bless.service" &&
  ! test -e "$0/lib/systemd/system/tessald-serving.service" &&
  ! test -e "$0/etc/systemd/system/boot-complete.target.requires/tessald-serving.service" &&
  ! test -e "$0/lib/systemd/system/tessald-trial-deadline.service" &&
  ! test -e "$0/lib/systemd/system/tessald-trial-deadline.timer" &&
  ! test -e "$0/etc/systemd/system/timers.target.wants/tessald-trial-deadline.timer" &&
  ! test -e "$0/boot/grub/tessald/fallback.cfg" && ! test -e "$0/etc/grub.d/06_tessald"' "$root"
timing "install, run and purge in the root"

echo "package: $passed passed, $failed failed"
((failed == 0))
