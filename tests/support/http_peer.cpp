/*
 * Runs a script as a child process joined to the test by two pipes, and keeps a small state for
 * each client port from the lines the child prints. The constructor blocks until the port line
 * arrives. After that, every question about a hold first takes in the waiting report lines, so the
 * answer reflects the newest one. Passed counts a hold down and writes a "go" line back when it is
 * used up.
 */
#include "support/http_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "base/io.h"

namespace {

constexpr int kStartTimeoutMs = 20000;
// From a release to the next hold a held path sends one piece and has it acknowledged.
constexpr int kHoldTimeoutMs = 10000;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "http peer: %s\n", what);
  std::abort();
}

}  // namespace

// The argument list is complete before the fork, so the child only makes plain system calls until
// it execs, which stays valid even if the test has other threads.
HttpPeer::HttpPeer(const std::string& tls_dir) : tls_(!tls_dir.empty()) {
  int out[2];
  int in[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) Die("pipe");
  reports_.reset(out[0]);
  base::UniqueFd peer_out(out[1]);
  base::UniqueFd peer_in(in[0]);
  releases_.reset(in[1]);
  std::vector<std::string> args = {"/usr/bin/python3", HTTP_PEER_SCRIPT};
  if (tls_) args.insert(args.end(), {"--tls", tls_dir});
  // These pointers lead into the strings of `args`, which must not change or go away before the
  // exec.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) Die("fork");
  if (pid_ == 0) {
    // Moved above 2 first: with the test's own standard input closed, a pipe end may be fd 0.
    const int in_fd = ::fcntl(peer_in.get(), F_DUPFD_CLOEXEC, 3);
    const int out_fd = ::fcntl(peer_out.get(), F_DUPFD_CLOEXEC, 3);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // The parent has to drop its copies of the child's ends: with peer_out still open here, a dead
  // child would never show up as end of file on reports_.
  peer_out.reset();
  peer_in.reset();

  // The peer prints its port as one line once it listens.
  while (unread_.find('\n') == std::string::npos) {
    // The limit applies to each wait, not to the whole start.
    pollfd waiting{reports_.get(), POLLIN, 0};
    if (::poll(&waiting, 1, kStartTimeoutMs) <= 0) Die("no port line in time");
    char buffer[64];
    const ssize_t n = ::read(reports_.get(), buffer, sizeof buffer);
    if (n <= 0) Die("exited before listening");
    unread_.append(buffer, static_cast<size_t>(n));
  }
  port_ = std::atoi(unread_.c_str());
  if (port_ <= 0) Die("bad port line");
  // Bytes after the port line may already belong to a report, so they stay for ReadReports.
  unread_.erase(0, unread_.find('\n') + 1);
}

HttpPeer::~HttpPeer() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string HttpPeer::Url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

// Does a single read, which may bring several lines or only part of one; true therefore means that
// bytes came, not that a state changed.
bool HttpPeer::ReadReports(int timeout_ms) {
  pollfd waiting{reports_.get(), POLLIN, 0};
  if (::poll(&waiting, 1, timeout_ms) <= 0) return false;
  char buffer[4096];
  const ssize_t n = ::read(reports_.get(), buffer, sizeof buffer);
  if (n <= 0) Die("exited while the test ran");
  unread_.append(buffer, static_cast<size_t>(n));
  for (size_t end; (end = unread_.find('\n')) != std::string::npos; unread_.erase(0, end + 1)) {
    std::istringstream line(unread_.substr(0, end));
    std::string word;
    int port = 0;
    long long gap_ms = 0;
    line >> word >> port;
    // A port seen for the first time gets an entry here, in kSending.
    Connection& connection = connections_[port];
    if (word == "hold" && line >> gap_ms) {
      connection.state = Connection::State::kHolding;
      // A negative gap is the script's way to say that it will never go on.
      connection.hold_left = gap_ms < 0 ? kForGood : std::chrono::milliseconds(gap_ms);
    } else if (word == "free") {
      connection.state = Connection::State::kFree;
    } else {
      Die("unknown report");
    }
  }
  return true;
}

std::optional<std::chrono::milliseconds> HttpPeer::Holding(int port) {
  while (ReadReports(0)) {
  }
  const Connection& connection = connections_[port];
  if (connection.state != Connection::State::kHolding) return std::nullopt;
  return connection.hold_left;
}

std::optional<std::chrono::milliseconds> HttpPeer::AwaitHold(int port) {
  while (ReadReports(0)) {
  }
  // A kFree connection ends the loop too, and Holding then answers nullopt.
  while (connections_[port].state == Connection::State::kSending) {
    if (!ReadReports(kHoldTimeoutMs)) Die("no hold in time");
  }
  return Holding(port);
}

void HttpPeer::Passed(int port, std::chrono::milliseconds time) {
  Connection& connection = connections_[port];
  if (connection.state != Connection::State::kHolding || connection.hold_left == kForGood) return;
  // Never takes off more than is left: a hold of 300 ms given 200 keeps 100, and a further 150
  // takes only that 100 and releases it. A hold of 0 is released by any call.
  connection.hold_left -= std::min(time, connection.hold_left);
  if (connection.hold_left > std::chrono::milliseconds::zero()) return;
  // Back to kSending, so the next AwaitHold waits for a new report instead of returning the
  // finished hold.
  connection.state = Connection::State::kSending;
  if (!base::WriteAll(releases_.get(), "go " + std::to_string(port) + "\n")) Die("cannot release a hold");
}
