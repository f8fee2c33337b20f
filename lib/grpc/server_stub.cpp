// Placeholder until the HTTP/2 transport lands: serving fails at once.
#include "grpc/server.h"

namespace rpc {
struct RpcServer::Impl {};
RpcServer::RpcServer(ServerOptions) : impl_(std::make_unique<Impl>()) {}
RpcServer::~RpcServer() = default;
void RpcServer::RegisterService(const ServiceDesc&, void*) {}
std::expected<void, Error> RpcServer::Serve(Listener listener) {
  listener.Close();
  return Fail("serving is not built yet");
}
}  // namespace rpc
