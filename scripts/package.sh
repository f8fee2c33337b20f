#!/usr/bin/env bash
# Builds the Debian package of tessald: installs what the build needs, builds in Release with
# Debian's hardening flags, runs CPack's DEB generator and leaves the package in dist/, printing
# its path as the last line.
#   bash scripts/package.sh                      # version: the project's, package revision 1
#   TESSALD_VERSION=1.0.0-9 bash scripts/package.sh
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$repo/scripts/build-dirs.sh"
build=${TESSALD_RELEASE_BUILD_DIR:-$repo/$build_release}
dist=${TESSALD_DIST_DIR:-$repo/dist}

if [[ $(id -u) == 0 ]]; then
  bash "$repo/scripts/install-deps.sh" >&2
fi

version=${TESSALD_VERSION:-$(sed -n 's/^project(tessald VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")}
# The changelog entry carries the date of the commit built, so two builds of one commit match.
date=$(git -C "$repo" log -1 --format=%cD 2>/dev/null || date -u -R)

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cflags=$(dpkg-buildflags --get CFLAGS)
cxxflags=$(dpkg-buildflags --get CXXFLAGS)
ldflags=$(dpkg-buildflags --get LDFLAGS)

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTESSALD_TESTS=OFF \
  -DTESSALD_VERSION="$version" -DTESSALD_CHANGELOG_DATE="$date" -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_C_FLAGS="$cflags $cppflags" -DCMAKE_CXX_FLAGS="$cxxflags $cppflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >&2
cmake --build "$build" -j"$(nproc)" >&2

rm -rf "$build/cpack"
(cd "$build" && cpack -G DEB -B "$build/cpack") >&2
mkdir -p "$dist"
package=$(find "$build/cpack" -maxdepth 1 -name 'tessald_*.deb' -print -quit)
[[ -n $package ]] || { echo "package.sh: cpack made no package" >&2; exit 1; }
rm -f "$dist"/tessald_*.deb
mv "$package" "$dist/"
echo "$dist/$(basename "$package")"
