// The bound that keeps a slow or silent server from holding a transfer: fewer than
// kLowSpeedBytes received within any window of the given length fails it. Time during which the
// transfer is paused because its reader is away does not count against the server.
//
// Pure bookkeeping on the times it is given; not thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>

namespace http {

inline constexpr size_t kLowSpeedBytes = 1024;

class LowSpeedBound {
 public:
  using Clock = std::chrono::steady_clock;

  // The first window opens at `start`.
  LowSpeedBound(std::chrono::milliseconds window, Clock::time_point start);

  void Arrived(size_t bytes, Clock::time_point now);
  void Paused(Clock::time_point now);
  void Resumed(Clock::time_point now);

  // Why the transfer fails at `now`: "no data received for <window>" when nothing arrived within
  // the last window, "download slower than 1024 bytes in <window>" when too little did; nullopt
  // while the bound holds (always while paused).
  std::optional<std::string> Violation(Clock::time_point now);
  // How long from `now` the bound holds at least, if nothing more arrives; zero once it is broken.
  std::chrono::milliseconds Remaining(Clock::time_point now) const;

 private:
  struct Arrival {
    Clock::duration at;  // on the unpaused clock
    size_t bytes;
  };

  // Time since start, less the time spent paused.
  Clock::duration Unpaused(Clock::time_point now) const;

  Clock::duration window_;
  std::string window_text_;
  Clock::time_point start_;
  Clock::duration paused_total_{};
  std::optional<Clock::time_point> paused_since_;
  // Oldest first; only as many as it takes to reach kLowSpeedBytes, so the list stays short
  // however fast the data comes.
  std::deque<Arrival> arrivals_;
  size_t bytes_ = 0;  // sum over arrivals_
};

}  // namespace http
