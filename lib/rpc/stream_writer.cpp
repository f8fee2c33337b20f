/*
 * Hands framed messages from producers to the event loop through one slot guarded by a mutex.
 * Offer fills the slot and wakes the loop, which empties it with Take. Finish refuses further
 * messages but leaves the waiting one to be sent, while Close discards it.
 */
#include "rpc/stream_writer.h"

#include <utility>

#include "rpc/framing.h"

namespace rpc {

bool StreamWriter::Publish(const google::protobuf::MessageLite& message) {
  // Serialized outside the lock: the event loop never waits for a producer's encoding.
  std::string bytes;
  if (!message.SerializeToString(&bytes)) return false;
  return Offer(std::make_shared<const std::string>(FrameMessage(bytes)));
}

bool StreamWriter::PublishShared(const std::shared_ptr<const std::string>& framed,
                                 const google::protobuf::MessageLite&) {
  return Offer(framed);
}

bool StreamWriter::Offer(std::shared_ptr<const std::string> framed) {
  {
    const std::lock_guard lock(mu_);
    if (closed_) return false;
    waiting_ = std::move(framed);
  }
  wake_();
  return true;
}

bool StreamWriter::AwaitTaken(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // Finish does not end this wait, since its last message is still to be taken; Close does, as
  // nothing will be taken after it.
  return taken_.wait_until(lock, deadline, [this] { return !waiting_ || gone_; });
}

void StreamWriter::Finish(std::optional<base::Error> error) {
  {
    const std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    end_ = error ? StatusFromError(*error) : Status{};
  }
  wake_();
}

StreamWriter::Next StreamWriter::Take() {
  Next next;
  {
    const std::lock_guard lock(mu_);
    if (waiting_) {
      // A pending end stays for a later Take: after Publish and Finish, the first call returns the
      // message and the second the status.
      next.message = std::exchange(waiting_, nullptr);
    } else if (end_) {
      next.end = std::exchange(end_, std::nullopt);
    }
  }
  if (next.message) taken_.notify_all();
  return next;
}

void StreamWriter::Close() {
  {
    const std::lock_guard lock(mu_);
    closed_ = true;
    gone_ = true;
    waiting_.reset();
    end_.reset();
  }
  taken_.notify_all();
}

}  // namespace rpc
