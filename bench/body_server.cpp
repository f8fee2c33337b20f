#include "body_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>

#include "base/text.h"

namespace bench {
namespace {

constexpr size_t kChunk = 256 * 1024;
constexpr int kPollMillis = 200;       // how soon the thread notices it should stop
constexpr int kRequestWaitMillis = 10000;  // a client that sends no request is dropped after this

// Reads up to the end of the request head; false if it does not come within the wait.
bool readRequestHead(int fd, std::string& head) {
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd in{fd, POLLIN, 0};
    if (::poll(&in, 1, kRequestWaitMillis) <= 0) return false;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    head.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

// The N of "GET /bytes/N ", or nothing.
std::optional<uint64_t> requestedBytes(const std::string& head) {
  constexpr std::string_view prefix = "GET /bytes/";
  if (!head.starts_with(prefix)) return std::nullopt;
  uint64_t bytes = 0;
  const char* first = head.data() + prefix.size();
  const auto [end, error] = std::from_chars(first, head.data() + head.size(), bytes);
  if (error != std::errc() || end == first || *end != ' ') return std::nullopt;
  return bytes;
}

// Sends all of `data`; false when the peer went away or the send timed out.
bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::expected<std::unique_ptr<BodyServer>, Error> BodyServer::Start() {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return Fail("socket: " + ErrnoText(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 16) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return Fail("listen on 127.0.0.1: " + ErrnoText(errno));
  }
  std::unique_ptr<BodyServer> server(new BodyServer(std::move(listener), ntohs(address.sin_port)));
  server->thread_ = std::thread(&BodyServer::run, server.get());
  return server;
}

BodyServer::BodyServer(UniqueFd listener, int port) : listener_(std::move(listener)), port_(port), chunk_(kChunk, '\0') {
  // A pattern that is not all zeros, so nothing on the way can treat the image as sparse.
  for (size_t i = 0; i < chunk_.size(); ++i) chunk_[i] = static_cast<char>('a' + i % 26);
}

BodyServer::~BodyServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::string BodyServer::Url(uint64_t bytes) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/bytes/" + std::to_string(bytes);
}

void BodyServer::run() {
  while (!stop_) {
    pollfd in{listener_.get(), POLLIN, 0};
    if (::poll(&in, 1, kPollMillis) <= 0) continue;
    UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection) serve(connection.get());
  }
}

void BodyServer::serve(int fd) {
  // A client that stops reading must not hold the thread for ever.
  const timeval send_wait{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_wait, sizeof send_wait);
  std::string head;
  if (!readRequestHead(fd, head)) return;
  const std::optional<uint64_t> bytes = requestedBytes(head);
  if (!bytes) {
    const std::string_view missing = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    sendAll(fd, missing.data(), missing.size());
    return;
  }
  const std::string header = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                             std::to_string(*bytes) + "\r\nConnection: close\r\n\r\n";
  if (!sendAll(fd, header.data(), header.size())) return;
  for (uint64_t left = *bytes; left > 0 && !stop_;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk_.size()));
    if (!sendAll(fd, chunk_.data(), n)) return;
    left -= n;
  }
}

}  // namespace bench
