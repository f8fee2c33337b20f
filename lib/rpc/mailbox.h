// Where call threads leave their results, and server streams' writers their wake-ups, for one
// connection of the event loop; the first piece of mail since the loop last took it rings the
// loop's doorbell with the connection's id. Thread-safe. Call threads and writers hold it weakly,
// so a result that outlives its connection is dropped.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "rpc/call.h"
#include "rpc/doorbell.h"

namespace rpc {

class Mailbox {
 public:
  using Result = std::pair<int32_t, CallResult>;
  struct Mail {
    std::vector<Result> results;
    std::vector<int32_t> woken_streams;  // streams whose writer has something new
  };

  // The mailbox of connection `id`, ringing `doorbell`.
  Mailbox(std::shared_ptr<Doorbell> doorbell, uint64_t id) : doorbell_(std::move(doorbell)), id_(id) {}

  void Post(int32_t stream_id, CallResult result) {
    bool ring = false;
    {
      const std::lock_guard lock(mutex_);
      results_.emplace_back(stream_id, std::move(result));
      ring = !std::exchange(rung_, true);
    }
    if (ring) doorbell_->Ring(id_);
  }

  void Wake(int32_t stream_id) {
    bool ring = false;
    {
      const std::lock_guard lock(mutex_);
      // A producer faster than the loop would otherwise grow the list between two takes.
      if (std::find(woken_.begin(), woken_.end(), stream_id) != woken_.end()) return;
      woken_.push_back(stream_id);
      ring = !std::exchange(rung_, true);
    }
    if (ring) doorbell_->Ring(id_);
  }

  // What came since the last take; mail after this rings the doorbell again.
  Mail Take() {
    const std::lock_guard lock(mutex_);
    rung_ = false;
    return Mail{std::exchange(results_, {}), std::exchange(woken_, {})};
  }

 private:
  const std::shared_ptr<Doorbell> doorbell_;
  const uint64_t id_;
  std::mutex mutex_;
  std::vector<Result> results_;  // guarded by mutex_
  std::vector<int32_t> woken_;   // guarded by mutex_
  bool rung_ = false;            // guarded by mutex_; the doorbell was rung since the last take
};

}  // namespace rpc
