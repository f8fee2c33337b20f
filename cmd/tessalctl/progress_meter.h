// The progress line of `tessalctl update`: phase, percentage, bytes, rate and time left, made from
// the states the daemon streams, and redrawn in place on a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "agent/api/status.pb.h"

namespace tessalctl {

// Makes the line from each state as it arrives; the rate follows the bytes of the phase between
// states, smoothed, and starts afresh at each phase.
class ProgressMeter {
 public:
  using Clock = std::chrono::steady_clock;

  // The line for `state`, received at `now`: "writing  42%  1.3 GiB of 3.0 GiB  85.0 MiB/s  21s
  // left"; parts not known yet are left out.
  std::string Line(const agent::State& state, Clock::time_point now);

 private:
  void Measure(const agent::State& state, Clock::time_point now);

  bool began_ = false;  // a state past idle was seen
  std::optional<agent::State::Phase> phase_;
  Clock::time_point measured_at_{};
  uint64_t measured_bytes_ = 0;
  std::optional<double> rate_;  // bytes per second
};

// One line on a terminal, redrawn in place: each Draw replaces what the last one showed. Writes
// to the descriptor it is given; a write that fails is not retried.
class TerminalLine {
 public:
  explicit TerminalLine(int fd) : fd_(fd) {}
  void Draw(const std::string& text);
  // Ends the line, so that what follows starts on a line of its own; nothing when none was drawn.
  void Finish();

 private:
  int fd_;
  bool drawn_ = false;
};

}  // namespace tessalctl
