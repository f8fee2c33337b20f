// What an operator chooses for this machine, in /etc/tessald/tessald.conf: lines `key = value`,
// `#` starting a comment to the end of its line, blank lines ignored. Without the file, every
// choice is its default, and the machine behaves as one with slot A on /dev/sda2 and slot B on
// /dev/sda3 that stages each image on /persist.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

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

// The configuration `text` describes; `file` names it in errors, which read
// "<file>:<line>: <what is wrong>".
std::expected<MachineConfig, base::Error> ParseMachineConfig(std::string_view text, std::string_view file);

// The configuration in the file at `path`: the defaults when there is none; a file that cannot be
// read fails with "<path>: <why>", a wrong one as ParseMachineConfig says.
std::expected<MachineConfig, base::Error> ReadMachineConfig(const std::string& path = kConfigPath);

}  // namespace config
