/*
 * Checks the timeout arithmetic against a table of offsets from a fixed time, and the partial
 * write over a real Unix socket pair whose other end never reads.
 */
#include "rpc/socket_output.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/unique_fd.h"

namespace rpc {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(PollTimeout, NeverWakesBeforeTheDeadline) {
  // Rounded up: a wait rounded down would wake the loop before its timer is due, and again and
  // again until it is.
  struct Case {
    const char* name;
    std::optional<Duration> ahead;
    int timeout;
  };
  const TimePoint now{std::chrono::seconds(100)};
  // 1001 microseconds must give 2, since 1 ms would end too early; a hundred years is about
  // 3.15e12 ms and must be clamped.
  for (const Case& c : {Case{"no deadline", std::nullopt, -1}, Case{"passed", -milliseconds(3), 0},
                        Case{"now", Duration::zero(), 0}, Case{"under a millisecond", microseconds(200), 1},
                        Case{"a millisecond and a bit", microseconds(1001), 2}, Case{"1.5 s", milliseconds(1500), 1500},
                        Case{"beyond an int", std::chrono::hours(24 * 365 * 100), INT32_MAX}}) {
    SCOPED_TRACE(c.name);
    const std::optional<TimePoint> deadline = c.ahead ? std::optional(now + *c.ahead) : std::nullopt;
    EXPECT_EQ(PollTimeout(deadline, now), c.timeout);
  }
}

TEST(WriteSome, KeepsWhatTheSocketDoesNotTakeAndFailsOnceThePeerHasGone) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
  const base::UniqueFd ours(fds[0]);
  base::UniqueFd peer(fds[1]);
  // 4 MiB has to exceed what the pair buffers, or the first call would leave nothing pending.
  const std::string bytes(4 << 20, 'b');
  std::string pending = bytes;
  ASSERT_TRUE(WriteSome(ours.get(), pending));
  EXPECT_FALSE(pending.empty());
  EXPECT_LT(pending.size(), bytes.size());
  const size_t left = pending.size();
  // The buffer is still full, so the first send would block and nothing is erased.
  ASSERT_TRUE(WriteSome(ours.get(), pending)) << "a full socket is not a failure";
  EXPECT_EQ(pending.size(), left);
  // With the other end closed, send reports an error, and MSG_NOSIGNAL keeps a SIGPIPE from ending
  // the test process.
  peer.reset();
  EXPECT_FALSE(WriteSome(ours.get(), pending));
}

}  // namespace
}  // namespace rpc
