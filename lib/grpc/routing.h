// The handler table: registered services and their unary methods, looked up by ":path".
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "grpc/service.h"
#include "grpc/status.h"

namespace rpc {

// What a call runs: the method's handler and the implementation it is bound to.
struct Route {
  MethodHandler handler;
  void* implementation = nullptr;
};

// Filled before serving starts and read-only afterwards, so connections share it without locks.
class ServiceTable {
 public:
  // Adds every unary method of `description`; a service registered twice keeps its first entry.
  void Add(const ServiceDesc& description, void* implementation);

  // The route for `path`: one leading "/" dropped, the rest split at its last "/" into service
  // and method, both matched exactly. Failures carry the status the caller receives.
  std::expected<Route, Status> Find(std::string_view path) const;

 private:
  struct ServiceEntry {
    void* implementation = nullptr;
    std::map<std::string, MethodHandler, std::less<>> methods;
  };
  std::map<std::string, ServiceEntry, std::less<>> services_;
};

}  // namespace rpc
