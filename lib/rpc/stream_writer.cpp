#include "rpc/stream_writer.h"

#include <utility>

#include "rpc/framing.h"

namespace rpc {

bool StreamWriter::Publish(const google::protobuf::MessageLite& message) {
  // Serialized outside the lock: the connection's task never waits for a producer's encoding.
  std::string bytes;
  if (!message.SerializeToString(&bytes)) return false;
  std::string framed = FrameMessage(bytes);
  {
    const std::lock_guard lock(mu_);
    if (closed_) return false;
    waiting_ = std::move(framed);
  }
  wake_();
  return true;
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
  const std::lock_guard lock(mu_);
  Next next;
  if (waiting_) {
    next.message = std::exchange(waiting_, std::nullopt);
  } else if (end_) {
    next.end = std::exchange(end_, std::nullopt);
  }
  return next;
}

void StreamWriter::Close() {
  const std::lock_guard lock(mu_);
  closed_ = true;
  waiting_.reset();
  end_.reset();
}

}  // namespace rpc
