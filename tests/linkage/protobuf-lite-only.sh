#!/bin/sh
# Checks that each program given loads protobuf's lite runtime and not the full one, whose start-up
# builds descriptor tables that only cost the idle daemon memory.
# Usage: protobuf-lite-only.sh PROGRAM...
status=0
for program in "$@"; do
  libraries=$(ldd "$program") || { echo "FAIL $program: ldd failed"; status=1; continue; }
  if ! printf '%s\n' "$libraries" | grep -q 'libprotobuf-lite\.so'; then
    echo "FAIL $program does not load libprotobuf-lite"; status=1
  elif printf '%s\n' "$libraries" | grep -q 'libprotobuf\.so'; then
    echo "FAIL $program loads the full libprotobuf:"; printf '%s\n' "$libraries" | grep protobuf; status=1
  else
    echo "ok   $program"
  fi
done
exit $status
