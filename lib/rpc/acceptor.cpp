#include "rpc/acceptor.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "base/text.h"

namespace rpc {
namespace {

constexpr std::chrono::milliseconds kFirstDelay{5};
constexpr std::chrono::milliseconds kMaxDelay{1000};
// Connections taken in one turn of the loop; the rest wait for the next turn.
constexpr int kAcceptsPerTurn = 64;

}  // namespace

AcceptSystem RealAcceptSystem() {
  return AcceptSystem{
      .accept = [](int listen_fd) { return ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); },
  };
}

std::expected<void, base::Error> Acceptor::Accept(TimePoint now, const std::function<void(base::UniqueFd)>& serve) {
  if (resume_at_) {
    if (now < *resume_at_) return {};
    resume_at_.reset();
  }
  for (int taken = 0; taken < kAcceptsPerTurn; ++taken) {
    const int fd = system_.accept(listen_fd_);
    if (fd >= 0) {
      delay_ = std::chrono::milliseconds{0};
      serve(base::UniqueFd(fd));
      continue;
    }
    switch (errno) {
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
        return {};
      case EINTR:
      case ECONNABORTED:
        // A signal, or a connection that went away while queued: nothing to wait for.
        break;
      case EMFILE:
      case ENFILE:
      case ETIMEDOUT:
      case ECONNRESET:
        delay_ = delay_.count() == 0 ? kFirstDelay : std::min(delay_ * 2, kMaxDelay);
        resume_at_ = now + delay_;
        return {};
      default:
        return base::Fail("accept: " + base::ErrnoText(errno));
    }
  }
  return {};
}

}  // namespace rpc
