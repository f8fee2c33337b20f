// The agent.Control service (api/control.proto): the interface its implementation provides, and
// its registration.
#pragma once

#include <expected>
#include <memory>

#include "agent/api/control.pb.h"
#include "base/error.h"
#include "rpc/call_context.h"
#include "rpc/service.h"

namespace agent {

class ControlServer {
 public:
  virtual ~ControlServer() = default;

  // Cancels the running update. Runs on a call thread of its own and may block until the update
  // has stopped; the daemon's other calls go on meanwhile.
  virtual std::expected<CancelResponse, base::Error> Cancel(const rpc::CallContext& context,
                                                            const CancelRequest& request) = 0;
};

// The description handed to the RPC server: "agent.Control" with its one method, Cancel.
const rpc::ServiceDesc<ControlServer>& ControlServiceDesc();

// Registers agent.Control on `registrar`, served by `implementation`; the registrar and every call
// running on it keep a share of it.
void RegisterControlServer(rpc::ServiceRegistrar& registrar, std::shared_ptr<ControlServer> implementation);

}  // namespace agent
