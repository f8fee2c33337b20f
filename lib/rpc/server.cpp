#include "rpc/server.h"

#include <system_error>
#include <thread>
#include <utility>

#include "rpc/accept_loop.h"
#include "rpc/connection_task.h"
#include "rpc/routing.h"
#include "rpc/task_group.h"

namespace rpc {

struct Server::Impl {
  ServerOptions options;
  // Shared with every connection task; written only before Serve, read-only while serving.
  std::shared_ptr<ServiceTable> services = std::make_shared<ServiceTable>();
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>()) { impl_->options = options; }

Server::~Server() = default;

void Server::Register(BoundService service) { impl_->services->Add(std::move(service)); }

std::expected<void, base::Error> Server::Serve(net::Listener listener) {
  const std::shared_ptr<TaskGroup> tasks = TaskGroup::Create(impl_->options.on_idle);
  if (!tasks) return base::Fail("serve: no descriptor to end serving with");
  const std::shared_ptr<const ServiceTable> services = impl_->services;
  const ServerOptions options = impl_->options;
  const auto serve = [&](base::UniqueFd socket) {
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
