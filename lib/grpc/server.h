// The RPC server: gRPC over plaintext HTTP/2 on a listening socket, unary calls only.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "grpc/service.h"
#include "net/listener.h"

namespace rpc {

// Timers and limits of the wire. The defaults are what the daemon serves with; tests shorten them.
struct ServerOptions {
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(120);
  std::chrono::milliseconds keepalive_time = std::chrono::hours(2);
  std::chrono::milliseconds keepalive_timeout = std::chrono::seconds(20);
  std::chrono::milliseconds min_ping_interval_with_calls = std::chrono::minutes(5);
  std::chrono::milliseconds min_ping_interval_without_calls = std::chrono::hours(2);
  size_t max_receive_message_size = 4194304;
};

class RpcServer : public ServiceRegistrar {
 public:
  explicit RpcServer(ServerOptions options = {});
  ~RpcServer() override;

  // Must be called before Serve.
  void RegisterService(const ServiceDesc& description, void* implementation) override;

  // Accepts and serves connections on `listener` until accepting fails with a lasting error.
  // Blocks. The listener is closed, removing its socket file, before this returns.
  std::expected<void, Error> Serve(Listener listener);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rpc
