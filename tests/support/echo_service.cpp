/*
 * Defines four unary handlers that share one signature and the table that registers them under
 * their method names. A handler returns either a response message or an error. Only Wait uses the
 * gate: it counts itself in, blocks until the gate opens and counts itself out. Release opens the
 * gate and then waits for that count to fall to zero, so one mutex and one condition variable
 * carry signals both ways.
 */
#include "support/echo_service.h"

#include <chrono>

#include <google/protobuf/wrappers.pb.h>

#include "base/error.h"

namespace rpc::testing {
namespace {

using Answer = std::expected<MessagePtr, base::Error>;

Answer Say(const std::shared_ptr<Gate>&, const CallContext&, const Decoder& decode, const UnaryInterceptor*) {
  google::protobuf::StringValue request;
  if (auto decoded = decode(request); !decoded) return std::unexpected(decoded.error());
  auto response = std::make_unique<google::protobuf::StringValue>();
  response->set_value("echo: " + request.value());
  return response;
}

Answer Fail(const std::shared_ptr<Gate>&, const CallContext&, const Decoder&, const UnaryInterceptor*) {
  return std::unexpected(base::Error("download failed: 50% done\n"));
}

Answer Refuse(const std::shared_ptr<Gate>&, const CallContext&, const Decoder&, const UnaryInterceptor*) {
  // The two-byte UTF-8 sequences lie outside the printable ASCII that a grpc-message trailer can
  // carry unescaped.
  return base::Fail(base::StatusCode::kPermissionDenied, "no entry \xc3\xa9t\xc3\xa9");
}

Answer Wait(const std::shared_ptr<Gate>& gate, const CallContext&, const Decoder&, const UnaryInterceptor*) {
  if (gate == nullptr) return std::make_unique<google::protobuf::StringValue>();
  std::unique_lock lock(gate->mutex);
  ++gate->waiting;
  // Lets a thread watching `waiting` see that this call has arrived.
  gate->changed.notify_all();
  gate->changed.wait(lock, [&] { return gate->open; });
  --gate->waiting;
  gate->changed.notify_all();
  return std::make_unique<google::protobuf::StringValue>();
}

}  // namespace

void Gate::Release() {
  std::unique_lock lock(mutex);
  // Stays true, so calls arriving later pass straight through.
  open = true;
  changed.notify_all();
  // Waiting gives up the mutex, which the woken calls need before they can leave.
  changed.wait_for(lock, std::chrono::seconds(10), [this] { return waiting == 0; });
}

ServiceDesc<Gate> EchoServiceDesc() {
  return ServiceDesc<Gate>{.service_name = "test.Echo",
                           .handler_type = "test.EchoServer",
                           .methods = {{"Say", Say}, {"Fail", Fail}, {"Refuse", Refuse}, {"Wait", Wait}},
                           .streams = {},
                           .metadata = "test/echo.proto"};
}

std::string StringValueBytes(const std::string& value) {
  google::protobuf::StringValue message;
  message.set_value(value);
  return message.SerializeAsString();
}

}  // namespace rpc::testing
