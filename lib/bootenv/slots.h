// The machine's A/B layout, fixed: boot entry A roots on /dev/sda2, entry B on /dev/sda3; and
// which of them is running, from the device mounted at / in the kernel's mount table.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace bootenv {

inline constexpr const char* kGrubEnvPath = "/boot/grub/grubenv";
inline constexpr const char* kMountInfoPath = "/proc/self/mountinfo";

// Where the machine's boot state is read from; tests point these at files of their own.
struct MachinePaths {
  std::string grubenv = kGrubEnvPath;
  std::string mountinfo = kMountInfoPath;
};

// The device of boot entry `entry` ("A" or "B"); empty for any other entry.
std::string SlotDevice(std::string_view entry);

struct RunningSlot {
  std::string entry;   // "A" or "B"
  std::string device;  // "/dev/sda2" or "/dev/sda3"
};

// The device mounted at / in `mountinfo` (the text of /proc/self/mountinfo), as the last mount
// there shows it.
std::expected<std::string, base::Error> RootDevice(std::string_view mountinfo);

// The slot holding the running root, read from the mount table at `mountinfo_path`. Fails with
// the reason when / is not on either slot.
std::expected<RunningSlot, base::Error> ReadRunningSlot(const std::string& mountinfo_path = kMountInfoPath);

}  // namespace bootenv
