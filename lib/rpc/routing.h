// The handler table: registered services and their methods, looked up by ":path".
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "rpc/service.h"

namespace rpc {

// What a call runs: the method's handler, bound to (and holding a share of) its implementation.
// A server-streaming method has its stream handler instead.
struct Route {
  BoundHandler handler;
  BoundQuickHandler quick;  // empty when every call of the method runs on a call thread
  BoundStreamHandler stream;  // set (and the others empty) for a server-streaming method
};

// Filled before serving starts and read-only afterwards, so connections share it without locks.
class ServiceTable {
 public:
  // Adds every method of `service`; a service registered twice keeps its first entry.
  void Add(BoundService service);

  // Adds `description` served by `implementation`, which the table and its routes share.
  template <typename Service>
  void Add(const ServiceDesc<Service>& description, std::type_identity_t<std::shared_ptr<Service>> implementation) {
    Add(Bind(description, std::move(implementation)));
  }

  // The route for `path`: one leading "/" dropped, the rest split at its last "/" into service
  // and method, both matched exactly. Failures carry the status the caller receives.
  std::expected<Route, base::Error> Find(std::string_view path) const;

 private:
  using Methods = std::map<std::string, Route, std::less<>>;
  std::map<std::string, Methods, std::less<>> services_;
};

}  // namespace rpc
