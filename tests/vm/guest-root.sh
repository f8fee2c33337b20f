#!/usr/bin/env bash
# Turns a copy of the base tree into the guest's root: installs the project's package and the
# guest test unit, keeps only the kernel modules this machine needs (a small initramfs and small
# slot images), and leaves a read-only-friendly system that boots to the test on the serial console.
# Usage: guest-root.sh BASE_TREE DEB OUT_TREE
set -euo pipefail
base=$1
deb=$2
tree=$3
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$tree"
cp -a "$base" "$tree"

# Everything that runs inside the tree does so in private mount and PID namespaces with their own
# /proc, so nothing is mounted on the host and no host process is in reach; no service starts
# during package installs.
# shellcheck disable=SC2016  # the inner shell expands its own arguments
in_tree() {
  unshare --mount --pid --fork --propagation private sh -c '
    mount -t proc proc "$1/proc" && shift && exec chroot "$@"' sh "$tree" "$tree" "$@"
}
printf '#!/bin/sh\nexit 101\n' >"$tree/usr/sbin/policy-rc.d"
chmod +x "$tree/usr/sbin/policy-rc.d"

cp "$deb" "$tree/tmp/tessald.deb"
if ! in_tree dpkg -i /tmp/tessald.deb >&2; then
  # Dependencies the base lacks come from the same mirror the base came from.
  in_tree apt-get update -q >&2
  DEBIAN_FRONTEND=noninteractive in_tree apt-get install -f -y --no-install-recommends >&2
fi
in_tree dpkg -s tessald >/dev/null
rm -f "$tree/tmp/tessald.deb" "$tree/usr/sbin/policy-rc.d"

install -m 0644 "$here/guest/fstab" "$tree/etc/fstab"
install -D -m 0644 "$here/guest/system.conf" "$tree/etc/systemd/system.conf.d/tessald-vm.conf"
# The slots by partition label, as an operator names them; the guest's tests find them the same way.
install -D -m 0644 "$here/guest/tessald.conf" "$tree/etc/tessald/tessald.conf"
# The whole-machine test, and the power-cut test's units, which run only when the host passes a
# mode through QEMU's firmware configuration (its driver loaded at every boot).
for program in tessald-vm-test tessald-vm-check tessald-crash-test tessald-vm-slot-device; do
  install -m 0755 "$here/guest/$program" "$tree/usr/local/sbin/$program"
done
for unit in tessald-vm-test.service tessald-crash-test.service tessald-crash-mark.service; do
  install -m 0644 "$here/guest/$unit" "$tree/etc/systemd/system/$unit"
  ln -sf "/etc/systemd/system/$unit" "$tree/etc/systemd/system/multi-user.target.wants/$unit"
done
# The fleet test's machines (scripts/fleet-test.sh) are reached over SSH, only in its mode: the
# keys come from the host at boot (tessald-fleet), so the image keeps none of its own.
fleet=$here/../fleet/guest
install -m 0755 "$fleet/tessald-fleet" "$tree/usr/local/sbin/tessald-fleet"
install -m 0644 "$fleet/tessald-fleet.service" "$tree/etc/systemd/system/tessald-fleet.service"
ln -sf /etc/systemd/system/tessald-fleet.service "$tree/etc/systemd/system/multi-user.target.wants/tessald-fleet.service"
install -D -m 0644 "$fleet/ssh.service.conf" "$tree/etc/systemd/system/ssh.service.d/tessald-fleet.conf"
install -D -m 0644 "$fleet/sshd.conf" "$tree/etc/ssh/sshd_config.d/tessald-fleet.conf"
rm -f "$tree"/etc/ssh/ssh_host_*
# A health check before boot-complete.target, enabled as its [Install] says: the whole-machine test
# arms it to fail once (it passes otherwise); and the trial deadline shortened by a drop-in, as an
# operator would, so that the test sees it restart a trial that was not blessed.
install -m 0644 "$here/guest/tessald-vm-check.service" "$tree/etc/systemd/system/tessald-vm-check.service"
mkdir -p "$tree/etc/systemd/system/boot-complete.target.requires"
ln -sf /etc/systemd/system/tessald-vm-check.service \
  "$tree/etc/systemd/system/boot-complete.target.requires/tessald-vm-check.service"
install -D -m 0644 "$here/guest/tessald-trial-deadline.conf" \
  "$tree/etc/systemd/system/tessald-trial-deadline.timer.d/vmtest.conf"
mkdir -p "$tree/etc/modules-load.d"
echo qemu_fw_cfg >"$tree/etc/modules-load.d/qemu_fw_cfg.conf"
mkdir -p "$tree/boot/grub" "$tree/persist"
echo tessald-vm >"$tree/etc/hostname"
printf '127.0.0.1 localhost\n127.0.1.1 tessald-vm\n' >"$tree/etc/hosts"
# An empty machine-id lets systemd use a fresh one per boot on a read-only root.
: >"$tree/etc/machine-id"
# Nothing on this machine needs timers, log-ins or a console getty; the test unit owns ttyS0.
for unit in apt-daily.timer apt-daily-upgrade.timer dpkg-db-backup.timer e2scrub_all.timer \
  fstrim.timer systemd-tmpfiles-clean.timer serial-getty@ttyS0.service getty@tty1.service \
  getty-static.service e2scrub_reap.service; do
  ln -sf /dev/null "$tree/etc/systemd/system/$unit"
done

# Kernel modules: the disk controllers (virtio and IDE), the file systems and their checksums, the firmware
# configuration that hands the power-cut and fleet tests their modes, and the fleet test's network
# device; nothing else.
kver=$(basename "$(ls -d "$tree"/lib/modules/*)")
wanted=(ahci sd_mod virtio_blk ext4 vfat nls_cp437 nls_ascii nls_utf8 nls_iso8859-1 crc32c_generic
  crc32c_intel crct10dif_generic crct10dif_pclmul crc64_rocksoft_generic efivarfs autofs4 qemu_fw_cfg
  virtio_pci virtio_net)
keep=$(for m in "${wanted[@]}"; do
  in_tree modprobe -S "$kver" --show-depends "$m" 2>/dev/null || true
done | awk '$1 == "insmod" { print $2 }' | sort -u)
mods=$tree/lib/modules/$kver/kernel
find "$mods" -name '*.ko*' | sort >"$tree/tmp/all-modules"
grep -vxF -f <(sed "s|^/lib/modules/$kver/kernel|$mods|; s|^/usr/lib/modules/$kver/kernel|$mods|" <<<"$keep") \
  "$tree/tmp/all-modules" | xargs -r rm -f
rm -f "$tree/tmp/all-modules"
find "$mods" -type d -empty -delete
in_tree depmod "$kver"
printf '%s\n' ahci sd_mod virtio_pci virtio_blk ext4 crc32c_generic >"$tree/etc/initramfs-tools/modules"
sed -i 's/^MODULES=.*/MODULES=list/; s/^COMPRESS=.*/COMPRESS=gzip/' \
  "$tree/etc/initramfs-tools/initramfs.conf"
in_tree update-initramfs -u -k "$kver" >&2

# Package caches, documentation and translations are not needed on a test machine.
rm -rf "$tree"/var/cache/apt/* "$tree"/var/lib/apt/lists/* "$tree"/usr/share/doc/* \
  "$tree"/usr/share/man/* "$tree"/usr/share/locale/* "$tree"/usr/share/info/*
echo "$kver"
