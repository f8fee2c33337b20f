// The daemon's places inside a test's private directory, so that no test reaches the machine's own
// slots, /persist or /boot.
#pragma once

#include "agent/server/layout.h"
#include "support/temp_dir.h"

// The download file, the slots as plain files sda2 and sda3, the boot environment block, the
// mount table, the trusted-key directory and the slot records, all in `dir` (none made here: with
// no key directory updates need no signature).
inline agent::Layout LayoutIn(const TempDir& dir) {
  agent::Layout layout;
  layout.download_path = dir / "update.img";
  layout.slot_a = dir / "sda2";
  layout.slot_b = dir / "sda3";
  layout.grubenv = dir / "grubenv";
  layout.mountinfo = dir / "mountinfo";
  layout.trusted_keys = dir / "trusted-keys";
  layout.records_dir = dir / "records";
  return layout;
}
