#include "rpc/served_connection.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "rpc/call_workers.h"
#include "rpc/socket_output.h"

namespace rpc {
namespace {

// How much of the connection's output is taken at a time while it is served.
constexpr size_t kOutputChunk = 32 * 1024;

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

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

}  // namespace

ServedConnection::ServedConnection(base::UniqueFd socket, std::shared_ptr<const ServiceTable> services,
                                   const ServerOptions& options, std::shared_ptr<Mailbox> mailbox,
                                   std::shared_ptr<TaskGroup> tasks, TimePoint now)
    : token_(TaskGroup::Enter(tasks)),
      socket_(std::move(socket)),
      mailbox_(std::move(mailbox)),
      tasks_(std::move(tasks)),
      drain_timeout_(options.drain_timeout),
      connection_(std::move(services), options, now, PeerOf(socket_.get())) {}

bool ServedConnection::wants_read() const {
  if (over_) return false;
  return drain_deadline_ ? peer_writes_ : greeted_;
}

std::optional<TimePoint> ServedConnection::deadline() const {
  if (over_) return std::nullopt;
  if (drain_deadline_) return drain_deadline_;
  return connection_.NextTimerDeadline();
}

void ServedConnection::OnReadable(std::span<char> buffer, TimePoint now) {
  if (over_) return;
  if (drain_deadline_) return DropInput(buffer);
  // Before the greeting has gone out only a hang-up or an error is reported: the client is gone.
  const ssize_t n = greeted_ ? ::recv(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT) : 0;
  if (n > 0) {
    connection_.Feed(std::string_view(buffer.data(), static_cast<size_t>(n)), now);
  } else if (n == 0 || !WouldBlock(errno)) {
    connection_.OnPeerClosed();
    over_ = true;
  }
}

void ServedConnection::DropInput(std::span<char> buffer) {
  const ssize_t n = ::recv(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n == 0) peer_writes_ = false;
  if (n < 0 && !WouldBlock(errno)) over_ = true;
}

void ServedConnection::OnMail(TimePoint now) {
  Mailbox::Mail mail = mailbox_->Take();
  // A connection that is over wants nothing more; the mail is dropped.
  if (over_ || drain_deadline_) return;
  for (auto& [stream_id, result] : mail.results) connection_.CompleteCall(stream_id, std::move(result), now);
  for (const int32_t stream_id : mail.woken_streams) connection_.ResumeStream(stream_id, now);
}

void ServedConnection::OnTimer(TimePoint now) {
  if (over_) return;
  if (drain_deadline_) {
    // The client did not take its last answer in time.
    if (now >= *drain_deadline_) over_ = true;
    return;
  }
  const std::optional<TimePoint> deadline = connection_.NextTimerDeadline();
  if (deadline && now >= *deadline) connection_.OnTimer(now);
}

void ServedConnection::StartCalls(TimePoint now) {
  for (Call& call : connection_.TakeCalls()) {
    const int32_t stream_id = call.stream_id;
    // A server stream lives on the loop: its handler only subscribes, and its messages are sent
    // from here as they come, so a watcher costs no thread of its own.
    if (call.route.stream) {
      connection_.OpenStream(call, [weak = std::weak_ptr<Mailbox>(mailbox_), stream_id] {
        if (const auto box = weak.lock()) box->Wake(stream_id);
      }, now);
    } else if (std::optional<CallResult> answered = AnswerAtOnce(call)) {
      // A call whose outcome is known at once is answered here: no call thread, no hand-off.
      connection_.CompleteCall(stream_id, std::move(*answered), now);
    } else if (!StartCall(std::move(call), mailbox_, tasks_)) {
      connection_.CompleteCall(stream_id,
                               base::Fail(base::StatusCode::kResourceExhausted, "grpc: no thread for the call"), now);
    }
  }
}

// The output is taken a chunk at a time, and more may be waiting than one chunk holds (a status
// header block spans many frames): stopping after one chunk would leave the rest until the
// client happened to send something.
bool ServedConnection::Flush() {
  for (;;) {
    if (pending_.size() < kOutputChunk) connection_.TakeOutput(pending_, kOutputChunk);
    if (pending_.empty()) return true;
    if (!WriteSome(socket_.get(), pending_)) return false;
    if (!pending_.empty()) {
      // Topped up again before waiting for the socket: had the state machine's last bytes stayed
      // with it, a client that stops reading now would never see the connection over, and its
      // last answer would get no drain deadline.
      if (pending_.size() < kOutputChunk) connection_.TakeOutput(pending_, kOutputChunk);
      return true;
    }
  }
}

void ServedConnection::Settle(TimePoint now) {
  if (over_) return;
  if (!drain_deadline_) {
    StartCalls(now);
    if (!Flush()) {
      over_ = true;
      return;
    }
    greeted_ = greeted_ || pending_.empty();
    if (!connection_.Done()) return;
    connection_.TakeOutput(pending_);
    drain_deadline_ = now + drain_timeout_;
  }
  if (!WriteSome(socket_.get(), pending_) || pending_.empty() || now >= *drain_deadline_) over_ = true;
}

}  // namespace rpc
