# shellcheck shell=bash
# shellcheck disable=SC2154  # $repo is set by the script that sources this
# The test machine's disk as built, shared: the whole-machine test (scripts/vm-test.sh) keeps it
# before its machine writes to it, and the fleet test (scripts/fleet-test.sh) boots copy-on-write
# overlays of it instead of building it again. Sourced by both; both set $repo.

# A key for everything the disk is made of: the guest base tree (named after its own inputs), the
# package's control files (its version and every file's checksum) and the files that
# tests/vm/guest-root.sh and tests/vm/make-disk.sh put on it.
disk_key() { # base_tree deb
  {
    echo "$1" "${TESSALD_VM_WITHOUT_FALLBACK:-0}"
    dpkg-deb --ctrl-tarfile "$2" | tar -xO
    (cd "$repo/tests" && cat vm/guest-root.sh vm/make-disk.sh vm/grub.cfg vm/grub-embedded.cfg vm/guest/* fleet/guest/*)
  } | sha256sum | cut -c1-16
}

# Keeps the disk that make-disk.sh left in RUN (disk.img, as yet unbooted), the image B it serves
# and the partition layout in DEST, under KEY; the run's own files stay where they are.
keep_disk() { # run key dest
  rm -rf "$3.tmp"
  mkdir -p "$3.tmp"
  cp --sparse=always "$1/disk.img" "$3.tmp/disk.img"
  ln "$1/b.img" "$3.tmp/b.img"
  cp "$1/layout.env" "$3.tmp/layout.env"
  echo "$2" >"$3.tmp/key"
  rm -rf "$3"
  mv "$3.tmp" "$3"
}

# Whether DEST holds a kept disk made under KEY.
kept_disk_is() { # dest key
  [[ -f $1/key && $(cat "$1/key") == "$2" && -f $1/disk.img && -f $1/b.img && -f $1/layout.env ]]
}
