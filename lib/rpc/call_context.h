// What a running call may learn about itself: its deadline, who called, and whether its caller has
// gone.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

namespace rpc {

// The process at the other end of a local socket, as the kernel saw it when the socket connected.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  bool operator==(const PeerCredentials&) const = default;
};

class CallContext {
 public:
  using Clock = std::chrono::steady_clock;

  CallContext() : cancelled_(std::make_shared<std::atomic<bool>>(false)) {}
  explicit CallContext(std::optional<Clock::time_point> deadline, std::optional<PeerCredentials> peer = std::nullopt)
      : CallContext() {
    deadline_ = deadline;
    peer_ = peer;
  }
  // Copies share one cancellation. There is no move: a moved-from context would have no flag left
  // to read, and the connection keeps its copy after handing the call's out.
  CallContext(const CallContext&) = default;
  CallContext& operator=(const CallContext&) = default;

  // Set from the caller's "grpc-timeout"; nothing in the server enforces it.
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // The caller's process, when the connection is a local socket whose peer the kernel named.
  std::optional<PeerCredentials> peer() const { return peer_; }

  // True once the caller reset the stream or its connection closed.
  bool cancelled() const { return cancelled_->load(std::memory_order_acquire); }
  void Cancel() const { cancelled_->store(true, std::memory_order_release); }

 private:
  std::optional<Clock::time_point> deadline_;
  std::optional<PeerCredentials> peer_;
  // Shared so the connection can cancel a call whose thread still holds a copy; atomic, so no
  // lock guards it.
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

}  // namespace rpc
