// The machine's A/B layout: boot entry A roots on slot A's device, entry B on slot B's (by default
// /dev/sda2 and /dev/sda3; /etc/tessald/tessald.conf may name others, see config/machine_paths.h);
// and which of them is running, from the file system mounted at / in the kernel's mount table.
// A slot's device is compared by the block device it resolves to, never by its spelling.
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

// The configured device of boot entry `entry` ("A" or "B") on `machine`; empty for any other.
std::string SlotDevice(std::string_view entry, const MachinePaths& machine);

// The block device number `path` resolves to (links followed); nothing when it resolves to no
// block device, or not yet (a partition label may appear later).
std::optional<dev_t> BlockDeviceNumber(const std::string& path);

// The path `device` resolves to, its links followed ("/dev/nvme0n1p2" for
// "/dev/disk/by-partlabel/root-a"); fails with "<device> does not resolve: <why>".
std::expected<std::string, base::Error> ResolveDevice(const std::string& device);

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

// The slot holding the running root. The mount table's device number decides, compared with the
// block device each slot resolves to: the kernel shows the root as "/dev/root" when it mounted it
// itself, and by whatever name the initramfs used otherwise. A file system that reports an
// anonymous device number (major 0: btrfs, for one, whose 0:33 belongs to no disk) is found by
// its mount source instead, resolved to its block device ("/dev/sda2", a by-uuid link, a
// "/dev/root" link). Only a slot whose device cannot be examined is matched by the source's
// spelling. Fails with the reason when / is on neither slot, or cannot be told.
std::expected<RunningSlot, base::Error> ReadRunningSlot(const MachinePaths& machine = {});

}  // namespace bootenv
