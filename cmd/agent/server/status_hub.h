// The daemon's state as watchers see it (agent.Status/Watch): what the running update is doing
// and how far it got, how the last one ended, and the machine's slots.
//
// The update reports to it from its own thread; each watcher's stream is a writer that keeps only
// the latest state (rpc::ServerStream), so a report never waits for a watcher, and a slow one
// skips states. Phase changes go out at once; progress at most every 250 ms, and always when a
// phase's bytes are complete. Thread-safe. It has no timer, and with no watcher a report only
// updates the state. A new watcher's first state carries the machine's slots as read after it
// came; the reading runs on a thread of the hub's own (ReadingThread), never on the thread that
// starts the watch, which serves every connection of the daemon: a /boot that hangs on I/O holds
// up the watchers waiting for that reading and nothing else.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/api/status.pb.h"
#include "agent/api/status_service.h"
#include "agent/server/reading_thread.h"
#include "base/error.h"

namespace agent {

// The running slot and the boot default ("A", "B", or empty when unknown).
struct MachineSlots {
  std::string running;
  std::string boot_default;
};

class StatusHub final : public StatusServer, public std::enable_shared_from_this<StatusHub> {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kProgressInterval{250};

  // `read_slots` tells the machine's slots; asked on the hub's reading thread for the watchers
  // that came, and on the update's thread after a switch. Without it a watcher gets the state at
  // once. `now` is the clock progress is paced by.
  explicit StatusHub(std::function<MachineSlots()> read_slots = {},
                     std::function<Clock::time_point()> now = Clock::now);

  // Never blocks: the watcher's first state goes out once the machine's slots have been read for
  // it, from then on every state as it comes.
  std::expected<rpc::StreamHold, base::Error> Watch(const rpc::CallContext& context, const WatchRequest& request,
                                                    const std::shared_ptr<rpc::ServerStream>& stream) override;

  // An update of `masked_url` starts: downloading, no bytes yet.
  void Begin(const std::string& masked_url);
  // The update enters `phase`; its bytes start at 0 of `total`.
  void Enter(State::Phase phase, std::optional<uint64_t> total = std::nullopt);
  // The phase's bytes so far; `total` replaces the phase's when given.
  void Progress(uint64_t done, std::optional<uint64_t> total = std::nullopt);
  // The update found the machine running from slot `entry`.
  void Running(const std::string& entry);
  // The update made `entry` the boot default.
  void Switched(const std::string& entry);
  // The update ended with `outcome` (the caller's status): idle, and the last outcome recorded.
  void End(const std::expected<void, base::Error>& outcome);

  // Waits until every watcher's stream took the state last published for sending, or is over,
  // but not past `deadline`: the restart ends every connection, and a watcher should hear that
  // the update got that far. Never waits on the hub's lock.
  void AwaitDelivered(Clock::time_point deadline);

  // The state as a watcher would get it now.
  State Current() const;

 private:
  // A watcher, numbered in the order watchers came; greeted once it got its first state.
  struct Watcher {
    std::shared_ptr<rpc::ServerStream> stream;
    uint64_t number = 0;
    bool greeted = false;
  };

  // Sends the state to every greeted watcher. Caller holds mu_.
  void PublishLocked();
  // The machine's slots as `read_slots_` tells them now, kept in the state. Called without mu_.
  void RefreshSlots();
  // The reading thread's job: reads the machine, then greets the watchers that came before.
  void ReadForWatchers();
  // Sends the state to each watcher not yet greeted whose number is at most `last`.
  void GreetUpTo(uint64_t last);
  void Forget(const rpc::ServerStream* stream);

  const std::function<MachineSlots()> read_slots_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  State state_;                                          // guarded by mu_
  std::optional<Clock::time_point> last_progress_sent_;  // guarded by mu_
  uint64_t last_progress_done_ = 0;                       // bytes in the last state sent; guarded by mu_
  std::vector<Watcher> watchers_;  // guarded by mu_
  uint64_t watchers_came_ = 0;      // the number of the last watcher that came; guarded by mu_
  // Counts what the update itself found or set of the slots, so that a reading of the machine
  // made before it cannot overwrite it; guarded by mu_.
  uint64_t slots_generation_ = 0;
  // Reads for new watchers; none without `read_slots_`. Last: it is stopped before the rest goes.
  std::unique_ptr<ReadingThread> reader_;
};

}  // namespace agent
