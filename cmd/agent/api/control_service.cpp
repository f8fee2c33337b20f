/*
 * Turns a raw agent.Control Cancel call into a typed call on a ControlServer, and the typed
 * outcome back into a generic message or an error. The service description ties the method name to
 * CancelHandler, which decodes first and then either calls the server directly or hands control to
 * an interceptor. Both routes end in CallCancel. Registration pairs the description with the
 * shared implementation.
 */
#include "agent/api/control_service.h"

namespace agent {
namespace {

constexpr char kCancelMethod[] = "/agent.Control/Cancel";

std::expected<rpc::MessagePtr, base::Error> CallCancel(ControlServer& server, const rpc::CallContext& context,
                                                       const CancelRequest& request) {
  auto response = server.Cancel(context, request);
  if (!response) return std::unexpected(std::move(response.error()));
  return std::make_unique<CancelResponse>(std::move(*response));
}

// Decodes the request, then calls `implementation`'s Cancel, through `interceptor` if given.
std::expected<rpc::MessagePtr, base::Error> CancelHandler(const std::shared_ptr<ControlServer>& implementation,
                                                          const rpc::CallContext& context, const rpc::Decoder& decode,
                                                          const rpc::UnaryInterceptor* interceptor) {
  ControlServer& server = *implementation;
  CancelRequest request;
  if (auto decoded = decode(request); !decoded) return std::unexpected(decoded.error());
  // A null pointer and an empty interceptor both mean a direct call.
  if (interceptor == nullptr || !*interceptor) return CallCancel(server, context, request);

  const rpc::UnaryServerInfo info{implementation, kCancelMethod};
  // Captures a plain reference, not a share of the server, so an interceptor must not keep the
  // continuation beyond this call.
  const rpc::UnaryContinuation continuation = [&server](const rpc::CallContext& inner_context,
                                                        const google::protobuf::MessageLite& inner_request)
      -> std::expected<rpc::MessagePtr, base::Error> {
    // An interceptor may pass on a different request object, so its type is checked before use.
    const auto* typed = dynamic_cast<const CancelRequest*>(&inner_request);
    if (typed == nullptr) {
      return base::Fail(base::StatusCode::kInternal, "interceptor passed a request that is not an agent.CancelRequest");
    }
    return CallCancel(server, inner_context, *typed);
  };
  return (*interceptor)(context, request, info, continuation);
}

}  // namespace

const rpc::ServiceDesc<ControlServer>& ControlServiceDesc() {
  // Built once, on the first call; the returned reference stays valid afterwards.
  static const rpc::ServiceDesc<ControlServer> description{
      .service_name = "agent.Control",
      .handler_type = "agent.ControlServer",
      .methods = {{.method_name = "Cancel", .handler = CancelHandler}},
      .streams = {},
      .metadata = "api/control.proto",
  };
  return description;
}

void RegisterControlServer(rpc::ServiceRegistrar& registrar, std::shared_ptr<ControlServer> implementation) {
  registrar.RegisterService(ControlServiceDesc(), std::move(implementation));
}

}  // namespace agent
