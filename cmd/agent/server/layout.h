// Where everything the daemon touches lies on this machine (control socket, image file, the two
// slots, the running root, the download helper, the keys images must be signed by, the slots'
// records), how long a download may stall and how long a cancel waits for the update to stop. The defaults are the
// machine's own; tests override them so that nothing they run reaches the real devices.
#pragma once

#include <chrono>
#include <string>

#include "bootenv/slots.h"
#include "config/machine_config.h"

namespace agent {

struct Layout {
  std::string socket_dir = "/run/tessald";
  std::string socket_name = "tessald.sock";
  std::string download_path = "/persist/update.img";
  std::string slot_a = "/dev/sda2";
  std::string slot_b = "/dev/sda3";
  // How an update reaches the idle slot: staged through download_path, or written straight on.
  config::WriteMode write_mode = config::WriteMode::kStaged;
  // The machine's kind a signed image must name; empty: any image the keys signed.
  std::string compatible;
  // The running root file system: the block device that holds it is never written.
  std::string root = "/";
  // The boot state an update starts from: GRUB's environment block, and the mount table that
  // tells which slot runs.
  std::string grubenv = "/boot/grub/grubenv";
  std::string mountinfo = "/proc/self/mountinfo";
  // A download during which no byte arrives for this long fails instead of holding the update.
  std::chrono::milliseconds download_stall_limit = std::chrono::seconds(60);
  // How long a cancel waits for the update to stop before it answers that it is still stopping
  // (a slot's flush may take its time; nothing else should).
  std::chrono::milliseconds cancel_patience = std::chrono::seconds(30);
  // The program that performs the download (see agent/fetch/fetcher.h).
  std::string fetch_program = "/usr/libexec/tessald/tessald-fetch";
  // The program that decompresses an image served compressed (see agent/unpack/unpacker.h).
  std::string unpack_program = "/usr/libexec/tessald/tessald-unpack";
  // The minisign public keys an image must be signed by; none there, no signature is asked for
  // (minisign/trusted_keys.h). Read at start and again for each update.
  std::string trusted_keys = bootenv::kTrustedKeysDir;
  // What was written into each slot (records/slot_record.h); made with mode 0700 when missing.
  std::string records_dir = bootenv::kRecordsDir;
};

}  // namespace agent
