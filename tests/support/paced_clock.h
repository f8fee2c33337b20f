// A clock for the HTTP client's stall bound that moves only when the test lets it: by Advance, or
// while the server it follows holds the connection the client waits on and the client has nothing
// left to read. A window then passes exactly when the test's server has gone quiet for it, however
// slow the machine is, and a server that keeps its pace is never cut off for a late scheduler.
//
// Used from the one thread that runs the transfer; the server must outlive the clock.
#pragma once

#include <chrono>
#include <optional>

#include "http/transfer_clock.h"
#include "support/hold_source.h"

class PacedClock : public http::TransferClock {
 public:
  explicit PacedClock(HoldSource& server) : server_(server) {}

  TimePoint Now() override { return now_; }
  // While the server holds and none of the client's sockets needs attention, moves on by `limit`
  // or to the end of the hold, whichever is sooner, and returns at once. Otherwise the clock
  // stands still and the wait lasts until a socket needs attention or the server has news.
  // Aborts the test program when neither comes within 20 seconds: a wait that never ends is a
  // failure.
  CURLMcode Wait(CURLM* multi, std::chrono::milliseconds limit) override;

  // Lets `time` pass while the client stays away, as a reader or a sink that takes long. The
  // server goes on meanwhile, on the connection the client last waited on: each hold that ends
  // within `time` is released and the next one awaited, so that what the server sent waits in the
  // client's socket. A hold of 0 (a server that sends only once the client has read what came
  // before) stays.
  void Advance(std::chrono::milliseconds time);

 private:
  HoldSource& server_;
  TimePoint now_{std::chrono::hours(1)};
  std::optional<int> port_;  // the client's end of the connection it last waited on
};
