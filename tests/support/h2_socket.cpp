/*
 * Carries bytes between a client session and a blocking Unix socket. The session itself does no
 * I/O: requests are queued in it, Exchange writes out what it has produced, and bytes read from
 * the socket are fed back until the caller's condition holds. CallUnary builds one complete call
 * on that loop and reads the outcome from the recorded frames.
 */
#include "support/h2_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "base/io.h"
#include "base/text.h"

namespace rpc::testing {
namespace {

// Limits each wait for more bytes, not the whole exchange; a server that keeps sending can take
// longer.
constexpr int kAnswerWaitMillis = 10000;

// Sends all of `bytes`; the error names what failed.
std::expected<void, base::Error> SendAll(int fd, std::string_view bytes) {
  if (auto sent = base::WriteAll(fd, bytes); !sent) return base::Fail("send: " + base::ErrnoText(sent.error()));
  return {};
}

}  // namespace

std::expected<base::UniqueFd, base::Error> ConnectUnix(const std::string& path) {
  base::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return base::Fail("socket: " + base::ErrnoText(errno));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An equal size is refused too, which leaves room for the terminating zero that the zeroed
  // address supplies.
  if (path.size() >= sizeof address.sun_path) return base::Fail("socket path too long: " + path);
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return base::Fail(base::PathErrorText("connect", path, errno));
  }
  return socket;
}

std::expected<void, base::Error> Exchange(int fd, H2TestClient& client, const std::function<bool()>& done) {
  char buffer[65536];
  for (;;) {
    // Sending precedes both the check and the wait: the server cannot answer a request still
    // queued here, and replies produced by the last Receive must go out as well.
    if (auto sent = SendAll(fd, client.TakeOutput()); !sent) return sent;
    if (done()) return {};
    pollfd in{fd, POLLIN, 0};
    const int ready = ::poll(&in, 1, kAnswerWaitMillis);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return base::Fail("no answer within 10s");
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail("connection closed by the server");
    if (!client.Receive(std::string_view(buffer, static_cast<size_t>(n)))) return base::Fail("the server broke HTTP/2");
  }
}

std::expected<void, base::Error> CallUnary(int fd, H2TestClient& client, std::string_view path, std::string_view request) {
  // This and SendData only queue the call; the first pass of Exchange puts it on the wire.
  const int32_t id = client.StartRequest(path);
  client.SendData(id, GrpcMessage(request), true);
  if (auto answered = Exchange(fd, client, [&] { return client.StreamEnded(id); }); !answered) return answered;
  // Acknowledge whatever the answer asked for before the next call.
  if (auto sent = SendAll(fd, client.TakeOutput()); !sent) return sent;

  std::string status;
  std::string message;
  // Taking the frames, rather than copying them, keeps a long run of calls on one connection from
  // piling them up.
  for (const ReceivedFrame& frame : client.TakeStreamFrames(id)) {
    if (frame.type == NGHTTP2_RST_STREAM) return base::Fail("stream reset with code " + std::to_string(frame.error_code));
    for (const auto& [name, value] : frame.headers) {
      if (name == "grpc-status") status = value;
      if (name == "grpc-message") message = value;
    }
  }
  // An answer without grpc-status leaves `status` empty and fails here too. The message is shown
  // as received, with its percent-encoding intact.
  if (status != "0") return base::Fail("grpc-status " + base::QuoteText(status) + ": " + message);
  return {};
}

}  // namespace rpc::testing
