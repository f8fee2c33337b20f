/*
 * Drives the accept loop with a scripted accept and with waits and sleeps that are only recorded,
 * so the back-off is checked without real time passing. Each script ends in a lasting failure or a
 * failing wait, because the loop has no other way to return.
 */
#include "rpc/accept_loop.h"

#include <cerrno>
#include <deque>
#include <vector>

#include <gtest/gtest.h>

namespace rpc {
namespace {

using std::chrono::milliseconds;

// A scripted accept: each entry is a descriptor to return, or a negative errno value to fail with.
struct FakeSystem {
  std::deque<int> script;
  std::vector<milliseconds> sleeps;
  int waits = 0;
  std::vector<int> served;

  // The returned functions capture this object, so it has to outlive the loop that uses them.
  AcceptSystem System() {
    return AcceptSystem{
        .accept =
            [this](int) {
              // A finished script fails for good, so a loop that wrongly carries on still ends.
              const int next = script.empty() ? -ENOTSOCK : script.front();
              // Entries are used up one by one, so an empty script afterwards proves that the loop
              // reached the last one.
              if (!script.empty()) script.pop_front();
              if (next >= 0) return next;
              errno = -next;
              return -1;
            },
        .wait_readable = [this](int) { return ++waits, 0; },
        .sleep = [this](milliseconds delay) { sleeps.push_back(delay); },
    };
  }
};

TEST(AcceptLoop, BacksOffOnTemporaryFailuresAndResetsAfterSuccess) {
  FakeSystem fake;
  // The ten failures before the first success give the sleeps 5 to 640 and then 1000 twice. The
  // success resets the delay, so the next EMFILE sleeps 5 again. EAGAIN causes the single wait,
  // EINTR and ECONNABORTED add neither a wait nor a sleep, and EBADF ends the loop.
  fake.script = {-EMFILE, -ENFILE, -ETIMEDOUT, -ECONNRESET, -EMFILE, -EMFILE, -EMFILE, -EMFILE, -EMFILE, -EMFILE,
                 ::dup(0),  -EMFILE, -EAGAIN,  -EINTR,  -ECONNABORTED, -EBADF};
  // The fakes ignore the listening descriptor, so 7 is arbitrary.
  const auto result = AcceptLoop(
      7, [&](base::UniqueFd fd) { fake.served.push_back(fd.get()); }, fake.System());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "accept: bad file descriptor");
  const std::vector<milliseconds> expected = {milliseconds(5),   milliseconds(10),  milliseconds(20),
                                              milliseconds(40),  milliseconds(80),  milliseconds(160),
                                              milliseconds(320), milliseconds(640), milliseconds(1000),
                                              milliseconds(1000), milliseconds(5)};
  EXPECT_EQ(fake.sleeps, expected);
  EXPECT_EQ(fake.served.size(), 1u);
  EXPECT_EQ(fake.waits, 1);
}

TEST(AcceptLoop, LastingFailuresEndTheLoopAtOnce) {
  struct Case {
    int error;
    const char* text;
  };
  for (const Case& c : {Case{EBADF, "accept: bad file descriptor"}, Case{EINVAL, "accept: invalid argument"},
                        Case{ENOMEM, "accept: cannot allocate memory"},
                        Case{ENOBUFS, "accept: no buffer space available"}}) {
    SCOPED_TRACE(c.text);
    FakeSystem fake;
    // One connection succeeds first, showing that the failure ends a loop already at work; dup
    // gives the UniqueFd a real descriptor of its own.
    fake.script = {::dup(0), -c.error};
    const auto result = AcceptLoop(
        7, [&](base::UniqueFd fd) { fake.served.push_back(fd.get()); }, fake.System());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, c.text);
    // No sleep means that the error was not taken for a temporary one.
    EXPECT_TRUE(fake.sleeps.empty());
    EXPECT_TRUE(fake.script.empty());
    EXPECT_EQ(fake.served.size(), 1u);
  }
}

TEST(AcceptLoop, EndsWhenWaitingFails) {
  FakeSystem fake;
  fake.script = {-EAGAIN};
  AcceptSystem system = fake.System();
  // Replaces just the wait, so the scripted EAGAIN leads to a failure that must come back as the
  // loop's own error.
  system.wait_readable = [](int) { return EINVAL; };
  const auto result = AcceptLoop(7, [](base::UniqueFd) {}, system);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "accept: invalid argument");
}

}  // namespace
}  // namespace rpc
