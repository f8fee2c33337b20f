// The RPC server: gRPC over plaintext HTTP/2 on a listening socket, unary calls only.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "base/error.h"
#include "grpc/options.h"
#include "grpc/service.h"
#include "net/listener.h"

namespace rpc {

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
