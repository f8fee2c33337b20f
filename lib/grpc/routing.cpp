/*
 * Keeps the registered handlers in nested maps, service name first and method name second, and
 * resolves a request path against them. A path without a separating slash is refused before either
 * map is searched, and an unknown service is reported before an unknown method.
 */
#include "grpc/routing.h"

#include "base/text.h"

namespace rpc {

void ServiceTable::Add(const ServiceDesc& description, void* implementation) {
  if (services_.contains(description.service_name)) return;
  ServiceEntry& entry = services_[description.service_name];
  entry.implementation = implementation;
  // A method name listed twice keeps its first handler, since emplace leaves an existing key
  // alone.
  for (const MethodDesc& method : description.methods) entry.methods.emplace(method.method_name, method.handler);
}

std::expected<Route, Status> ServiceTable::Find(std::string_view path) const {
  std::string_view name = path;
  if (name.starts_with('/')) name.remove_prefix(1);
  const size_t slash = name.rfind('/');
  // "/agent.OS" ends up here: without its leading slash no other is left to split at.
  if (slash == std::string_view::npos) {
    return std::unexpected(Status{StatusCode::kResourceExhausted, "malformed method name: " + QuoteText(path)});
  }
  const std::string_view service = name.substr(0, slash);
  const std::string_view method = name.substr(slash + 1);
  const auto found_service = services_.find(service);
  if (found_service == services_.end()) {
    return std::unexpected(Status{StatusCode::kUnimplemented, "unknown service " + std::string(service)});
  }
  const auto found_method = found_service->second.methods.find(method);
  if (found_method == found_service->second.methods.end()) {
    return std::unexpected(Status{StatusCode::kUnimplemented, "unknown method " + std::string(method) +
                                                                  " for service " + std::string(service)});
  }
  return Route{found_method->second, found_service->second.implementation};
}

}  // namespace rpc
