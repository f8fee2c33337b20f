#include "tessalctl/update.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/api/agent.pb.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "http/redact.h"
#include "tessalctl/interrupt.h"
#include "tessalctl/progress_meter.h"
#include "tessalctl/state_stream.h"

namespace tessalctl {
namespace {

using Clock = std::chrono::steady_clock;

// How long the update waits for the stream's first state before it is sent anyway: the daemon
// sends it at once.
constexpr std::chrono::seconds kFirstStatePatience{10};
// How long, once the update's connection closed, the stream may take to close too: both end as
// the daemon's process does.
constexpr std::chrono::seconds kStreamClosePatience{5};

// The state stream beside the update call: a thread that follows it, and what it has shown.
// Thread-safe.
class StreamFollower {
 public:
  StreamFollower(const Options& options, bool show_progress)
      : masked_url_(http::RedactPassword(options.image_url)), terminal_(2), show_progress_(show_progress) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      const std::lock_guard lock(mu_);
      ended_ = true;
      failure_ = "pipe: " + base::ErrnoText(errno);
      return;
    }
    stop_read_.reset(ends[0]);
    stop_write_.reset(ends[1]);
    thread_ = std::thread([this, socket = options.socket_path] {
      const WatchResult result = FollowState(
          socket, [this](const agent::State& state) { OnState(state); }, stop_read_.get(), rpc::kNoDeadline);
      const std::lock_guard lock(mu_);
      ended_ = true;
      missing_ = LacksStateStream(result);
      failure_ = WatchEndText(result);
      changed_.notify_all();
    });
  }

  ~StreamFollower() { Stop(); }
  StreamFollower(const StreamFollower&) = delete;
  StreamFollower& operator=(const StreamFollower&) = delete;

  // Waits until the first state arrived or the stream ended, until `deadline`.
  void WaitForFirstState(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    changed_.wait_until(lock, deadline, [this] { return first_.has_value() || ended_; });
  }

  // Waits until the stream showed this update past the boot switch, or ended, until `deadline`.
  void WaitForSwitchOrEnd(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    changed_.wait_until(lock, deadline, [this] { return past_switch_ || ended_; });
  }

  // Waits until the stream ended, until `deadline`.
  void WaitForEnd(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    changed_.wait_until(lock, deadline, [this] { return ended_; });
  }

  // Ends the stream and the thread, and the progress line with them.
  void Stop() {
    if (thread_.joinable()) {
      const ssize_t ignored = ::write(stop_write_.get(), "x", 1);
      (void)ignored;
      thread_.join();
    }
    terminal_.Finish();
  }

  // What the stream showed; call after Stop.
  WatchedUpdate Watched() {
    const std::lock_guard lock(mu_);
    WatchedUpdate watched;
    watched.stream = first_ ? WatchedUpdate::Stream::kFollowed
                            : missing_ ? WatchedUpdate::Stream::kMissing : WatchedUpdate::Stream::kFailed;
    watched.past_switch = past_switch_;
    watched.last_phase = last_phase_;
    watched.failure = failure_;
    return watched;
  }

 private:
  void OnState(const agent::State& state) {
    const std::lock_guard lock(mu_);
    if (!first_) first_ = state;
    last_phase_ = state.phase();
    // Past the boot switch, and this update rather than one already running when the stream
    // began (a second update is refused, but the daemon may go before it could say so).
    const bool earlier = first_->phase() != agent::State::IDLE && first_->started_unix_ms() == state.started_unix_ms();
    if (state.phase() == agent::State::RESTARTING && state.image_url() == masked_url_ && !earlier) past_switch_ = true;
    if (show_progress_) terminal_.Draw(meter_.Line(state, Clock::now()));
    changed_.notify_all();
  }

  const std::string masked_url_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<agent::State> first_;                 // guarded by mu_
  std::optional<agent::State::Phase> last_phase_;     // guarded by mu_
  bool past_switch_ = false;                          // guarded by mu_
  bool ended_ = false;                                // guarded by mu_
  bool missing_ = false;                              // guarded by mu_
  std::string failure_ = "no state arrived";          // guarded by mu_
  ProgressMeter meter_;                               // guarded by mu_
  TerminalLine terminal_;                             // guarded by mu_ while the thread runs
  const bool show_progress_;
  base::UniqueFd stop_read_;
  base::UniqueFd stop_write_;
  std::thread thread_;
};

}  // namespace

Report RunUpdate(const Options& options, bool show_progress) {
  agent::UpdateRequest update;
  update.set_version(options.version);
  update.set_allow_downgrade(options.allow_downgrade);
  update.set_image_url(options.image_url);
  rpc::UnaryRequest request{.path = "/agent.OS/Update", .message = update.SerializeAsString(), .metadata = {}};
  const rpc::Deadline deadline = options.timeout_seconds == 0
                                     ? rpc::kNoDeadline
                                     : Clock::now() + std::chrono::seconds(options.timeout_seconds);

  // An interrupt ends tessalctl's wait, never the update: the daemon goes on with it whatever
  // becomes of its caller, and the user is told so.
  const InterruptPipe interrupt;
  // Following first, so that every state of this update is seen.
  StreamFollower follower(options, show_progress);
  follower.WaitForFirstState(std::min(deadline, Clock::now() + kFirstStatePatience));
  if (interrupt.interrupted()) {
    follower.Stop();
    return {kExitInterrupted, "tessalctl: interrupted before the update was asked for; nothing was started"};
  }
  const auto result = rpc::CallUnixSocket(options.socket_path, std::move(request), deadline,
                                          rpc::CallHooks{.on_message = {}, .stop_fd = interrupt.fd()});
  if (!result && result.error().kind == rpc::CallError::Kind::kStopped) {
    follower.Stop();
    return ReportInterrupted(options);
  }
  if (result && result->end == rpc::UnaryOutcome::End::kClosedAfterRequest) {
    // The states sent just before the daemon went are read before its stream's end.
    follower.WaitForEnd(Clock::now() + kStreamClosePatience);
  } else if (result && result->grpc && result->status.code == base::StatusCode::kOk) {
    // Success is claimed: the states that confirm it went out before the answer.
    follower.WaitForSwitchOrEnd(Clock::now() + kStreamClosePatience);
  }
  follower.Stop();
  return JudgeUpdate(options, result, follower.Watched());
}

}  // namespace tessalctl
