/*
 * Serves HTTP from one background thread, one connection at a time: Serve accepts, Answer reads
 * the request head, notes it under mutex_, waits out a hold and sends one response before the
 * connection closes. The response is a routed body, generated bytes for /bytes/N, or the fixed
 * body, in that order of preference. The test's thread shares the routes, the records and the
 * flags through mutex_ and changed_. To stop, the destructor sets stopping_, wakes the thread
 * through both changed_ and a pipe, and joins it.
 */
#include "support/loopback_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/io.h"

namespace {

constexpr size_t kPieceSize = 256 * 1024;
constexpr int kRequestWaitMillis = 10000;  // a client that sends no request is dropped after this
constexpr timeval kSendWait{30, 0};        // a client that stops reading is dropped after this

// Prints errno, so it must directly follow the call that failed.
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "loopback HTTP server: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

// The bytes of standard base64 `text`, up to its first character outside the alphabet.
std::string DecodeBase64(std::string_view text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned int bits = 0;
  int count = 0;
  for (char c : text) {
    const size_t value = kAlphabet.find(c);
    if (value == std::string_view::npos) break;
    // Old bits may fall off the top, since only the low `count` bits are still needed. "TWE" gives
    // 'M' after two characters with 4 bits left, then 'a' after the third with 2 left, which are
    // dropped.
    bits = (bits << 6) | static_cast<unsigned int>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

// The decoded credentials of a "Basic" Authorization header in the request head; "" if none.
std::string BasicCredentials(const std::string& head) {
  static constexpr std::string_view kField = "\r\nauthorization: basic ";
  // Tries the field at each line end, so it matches only at the start of a header line and in any
  // letter case. The value needs no end mark: decoding stops at the '\r' after it.
  for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    if (strncasecmp(head.c_str() + at, kField.data(), kField.size()) == 0) {
      return DecodeBase64(std::string_view(head).substr(at + kField.size()));
    }
  }
  return "";
}

// The N of "GET /bytes/N ", or nothing.
std::optional<unsigned long long> RequestedBytes(const std::string& head) {
  constexpr std::string_view kPrefix = "GET /bytes/";
  if (!head.starts_with(kPrefix)) return std::nullopt;
  unsigned long long bytes = 0;
  const char* first = head.data() + kPrefix.size();
  const auto [end, error] = std::from_chars(first, head.data() + head.size(), bytes);
  // "GET /bytes/300000 HTTP/1.1" gives 300000. No digits, a number too big for the type or
  // anything but a space after it gives nothing, and the request is then answered like any other.
  // Reading *end is valid even at the end of `head`, where the string has its terminating null.
  if (error != std::errc() || end == first || *end != ' ') return std::nullopt;
  return bytes;
}

// The target of the request line "GET <target> HTTP/1.1"; "" when there is none.
std::string RequestTarget(const std::string& head) {
  const size_t start = head.find(' ');
  const size_t end = start == std::string::npos ? std::string::npos : head.find(' ', start + 1);
  return end == std::string::npos ? "" : head.substr(start + 1, end - start - 1);
}

// Sends all of `data`; false when the client went away or the send timed out.
bool SendAll(int fd, std::string_view data) { return base::WriteAll(fd, data).has_value(); }

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(std::string body, int status)
    : body_(std::move(body)), status_(status), piece_(kPieceSize, '\0') {
  // The alphabet over and over; 262144 leaves 12 when divided by 26, so a full piece ends in 'l'
  // and the next starts at 'a' again.
  for (size_t i = 0; i < piece_.size(); ++i) piece_[i] = static_cast<char>('a' + i % 26);
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener_) Die("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in `address` is 0, which lets the kernel pick a free one; getsockname then reads the
  // choice back into the same struct.
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_.get(), 16) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Die("listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) Die("pipe");
  stop_pipe_read_.reset(pipe_fds[0]);
  stop_pipe_write_.reset(pipe_fds[1]);
  // Started last, because Serve uses the listener and the pipe at once.
  thread_ = std::thread([this] { Serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  {
    // Set under the lock, so that Answer cannot check the flag, miss the change and then sleep
    // through the notification.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // The notification reaches a thread waiting out a hold, the byte in the pipe one that sits in
  // poll. Nobody reads the byte, so every later poll sees it as well.
  changed_.notify_all();
  (void)!::write(stop_pipe_write_.get(), "x", 1);
  thread_.join();
}

std::string LoopbackHttpServer::LastBasicCredentials() {
  std::lock_guard lock(mutex_);
  return last_credentials_;
}

std::string LoopbackHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// A second call for the same path replaces its response. The first route also starts the recording
// of request targets that paths() returns.
void LoopbackHttpServer::Route(const std::string& path, std::string body, int status) {
  std::lock_guard lock(mutex_);
  routes_[path] = {std::move(body), status};
}

std::vector<std::string> LoopbackHttpServer::paths() {
  std::lock_guard lock(mutex_);
  return paths_;
}

void LoopbackHttpServer::Hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void LoopbackHttpServer::Release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  changed_.notify_all();
}

bool LoopbackHttpServer::WaitForRequests(int count) {
  std::unique_lock lock(mutex_);
  // `count` is a total since construction, not since the last call; requests that have already
  // arrived satisfy it without waiting.
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_.load() >= count; });
}

void LoopbackHttpServer::Serve() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_pipe_read_.get(), POLLIN, 0}};
    // The stop pipe is looked at before accepting, so connections still queued at shutdown go
    // unanswered.
    if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
    base::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection) Answer(connection.get());
  }
}

