/*
 * Keeps a two-level map from service name to method name to Route and resolves call paths against
 * it. Add fills a service's entry from its handlers, streams and quick answers; Find splits a path
 * and returns a copy of the matching Route, so the caller's handlers do not depend on the table's
 * lifetime.
 */
#include "rpc/routing.h"

#include "base/text.h"

namespace rpc {

void ServiceTable::Add(BoundService service) {
  // Must come before operator[] below, which creates the entry: otherwise a second registration
  // would merge its methods into the first.
  if (services_.contains(service.service_name)) return;
  Methods& methods = services_[service.service_name];
  for (auto& [name, handler] : service.methods) {
    methods.emplace(std::move(name), Route{std::move(handler), nullptr, nullptr});
  }
  for (auto& [name, stream] : service.streams) methods.emplace(std::move(name), Route{nullptr, nullptr, std::move(stream)});
  for (auto& [name, quick] : service.quick_answers) {
    // Runs after the entries exist; a quick answer whose name matches none is dropped.
    if (const auto route = methods.find(name); route != methods.end()) route->second.quick = std::move(quick);
  }
}

std::expected<Route, base::Error> ServiceTable::Find(std::string_view path) const {
  std::string_view name = path;
  if (name.starts_with('/')) name.remove_prefix(1);
  const size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) {
    return base::Fail(base::StatusCode::kResourceExhausted, "malformed method name: " + base::QuoteText(path));
  }
  const std::string_view service = name.substr(0, slash);
  const std::string_view method = name.substr(slash + 1);
  const auto found_service = services_.find(service);
  if (found_service == services_.end()) {
    return base::Fail(base::StatusCode::kUnimplemented, "unknown service " + std::string(service));
  }
  const auto found_method = found_service->second.find(method);
  if (found_method == found_service->second.end()) {
    return base::Fail(base::StatusCode::kUnimplemented,
                      "unknown method " + std::string(method) + " for service " + std::string(service));
  }
  return found_method->second;
}

}  // namespace rpc
