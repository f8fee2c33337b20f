// What an operator chooses for this machine, in /etc/tessald/tessald.conf: lines `key = value`,
// `#` starting a comment to the end of its line, blank lines ignored. Without the file, every
// choice is its default, and the machine behaves as one with slot A on /dev/sda2 and slot B on
// /dev/sda3 that stages each image on /persist.
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "bootenv/slots.h"

namespace config {

inline constexpr const char* kConfigPath = "/etc/tessald/tessald.conf";

// How an update reaches the idle slot (`write`): through the image file on /persist and dd
// ("staged"), or straight from the download onto the slot ("direct").
enum class WriteMode { kStaged, kDirect };

struct MachineConfig {
  // The slots' devices (`slot-a`, `slot-b`): absolute paths under /dev, by name or by link.
  std::string slot_a = "/dev/sda2";
  std::string slot_b = "/dev/sda3";
  WriteMode write = WriteMode::kStaged;
  // The machine's kind a signed image must name (`compatible`); empty: not set.
  std::string compatible;
};

// The text of a write mode as the file spells it: "staged" or "direct".
std::string_view WriteModeName(WriteMode mode);

// How the parser learns a slot's device number; tests give one that looks in a directory of theirs.
using DeviceNumberLookup = std::function<std::optional<dev_t>(const std::string& path)>;

// The configuration `text` describes; `file` names it in errors, which read
// "<file>:<line>: <what is wrong>": a line that is not `key = value`, an unknown key, a key given
// twice, a bad value (a slot that is not an absolute, clean path under /dev; a write mode other
// than staged or direct; a compatibility name that is empty or holds other than letters, digits
// and . _ - +), or two slots naming one device (the same path, or two paths that both resolve to
// the same block device by `device_number`), reported on the later slot key.
std::expected<MachineConfig, base::Error> ParseMachineConfig(std::string_view text, std::string_view file,
                                                             const DeviceNumberLookup& device_number = bootenv::BlockDeviceNumber);

// The configuration in the file at `path`: the defaults when there is none; a file that cannot be
// read fails with "<path>: <why>", a wrong one as ParseMachineConfig says.
std::expected<MachineConfig, base::Error> ReadMachineConfig(const std::string& path = kConfigPath);

}  // namespace config