void LoopbackHttpServer::Answer(int connection) {
  ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &kSendWait, sizeof kSendWait);
  // Read the request head; clients send GETs without bodies.
  std::string request;
  char buffer[4096];
  // A head that reaches 64 KiB without its blank line is no longer read and is handled as it
  // stands.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    pollfd fds[2] = {{connection, POLLIN, 0}, {stop_pipe_read_.get(), POLLIN, 0}};
    if (::poll(fds, 2, kRequestWaitMillis) <= 0 || fds[1].revents != 0) return;
    const ssize_t got = ::read(connection, buffer, sizeof buffer);
    if (got <= 0) return;
    request.append(buffer, static_cast<size_t>(got));
  }
  // A copy of the route, because the response is sent after the lock is released, when Route may
  // change the map.
  std::optional<std::pair<std::string, int>> routed;
  {
    std::unique_lock lock(mutex_);
    last_credentials_ = BasicCredentials(request);
    const std::string target = RequestTarget(request);
    if (!routes_.empty()) paths_.push_back(target);
    if (auto route = routes_.find(target); route != routes_.end()) routed = route->second;
    // Counted after the credentials and the target are stored, under the same lock: a test that
    // returns from WaitForRequests finds them in place.
    requests_.fetch_add(1);
    changed_.notify_all();
    // The wait gives up mutex_, so Release and the getters still work during a hold. Stopping ends
    // it too, and the response is then still sent.
    changed_.wait(lock, [&] { return !held_ || stopping_; });
  }
  if (const auto bytes = RequestedBytes(request); bytes && !routed) {
    SendGenerated(connection, *bytes);
    return;
  }
  const std::string& body = routed ? routed->first : body_;
  const int status = routed ? routed->second : status_;
  SendAll(connection, "HTTP/1.1 " + std::to_string(status) + " Test\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

void LoopbackHttpServer::SendGenerated(int connection, unsigned long long bytes) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                           std::to_string(bytes) + "\r\nConnection: close\r\n\r\n";
  if (!SendAll(connection, head)) return;
  // Looks at stopping_ between pieces, so a huge body does not keep the destructor waiting to its
  // end. For 300000 bytes it sends 262144 and then 37856.
  for (unsigned long long left = bytes; left > 0 && !stopping_;) {
    const size_t n = static_cast<size_t>(std::min<unsigned long long>(left, piece_.size()));
    if (!SendAll(connection, std::string_view(piece_).substr(0, n))) return;
    left -= n;
  }
}
