/*
 * Takes one update at a time through its stages and accepts a cancel only while it is running.
 * Begin takes the slot, StartSwitch or Cancel moves it out of the running stage, Close fixes the
 * outcome, and End frees the slot and wakes waiters. An accepted cancel lives in a Cancellation
 * shared with the canceller, through which the final phase reaches it.
 */
#include "agent/server/update_control.h"

namespace agent {
namespace {

base::Error CancelledError(const std::string& by) {
  return base::Error(base::StatusCode::kCancelled, "update cancelled by " + by);
}

}  // namespace

std::string CancellerText(const std::optional<rpc::PeerCredentials>& peer) {
  if (!peer) return "an unknown caller";
  return "uid " + std::to_string(peer->uid) + " pid " + std::to_string(peer->pid);
}

std::shared_ptr<process::Stopper> UpdateControl::Begin(const std::string& masked_url) {
  const Decision decision(*this);
  if (stage_ != Stage::kIdle) return nullptr;
  stage_ = Stage::kRunning;
  masked_url_ = masked_url;
  stopper_ = std::make_shared<process::Stopper>();
  cancellation_.reset();
  return stopper_;
}

std::shared_ptr<process::Stopper> UpdateControl::stopper() const {
  const Decision decision(*this);
  return stopper_;
}

std::optional<base::Error> UpdateControl::CancelError() const {
  const Decision decision(*this);
  if (!cancellation_) return std::nullopt;
  return CancelledError(cancellation_->by);
}

std::expected<void, base::Error> UpdateControl::StartSwitch() {
  const Decision decision(*this);
  if (cancellation_) return std::unexpected(CancelledError(cancellation_->by));
  if (stage_ == Stage::kRunning) stage_ = Stage::kSwitching;
  return {};
}

std::optional<base::Error> UpdateControl::Close() {
  const Decision decision(*this);
  // This replaces kCancelling too, but cancellation_ stays set, so the cancel's error is still
  // reported until End.
  if (stage_ != Stage::kIdle) stage_ = Stage::kEnding;
  if (!cancellation_) return std::nullopt;
  return CancelledError(cancellation_->by);
}

void UpdateControl::End(State::Phase phase) {
  {
    const Decision decision(*this);
    if (cancellation_) {
      cancellation_->ended = true;
      cancellation_->phase = phase;
    }
    stage_ = Stage::kIdle;
    masked_url_.clear();
    stopper_.reset();
    // Drops only the control's reference: the canceller's pointer keeps the object, with ended and
    // phase already filled in.
    cancellation_.reset();
  }
  ended_.notify_all();
}

std::expected<std::shared_ptr<const UpdateControl::Cancellation>, base::Error> UpdateControl::Cancel(
    const std::optional<rpc::PeerCredentials>& who) {
  std::shared_ptr<Cancellation> accepted;
  std::shared_ptr<process::Stopper> stopper;
  {
    const Decision decision(*this);
    switch (stage_) {
      case Stage::kIdle:
      case Stage::kEnding:
        return base::Fail(base::StatusCode::kFailedPrecondition, "no update is running");
      case Stage::kCancelling:
        return base::Fail(base::StatusCode::kFailedPrecondition,
                          "the update is already being cancelled by " + cancellation_->by);
      case Stage::kSwitching:
        return base::Fail(base::StatusCode::kAborted,
                          "too late to cancel: the boot switch has started, and the update goes on");
      case Stage::kRunning:
        break;
    }
    stage_ = Stage::kCancelling;
    cancellation_ = std::make_shared<Cancellation>(Cancellation{.masked_url = masked_url_, .by = CancellerText(who)});
    accepted = cancellation_;
    // Copied under the lock because End may reset stopper_ once it is released, before Stop is
    // called.
    stopper = stopper_;
  }
  // Outside the lock: the update's thread reports on while its programs die.
  stopper->Stop();
  return accepted;
}

std::optional<State::Phase> UpdateControl::AwaitEnd(const Cancellation& cancellation, Clock::time_point deadline) {
  Decision decision(*this);
  // Tests this cancellation's own flag rather than the stage, so a new update begun before the
  // waiter wakes cannot hide the end. The wait gives up the mutex meanwhile, letting End take it;
  // with a deadline already past it answers at once.
  if (!ended_.wait_until(decision.lock(), deadline, [&] { return cancellation.ended; })) return std::nullopt;
  return cancellation.phase;
}

}  // namespace agent
