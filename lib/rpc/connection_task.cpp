#include "rpc/connection_task.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <utility>

#include "rpc/call_workers.h"
#include "rpc/connection.h"
#include "rpc/mailbox.h"
#include "rpc/socket_output.h"

namespace rpc {
namespace {

constexpr size_t kBufferSize = 32 * 1024;

TimePoint Now() { return std::chrono::steady_clock::now(); }

// Runs `call` on a call worker, counted in `tasks`; its result reaches the connection through
// `mailbox` if the connection is still there. False when no thread could be started.
bool StartCall(Call call, const std::shared_ptr<Mailbox>& mailbox, const std::shared_ptr<TaskGroup>& tasks) {
  return CallWorkers::Shared().Run([token = TaskGroup::Enter(tasks), call = std::move(call),
                                    weak = std::weak_ptr<Mailbox>(mailbox)]() mutable {
    // The token is let go last: until then the call, its share of the implementation and the
    // mailbox are gone, and serving may end.
    const TaskGroup::Token running = std::move(token);
    {
      const Call own = std::move(call);
      CallResult result = RunCall(own);
      if (const auto box = std::exchange(weak, {}).lock()) box->Post(own.stream_id, std::move(result));
    }
  });
}

// The process at the other end of `fd`, when it is a local socket (the kernel answers for others
// too, with made-up values).
std::optional<PeerCredentials> PeerOf(int fd) {
  sockaddr_storage address{};
  socklen_t address_length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_length) != 0 || address.ss_family != AF_UNIX) {
    return std::nullopt;
  }
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
    return std::nullopt;
  }
  return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

// Sends the connection's output until it has none left or the socket would block, leaving
// the unsent rest in `pending`. The output is taken a buffer at a time, and more may be waiting
// than one buffer holds (a status header block spans many frames): stopping after one buffer
// would leave the rest until the client happened to send something. False when the socket
// failed.
bool Flush(int fd, Connection& connection, std::string& pending) {
  for (;;) {
    if (pending.size() < kBufferSize) connection.TakeOutput(pending, kBufferSize);
    if (pending.empty()) return true;
    if (!WriteSome(fd, pending)) return false;
    if (!pending.empty()) return true;
  }
}

}  // namespace

void ServeConnection(base::UniqueFd socket, std::shared_ptr<const ServiceTable> services, const ServerOptions& options,
                     const std::shared_ptr<TaskGroup>& tasks) {
  const std::shared_ptr<Mailbox> mailbox = Mailbox::Create();
  if (!mailbox) return;
  Connection connection(std::move(services), options, Now(), PeerOf(socket.get()));
  std::string pending;
  std::string buffer(kBufferSize, '\0');
  // Nothing is read until the server's first SETTINGS frame has gone out.
  bool greeted = false;
  for (;;) {
    if (!Flush(socket.get(), connection, pending)) return;
    greeted = greeted || pending.empty();
    if (connection.Done()) {
      // Over, but its last answer may be far longer than the socket holds: the client gets a
      // bounded time to take it before the socket closes.
      connection.TakeOutput(pending);
      Drain(socket.get(), pending, Now() + options.drain_timeout, tasks->stop_fd());
      return;
    }

    pollfd fds[3] = {{socket.get(), 0, 0}, {mailbox->fd(), POLLIN, 0}, {tasks->stop_fd(), POLLIN, 0}};
    if (greeted) fds[0].events |= POLLIN;
    if (!pending.empty()) fds[0].events |= POLLOUT;
    const std::optional<TimePoint> deadline = connection.NextTimerDeadline();
    if (::poll(fds, 3, PollTimeout(deadline, Now())) < 0 && errno != EINTR) return;
    // Serving ends: the connection is dropped and its running calls cancelled, as if the
    // client had gone; they finish on their own threads.
    if ((fds[2].revents & POLLIN) != 0) return;
    const TimePoint now = Now();

    if ((fds[1].revents & POLLIN) != 0) {
      Mailbox::Mail mail = mailbox->Take();
      for (auto& [stream_id, result] : mail.results) connection.CompleteCall(stream_id, std::move(result), now);
      for (const int32_t stream_id : mail.woken_streams) connection.ResumeStream(stream_id, now);
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = greeted ? ::recv(socket.get(), buffer.data(), buffer.size(), MSG_DONTWAIT) : 0;
      if (n > 0) {
        connection.Feed(std::string_view(buffer.data(), static_cast<size_t>(n)), now);
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        connection.OnPeerClosed();
        return;
      }
    }
    if (deadline && now >= *deadline) connection.OnTimer(now);
    for (Call& call : connection.TakeCalls()) {
      const int32_t stream_id = call.stream_id;
      // A server stream lives on this task: its handler only subscribes, and its messages are
      // sent from here as they come, so a watcher costs no thread of its own.
      if (call.route.stream) {
        connection.OpenStream(call, [weak = std::weak_ptr<Mailbox>(mailbox), stream_id] {
          if (const auto box = weak.lock()) box->Wake(stream_id);
        }, now);
      } else if (std::optional<CallResult> answered = AnswerAtOnce(call)) {
        // A call whose outcome is known at once is answered here: no call thread, no hand-off.
        connection.CompleteCall(stream_id, std::move(*answered), now);
      } else if (!StartCall(std::move(call), mailbox, tasks)) {
        connection.CompleteCall(stream_id,
                                base::Fail(base::StatusCode::kResourceExhausted, "grpc: no thread for the call"),
                                now);
      }
    }
  }
}

}  // namespace rpc
