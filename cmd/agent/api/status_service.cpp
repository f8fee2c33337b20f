/*
 * Connects the agent.Status service to its implementation. Registration hands the registrar one
 * shared description along with shared ownership of the implementation; a Watch call then goes
 * through the handler, which decodes the request and returns the implementation's hold or error
 * unchanged.
 */
#include "agent/api/status_service.h"

namespace agent {
namespace {

std::expected<rpc::StreamHold, base::Error> WatchHandler(const std::shared_ptr<StatusServer>& implementation,
                                                         const rpc::CallContext& context, const rpc::Decoder& decode,
                                                         const std::shared_ptr<rpc::ServerStream>& stream) {
  WatchRequest request;
  // A request that does not decode ends here with the decoder's error, and Watch is not called.
  if (auto decoded = decode(request); !decoded) return std::unexpected(decoded.error());
  return implementation->Watch(context, request, stream);
}

}  // namespace

const rpc::ServiceDesc<StatusServer>& StatusServiceDesc() {
  static const rpc::ServiceDesc<StatusServer> description{
      .service_name = "agent.Status",
      .handler_type = "agent.StatusServer",
      .methods = {},
      .streams = {{.stream_name = "Watch", .handler = WatchHandler}},
      .metadata = "api/status.proto",
  };
  return description;
}

void RegisterStatusServer(rpc::ServiceRegistrar& registrar, std::shared_ptr<StatusServer> implementation) {
  registrar.RegisterService(StatusServiceDesc(), std::move(implementation));
}

}  // namespace agent
