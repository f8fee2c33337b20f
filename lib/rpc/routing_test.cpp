/*
 * Checks path lookup and route lifetime using handlers that do nothing but fail with a
 * recognisable text. The error text thus tells which handler ran and on which implementation, with
 * no server or connection involved. Lookup turns both outcomes, a handler reached or a path
 * refused, into one string, so a single table of paths and expected strings covers them.
 */
#include "rpc/routing.h"

#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "rpc/status.h"

namespace rpc {
namespace {

// Fails with `name`, and the value of the implementation it runs on when it has one.
MethodHandler<int> Named(std::string name) {
  // A null implementation is allowed here and leaves the " on <value>" part out; NamedStream
  // dereferences its own unchecked, so it needs a non-null one.
  return [name](const std::shared_ptr<int>& implementation, const CallContext&, const Decoder&, const UnaryInterceptor*)
             -> std::expected<MessagePtr, base::Error> {
    return std::unexpected(base::Error(implementation ? name + " on " + std::to_string(*implementation) : name));
  };
}

// The name of the handler `path` reaches, or the status it is refused with as "<code> <message>".
std::string Lookup(const ServiceTable& table, std::string_view path) {
  const auto route = table.Find(path);
  if (!route) {
    const Status status = StatusFromError(route.error());
    return std::to_string(static_cast<int>(status.code)) + " " + status.message;
  }
  // The stream must be tested first, because a streaming route has an empty handler. Calling
  // error() without a check is sound only because the handlers registered here never succeed.
  if (route->stream) return route->stream(CallContext(), Decoder(), nullptr).error().text;
  return route->handler(CallContext(), Decoder(), nullptr).error().text;
}

// A stream handler that fails with `name` and the implementation's value.
StreamHandler<int> NamedStream(std::string name) {
  return [name](const std::shared_ptr<int>& implementation, const CallContext&, const Decoder&,
                const std::shared_ptr<ServerStream>&) -> std::expected<StreamHold, base::Error> {
    return std::unexpected(base::Error(name + " on " + std::to_string(*implementation)));
  };
}

TEST(ServiceTable, RoutesByPathAlone) {
  ServiceTable table;
  const auto implementation = std::make_shared<int>(7);
  ServiceDesc<int> os;
  os.service_name = "agent.OS";
  os.methods = {{"Update", Named("update")}};
  table.Add(os, implementation);
  ServiceDesc<int> nested;
  // The slash in the service name shows that the split is at the last one: "/a/b/M" gives service
  // "a/b" and method "M".
  nested.service_name = "a/b";
  nested.methods = {{"M", Named("nested")}};
  table.Add(nested, nullptr);
  ServiceDesc<int> status;
  status.service_name = "agent.Status";
  status.streams = {{"Watch", NamedStream("watch")}};
  table.Add(status, std::make_shared<int>(8));
  struct Case {
    const char* path;
    const char* result;
  };
  for (const Case& c : {
           // Just one leading slash is dropped, so "//agent.OS/Update" looks for service
           // "/agent.OS", while "/agent.OS/" finds the service and then fails on an empty method
           // name. A path with no slash left, such as "/agent.OS", is malformed and gets 8 rather
           // than 12.
           Case{"/agent.OS/Update", "update on 7"},
           Case{"agent.OS/Update", "update on 7"},
           Case{"/a/b/M", "nested"},
           Case{"/agent.Status/Watch", "watch on 8"},
           Case{"/agent.Status/Update", "12 unknown method Update for service agent.Status"},
           Case{"/agent.OS/Watch", "12 unknown method Watch for service agent.OS"},
           Case{"/agent.OS/update", "12 unknown method update for service agent.OS"},
           Case{"/Agent.OS/Update", "12 unknown service Agent.OS"},
           Case{"//agent.OS/Update", "12 unknown service /agent.OS"},
           Case{"/agent.OS/", "12 unknown method  for service agent.OS"},
           Case{"/agent.OS", "8 malformed method name: \"/agent.OS\""},
           Case{"", "8 malformed method name: \"\""},
           Case{"/x\ny", "8 malformed method name: \"/x\\ny\""},
       }) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Lookup(table, c.path), c.result);
  }
}

TEST(ServiceTable, RoutesShareTheImplementation) {
  // A route outlives the table and the registrar's handle: the call it carries still runs.
  std::optional<Route> route;
  {
    ServiceTable table;
    auto implementation = std::make_shared<int>(7);
    ServiceDesc<int> os{.service_name = "agent.OS", .handler_type = "int", .methods = {{"Update", Named("update")}},
                        .streams = {}, .metadata = ""};
    table.Add(os, std::move(implementation));
    // Copies the route out before the block ends and destroys the table; the copy then holds the
    // remaining share of the implementation.
    route = *table.Find("/agent.OS/Update");
  }
  EXPECT_EQ(route->handler(CallContext(), Decoder(), nullptr).error().text, "update on 7");
}

}  // namespace
}  // namespace rpc
