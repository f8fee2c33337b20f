// The event loop's one wake-up descriptor, shared by every connection it serves: a thread with
// news for a connection (a call's result, a stream's new message) rings it with the connection's
// id, and the loop, woken, takes the ids and looks at those connections only. One descriptor for
// the whole loop, however many connections it serves. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/unique_fd.h"

namespace rpc {

class Doorbell {
 public:
  // A doorbell with its descriptor, or null when none could be made.
  static std::shared_ptr<Doorbell> Create();

  // Readable while ids wait to be taken.
  int fd() const { return event_fd_.get(); }

  // Tells the loop that connection `id` has news. Does not block.
  void Ring(uint64_t id);

  // The ids rung since the last take, in order (the same id may appear more than once).
  std::vector<uint64_t> Take();

 private:
  explicit Doorbell(base::UniqueFd fd) : event_fd_(std::move(fd)) {}

  const base::UniqueFd event_fd_;
  std::mutex mutex_;
  std::vector<uint64_t> rung_;  // guarded by mutex_
};

}  // namespace rpc
