// The agent.OS service: the interface its implementation provides, and its registration.
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "agent/api/agent.pb.h"
#include "base/error.h"
#include "rpc/call_context.h"
#include "rpc/service.h"

namespace agent {

class OSServer {
 public:
  virtual ~OSServer() = default;
  virtual std::expected<UpdateResponse, base::Error> Update(const rpc::CallContext& context,
                                                            const UpdateRequest& request) = 0;

  // Update's outcome for `request` when it is known without waiting for anything (a request that
  // fails a check before any work), with whatever Update would log for it; nullopt when Update
  // has to run. Asked first on the thread that serves the caller's connection, so it must not
  // block; Update itself is not called when it answers. None by default.
  virtual std::optional<std::expected<UpdateResponse, base::Error>> AnswerUpdateAtOnce(const rpc::CallContext& context,
                                                                                        const UpdateRequest& request);
};

// An OSServer whose Update answers Unimplemented; implementations build on it.
class UnimplementedOSServer : public OSServer {
 public:
  std::expected<UpdateResponse, base::Error> Update(const rpc::CallContext& context,
                                                    const UpdateRequest& request) override;
};

// The description handed to the RPC server: "agent.OS" with its one method, Update.
const rpc::ServiceDesc<OSServer>& OSServiceDesc();

// Registers agent.OS on `registrar`, served by `implementation`; the registrar and every call
// running on it keep a share of it.
void RegisterOSServer(rpc::ServiceRegistrar& registrar, std::shared_ptr<OSServer> implementation);

// Decodes the request and asks `implementation`'s AnswerUpdateAtOnce; a request that does not
// decode is answered with the decoder's error.
rpc::QuickAnswer QuickUpdateHandler(const std::shared_ptr<OSServer>& implementation, const rpc::CallContext& context,
                                    const rpc::Decoder& decode);

// Decodes the request, then calls `implementation`'s Update, through `interceptor` if given.
std::expected<rpc::MessagePtr, base::Error> UpdateHandler(const std::shared_ptr<OSServer>& implementation,
                                                          const rpc::CallContext& context,
                                                    const rpc::Decoder& decode,
                                                    const rpc::UnaryInterceptor* interceptor);

}  // namespace agent
