#include "rpc/socket_output.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/io.h"
#include "base/unique_fd.h"

namespace rpc {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

// A connected pair: `ours` is what the server drains into, `peer` the client's end.
struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    ours.reset(fds[0]);
    peer.reset(fds[1]);
    // The peer blocks like an ordinary client.
    EXPECT_EQ(::fcntl(peer.get(), F_SETFL, 0), 0);
  }
  base::UniqueFd ours;
  base::UniqueFd peer;
};

// Bytes far beyond what a socket holds, each position telling where it was.
std::string Answer() {
  std::string bytes(4 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  return bytes;
}

TEST(Drain, DeliversEverythingToAPeerThatReadsSlowly) {
  SocketPair sockets;
  const std::string answer = Answer();
  std::string pending = answer;
  std::string received;
  std::thread reader([&] {
    char piece[8192];
    for (;;) {
      const ssize_t n = ::recv(sockets.peer.get(), piece, sizeof piece, 0);
      if (n <= 0) return;
      received.append(piece, static_cast<size_t>(n));
      std::this_thread::sleep_for(milliseconds(1));  // the slow reader's pace
    }
  });
  const base::UniqueFd never_stops(::eventfd(0, EFD_CLOEXEC));
  Drain(sockets.ours.get(), pending, std::chrono::steady_clock::now() + hours(1), never_stops.get());
  EXPECT_TRUE(pending.empty()) << pending.size() << " bytes left";
  sockets.ours.reset();
  reader.join();
  EXPECT_TRUE(received == answer) << "received " << received.size() << " of " << answer.size() << " bytes";
}

TEST(Drain, ReadsAndDropsWhatAPeerSendsBeforeItReads) {
  // The peer writes more than the sockets hold before it reads anything: a drain that did not
  // read would wait for it until its deadline, an hour away.
  SocketPair sockets;
  const std::string answer = Answer();
  std::string pending = answer;
  std::string received;
  std::thread peer([&] {
    EXPECT_TRUE(base::WriteAll(sockets.peer.get(), std::string(4 << 20, 'w')).has_value());
    ::shutdown(sockets.peer.get(), SHUT_WR);
    EXPECT_TRUE(base::ReadAll(sockets.peer.get(), received).has_value());
  });
  const base::UniqueFd never_stops(::eventfd(0, EFD_CLOEXEC));
  Drain(sockets.ours.get(), pending, std::chrono::steady_clock::now() + hours(1), never_stops.get());
  EXPECT_TRUE(pending.empty()) << pending.size() << " bytes left";
  sockets.ours.reset();
  peer.join();
  EXPECT_TRUE(received == answer) << "received " << received.size() << " of " << answer.size() << " bytes";
}

TEST(Drain, StopsAtTheDeadlineWhenThePeerNeverReads) {
  SocketPair sockets;
  std::string pending = Answer();
  const base::UniqueFd never_stops(::eventfd(0, EFD_CLOEXEC));
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(50);
  Drain(sockets.ours.get(), pending, deadline, never_stops.get());
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  EXPECT_FALSE(pending.empty());
}

TEST(Drain, StopsWhenServingEndsOrThePeerHasGone) {
  // Each stop comes long before the deadline, which a drain that missed it would wait for.
  struct Case {
    const char* name;
    bool serving_ends;
  };
  for (const Case& c : {Case{"serving ends", true}, Case{"peer gone", false}}) {
    SCOPED_TRACE(c.name);
    SocketPair sockets;
    std::string pending = Answer();
    const base::UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
    if (c.serving_ends) {
      ASSERT_EQ(::eventfd_write(stop.get(), 1), 0);
    } else {
      sockets.peer.reset();
    }
    Drain(sockets.ours.get(), pending, std::chrono::steady_clock::now() + hours(1), stop.get());
    EXPECT_FALSE(pending.empty());
  }
}

}  // namespace
}  // namespace rpc
