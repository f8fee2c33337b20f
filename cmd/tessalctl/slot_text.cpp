/*
 * Turns a boot entry's name into words for output; only an exact, uppercase A or B counts as a
 * slot.
 */
#include "tessalctl/slot_text.h"

#include "base/text.h"

namespace tessalctl {

std::string SlotText(std::string_view entry) {
  if (entry == "A" || entry == "B") return "slot " + std::string(entry);
  return "entry " + base::QuoteText(entry);
}

}  // namespace tessalctl
