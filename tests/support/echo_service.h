// A small service for the server's tests: "test.Echo" with methods that echo, fail and wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <google/protobuf/wrappers.pb.h>

#include "grpc/service.h"
#include "grpc/status.h"

namespace rpc::testing {

// Holds back "Wait" calls until Release; shared by the test and the call threads.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int waiting = 0;  // calls inside Wait now

  // Lets every waiting call go, and returns once they have all left Wait (ten seconds at most),
  // so the gate can be destroyed.
  void Release() {
    std::unique_lock lock(mutex);
    open = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(10), [this] { return waiting == 0; });
  }
};

// Say: answers "echo: " and the request's value. Fail: an error without a status. Refuse: status
// 7 with a message that needs percent-encoding. Wait: blocks on the Gate passed as implementation.
inline ServiceDesc<Gate> EchoServiceDesc() {
  const auto say = [](const std::shared_ptr<Gate>&, const CallContext&, const Decoder& decode, const UnaryInterceptor*)
      -> std::expected<MessagePtr, Error> {
    google::protobuf::StringValue request;
    if (auto decoded = decode(request); !decoded) return std::unexpected(decoded.error());
    auto response = std::make_unique<google::protobuf::StringValue>();
    response->set_value("echo: " + request.value());
    return response;
  };
  const auto fail = [](const std::shared_ptr<Gate>&, const CallContext&, const Decoder&, const UnaryInterceptor*)
      -> std::expected<MessagePtr, Error> { return std::unexpected(Error{"download failed: 50% done\n", {}}); };
  const auto refuse = [](const std::shared_ptr<Gate>&, const CallContext&, const Decoder&, const UnaryInterceptor*)
      -> std::expected<MessagePtr, Error> {
    return std::unexpected(StatusError(StatusCode::kPermissionDenied, "no entry \xc3\xa9t\xc3\xa9"));
  };
  const auto wait = [](const std::shared_ptr<Gate>& implementation, const CallContext&, const Decoder&,
                       const UnaryInterceptor*) -> std::expected<MessagePtr, Error> {
    Gate& gate = *implementation;
    std::unique_lock lock(gate.mutex);
    ++gate.waiting;
    gate.changed.notify_all();
    gate.changed.wait(lock, [&] { return gate.open; });
    --gate.waiting;
    gate.changed.notify_all();
    return std::make_unique<google::protobuf::StringValue>();
  };
  return ServiceDesc<Gate>{.service_name = "test.Echo",
                     .handler_type = "test.EchoServer",
                     .methods = {{"Say", say}, {"Fail", fail}, {"Refuse", refuse}, {"Wait", wait}},
                     .streams = {},
                     .metadata = "test/echo.proto"};
}

inline std::string StringValueBytes(const std::string& value) {
  google::protobuf::StringValue message;
  message.set_value(value);
  return message.SerializeAsString();
}

}  // namespace rpc::testing
