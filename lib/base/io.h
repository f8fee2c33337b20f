// Writing to a descriptor: the one loop that every writer of whole buffers uses.
#pragma once

#include <expected>
#include <string_view>

namespace base {

// Writes all of `bytes` to `fd`, retrying interrupted calls and taking up where a partial write
// stopped; blocks as long as the descriptor does. A socket is written with MSG_NOSIGNAL, so a
// closed peer is an EPIPE error rather than a signal. The error is the errno of the call that
// failed, or 0 when a call took no byte at all.
std::expected<void, int> WriteAll(int fd, std::string_view bytes);

}  // namespace base
