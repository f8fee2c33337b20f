// Sending a connection's queued bytes on its non-blocking socket: what the socket takes now, and,
// once the connection is over, the rest within a bound.
#pragma once

#include <optional>
#include <string>

#include "rpc/keepalive.h"

namespace rpc {

// Milliseconds poll may wait to wake no earlier than `deadline`; -1 (forever) without one.
int PollTimeout(std::optional<TimePoint> deadline, TimePoint now);

// Writes what the socket takes now from `pending`, dropping what was written. False when the
// socket failed; `pending` keeps bytes only when the socket would block.
bool WriteSome(int fd, std::string& pending);

// Sends `pending` as the peer takes it, until all of it is sent, the socket fails, `stop_fd`
// becomes readable (serving ends) or `deadline` passes; what is left then stays in `pending`. For
// a connection that is over while its last answer, which may be far longer than the socket
// holds, is still queued. What the peer still sends is read and dropped, so a peer that writes
// before it reads cannot stall both sides.
void Drain(int fd, std::string& pending, TimePoint deadline, int stop_fd);

}  // namespace rpc
