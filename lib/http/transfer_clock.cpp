#include "http/transfer_clock.h"

namespace http {
namespace {

class Steady final : public TransferClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  CURLMcode Wait(CURLM* multi, std::chrono::milliseconds limit) override {
    // A millisecond past `limit`, so that a bound due at `limit` is broken when the wait ends.
    return curl_multi_poll(multi, nullptr, 0, static_cast<int>(limit.count()) + 1, nullptr);
  }
};

}  // namespace

TransferClock& SteadyClock() {
  static Steady clock;
  return clock;
}

}  // namespace http
