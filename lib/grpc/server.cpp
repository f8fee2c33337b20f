#include "grpc/server.h"

#include <system_error>
#include <thread>
#include <utility>

#include "grpc/accept_loop.h"
#include "grpc/connection_task.h"
#include "grpc/routing.h"
#include "grpc/task_group.h"

namespace rpc {

struct RpcServer::Impl {
  ServerOptions options;
  // Shared with every connection task; written only before Serve, read-only while serving.
  std::shared_ptr<ServiceTable> services = std::make_shared<ServiceTable>();
};

RpcServer::RpcServer(ServerOptions options) : impl_(std::make_unique<Impl>()) { impl_->options = options; }

RpcServer::~RpcServer() = default;

void RpcServer::Register(BoundService service) { impl_->services->Add(std::move(service)); }

std::expected<void, Error> RpcServer::Serve(Listener listener) {
  const std::shared_ptr<TaskGroup> tasks = TaskGroup::Create();
  if (!tasks) return Fail("serve: no descriptor to end serving with");
  const std::shared_ptr<const ServiceTable> services = impl_->services;
  const ServerOptions options = impl_->options;
  const auto serve = [&](UniqueFd socket) {
    try {
      std::thread([token = TaskGroup::Enter(tasks), socket = std::move(socket), services = services, options,
                   tasks = tasks]() mutable {
        // The token is let go last: serving may end as soon as it is.
        const TaskGroup::Token running = std::move(token);
        const std::shared_ptr<TaskGroup> group = std::exchange(tasks, {});
        ServeConnection(std::move(socket), std::exchange(services, {}), options, group);
      }).detach();
    } catch (const std::system_error&) {
      // No task for this connection: it is closed unanswered, as if refused.
    }
  };
  auto served = AcceptLoop(listener.fd(), serve, RealAcceptSystem());
  listener.Close();
  tasks->Stop();
  tasks->Wait();
  return served;
}

}  // namespace rpc
