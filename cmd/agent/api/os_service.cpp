/*
 * Adapts the typed OSServer interface to the RPC layer's handlers, which take a decoder and return
 * generic messages. The description offers two ways into Update: QuickUpdateHandler, which may
 * settle a request without running it, and UpdateHandler, which does the work, through an
 * interceptor if there is one. Each decodes the request for itself, and AsMessage gives both the
 * same form of result.
 */
#include "agent/api/os_service.h"

#include <google/protobuf/stubs/logging.h>

#include "base/error.h"

namespace agent {
namespace {

// protobuf's runtime would otherwise print to standard error (for example on invalid UTF-8), and
// the daemon's standard error carries log lines only. Installed before the entry point runs.
const bool kProtobufLogSilenced = [] {
  // A null handler makes protobuf discard its log messages, and this holds for the whole process.
  google::protobuf::SetLogHandler(nullptr);
  return true;
}();

constexpr char kUpdateMethod[] = "/agent.OS/Update";

// An outcome of Update as the RPC layer carries it.
std::expected<rpc::MessagePtr, base::Error> AsMessage(std::expected<UpdateResponse, base::Error> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return std::make_unique<UpdateResponse>(std::move(*outcome));
}

std::expected<rpc::MessagePtr, base::Error> CallUpdate(OSServer& server, const rpc::CallContext& context,
                                                       const UpdateRequest& request) {
  return AsMessage(server.Update(context, request));
}

}  // namespace

std::optional<std::expected<UpdateResponse, base::Error>> OSServer::AnswerUpdateAtOnce(const rpc::CallContext&,
                                                                                      const UpdateRequest&) {
  // Leaves the request to Update, so an implementation without early checks need not override
  // this.
  return std::nullopt;
}

std::expected<UpdateResponse, base::Error> UnimplementedOSServer::Update(const rpc::CallContext&, const UpdateRequest&) {
  return base::Fail(base::StatusCode::kUnimplemented, "method Update not implemented");
}

rpc::QuickAnswer QuickUpdateHandler(const std::shared_ptr<OSServer>& implementation, const rpc::CallContext& context,
                                    const rpc::Decoder& decode) {
  UpdateRequest request;
  // The error becomes an answer, not nullopt, so an undecodable request is settled here.
  if (auto decoded = decode(request); !decoded) return std::unexpected(decoded.error());
  // The outer optional tells whether there is an answer at all, the inner expected whether that
  // answer is a response or an error. When it is empty, the request decoded here is dropped and
  // UpdateHandler decodes again.
  auto answered = implementation->AnswerUpdateAtOnce(context, request);
  if (!answered) return std::nullopt;
  return AsMessage(std::move(*answered));
}

std::expected<rpc::MessagePtr, base::Error> UpdateHandler(const std::shared_ptr<OSServer>& implementation,
                                                          const rpc::CallContext& context, const rpc::Decoder& decode,
                                                    const rpc::UnaryInterceptor* interceptor) {
  OSServer& server = *implementation;
  UpdateRequest request;
  if (auto decoded = decode(request); !decoded) return std::unexpected(decoded.error());
  if (interceptor == nullptr || !*interceptor) return CallUpdate(server, context, request);

  // Gives the interceptor a share of the implementation along with the full method name.
  const rpc::UnaryServerInfo info{implementation, kUpdateMethod};
  const rpc::UnaryContinuation continuation = [&server](const rpc::CallContext& inner_context,
                                                        const google::protobuf::MessageLite& inner_request)
      -> std::expected<rpc::MessagePtr, base::Error> {
    // The interceptor hands over a MessageLite, which could be of another type; the pointer cast
    // yields null then, and the call fails before Update is reached.
    const auto* typed = dynamic_cast<const UpdateRequest*>(&inner_request);
    if (typed == nullptr) {
      return base::Fail(base::StatusCode::kInternal,
                        "interceptor passed a request that is not an agent.UpdateRequest");
    }
    return CallUpdate(server, inner_context, *typed);
  };
  return (*interceptor)(context, request, info, continuation);
}

const rpc::ServiceDesc<OSServer>& OSServiceDesc() {
  (void)kProtobufLogSilenced;
  static const rpc::ServiceDesc<OSServer> description{
      .service_name = "agent.OS",
      .handler_type = "agent.OSServer",
      .methods = {{.method_name = "Update", .handler = UpdateHandler, .quick = QuickUpdateHandler}},
      .streams = {},
      .metadata = "api/agent.proto",
  };
  return description;
}

void RegisterOSServer(rpc::ServiceRegistrar& registrar, std::shared_ptr<OSServer> implementation) {
  registrar.RegisterService(OSServiceDesc(), std::move(implementation));
}

}  // namespace agent
