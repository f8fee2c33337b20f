#include "rpc/timeout.h"

#include <cstdint>
#include <limits>

namespace rpc {

std::optional<std::chrono::nanoseconds> ParseTimeout(std::string_view value) {
  using std::chrono::nanoseconds;
  // Eight digits at most, as callers are bound to send; so the count never overflows below hours.
  if (value.size() < 2 || value.size() > 9) return std::nullopt;
  int64_t unit_ns = 0;
  switch (value.back()) {
    case 'H': unit_ns = 3600LL * 1000 * 1000 * 1000; break;
    case 'M': unit_ns = 60LL * 1000 * 1000 * 1000; break;
    case 'S': unit_ns = 1000LL * 1000 * 1000; break;
    case 'm': unit_ns = 1000LL * 1000; break;
    case 'u': unit_ns = 1000; break;
    case 'n': unit_ns = 1; break;
    default: return std::nullopt;
  }
  int64_t count = 0;
  for (const char c : value.substr(0, value.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    count = count * 10 + (c - '0');
  }
  if (count > std::numeric_limits<int64_t>::max() / unit_ns) return nanoseconds::max();
  return nanoseconds(count * unit_ns);
}

}  // namespace rpc
