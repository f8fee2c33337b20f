#include "http/low_speed.h"

#include <algorithm>

namespace http {
namespace {

// "300ms", or "60s" for whole seconds.
std::string DurationText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

}  // namespace

LowSpeedBound::LowSpeedBound(std::chrono::milliseconds window, Clock::time_point start)
    : window_(window), window_text_(DurationText(window)), start_(start) {}

LowSpeedBound::Clock::duration LowSpeedBound::Unpaused(Clock::time_point now) const {
  const Clock::time_point until = paused_since_ ? *paused_since_ : now;
  return until - start_ - paused_total_;
}

void LowSpeedBound::Arrived(size_t bytes, Clock::time_point now) {
  if (bytes == 0) return;
  arrivals_.push_back({Unpaused(now), bytes});
  bytes_ += bytes;
  // An arrival whose successors alone reach the mark can no longer decide any window.
  while (bytes_ - arrivals_.front().bytes >= kLowSpeedBytes) {
    bytes_ -= arrivals_.front().bytes;
    arrivals_.pop_front();
  }
}

void LowSpeedBound::Paused(Clock::time_point now) {
  if (!paused_since_) paused_since_ = now;
}

void LowSpeedBound::Resumed(Clock::time_point now) {
  if (!paused_since_) return;
  paused_total_ += now - *paused_since_;
  paused_since_.reset();
}

std::optional<std::string> LowSpeedBound::Violation(Clock::time_point now) {
  if (paused_since_) return std::nullopt;
  const Clock::duration elapsed = Unpaused(now);
  // The window is (elapsed - window_, elapsed]: what arrived at its left edge has left it.
  while (!arrivals_.empty() && arrivals_.front().at <= elapsed - window_) {
    bytes_ -= arrivals_.front().bytes;
    arrivals_.pop_front();
  }
  if (elapsed < window_ || bytes_ >= kLowSpeedBytes) return std::nullopt;
  if (bytes_ == 0) return "no data received for " + window_text_;
  return "download slower than " + std::to_string(kLowSpeedBytes) + " bytes in " + window_text_;
}

std::chrono::milliseconds LowSpeedBound::Remaining(Clock::time_point now) const {
  // Enough bytes in hand last until the oldest needed one leaves the window; too few, only
  // until the first window is complete.
  const Clock::duration broken_at = bytes_ >= kLowSpeedBytes ? arrivals_.front().at + window_ : window_;
  const Clock::duration left = std::max(broken_at - Unpaused(now), Clock::duration::zero());
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

}  // namespace http
