#!/bin/sh
# write-log reads what QEMU's own write-logging driver records: a disk rebuilt from QEMU's log of
# writes, a flush, a FUA write, zeroes and a discard equals the disk QEMU wrote.
# Usage: agrees_with_qemu.sh WRITE_LOG_BINARY
set -eu
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
truncate -s 1M "$work/disk"
: >"$work/log"
qemu-io --image-opts \
  "driver=blklogwrites,file.driver=file,file.filename=$work/disk,log.driver=file,log.filename=$work/log,log-sector-size=512" \
  -c 'write -P 0x61 1024 2048' -c 'flush' -c 'write -f -P 0x62 4096 512' -c 'write -z 6144 1024' \
  -c 'discard 16384 4096' -c 'write -P 0x63 65536 131072' >/dev/null
"$tool" list "$work/log" >"$work/list"
kinds=$(cut -d' ' -f2 "$work/list" | tr '\n' ' ')
[ "$(head -n 1 "$work/list")" = "0 write 2 4 1024" ] || { echo "first entry: $(head -n 1 "$work/list")"; exit 1; }
case "$kinds" in
  "write flush write "*" discard write "*) ;;
  *) echo "unexpected entry kinds: $kinds"; exit 1 ;;
esac
truncate -s 1M "$work/rebuilt"
"$tool" apply "$work/log" "$work/rebuilt" "0-$(($(wc -l <"$work/list") - 1))"
cmp "$work/disk" "$work/rebuilt"
echo "write-log agrees with QEMU's log ($kinds)"
