/*
 * Drives one call over a non-blocking Unix socket by alternating between writing what UnaryClient
 * wants sent and feeding it what arrives. UnaryClient holds all protocol state, while the code
 * here does only socket I/O, waiting and error sorting. One absolute deadline is passed to
 * connecting, writing and reading, so time spent in one step is gone for the next. Deadline and
 * stop errors return at once, whereas a lost connection leaves the loop and lets the client's
 * result decide.
 */
#include "rpc/client_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "base/unique_fd.h"

namespace rpc {
namespace {

using Clock = std::chrono::steady_clock;

CallError Failure(CallError::Kind kind, std::string text, int system_error = 0) {
  return CallError{kind, system_error, base::Error(std::move(text))};
}

// Milliseconds left until `deadline` for poll(2): -1 without one, 0 once it passed.
int PollTimeout(Deadline deadline) {
  if (deadline == kNoDeadline) return -1;
  // Rounding up keeps a last fraction of a millisecond from becoming 0 and spinning: 0.4 ms left
  // waits 1 ms. The cap keeps the value within int: 90 s left gives 60,000, so a poll that times
  // out doesn't prove the deadline passed, and callers check the clock again.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

std::expected<base::UniqueFd, CallError> Connect(const std::string& path, Deadline deadline, int stop_fd) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Refusing an equal length too keeps one zero byte after the path, from the zeroed address: with
  // a 108-byte sun_path, 107 bytes fit.
  if (path.size() >= sizeof address.sun_path) {
    return std::unexpected(Failure(CallError::Kind::kConnect, "socket path too long: " + path, ENAMETOOLONG));
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  base::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return std::unexpected(Failure(CallError::Kind::kConnect, "socket: " + base::ErrnoText(errno), errno));
  for (;;) {
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return socket;
    // Saved first, because the calls below may overwrite errno.
    const int error = errno;
    if (error == EINTR) continue;
    // A full backlog: the server is alive but has not accepted yet.
    if (error == EAGAIN && Clock::now() < deadline) {
      // Waits 10 ms, or less when the caller gives the call up meanwhile.
      pollfd stop{stop_fd, POLLIN, 0};
      // Without a stop descriptor (-1) this is a plain 10 ms pause. An interrupted poll returns -1
      // and simply leads to the next attempt.
      if (::poll(&stop, 1, 10) > 0) return std::unexpected(Failure(CallError::Kind::kStopped, "stopped by the caller"));
      continue;
    }
    if (error == EAGAIN) return std::unexpected(Failure(CallError::Kind::kDeadline, "connect " + path + ": timed out"));
    return std::unexpected(Failure(CallError::Kind::kConnect, base::PathErrorText("connect", path, error), error));
  }
}

// Writes all of `bytes`, waiting for room until `deadline`.
std::expected<void, CallError> WriteAll(int fd, std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE, which by
    // default ends the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(Failure(CallError::Kind::kTransport, "send: " + base::ErrnoText(errno), errno));
    pollfd out{fd, POLLOUT, 0};
    const int ready = ::poll(&out, 1, PollTimeout(deadline));
    if (ready < 0 && errno != EINTR) return std::unexpected(Failure(CallError::Kind::kTransport, "poll: " + base::ErrnoText(errno)));
    // An interrupted or capped wait falls through and tries to send again.
    if (ready == 0 && Clock::now() >= deadline) {
      return std::unexpected(Failure(CallError::Kind::kDeadline, "no answer before the deadline"));
    }
  }
  return {};
}

}  // namespace

std::expected<UnaryOutcome, CallError> CallUnixSocket(const std::string& socket_path, UnaryRequest request,
                                                      Deadline deadline, const CallHooks& hooks) {
  auto socket = Connect(socket_path, deadline, hooks.stop_fd);
  if (!socket) return std::unexpected(socket.error());
  UnaryClient call(std::move(request), UnaryClient::kDefaultMaxResponse, hooks.on_message);
  std::string output;
  char buffer[16384];
  while (!call.Done()) {
    output.clear();
    call.TakeOutput(output);
    if (!output.empty()) {
      if (auto written = WriteAll(socket->get(), output, deadline); written) {
        call.OnOutputWritten();
      } else if (written.error().kind == CallError::Kind::kDeadline) {
        return std::unexpected(written.error());
      } else {
        // The server went away before taking all of the output.
        call.OnPeerClosed();
        break;
      }
    }
    // Checked again after the write, so a finished call doesn't wait for bytes it no longer needs.
    if (call.Done()) break;
    // A descriptor of -1 is skipped by poll.
    pollfd in[2] = {{socket->get(), POLLIN, 0}, {hooks.stop_fd, POLLIN, 0}};
    const int ready = ::poll(in, 2, PollTimeout(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(Failure(CallError::Kind::kTransport, "poll: " + base::ErrnoText(errno)));
    // Tested before the socket, so a stop wins over response bytes that arrived at the same time.
    // Any event counts, since poll reports hang-ups and errors unasked.
    if (in[1].revents != 0) return std::unexpected(Failure(CallError::Kind::kStopped, "stopped by the caller"));
    if (ready == 0) {
      if (Clock::now() >= deadline) return std::unexpected(Failure(CallError::Kind::kDeadline, "no answer before the deadline"));
      continue;
    }
    const ssize_t n = ::recv(socket->get(), buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // End of stream (0) and hard receive errors are handled alike: the client learns that the peer
    // is gone, and its result below tells success from failure.
    if (n <= 0) {
      call.OnPeerClosed();
      break;
    }
    call.Feed(std::string_view(buffer, static_cast<size_t>(n)));
  }
  if (!call.Result()) return std::unexpected(CallError{CallError::Kind::kTransport, 0, call.Result().error()});
  return *call.Result();
}

}  // namespace rpc
