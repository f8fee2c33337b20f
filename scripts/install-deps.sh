#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the fuzzer and the sandbox demo use.
set -euo pipefail
packages=(
  build-essential cmake pkg-config
  libgtest-dev
  libnghttp2-dev
  libprotobuf-dev protobuf-compiler
  libcurl4-openssl-dev zlib1g-dev libzstd-dev liblzma-dev
  nettle-dev libsodium-dev libseccomp-dev
  clang-19 libclang-rt-19-dev llvm-19
  python3-grpcio python3-h2 python3-protobuf
  grub2-common util-linux mount coreutils openssl e2fsprogs
  dpkg-dev file lintian debootstrap systemd groff-base man-db
  strace qemu-utils mtools dosfstools grub-emu
  minisign zstd
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
