#!/usr/bin/env bash
# Makes the guest's Debian base tree with debootstrap: systemd as init, the stock kernel with its
# initramfs, and the few tools the update and the guest test use. Kept in a cache directory named
# after its inputs, so a second run with the same inputs reuses it.
# Usage: guest-base.sh CACHE_DIR MIRROR   (prints the path of the finished tree)
set -euo pipefail
cache=$1
mirror=$2
suite=bookworm
# tessald's own libraries are listed too, so installing the package later needs nothing fetched.
# The fleet test reaches its machines over SSH with Ansible, whose modules run on Python there.
include=systemd,systemd-sysv,udev,kmod,linux-image-amd64,initramfs-tools,util-linux,coreutils,
include+=grub2-common,e2fsprogs,busybox,curl,libnghttp2-14,libprotobuf-lite32,libcurl4,ca-certificates,
include+=openssh-server,python3
key=$(printf '%s\n' "$suite" "$mirror" "$include" | cat - "$0" | sha256sum | cut -c1-16)
tree=$cache/base-$key
if [[ -f $tree.done ]]; then
  echo "$tree"
  exit 0
fi
# Trees made from other inputs are not needed any more.
rm -rf "$cache"/base-*
mkdir -p "$cache/debs"
# debootstrap mounts /proc and /sys inside the tree; private mount and PID namespaces keep those
# mounts off the host, drop them when it ends, and keep the package scripts away from host processes.
unshare --mount --pid --fork --propagation private \
  debootstrap --variant=minbase --include="$include" --cache-dir="$cache/debs" \
  "$suite" "$tree.tmp" "$mirror" >&2
mv "$tree.tmp" "$tree"
touch "$tree.done"
echo "$tree"
