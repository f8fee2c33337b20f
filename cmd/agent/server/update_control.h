// The one update the daemon runs at a time, and the cancel that may stop it.
//
// One lock decides between a cancel and the boot switch. An update moves from running to
// switching (StartSwitch) and a cancel moves it from running to cancelling (Cancel), each under
// the lock, so exactly one of them wins: a cancel that comes once the switch has started is
// refused, and a switch that comes after a cancel never starts. Once the update's outcome is
// decided (Close) a cancel finds nothing to stop.
//
// Threads: the update calls Begin, StartSwitch, Close and End on its own thread; Cancel runs on
// the canceller's, stops the update's programs without the lock, and AwaitEnd waits there for the
// update's End. Nothing here waits while holding the lock. Thread-safe.
//
// Every member takes the lock through one Decision, whose release a test may watch (`released`):
// a test can so act at each point where the lock is free, such as between a check for a cancel
// and the start of the switch, if ever they came apart.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/api/status.pb.h"
#include "base/error.h"
#include "process/stopper.h"
#include "rpc/call_context.h"

namespace agent {

// Who cancelled, as the update's caller is told: "uid 0 pid 4242", or "an unknown caller" when
// the call came on a connection whose peer the kernel did not name.
std::string CancellerText(const std::optional<rpc::PeerCredentials>& peer);

class UpdateControl {
 public:
  using Clock = std::chrono::steady_clock;

  // `released`, when given, runs on the calling thread each time a member lets the lock go (after
  // it did). The daemon gives none.
  explicit UpdateControl(std::function<void()> released = {}) : released_(std::move(released)) {}

  // A cancel the control accepted.
  struct Cancellation {
    std::string masked_url;  // of the update it stops
    std::string by;          // CancellerText of the canceller
    // Set once the update has ended; guarded by the control's lock (read them through AwaitEnd).
    bool ended = false;
    State::Phase phase = State::IDLE;  // the phase it ended in
  };

  // Takes the update slot for an update of `masked_url`: the stopper its programs are to run
  // under, or nullptr while another update holds the slot.
  std::shared_ptr<process::Stopper> Begin(const std::string& masked_url);

  // The stopper of the running update; nullptr while none runs.
  std::shared_ptr<process::Stopper> stopper() const;

  // The error the update ends with once a cancel was accepted for it: status Cancelled, "update
  // cancelled by <CancellerText>". Nullopt otherwise.
  std::optional<base::Error> CancelError() const;

  // The boot switch is about to start: from now on a cancel is refused. Fails with the cancel's
  // error when a cancel came first, and the switch must then not start. Outside an update begun
  // here (an install run on its own) it only succeeds.
  std::expected<void, base::Error> StartSwitch();

  // The update's outcome is decided: from now on a cancel finds no update running. The error of
  // the cancel accepted before, if any: the update ends with it.
  std::optional<base::Error> Close();

  // The update has ended in `phase`, its programs gone and its image removed when it was
  // cancelled: frees the slot and wakes a cancel waiting for it.
  void End(State::Phase phase);

  // Cancels the running update for `who`: decides under the lock, then kills the update's
  // programs (the update's own thread then ends it). Fails with FailedPrecondition "no update is
  // running", or "the update is already being cancelled by <who>"; and with Aborted once the boot
  // switch has started, when the update goes on.
  std::expected<std::shared_ptr<const Cancellation>, base::Error> Cancel(
      const std::optional<rpc::PeerCredentials>& who);

  // Waits until the update `cancellation` stopped has ended, but not past `deadline`: the phase it
  // ended in, or nullopt while it still runs.
  std::optional<State::Phase> AwaitEnd(const Cancellation& cancellation, Clock::time_point deadline);

 private:
  enum class Stage {
    kIdle,
    kRunning,
    kCancelling,  // a cancel was accepted; the switch will not start
    kSwitching,   // the switch has started; a cancel is refused
    kEnding,      // the outcome is decided; End follows
  };

  // The lock held for one member's decision, taken only through this; `released_` follows its
  // release.
  class Decision {
   public:
    explicit Decision(const UpdateControl& control) : control_(control), lock_(control.mu_) {}
    ~Decision() {
      lock_.unlock();
      if (control_.released_) control_.released_();
    }
    Decision(const Decision&) = delete;
    Decision& operator=(const Decision&) = delete;
    std::unique_lock<std::mutex>& lock() { return lock_; }

   private:
    const UpdateControl& control_;
    std::unique_lock<std::mutex> lock_;
  };

  const std::function<void()> released_;
  mutable std::mutex mu_;
  std::condition_variable ended_;
  Stage stage_ = Stage::kIdle;                      // guarded by mu_
  std::string masked_url_;                          // of the running update; guarded by mu_
  std::shared_ptr<process::Stopper> stopper_;       // of the running update; guarded by mu_
  std::shared_ptr<Cancellation> cancellation_;      // the accepted cancel, if any; guarded by mu_
};

}  // namespace agent
