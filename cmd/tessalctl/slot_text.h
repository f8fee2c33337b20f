// How tessalctl names a boot entry read from GRUB's block in its lines.
#pragma once

#include <string>
#include <string_view>

namespace tessalctl {

// "slot A" or "slot B"; any other entry as "entry " and its name escaped and quoted, since the
// block may hold anything.
std::string SlotText(std::string_view entry);

}  // namespace tessalctl
