/*
 * Drives both liveness rules with made-up times instead of waiting, so hours pass in an instant.
 * Each step hands in a time no earlier than the last, and the checks sit on both sides of a limit
 * to show which side the exact moment falls on.
 */
#include "rpc/keepalive.h"

#include <gtest/gtest.h>

namespace rpc {
namespace {

using namespace std::chrono_literals;
using Action = Keepalive::Action;

// Only differences from this point matter.
const TimePoint kStart = TimePoint{} + 1000h;

TEST(Keepalive, PingsAfterSilenceAndClosesWhenNothingFollows) {
  Keepalive keepalive(2h, 20s, kStart);
  EXPECT_EQ(keepalive.Deadline(), kStart + 2h);
  EXPECT_EQ(keepalive.OnTimer(kStart + 2h - 1ms), Action::kNone);
  EXPECT_EQ(keepalive.OnTimer(kStart + 2h), Action::kSendPing);
  EXPECT_EQ(keepalive.Deadline(), kStart + 2h + 20s);
  EXPECT_EQ(keepalive.OnTimer(kStart + 2h + 19s), Action::kNone);
  EXPECT_EQ(keepalive.OnTimer(kStart + 2h + 20s), Action::kClose);
}

TEST(Keepalive, AnyFrameWithdrawsThePingAndRestartsTheWait) {
  Keepalive keepalive(2h, 20s, kStart);
  ASSERT_EQ(keepalive.OnTimer(kStart + 2h), Action::kSendPing);
  keepalive.OnFrameReceived(kStart + 2h + 5s);
  // The frame came at 2h 5s, and the full 2h wait starts again from there.
  EXPECT_EQ(keepalive.Deadline(), kStart + 4h + 5s);
  // The withdrawn PING would have run out at this moment.
  EXPECT_EQ(keepalive.OnTimer(kStart + 2h + 20s), Action::kNone);
  EXPECT_EQ(keepalive.OnTimer(kStart + 4h + 5s), Action::kSendPing);
}

TEST(PingStrikes, ThirdTooEarlyPingEndsTheConnection) {
  struct Case {
    bool calls_open;
    Duration gap;
    bool ends;
  };
  for (const Case& c : {Case{true, 4min, true}, Case{true, 5min, false}, Case{false, 1h, true},
                        Case{false, 2h, false}}) {
    SCOPED_TRACE(c.calls_open);
    PingStrikes strikes(5min, 2h);
    TimePoint now = kStart;
    EXPECT_FALSE(strikes.OnPing(now, c.calls_open));  // the first PING has nothing to be early against
    EXPECT_FALSE(strikes.OnPing(now += c.gap, c.calls_open));
    EXPECT_FALSE(strikes.OnPing(now += c.gap, c.calls_open));
    // Four PINGs make three gaps, so this is the earliest that a third strike can fall. A gap
    // equal to the minimum, 5min or 2h, is not early.
    EXPECT_EQ(strikes.OnPing(now += c.gap, c.calls_open), c.ends);
  }
}

TEST(PingStrikes, SendingHeadersOrDataForgives) {
  PingStrikes strikes(5min, 2h);
  EXPECT_FALSE(strikes.OnPing(kStart, false));
  EXPECT_FALSE(strikes.OnPing(kStart + 1s, false));
  EXPECT_FALSE(strikes.OnPing(kStart + 2s, false));
  strikes.OnHeadersOrDataSent();
  EXPECT_FALSE(strikes.OnPing(kStart + 3s, false));  // forgiven, not judged
  EXPECT_FALSE(strikes.OnPing(kStart + 4s, false));
  EXPECT_FALSE(strikes.OnPing(kStart + 5s, false));
  // Strikes restart from zero: the PINGs at 4s, 5s and 6s are the first, second and third.
  EXPECT_TRUE(strikes.OnPing(kStart + 6s, false));
}

}  // namespace
}  // namespace rpc
