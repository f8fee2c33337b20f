/*
 * Runs an RPC server on its own thread over a Unix socket. The constructor listens before that
 * thread starts, so a client can connect as soon as construction returns.
 */
#include "support/state_daemon.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "agent/api/status_service.h"
#include "net/listener.h"

namespace {

// agent.Status sending one fixed state to every watcher.
class FixedState : public agent::StatusServer {
 public:
  explicit FixedState(agent::State state) : state_(std::move(state)) {}
  std::expected<rpc::StreamHold, base::Error> Watch(const rpc::CallContext&, const agent::WatchRequest&,
                                                    const std::shared_ptr<rpc::ServerStream>& stream) override {
    stream->Publish(state_);
    return rpc::StreamHold();
  }

 private:
  // Const, so concurrent Watch calls can read it without a lock.
  const agent::State state_;
};

}  // namespace

StateDaemon::StateDaemon(const std::string& path, std::optional<agent::State> state) {
  auto listener = net::ListenUnix(path);
  if (!listener) {
    std::fprintf(stderr, "StateDaemon: %s\n", listener.error().text.c_str());
    std::abort();
  }
  // Kept as a plain number because the listener itself moves into the serving thread, and the
  // destructor still needs the socket.
  listen_fd_ = listener->fd();
  // Registered before the thread starts, so no call is served ahead of it.
  if (state) agent::RegisterStatusServer(server_, std::make_shared<FixedState>(std::move(*state)));
  serving_ = std::thread([this, l = std::move(*listener)]() mutable { (void)server_.Serve(std::move(l)); });
}

StateDaemon::~StateDaemon() {
  // Shutting the listening socket down ends Serve.
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The thread uses server_, so it must finish before the members go; destroying a joinable
  // std::thread would also terminate the program.
  serving_.join();
}
