#include "support/paced_clock.h"

#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

using std::chrono::milliseconds;

// Real time; longer than the test peer lets a hold wait for its release before it hangs up.
constexpr milliseconds kPatience(20000);

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "paced clock: %s\n", what);
  std::abort();
}

// The client's port of the connection to `server_port` that `multi` waits on, if it waits on one.
std::optional<int> ClientPort(CURLM* multi, int server_port) {
  fd_set read_set;
  fd_set write_set;
  fd_set error_set;
  FD_ZERO(&read_set);
  FD_ZERO(&write_set);
  FD_ZERO(&error_set);
  int max_fd = -1;
  if (curl_multi_fdset(multi, &read_set, &write_set, &error_set, &max_fd) != CURLM_OK) return std::nullopt;
  for (int fd = 0; fd <= max_fd; ++fd) {
    if (!FD_ISSET(fd, &read_set) && !FD_ISSET(fd, &write_set)) continue;
    sockaddr_in ours{};
    sockaddr_in theirs{};
    socklen_t length = sizeof ours;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &length) != 0 || ours.sin_family != AF_INET) continue;
    length = sizeof theirs;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &length) != 0 || ntohs(theirs.sin_port) != server_port) {
      continue;
    }
    return ntohs(ours.sin_port);
  }
  return std::nullopt;
}

}  // namespace

CURLMcode PacedClock::Wait(CURLM* multi, milliseconds limit) {
  const std::optional<int> port = ClientPort(multi, server_.port());
  if (port) port_ = port;
  // The hold is asked for before the poll: what the server sent before holding has reached the
  // client's socket by then, so the poll sees it and the clock does not move past it.
  const std::optional<milliseconds> hold = port ? server_.Holding(*port) : std::nullopt;
  // With the bound already due (`limit` 0) only a transfer that ignores it still waits; it waits
  // on the server below rather than spinning here.
  if (hold && (limit > milliseconds::zero() || *hold == milliseconds::zero())) {
    int ready = 0;
    const CURLMcode code = curl_multi_poll(multi, nullptr, 0, 0, &ready);
    if (code != CURLM_OK || ready > 0) return code;
    const milliseconds step = std::min(limit, *hold);
    now_ += step;
    server_.Passed(*port, step);
    return CURLM_OK;
  }
  curl_waitfd news{server_.news_fd(), CURL_WAIT_POLLIN, 0};
  int ready = 0;
  const auto start = std::chrono::steady_clock::now();
  const CURLMcode code = curl_multi_poll(multi, &news, 1, static_cast<int>(kPatience.count()), &ready);
  // libcurl ends the wait early for timers of its own; a wait that lasted it out saw nothing.
  if (code == CURLM_OK && ready == 0 && std::chrono::steady_clock::now() - start >= kPatience) {
    Die("the server neither sent nor held for 20 s");
  }
  return code;
}

void PacedClock::Advance(milliseconds time) {
  if (!port_) Die("Advance before the client waited on a connection");
  for (;;) {
    const std::optional<milliseconds> hold = server_.AwaitHold(*port_);
    // A hold of 0 lasts until the client has read what came before, which it does not while away.
    if (!hold || *hold == milliseconds::zero() || *hold > time) {
      if (hold && *hold > time) server_.Passed(*port_, time);
      now_ += time;
      return;
    }
    now_ += *hold;
    time -= *hold;
    server_.Passed(*port_, *hold);
  }
}
