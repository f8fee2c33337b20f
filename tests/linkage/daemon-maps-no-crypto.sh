#!/bin/sh
# Checks that the daemon loads neither a hashing or signature library nor libseccomp at start: it
# loads Nettle only while it checks an image digest and libsodium only while it checks an image
# signature, and only the download helper sandboxes itself.
# Usage: daemon-maps-no-crypto.sh TESSALD
libraries=$(ldd "$1") || { echo "FAIL $1: ldd failed"; exit 1; }
found=$(printf '%s\n' "$libraries" | grep -E 'lib(nettle|crypto|gcrypt|sodium|seccomp)\.so')
if [ -n "$found" ]; then
  echo "FAIL $1 loads at start:"; printf '%s\n' "$found"; exit 1
fi
echo "ok   $1"
