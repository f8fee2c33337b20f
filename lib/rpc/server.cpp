#include "rpc/server.h"

#include <utility>

#include "rpc/event_loop.h"
#include "rpc/routing.h"
#include "rpc/task_group.h"

namespace rpc {

struct Server::Impl {
  ServerOptions options;
  // Shared with every connection; written only before Serve, read-only while serving.
  std::shared_ptr<ServiceTable> services = std::make_shared<ServiceTable>();
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>()) { impl_->options = options; }

Server::~Server() = default;

void Server::Register(BoundService service) { impl_->services->Add(std::move(service)); }

std::expected<void, base::Error> Server::Serve(net::Listener listener) {
  const std::shared_ptr<TaskGroup> tasks = TaskGroup::Create(impl_->options.on_idle);
  auto loop = EventLoop::Create(impl_->services, impl_->options, tasks);
  if (!loop) return std::unexpected(loop.error());
  auto served = (*loop)->Run(listener.fd(), RealAcceptSystem());
  // No client is let in any more, then every connection goes, then the calls they started end.
  listener.Close();
  loop->reset();
  tasks->Wait();
  return served;
}

}  // namespace rpc
