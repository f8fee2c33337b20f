#include "grpc/server.h"

#include <system_error>
#include <thread>

#include "grpc/accept_loop.h"
#include "grpc/connection_task.h"
#include "grpc/routing.h"

namespace rpc {

struct RpcServer::Impl {
  ServerOptions options;
  // Shared with every connection task, which may outlive Serve; read-only once serving starts.
  std::shared_ptr<ServiceTable> services = std::make_shared<ServiceTable>();
};

RpcServer::RpcServer(ServerOptions options) : impl_(std::make_unique<Impl>()) { impl_->options = options; }

RpcServer::~RpcServer() = default;

void RpcServer::RegisterService(const ServiceDesc& description, void* implementation) {
  impl_->services->Add(description, implementation);
}

std::expected<void, Error> RpcServer::Serve(Listener listener) {
  const std::shared_ptr<const ServiceTable> services = impl_->services;
  const ServerOptions options = impl_->options;
  const auto serve = [&](UniqueFd socket) {
    try {
      std::thread(ServeConnection, std::move(socket), services, options).detach();
    } catch (const std::system_error&) {
      // No task for this connection: it is closed unanswered, as if refused.
    }
  };
  auto served = AcceptLoop(listener.fd(), serve, RealAcceptSystem());
  listener.Close();
  return served;
}

}  // namespace rpc
