#include "bootenv/state_layout.h"

#include <algorithm>
#include <vector>

namespace bootenv {
namespace {

// Past this many changed sectors the mixes are not all checked, and the write counts as unsafe.
constexpr size_t kMaxCheckedSectors = 12;

bool IsStateName(std::string_view name) {
  return std::find(kStateNames.begin(), kStateNames.end(), name) != kStateNames.end();
}

// The boot state as read from `bytes`: each state variable's value, in order; nothing when the
// bytes are not a block at all.
std::optional<std::array<std::string, kStateNames.size()>> StateOf(std::string_view bytes) {
  const auto block = ParseEnvBlock(bytes);
  if (!block) return std::nullopt;
  std::array<std::string, kStateNames.size()> state;
  for (size_t i = 0; i < kStateNames.size(); ++i) state[i] = block->Get(kStateNames[i]);
  return state;
}

}  // namespace

std::expected<std::string, base::Error> FormatStateFirst(const EnvBlock& block) {
  std::string out(kHeader);
  out += kWarning;
  for (const std::string_view name : kStateNames) AppendVariable(out, name, block.Get(name));
  // The padding is a comment line of at least "#\n": GRUB and its tools skip it.
  if (out.size() + 2 > kStateEnd) {
    return base::Fail("the boot state needs " + std::to_string(out.size() - kHeader.size() - kWarning.size()) +
                      " bytes; " + std::to_string(kStateEnd - 2 - kHeader.size() - kWarning.size()) +
                      " fit at the start of the environment block");
  }
  out.append(kStateEnd - 1 - out.size(), '#');
  out += '\n';
  for (const auto& [name, value] : block.variables()) {
    if (!IsStateName(name)) AppendVariable(out, name, value);
  }
  if (out.size() > block.size()) {
    return base::Fail("the variables need " + std::to_string(out.size()) + " bytes; the environment block has " +
                      std::to_string(block.size()));
  }
  out.resize(block.size(), '#');
  return out;
}

bool SurvivesTornWrite(std::string_view before, std::string_view after) {
  if (before.size() != after.size()) return false;
  std::vector<size_t> changed;
  for (size_t start = 0; start < before.size(); start += kSectorSize) {
    const size_t length = std::min(kSectorSize, before.size() - start);
    if (before.substr(start, length) != after.substr(start, length)) changed.push_back(start);
  }
  if (changed.size() <= 1) return true;
  if (changed.size() > kMaxCheckedSectors) return false;
  const auto old_state = StateOf(before), new_state = StateOf(after);
  if (!old_state || !new_state) return false;
  // Every mix but all-old and all-new: bit i set takes changed sector i from `after`.
  const size_t mixes = size_t{1} << changed.size();
  std::string mixed(before);
  for (size_t mask = 1; mask + 1 < mixes; ++mask) {
    for (size_t i = 0; i < changed.size(); ++i) {
      const size_t start = changed[i], length = std::min(kSectorSize, before.size() - start);
      const std::string_view source = (mask >> i) & 1 ? after : before;
      mixed.replace(start, length, source.substr(start, length));
    }
    const auto state = StateOf(mixed);
    if (state != old_state && state != new_state) return false;
  }
  return true;
}

}  // namespace bootenv
