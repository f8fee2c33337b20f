// The task that serves one accepted connection: it moves bytes between the socket and the
// connection's state machine, keeps its timers and hands each call to a call worker.
#pragma once

#include <memory>

#include "base/unique_fd.h"
#include "rpc/options.h"
#include "rpc/routing.h"
#include "rpc/task_group.h"

namespace rpc {

// Serves the connection on `socket` (non-blocking) on the calling thread until it ends or `tasks`
// is stopped, then closes it. Each call runs to its end on a call worker of its own (CallWorkers),
// counted in `tasks`; calls still running when the connection ends are cancelled, finish there,
// and their results are dropped.
void ServeConnection(base::UniqueFd socket, std::shared_ptr<const ServiceTable> services, const ServerOptions& options,
                     const std::shared_ptr<TaskGroup>& tasks);

}  // namespace rpc
