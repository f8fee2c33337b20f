// The task that serves one accepted connection: it moves bytes between the socket and the
// connection's state machine, keeps its timers and starts each call on a thread of its own.
#pragma once

#include <memory>

#include "base/unique_fd.h"
#include "grpc/options.h"
#include "grpc/routing.h"

namespace rpc {

// Serves the connection on `socket` (non-blocking) on the calling thread until it ends, then
// closes it. Calls still running then finish on their own threads and their results are dropped.
void ServeConnection(UniqueFd socket, std::shared_ptr<const ServiceTable> services, const ServerOptions& options);

}  // namespace rpc
