// The connection's liveness rules, as pure bookkeeping over a clock the caller passes in: the
// server's own keepalive PING, and the policing of the client's PINGs.
#pragma once

#include <chrono>

namespace rpc {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// After `time` without any frame from the client a PING goes out; if still nothing arrives
// within `timeout` the connection is closed.
class Keepalive {
 public:
  enum class Action { kNone, kSendPing, kClose };

  Keepalive(Duration time, Duration timeout, TimePoint now) : time_(time), timeout_(timeout), last_read_(now) {}

  // Any frame from the client counts as a sign of life and withdraws an outstanding PING.
  void OnFrameReceived(TimePoint now) {
    last_read_ = now;
    ping_outstanding_ = false;
  }

  // When OnTimer must next run.
  TimePoint Deadline() const { return ping_outstanding_ ? ping_sent_ + timeout_ : last_read_ + time_; }

  // What is due at `now`.
  Action OnTimer(TimePoint now);

 private:
  Duration time_;
  Duration timeout_;
  TimePoint last_read_;
  bool ping_outstanding_ = false;
  TimePoint ping_sent_{};
};

// Counts client PINGs that come too soon: sooner than `min_with_calls` after the previous one
// while a call is open, or `min_without_calls` while none is. Sending HEADERS or DATA forgives
// the past, and the PING after that is not judged. The third strike ends the connection.
class PingStrikes {
 public:
  PingStrikes(Duration min_with_calls, Duration min_without_calls)
      : min_with_calls_(min_with_calls), min_without_calls_(min_without_calls) {}

  // Records a client PING; true when it is one too many and the connection must end.
  bool OnPing(TimePoint now, bool calls_open);

  void OnHeadersOrDataSent() { forgive_ = true; }

 private:
  static constexpr int kMaxStrikes = 2;

  Duration min_with_calls_;
  Duration min_without_calls_;
  bool seen_ping_ = false;
  TimePoint last_ping_{};
  bool forgive_ = false;
  int strikes_ = 0;
};

}  // namespace rpc
