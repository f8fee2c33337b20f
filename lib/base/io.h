// Reading and writing a descriptor whole: the one loop each that every reader to the end and every
// writer of whole buffers uses.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace base {

// Writes all of `bytes` to `fd`, retrying interrupted calls and taking up where a partial write
// stopped; blocks as long as the descriptor does. A socket is written with MSG_NOSIGNAL, so a
// closed peer is an EPIPE error rather than a signal. The error is the errno of the call that
// failed, or 0 when a call took no byte at all.
std::expected<void, int> WriteAll(int fd, std::string_view bytes);

// Appends everything `fd` gives to `out` until its end, retrying interrupted calls; blocks as long
// as the descriptor does. The error is the errno of the read that failed; what came before it
// stays in `out`.
std::expected<void, int> ReadAll(int fd, std::string& out);

}  // namespace base
