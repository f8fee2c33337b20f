// Sending a connection's queued bytes on its non-blocking socket, and how long the event loop may
// wait for its next timer.
#pragma once

#include <optional>
#include <string>

#include "rpc/keepalive.h"

namespace rpc {

// Milliseconds poll (or epoll_wait) may wait to wake no earlier than `deadline`; -1 (forever)
// without one.
int PollTimeout(std::optional<TimePoint> deadline, TimePoint now);

// Writes what the socket takes now from `pending`, dropping what was written. False when the
// socket failed; `pending` keeps bytes only when the socket would block.
bool WriteSome(int fd, std::string& pending);

}  // namespace rpc
