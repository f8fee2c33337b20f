// The "grpc-timeout" header: a count of up to eight digits followed by one unit letter.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace rpc {

// The duration `value` names ("5S", "100m", units H M S m u n), or nothing when it is malformed.
// Hours too large to represent are clamped to the longest duration.
std::optional<std::chrono::nanoseconds> ParseTimeout(std::string_view value);

}  // namespace rpc
