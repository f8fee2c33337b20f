// The time a transfer's stall bound runs on, and the wait for the transfer's sockets that goes with
// it. The process uses the steady clock and libcurl's own poll; a test passes a clock that moves
// only when the test lets it, so that a stall window passes only when the test says so.
#pragma once

#include <chrono>

#include <curl/curl.h>

namespace http {

class TransferClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~TransferClock() = default;
  virtual TimePoint Now() = 0;
  // Returns once one of `multi`'s sockets needs attention or `limit` of this clock's time has
  // passed, whichever comes first.
  virtual CURLMcode Wait(CURLM* multi, std::chrono::milliseconds limit) = 0;
};

// The steady clock and a plain poll; one for the process, safe for concurrent use.
TransferClock& SteadyClock();

}  // namespace http
