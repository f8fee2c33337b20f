// How a service is described to the RPC server: its name and a handler per unary method.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "base/error.h"
#include "grpc/call_context.h"

namespace rpc {

using MessagePtr = std::unique_ptr<google::protobuf::Message>;

// Fills `request` from the received bytes; a failure carries status Internal.
using Decoder = std::function<std::expected<void, Error>(google::protobuf::Message& request)>;

struct UnaryServerInfo {
  void* server = nullptr;  // the service implementation
  std::string full_method;  // "/package.Service/Method"
};

using UnaryContinuation =
    std::function<std::expected<MessagePtr, Error>(const CallContext&, const google::protobuf::Message& request)>;

using UnaryInterceptor = std::function<std::expected<MessagePtr, Error>(
    const CallContext&, const google::protobuf::Message& request, const UnaryServerInfo&, const UnaryContinuation&)>;

// Decodes the request, runs the implementation (through `interceptor` when there is one) and
// returns its response or error unchanged.
using MethodHandler = std::function<std::expected<MessagePtr, Error>(
    void* implementation, const CallContext&, const Decoder&, const UnaryInterceptor* interceptor)>;

struct MethodDesc {
  std::string method_name;
  MethodHandler handler;
};

struct StreamDesc {
  std::string stream_name;
};

struct ServiceDesc {
  std::string service_name;      // "agent.OS"
  std::string handler_type;      // the interface the implementation provides
  std::vector<MethodDesc> methods;
  std::vector<StreamDesc> streams;
  std::string metadata;          // the schema file the service comes from
};

// Anything a service can be registered on.
class ServiceRegistrar {
 public:
  virtual ~ServiceRegistrar() = default;
  virtual void RegisterService(const ServiceDesc& description, void* implementation) = 0;
};

}  // namespace rpc
