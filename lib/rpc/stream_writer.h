// The server side of one server-streaming call as its producers and its connection share it:
// producers on any thread publish messages, the server's event loop takes them as the caller's
// flow control lets it send. At most one message waits; a newer one replaces it, so memory per
// stream stays bounded and a producer never waits for a slow or stuck caller. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "rpc/service.h"
#include "rpc/status.h"

namespace rpc {

class StreamWriter final : public ServerStream {
 public:
  // `wake` tells the event loop that something waits to be taken; it is called on the
  // publishing thread, with no lock of the writer held, and must not block.
  explicit StreamWriter(std::function<void()> wake) : wake_(std::move(wake)) {}

  bool Publish(const google::protobuf::MessageLite& message) override;
  bool PublishShared(const std::shared_ptr<const std::string>& framed,
                     const google::protobuf::MessageLite& message) override;
  bool AwaitTaken(std::chrono::steady_clock::time_point deadline) override;
  void Finish(std::optional<base::Error> error = std::nullopt) override;

  // What the connection takes next: the waiting message (framed, possibly shared with other
  // streams), else the status the stream ends with once finished, else nothing for now.
  struct Next {
    std::shared_ptr<const std::string> message;
    std::optional<Status> end;
  };
  Next Take();

  // The caller has gone: later publishing fails and wakes nobody.
  void Close();

 private:
  bool Offer(std::shared_ptr<const std::string> framed);

  const std::function<void()> wake_;
  std::mutex mu_;
  std::condition_variable taken_;
  std::shared_ptr<const std::string> waiting_;  // guarded by mu_
  std::optional<Status> end_;                   // guarded by mu_; set by Finish
  bool closed_ = false;                         // guarded by mu_; Finish or Close was called
  bool gone_ = false;                           // guarded by mu_; Close was called
};

}  // namespace rpc
