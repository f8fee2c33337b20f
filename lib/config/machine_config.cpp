/*
 * Turns configuration text into a MachineConfig, or into one error for the first fault met.
 * ReadMachineConfig loads a file and hands its text to ParseMachineConfig, which walks it line by
 * line: cut the comment, trim, split at the first '=', find the key in kKeys, check the value and
 * store it over the default. Whether the two slots differ is checked after the last line, since
 * either key may come first or be absent.
 */
#include "config/machine_config.h"

#include <fcntl.h>

#include <cerrno>
#include <optional>

#include "base/io.h"
#include "base/path.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace config {
namespace {

constexpr std::string_view kSlotAKey = "slot-a";
constexpr std::string_view kSlotBKey = "slot-b";
constexpr std::string_view kWriteKey = "write";
constexpr std::string_view kCompatibleKey = "compatible";
// A key's position here is also its index in `given`. The slot check after the loop reads entries
// 0 and 1, so the two slot keys must stay first.
constexpr std::string_view kKeys[] = {kSlotAKey, kSlotBKey, kWriteKey, kCompatibleKey};

// Builds "<file>:<line>: <what>".
base::Error LineError(std::string_view file, size_t line, const std::string& what) {
  return base::Error(std::string(file) + ":" + std::to_string(line) + ": " + what);
}

// Why `value` cannot name a slot's device; nothing when it can. A device is named by an absolute,
// lexically clean path under /dev, so that two spellings of one path are never two slots.
std::optional<std::string> SlotPathFault(std::string_view value) {
  const std::string quoted = base::QuoteText(value);
  // Without the cast, bytes above 0x7f would be negative where char is signed, and would be
  // refused as control characters.
  for (const char c : value) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f') {
      return quoted + " is not a device path: it holds a blank or a control character";
    }
  }
  if (!value.starts_with("/dev/") || value.size() == 5) return quoted + " is not an absolute path under /dev";
  // A path may start with /dev/ and still leave it: "/dev/../etc/passwd" cleans to "/etc/passwd".
  // So the prefix is tested again before the clean form is offered as the spelling to use.
  if (const std::string clean = base::CleanPath(value); clean != value) {
    if (!clean.starts_with("/dev/")) return quoted + " is not an absolute path under /dev";
    return quoted + " is not a clean path: write " + base::QuoteText(clean);
  }
  return std::nullopt;
}

// Whether `c` may appear in a compatibility name: letters, digits and . _ - +.
bool IsNameCharacter(char c) {
  // Plain ASCII ranges, so the answer does not depend on the locale and the bytes of a UTF-8
  // letter are refused.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c == '+';
}

}  // namespace

std::string_view WriteModeName(WriteMode mode) { return mode == WriteMode::kDirect ? "direct" : "staged"; }

std::expected<MachineConfig, base::Error> ParseMachineConfig(std::string_view text, std::string_view file,
                                                             const DeviceNumberLookup& device_number) {
  MachineConfig machine;
  // The line each key was given on; 0 while it was not.
  size_t given[std::size(kKeys)] = {};
  size_t line_number = 0;
  for (size_t start = 0; start < text.size();) {
    // With no newline left, find gives npos and min makes it the text's size: the last line is
    // still read, and start = size + 1 then ends the loop.
    const size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++line_number;
    line = line.substr(0, line.find('#'));
    line = base::Trim(line);
    if (line.empty()) continue;
    const size_t equals = line.find('=');
    const std::string_view key = base::Trim(line.substr(0, equals == std::string_view::npos ? line.size() : equals));
    // This must return before the value is cut below: with equals at npos, equals + 1 wraps to 0
    // and the whole line would become the value.
    if (equals == std::string_view::npos || key.empty()) {
      return std::unexpected(LineError(file, line_number, "expected \"key = value\", not " + base::QuoteText(line)));
    }
    const std::string_view value = base::Trim(line.substr(equals + 1));
    size_t index = 0;
    while (index < std::size(kKeys) && kKeys[index] != key) ++index;
    if (index == std::size(kKeys)) return std::unexpected(LineError(file, line_number, "unknown key " + base::QuoteText(key)));
    if (given[index] != 0) {
      return std::unexpected(LineError(file, line_number, "key " + std::string(key) + " given twice (first on line " +
                                                              std::to_string(given[index]) + ")"));
    }
    given[index] = line_number;
    const auto bad = [&](const std::string& why) {
      return std::unexpected(LineError(file, line_number, "bad value for " + std::string(key) + ": " + why));
    };
    if (key == kSlotAKey || key == kSlotBKey) {
      if (auto fault = SlotPathFault(value)) return bad(*fault);
      (key == kSlotAKey ? machine.slot_a : machine.slot_b) = std::string(value);
    } else if (key == kWriteKey) {
      if (value == "staged") {
        machine.write = WriteMode::kStaged;
      } else if (value == "direct") {
        machine.write = WriteMode::kDirect;
      } else {
        return bad(base::QuoteText(value) + " is neither \"staged\" nor \"direct\"");
      }
    } else {
      // An empty value has to start as false, since the loop would not run to refuse it.
      bool name = !value.empty();
      for (const char c : value) name = name && IsNameCharacter(c);
      if (!name) return bad(base::QuoteText(value) + " is not a name of letters, digits and . _ - +");
      machine.compatible = std::string(value);
    }
  }
  // Two slots on one device would make every update overwrite the running system. Reported on the
  // later of the two keys; with neither given the slots are the defaults, which differ.
  const size_t slot_line = std::max(given[0], given[1]);
  if (slot_line != 0) {
    const std::string both = "slot-a and slot-b name the same device";
    if (machine.slot_a == machine.slot_b) return std::unexpected(LineError(file, slot_line, both + " " + machine.slot_a));
    // Asked only when the paths differ as text. A lookup may give nothing, so only two known,
    // equal numbers count as a clash.
    const auto a = device_number(machine.slot_a), b = device_number(machine.slot_b);
    if (a && b && *a == *b) {
      return std::unexpected(LineError(file, slot_line, both + ": " + machine.slot_a + " and " + machine.slot_b +
                                                            " are one block device"));
    }
  }
  return machine;
}

std::expected<MachineConfig, base::Error> ReadMachineConfig(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // Only ENOENT means the defaults. Any other failure to open, such as a denied permission, is an
  // error, so a file that exists but cannot be opened does not pass for an absent one.
  if (!fd && errno == ENOENT) return MachineConfig{};
  if (!fd) return base::Fail(path + ": " + base::ErrnoText(errno));
  std::string text;
  // A directory opens for reading without complaint and fails here instead.
  if (auto read = base::ReadAll(fd.get(), text); !read) return base::Fail(path + ": " + base::ErrnoText(read.error()));
  return ParseMachineConfig(text, path);
}

}  // namespace config
