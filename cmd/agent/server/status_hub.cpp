#include "agent/server/status_hub.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "rpc/framing.h"
#include "rpc/status.h"

namespace agent {
namespace {

int64_t UnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

StatusHub::StatusHub(std::function<MachineSlots()> read_slots, std::function<Clock::time_point()> now)
    : read_slots_(std::move(read_slots)), now_(std::move(now)) {
  if (read_slots_) reader_ = std::make_unique<ReadingThread>([this] { ReadForWatchers(); });
}

std::expected<rpc::StreamHold, base::Error> StatusHub::Watch(const rpc::CallContext&, const WatchRequest&,
                                                             const std::shared_ptr<rpc::ServerStream>& stream) {
  uint64_t number = 0;
  {
    const std::lock_guard lock(mu_);
    number = ++watchers_came_;
    watchers_.push_back(Watcher{.stream = stream, .number = number, .greeted = false});
  }
  // The machine is read on the reading thread: this one serves every connection. With nothing to
  // read, or no thread to read on, the state goes out as the hub knows it.
  if (!reader_ || !reader_->Request()) GreetUpTo(number);
  // Released on the connection's thread when the watcher goes; the hub may be gone by then only
  // in a test that dropped it first.
  return std::shared_ptr<void>(nullptr, [weak = weak_from_this(), key = stream.get()](void*) {
    if (const auto hub = weak.lock()) hub->Forget(key);
  });
}

void StatusHub::ReadForWatchers() {
  uint64_t came = 0;
  {
    const std::lock_guard lock(mu_);
    came = watchers_came_;
  }
  RefreshSlots();
  GreetUpTo(came);
}

void StatusHub::GreetUpTo(uint64_t last) {
  const std::lock_guard lock(mu_);
  for (Watcher& watcher : watchers_) {
    if (watcher.greeted || watcher.number > last) continue;
    watcher.stream->Publish(state_);
    watcher.greeted = true;
  }
}

void StatusHub::Forget(const rpc::ServerStream* stream) {
  const std::lock_guard lock(mu_);
  std::erase_if(watchers_, [stream](const Watcher& watcher) { return watcher.stream.get() == stream; });
}

void StatusHub::RefreshSlots() {
  if (!read_slots_) return;
  uint64_t generation;
  {
    const std::lock_guard lock(mu_);
    generation = slots_generation_;
  }
  // Read without the lock: it reads files, and reports must not wait for that.
  MachineSlots slots = read_slots_();
  const std::lock_guard lock(mu_);
  // The update found or set the slots while the machine was read: what it knows is newer.
  if (generation != slots_generation_) return;
  // What cannot be read now leaves what the update itself found (lsblk's answer, its own switch).
  if (!slots.running.empty()) state_.set_running_slot(std::move(slots.running));
  if (!slots.boot_default.empty()) state_.set_boot_default(std::move(slots.boot_default));
}

void StatusHub::PublishLocked() {
  if (watchers_.empty()) return;
  // Serialized once for every watcher, each stream keeping a share of the same bytes.
  std::string bytes;
  if (!state_.SerializeToString(&bytes)) return;
  const auto framed = std::make_shared<const std::string>(rpc::FrameMessage(bytes));
  // One still waiting for its reading gets the state then, with the slots.
  for (const Watcher& watcher : watchers_) {
    if (watcher.greeted) watcher.stream->PublishShared(framed, state_);
  }
}

void StatusHub::AwaitDelivered(Clock::time_point deadline) {
  std::vector<std::shared_ptr<rpc::ServerStream>> watchers;
  {
    const std::lock_guard lock(mu_);
    for (const Watcher& watcher : watchers_) watchers.push_back(watcher.stream);
  }
  for (const auto& watcher : watchers) watcher->AwaitTaken(deadline);
}

void StatusHub::Begin(const std::string& masked_url) {
  const std::lock_guard lock(mu_);
  state_.set_phase(State::DOWNLOADING);
  // A protobuf string holds UTF-8 only; a watcher could not read the state otherwise.
  state_.set_image_url(base::ValidUtf8(masked_url));
  state_.set_started_unix_ms(UnixMillis());
  state_.set_bytes_done(0);
  state_.clear_bytes_total();
  last_progress_sent_.reset();
  last_progress_done_ = 0;
  PublishLocked();
}

void StatusHub::Enter(State::Phase phase, std::optional<uint64_t> total) {
  const std::lock_guard lock(mu_);
  state_.set_phase(phase);
  state_.set_bytes_done(0);
  if (total) {
    state_.set_bytes_total(*total);
  } else {
    state_.clear_bytes_total();
  }
  last_progress_sent_.reset();
  last_progress_done_ = 0;
  PublishLocked();
}

void StatusHub::Progress(uint64_t done, std::optional<uint64_t> total) {
  const std::lock_guard lock(mu_);
  if (total) state_.set_bytes_total(*total);
  // A value held back by the interval is still owed to the watchers: a repeat of it (dd's tick
  // while the disk is slow) sends it once the interval allows.
  if (done == last_progress_done_ && !total) return;
  state_.set_bytes_done(done);
  const Clock::time_point now = now_();
  const bool complete = state_.has_bytes_total() && done >= state_.bytes_total();
  if (!complete && last_progress_sent_ && now - *last_progress_sent_ < kProgressInterval) return;
  last_progress_sent_ = now;
  last_progress_done_ = done;
  PublishLocked();
}

void StatusHub::Running(const std::string& entry) {
  const std::lock_guard lock(mu_);
  ++slots_generation_;
  state_.set_running_slot(entry);
}

void StatusHub::Switched(const std::string& entry) {
  RefreshSlots();
  const std::lock_guard lock(mu_);
  ++slots_generation_;
  // What the daemon just set is the default, whatever the machine could be read to say.
  state_.set_boot_default(entry);
}

void StatusHub::End(const std::expected<void, base::Error>& outcome) {
  const std::lock_guard lock(mu_);
  State::Outcome& last = *state_.mutable_last_outcome();
  last.set_finished_unix_ms(UnixMillis());
  last.set_image_url(state_.image_url());
  if (outcome) {
    last.set_code(0);
    last.clear_status();
  } else {
    const rpc::Status status = rpc::StatusFromError(outcome.error());
    last.set_code(static_cast<int32_t>(status.code));
    // The status may quote a server's bytes as they came.
    last.set_status(base::ValidUtf8(status.message));
  }
  state_.set_phase(State::IDLE);
  state_.clear_image_url();
  state_.clear_started_unix_ms();
  state_.set_bytes_done(0);
  state_.clear_bytes_total();
  PublishLocked();
}

State StatusHub::Current() const {
  const std::lock_guard lock(mu_);
  return state_;
}

}  // namespace agent
