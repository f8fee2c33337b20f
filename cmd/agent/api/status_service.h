// The agent.Status service: the interface its implementation provides, and its registration.
#pragma once

#include <expected>
#include <memory>

#include "agent/api/status.pb.h"
#include "base/error.h"
#include "rpc/call_context.h"
#include "rpc/service.h"

namespace agent {

class StatusServer {
 public:
  virtual ~StatusServer() = default;

  // Starts following the daemon's state on `stream`: the current state at once, then its changes.
  // Runs on the thread that serves the caller's connection, so it must not block; what it returns
  // is kept while the stream is open and released when the caller goes.
  virtual std::expected<rpc::StreamHold, base::Error> Watch(const rpc::CallContext& context,
                                                            const WatchRequest& request,
                                                            const std::shared_ptr<rpc::ServerStream>& stream) = 0;
};

// The description handed to the RPC server: "agent.Status" with its one server-streaming method,
// Watch.
const rpc::ServiceDesc<StatusServer>& StatusServiceDesc();

// Registers agent.Status on `registrar`, served by `implementation`.
void RegisterStatusServer(rpc::ServiceRegistrar& registrar, std::shared_ptr<StatusServer> implementation);

}  // namespace agent
