/*
 * Tests path lookup by telling handlers apart through the error text they return. Lookup folds a
 * found handler's name and a refusal's code and message into one string, so a single table of
 * cases covers both outcomes.
 */
#include "grpc/routing.h"

#include <gtest/gtest.h>

namespace rpc {
namespace {

// Makes a handler that ignores its arguments and fails with the given name, so no protobuf message
// is needed to identify it.
MethodHandler Named(std::string name) {
  return [name](void*, const CallContext&, const Decoder&, const UnaryInterceptor*)
             -> std::expected<MessagePtr, Error> { return std::unexpected(Error{name, {}}); };
}

// The name of the handler `path` reaches, or the status it is refused with as "<code> <message>".
std::string Lookup(const ServiceTable& table, std::string_view path) {
  const auto route = table.Find(path);
  if (!route) return std::to_string(static_cast<int>(route.error().code)) + " " + route.error().message;
  // Reading error() without a check relies on each handler in the table coming from Named; the
  // empty Decoder is fine for the same reason.
  return route->handler(route->implementation, CallContext(), Decoder(), nullptr).error().text;
}

TEST(ServiceTable, RoutesByPathAlone) {
  ServiceTable table;
  int implementation = 0;
  ServiceDesc os;
  os.service_name = "agent.OS";
  os.methods = {{"Update", Named("update")}};
  table.Add(os, &implementation);
  ServiceDesc nested;
  nested.service_name = "a/b";
  nested.methods = {{"M", Named("nested")}};
  table.Add(nested, nullptr);
  struct Case {
    const char* path;
    const char* result;
  };
  for (const Case& c : {
           // Just one leading slash is dropped, so "//agent.OS/Update" looks for the service
           // "/agent.OS", while "/agent.OS/" finds the service and then looks for an empty method
           // name.
           Case{"/agent.OS/Update", "update"},
           Case{"agent.OS/Update", "update"},
           Case{"/a/b/M", "nested"},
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
  EXPECT_EQ(table.Find("/agent.OS/Update")->implementation, &implementation);
}

}  // namespace
}  // namespace rpc
