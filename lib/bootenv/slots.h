// The machine's A/B layout, fixed: boot entry A roots on /dev/sda2, entry B on /dev/sda3; and
// which of them is running, from the file system mounted at / in the kernel's mount table.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace bootenv {

inline constexpr const char* kGrubEnvPath = "/boot/grub/grubenv";
inline constexpr const char* kMountInfoPath = "/proc/self/mountinfo";
inline constexpr const char* kSlotA = "/dev/sda2";
inline constexpr const char* kSlotB = "/dev/sda3";
// The minisign public keys an image must be signed by (minisign/trusted_keys.h): what the daemon
// installs and what tessalctl status reports.
inline constexpr const char* kTrustedKeysDir = "/etc/tessald/trusted-keys";
// What the daemon wrote into each slot (records/slot_record.h): on the file system both slots
// share, so that a record outlives the slot it describes.
inline constexpr const char* kRecordsDir = "/persist/tessald";

// Where the machine's boot state is read from; tests point these at files of their own.
struct MachinePaths {
  std::string grubenv = kGrubEnvPath;
  std::string mountinfo = kMountInfoPath;
  std::string slot_a = kSlotA;
  std::string slot_b = kSlotB;
  std::string trusted_keys = kTrustedKeysDir;
  std::string records_dir = kRecordsDir;
};

// The device of boot entry `entry` ("A" or "B") on the machine's own layout; empty for any other.
std::string SlotDevice(std::string_view entry);

// The other slot's entry: "B" for "A", "A" for "B", empty for anything else.
std::string OtherEntry(std::string_view entry);

struct RunningSlot {
  std::string entry;   // "A" or "B"
  std::string device;  // the slot's device path, as in MachinePaths
};

// The file system mounted at / according to a mount table: its device number and the source the
// kernel shows for it ("/dev/root", "/dev/disk/by-uuid/...", or the partition itself).
struct RootMount {
  dev_t device = 0;
  std::string source;
};

// The last mount at / in `mountinfo` (the text of /proc/self/mountinfo).
std::expected<RootMount, base::Error> FindRootMount(std::string_view mountinfo);

// The slot holding the running root. The mount table's device number decides: the kernel shows
// the root as "/dev/root" when it mounted it itself, and by whatever name the initramfs used
// otherwise. Only a slot whose device cannot be examined is matched by that name instead. Fails
// with the reason when / is on neither slot.
std::expected<RunningSlot, base::Error> ReadRunningSlot(const MachinePaths& machine = {});

}  // namespace bootenv
