#!/usr/bin/env bash
# Builds the guest's whole GPT disk as one file, without loop devices or mounts:
#   1 EFI system partition (FAT), partition label esp: standalone GRUB, grub.cfg with entries A and B, grubenv (A)
#   2 slot A (ext4 of the guest root, marker A), partition label slot-a
#   3 slot B (empty until the update writes it), partition label slot-b
#   4 /persist (ext4), partition label persist, holding serve/b.img: slot A's root with marker B, served in the guest,
#     serve/bad.img: a small root whose boot fails (its init exits at once, the kernel panics and
#     restarts after panic=1 second), and serve/nokernel.img: the same small root without the
#     kernel, whose boot fails inside GRUB (its linux command finds no file)
# The EFI partition also holds the package's trial-boot fragment at tessald/fallback.cfg, which
# grub.cfg sources (TESSALD_VM_WITHOUT_FALLBACK=1 leaves the source line out, to see the checks fail).
# Also leaves slot-a.img (to compare slot A against afterwards) and layout.env (partition offsets).
# Usage: make-disk.sh ROOT_TREE KERNEL_VERSION OUT_DIR
set -euo pipefail
tree=$1
kver=$2
out=$3
here=$(cd "$(dirname "$0")" && pwd)
# No rootdelay: Debian's initramfs sleeps that long on every boot before it looks for the root; it
# waits up to 30 s for the root partition, and the guest's fstab mounts wait up to 10 minutes.
cmdline='ro console=ttyS0,115200 fsck.mode=skip loglevel=4 systemd.show_status=1 panic=1'

mkdir -p "$out"
rm -f "$out"/{slot-a.img,b.img,bad.img,nokernel.img,esp.img,persist.img,disk.img,layout.env,BOOTX64.EFI,grub.cfg,grubenv}

# Both slot images have the same size: the root plus room for ext4's own metadata.
used_mib=$(du -sm "$tree" | cut -f1)
slot_mib=$(((used_mib * 5 / 4 + 64 + 15) / 16 * 16))
esp_mib=32

# Root images: one tree, made twice with a different marker.
make_slot() { # marker image
  echo "$1" >"$tree/etc/tessald-vm-slot"
  truncate -s "${slot_mib}M" "$2"
  mkfs.ext4 -q -F -L "root" -E root_owner=0:0 -d "$tree" "$2"
}
make_slot A "$out/slot-a.img"
make_slot B "$out/b.img"
rm -f "$tree/etc/tessald-vm-slot"

# The broken images: the slot's kernel and initramfs, and an init that exits at once; then the
# same without the kernel, so that only GRUB's linux command fails.
bad_tree=$out/bad-tree
rm -rf "$bad_tree"
mkdir -p "$bad_tree"/{boot,sbin,etc,dev,proc,sys,run,tmp}
cp "$tree/boot/vmlinuz-$kver" "$tree/boot/initrd.img-$kver" "$bad_tree/boot/"
echo 'int main(void) { return 1; }' | gcc -static -Os -s -x c -o "$bad_tree/sbin/init" -
make_small() { # marker image
  echo "$1" >"$bad_tree/etc/tessald-vm-slot"
  local mib=$(($(du -sm "$bad_tree" | cut -f1) + 16))
  truncate -s "${mib}M" "$2"
  mkfs.ext4 -q -F -L root -E root_owner=0:0 -d "$bad_tree" "$2"
}
make_small bad "$out/bad.img"
rm -f "$bad_tree/boot/vmlinuz-$kver"
make_small nokernel "$out/nokernel.img"
rm -rf "$bad_tree"

# /persist: the images to serve, and room for the daemon's download beside them (a slot's size
# each for b.img and the download; the small images and ext4's own metadata in the rest).
persist_mib=$((2 * slot_mib + 128 + $(stat -c %s "$out/nokernel.img") / 1048576))
persist_tree=$out/persist-tree
rm -rf "$persist_tree"
mkdir -p "$persist_tree/serve"
ln "$out/b.img" "$persist_tree/serve/b.img"
ln "$out/bad.img" "$persist_tree/serve/bad.img"
ln "$out/nokernel.img" "$persist_tree/serve/nokernel.img"
truncate -s "${persist_mib}M" "$out/persist.img"
mkfs.ext4 -q -F -L persist -E root_owner=0:0,lazy_itable_init=0,lazy_journal_init=0 \
  -d "$persist_tree" "$out/persist.img"
rm -rf "$persist_tree"

# EFI system partition: GRUB as one EFI binary, its menu and the saved entry A.
# Every module the menu uses is built in, so GRUB never probes a missing one (reboot: the
# fragment's entry that ends a trial GRUB could not load restarts the machine).
modules="part_gpt fat ext2 normal linux search search_fs_file configfile loadenv test echo gzio reboot"
grub-mkstandalone -O x86_64-efi --modules="$modules" --install-modules="$modules" \
  --locales= --fonts= --themes= \
  -o "$out/BOOTX64.EFI" "boot/grub/grub.cfg=$here/grub-embedded.cfg"
sed "s|@KVER@|$kver|g; s|@CMDLINE@|$cmdline|g" "$here/grub.cfg" >"$out/grub.cfg"
if [[ ${TESSALD_VM_WITHOUT_FALLBACK:-0} == 1 ]]; then
  sed -i '/^source .*fallback.cfg$/d' "$out/grub.cfg"
fi
grub-editenv "$out/grubenv" create
grub-editenv "$out/grubenv" set saved_entry=A
truncate -s "${esp_mib}M" "$out/esp.img"
mkfs.vfat -F 16 -n ESP "$out/esp.img" >/dev/null
export MTOOLS_SKIP_CHECK=1
mmd -i "$out/esp.img" ::/EFI ::/EFI/BOOT
mcopy -i "$out/esp.img" "$out/BOOTX64.EFI" ::/EFI/BOOT/BOOTX64.EFI
mcopy -i "$out/esp.img" "$out/grub.cfg" "$out/grubenv" ::/
# The fragment as the package installed it; on a real machine the administrator copies it once.
mmd -i "$out/esp.img" ::/tessald
mcopy -i "$out/esp.img" "$tree/usr/share/tessald/grub/fallback.cfg" ::/tessald/fallback.cfg

# The partition table, then each file system at its offset.
esp_start=1
a_start=$((esp_start + esp_mib))
b_start=$((a_start + slot_mib))
p_start=$((b_start + slot_mib))
total_mib=$((p_start + persist_mib + 1))
truncate -s "${total_mib}M" "$out/disk.img"
sfdisk --quiet "$out/disk.img" <<EOF
label: gpt
start=$((esp_start * 2048)), size=$((esp_mib * 2048)), type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, name=esp
start=$((a_start * 2048)), size=$((slot_mib * 2048)), type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, name=slot-a
start=$((b_start * 2048)), size=$((slot_mib * 2048)), type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, name=slot-b
start=$((p_start * 2048)), size=$((persist_mib * 2048)), type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, name=persist
EOF
put() { # image start_mib
  dd if="$1" of="$out/disk.img" bs=1M seek="$2" conv=notrunc,sparse status=none
}
put "$out/esp.img" "$esp_start"
put "$out/slot-a.img" "$a_start"
put "$out/persist.img" "$p_start"
rm -f "$out/esp.img" "$out/persist.img"

cat >"$out/layout.env" <<EOF
esp_start=$esp_start esp_mib=$esp_mib
a_start=$a_start b_start=$b_start slot_mib=$slot_mib
p_start=$p_start persist_mib=$persist_mib
EOF
