/*
 * Turns elapsed time into verdicts: a silent client is pinged once and then given up, and a client
 * that pings too often collects strikes.
 */
#include "rpc/keepalive.h"

namespace rpc {

Keepalive::Action Keepalive::OnTimer(TimePoint now) {
  if (now < Deadline()) return Action::kNone;
  if (ping_outstanding_) return Action::kClose;
  ping_outstanding_ = true;
  ping_sent_ = now;
  return Action::kSendPing;
}

bool PingStrikes::OnPing(TimePoint now, bool calls_open) {
  const bool first = !seen_ping_;
  const TimePoint previous = last_ping_;
  seen_ping_ = true;
  last_ping_ = now;
  // A forgiven PING still became last_ping_ above, so the next one is measured from it.
  if (forgive_) {
    forgive_ = false;
    strikes_ = 0;
    return false;
  }
  if (first) return false;
  const Duration minimum = calls_open ? min_with_calls_ : min_without_calls_;
  if (now - previous < minimum) ++strikes_;
  return strikes_ > kMaxStrikes;
}

}  // namespace rpc
