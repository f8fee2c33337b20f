#include "rpc/acceptor.h"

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
  int calls = 0;

  AcceptSystem System() {
    return AcceptSystem{
        .accept =
            [this](int) {
              ++calls;
              // A finished script fails for good, so an acceptor that wrongly carries on still ends.
              const int next = script.empty() ? -ENOTSOCK : script.front();
              if (!script.empty()) script.pop_front();
              if (next >= 0) return next;
              errno = -next;
              return -1;
            },
    };
  }
};

// What the acceptor did, driven as the event loop drives it on a clock of its own: a pause is
// waited out by moving the clock to its end, a wait for the socket by calling again at once.
struct Outcome {
  std::vector<milliseconds> pauses;
  int waits = 0;  // times it stopped because nothing was waiting
  int served = 0;
  std::expected<void, base::Error> result;
};

Outcome Drive(FakeSystem& fake) {
  Acceptor acceptor(7, fake.System());
  Outcome outcome;
  TimePoint now{};
  for (int turn = 0; turn < 100; ++turn) {
    outcome.result = acceptor.Accept(now, [&](base::UniqueFd) { ++outcome.served; });
    if (!outcome.result) return outcome;
    const std::optional<TimePoint> resume = acceptor.resume_at();
    if (!resume) {
      ++outcome.waits;
      continue;
    }
    outcome.pauses.push_back(std::chrono::duration_cast<milliseconds>(*resume - now));
    // Before the pause is over, accepting is not tried at all.
    const int calls = fake.calls;
    EXPECT_TRUE(acceptor.Accept(*resume - milliseconds(1), [&](base::UniqueFd) { ++outcome.served; }).has_value());
    EXPECT_EQ(fake.calls, calls);
    now = *resume;
  }
  return outcome;
}

TEST(Acceptor, PausesOnTemporaryFailuresAndStartsAgainAfterSuccess) {
  FakeSystem fake;
  fake.script = {-EMFILE, -ENFILE, -ETIMEDOUT, -ECONNRESET, -EMFILE, -EMFILE, -EMFILE, -EMFILE, -EMFILE, -EMFILE,
                 ::dup(0),  -EMFILE, -EAGAIN,  -EINTR,  -ECONNABORTED, -EBADF};
  const Outcome outcome = Drive(fake);
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error().text, "accept: bad file descriptor");
  const std::vector<milliseconds> expected = {milliseconds(5),   milliseconds(10),  milliseconds(20),
                                              milliseconds(40),  milliseconds(80),  milliseconds(160),
                                              milliseconds(320), milliseconds(640), milliseconds(1000),
                                              milliseconds(1000), milliseconds(5)};
  EXPECT_EQ(outcome.pauses, expected);
  EXPECT_EQ(outcome.served, 1);
  EXPECT_EQ(outcome.waits, 1);
}

TEST(Acceptor, LastingFailuresAreReturnedAtOnce) {
  struct Case {
    int error;
    const char* text;
  };
  for (const Case& c : {Case{EBADF, "accept: bad file descriptor"}, Case{EINVAL, "accept: invalid argument"},
                        Case{ENOMEM, "accept: cannot allocate memory"},
                        Case{ENOBUFS, "accept: no buffer space available"}}) {
    SCOPED_TRACE(c.text);
    FakeSystem fake;
    fake.script = {::dup(0), -c.error};
    const Outcome outcome = Drive(fake);
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.result.error().text, c.text);
    EXPECT_TRUE(outcome.pauses.empty());
    EXPECT_TRUE(fake.script.empty());
    EXPECT_EQ(outcome.served, 1);
  }
}

TEST(Acceptor, TakesABoundedNumberOfConnectionsInOneTurn) {
  // A listener that always has another connection waiting: one call must still return, leaving
  // the rest for the loop's next turn.
  Acceptor acceptor(7, AcceptSystem{.accept = [](int) { return ::dup(0); }});
  int served = 0;
  ASSERT_TRUE(acceptor.Accept(TimePoint{}, [&](base::UniqueFd) { ++served; }).has_value());
  EXPECT_GT(served, 0);
  EXPECT_LE(served, 1000);
  EXPECT_FALSE(acceptor.resume_at().has_value());
}

}  // namespace
}  // namespace rpc
