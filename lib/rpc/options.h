// Timers and limits of the wire. The defaults are what the daemon serves with; tests shorten them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace rpc {

// The largest header block of an answer: the server sends status messages up to this (they can
// quote a request's URL or a command's output), and the client reads them up to this.
inline constexpr size_t kMaxAnswerHeaderBlock = size_t{1} << 30;

struct ServerOptions {
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(120);
  std::chrono::milliseconds keepalive_time = std::chrono::hours(2);
  std::chrono::milliseconds keepalive_timeout = std::chrono::seconds(20);
  std::chrono::milliseconds min_ping_interval_with_calls = std::chrono::minutes(5);
  std::chrono::milliseconds min_ping_interval_without_calls = std::chrono::hours(2);
  size_t max_receive_message_size = 4194304;
  // A connection that ends with bytes still queued (the last answer before the client's GOAWAY,
  // or ours after too many pings) gives the client this long to take them before it is closed.
  std::chrono::milliseconds drain_timeout = std::chrono::seconds(10);
  // Runs whenever the last connection and the last call of a Serve have ended, on the thread that
  // ended last (a call worker may still wait for work then); the daemon gives freed memory back
  // to the system there.
  std::function<void()> on_idle;
};

}  // namespace rpc
