// Whether GRUB reaches tessald's trial-boot fragment at boot, as far as the files beside the
// environment block show it: without the fragment, trial boots are silently off.
#pragma once

#include <optional>
#include <string>

namespace bootenv {

// Why GRUB would not source the fragment, for the block at `grubenv_path`: no fragment beside it
// (tessald/fallback.cfg), or a grub.cfg beside it that never names it. Nothing when the files show
// no reason (a grub.cfg kept elsewhere cannot be judged).
std::optional<std::string> FragmentNotReached(const std::string& grubenv_path);

}  // namespace bootenv
