#!/bin/sh
# Checks tessald-index against split and sha256sum: the header's fields, the digest of the whole
# image and of each block (the last one short), the default name, and its refusals.
# Usage: tessald_index_test.sh TESSALD_INDEX
set -eu
command="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL $*"; exit 1; }
hex() { od -An -v -tx1 | tr -d ' \n'; }
le() { # N bytes at OFFSET of FILE as a little-endian number
  od -An -v -tu1 -j "$2" -N "$3" "$1" | awk '{ for (i = 1; i <= NF; i++) b[n++] = $i } END { v = 0; for (i = n - 1; i >= 0; i--) v = v * 256 + b[i]; printf "%.0f\n", v }'
}

image="$work/root.img"
seq 1 10000 | head -c $((4096 * 3 + 100)) >"$image"
"$command" --block-size 4K "$image" >"$work/out" || fail "the command failed: $(cat "$work/out")"
index="$image.blocks"
[ -f "$index" ] || fail "no $index"
[ "$(cat "$work/out")" = "$index: 4 blocks of 4096 bytes, image of 12388 bytes" ] || fail "output: $(cat "$work/out")"
[ "$(stat -c %s "$index")" = $((56 + 4 * 32)) ] || fail "size $(stat -c %s "$index")"
[ "$(head -c 8 "$index")" = TSLDBLKS ] || fail "magic"
[ "$(le "$index" 8 4)" = 1 ] || fail "version"
[ "$(le "$index" 12 4)" = 4096 ] || fail "block size"
[ "$(le "$index" 16 8)" = 12388 ] || fail "image size"
[ "$(tail -c +25 "$index" | head -c 32 | hex)" = "$(sha256sum <"$image" | cut -c1-64)" ] || fail "image digest"
(cd "$work" && split -b 4096 -d root.img part.)
expected=""
for part in "$work"/part.*; do expected="$expected$(sha256sum <"$part" | cut -c1-64)"; done
[ "$(tail -c +57 "$index" | hex)" = "$expected" ] || fail "block digests"

# An output name of one's own, the default block size, and no temporary file left behind.
"$command" "$image" "$work/other" >/dev/null || fail "the command failed on a named index"
[ "$(le "$work/other" 12 4)" = 65536 ] || fail "default block size"
[ "$(ls "$work" | grep -c '^other')" = 1 ] || fail "left: $(ls "$work")"

# Refusals: usage (2), an image that cannot be indexed (1), with the texts.
for args in "" "--block-size" "--block-size 4K" "--block-size 4X $image" "a b c"; do
  status=0
  # shellcheck disable=SC2086
  "$command" $args >/dev/null 2>&1 || status=$?
  [ "$status" = 2 ] || fail "'$args' exited $status, not 2"
done
status=0
"$command" --block-size 3K "$image" 2>"$work/err" || status=$?
[ "$status" = 1 ] && [ "$(cat "$work/err")" = "tessald-index: block size 3072 is not a power of two from 4096 to 16777216" ] ||
  fail "block size 3K: $status $(cat "$work/err")"
status=0
"$command" "$work/missing" 2>"$work/err" || status=$?
[ "$status" = 1 ] && [ "$(cat "$work/err")" = "tessald-index: open $work/missing: no such file or directory" ] ||
  fail "missing image: $status $(cat "$work/err")"
echo "ok   tessald-index"
