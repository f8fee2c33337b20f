#include "agent/server/update_control.h"

#include <atomic>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "rpc/status.h"

namespace agent {
namespace {

const rpc::PeerCredentials kRoot{.pid = 4242, .uid = 0, .gid = 0};

// The code and text of `error`, as a caller receives them.
std::pair<base::StatusCode, std::string> StatusOf(const base::Error& error) {
  const rpc::Status status = rpc::StatusFromError(error);
  return {status.code, status.message};
}

TEST(UpdateControl, ACancelIsAnsweredByWhatTheUpdateIsDoing) {
  struct Case {
    const char* name;
    std::function<void(UpdateControl&)> bring;  // from a fresh control to the state the cancel meets
    std::optional<std::pair<base::StatusCode, std::string>> refusal;  // nullopt: accepted
  };
  const Case cases[] = {
      {"nothing ever ran", [](UpdateControl&) {}, {{base::StatusCode::kFailedPrecondition, "no update is running"}}},
      {"running", [](UpdateControl& c) { c.Begin("http://x/a.img"); }, std::nullopt},
      {"already being cancelled",
       [](UpdateControl& c) {
         c.Begin("http://x/a.img");
         (void)c.Cancel(kRoot);
       },
       {{base::StatusCode::kFailedPrecondition, "the update is already being cancelled by uid 0 pid 4242"}}},
      {"the switch has started",
       [](UpdateControl& c) {
         c.Begin("http://x/a.img");
         (void)c.StartSwitch();
       },
       {{base::StatusCode::kAborted, "too late to cancel: the boot switch has started, and the update goes on"}}},
      {"its outcome is decided",
       [](UpdateControl& c) {
         c.Begin("http://x/a.img");
         (void)c.Close();
       },
       {{base::StatusCode::kFailedPrecondition, "no update is running"}}},
      {"it has ended",
       [](UpdateControl& c) {
         c.Begin("http://x/a.img");
         (void)c.Close();
         c.End(State::WRITING);
       },
       {{base::StatusCode::kFailedPrecondition, "no update is running"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateControl control;
    c.bring(control);
    const std::shared_ptr<process::Stopper> stopper = control.stopper();
    const bool stopped_before = stopper && stopper->stopped();
    auto cancelled = control.Cancel(std::nullopt);
    if (c.refusal) {
      ASSERT_FALSE(cancelled.has_value());
      EXPECT_EQ(StatusOf(cancelled.error()), *c.refusal);
      // A refused cancel stops nothing.
      if (stopper) {
        EXPECT_EQ(stopper->stopped(), stopped_before);
      }
      continue;
    }
    ASSERT_TRUE(cancelled.has_value()) << cancelled.error().text;
    EXPECT_EQ((*cancelled)->masked_url, "http://x/a.img");
    EXPECT_EQ((*cancelled)->by, "an unknown caller");
    ASSERT_TRUE(stopper);
    EXPECT_TRUE(stopper->stopped());
    // From now on the switch never starts, and the update ends with the cancel's status.
    const std::pair<base::StatusCode, std::string> want{base::StatusCode::kCancelled,
                                                        "update cancelled by an unknown caller"};
    auto switched = control.StartSwitch();
    ASSERT_FALSE(switched.has_value());
    EXPECT_EQ(StatusOf(switched.error()), want);
    ASSERT_TRUE(control.CancelError());
    EXPECT_EQ(StatusOf(*control.CancelError()), want);
    const std::optional<base::Error> closed = control.Close();
    ASSERT_TRUE(closed);
    EXPECT_EQ(StatusOf(*closed), want);
  }
}

TEST(UpdateControl, TheCancellerIsNamedByItsPeerCredentials) {
  struct Case {
    std::optional<rpc::PeerCredentials> peer;
    const char* text;
  };
  for (const Case& c : {Case{kRoot, "uid 0 pid 4242"},
                        Case{rpc::PeerCredentials{.pid = 7, .uid = 1000, .gid = 100}, "uid 1000 pid 7"},
                        Case{std::nullopt, "an unknown caller"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CancellerText(c.peer), c.text);
    UpdateControl control;
    control.Begin("http://x/a.img");
    ASSERT_TRUE(control.Cancel(c.peer).has_value());
    ASSERT_TRUE(control.CancelError());
    EXPECT_EQ(control.CancelError()->text, std::string("update cancelled by ") + c.text);
  }
}

TEST(UpdateControl, OneUpdateAtATimeEachWithAStopperOfItsOwn) {
  UpdateControl control;
  EXPECT_EQ(control.stopper(), nullptr);
  const auto first = control.Begin("http://x/a.img");
  ASSERT_TRUE(first);
  EXPECT_EQ(control.Begin("http://x/b.img"), nullptr);
  ASSERT_TRUE(control.Cancel(kRoot).has_value());
  EXPECT_TRUE(first->stopped());
  (void)control.Close();
  control.End(State::DOWNLOADING);
  EXPECT_EQ(control.stopper(), nullptr);

  // The next update starts afresh: no cancel of the last one reaches it.
  const auto second = control.Begin("http://x/b.img");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->stopped());
  EXPECT_FALSE(control.CancelError());
  EXPECT_TRUE(control.StartSwitch().has_value());
}

TEST(UpdateControl, ACancelWaitsForTheEndOfTheUpdateItStopped) {
  UpdateControl control;
  control.Begin("http://x/a.img");
  auto cancelled = control.Cancel(kRoot);
  ASSERT_TRUE(cancelled.has_value());
  // Not ended yet, and the deadline already passed: it says so at once.
  EXPECT_EQ(control.AwaitEnd(**cancelled, UpdateControl::Clock::now()), std::nullopt);
  std::thread update([&] {
    (void)control.Close();
    control.End(State::WRITING);
  });
  EXPECT_EQ(control.AwaitEnd(**cancelled, UpdateControl::Clock::now() + std::chrono::seconds(30)), State::WRITING);
  update.join();
}

// The switch and a cancel, started together many times: exactly one of them wins each time.
TEST(UpdateControl, ACancelAndTheSwitchNeverBothWin) {
  int cancels_won = 0, switches_won = 0;
  for (int round = 0; round < 2000; ++round) {
    UpdateControl control;
    const auto stopper = control.Begin("http://x/a.img");
    std::atomic<int> ready = 0;
    std::expected<void, base::Error> switched;
    std::thread update([&] {
      ++ready;
      while (ready < 2) {
      }
      switched = control.StartSwitch();
    });
    ++ready;
    while (ready < 2) {
    }
    auto cancelled = control.Cancel(kRoot);
    update.join();
    ASSERT_NE(cancelled.has_value(), switched.has_value()) << "round " << round;
    if (cancelled) {
      ++cancels_won;
      EXPECT_TRUE(stopper->stopped());
      EXPECT_EQ(rpc::StatusFromError(switched.error()).code, base::StatusCode::kCancelled);
      EXPECT_TRUE(control.Close());
    } else {
      ++switches_won;
      EXPECT_FALSE(stopper->stopped());
      EXPECT_EQ(rpc::StatusFromError(cancelled.error()).code, base::StatusCode::kAborted);
      EXPECT_FALSE(control.Close());
    }
    control.End(State::SWITCHING);
  }
  std::cout << "cancel won " << cancels_won << " rounds, the switch " << switches_won << "\n";
}

// The switch is decided in one step: a cancel that comes at any point where StartSwitch has let
// the lock go either stops the switch or is refused as too late, never both. Each point is tried
// in turn, the cancel made right there on the update's thread. A check for a cancel followed by a
// separate start of the switch leaves a point between the two where a cancel is accepted and the
// switch goes on all the same.
TEST(UpdateControl, ACancelAtAnyPointOfTheSwitchsDecisionStopsItOrIsRefused) {
  int points = 0;
  {
    bool counting = false;
    UpdateControl control([&] {
      if (counting) ++points;
    });
    control.Begin("http://x/a.img");
    counting = true;
    (void)control.StartSwitch();
    counting = false;
  }
  ASSERT_GE(points, 1);
  for (int point = 1; point <= points; ++point) {
    SCOPED_TRACE("a cancel where the lock is let go for time " + std::to_string(point));
    UpdateControl* self = nullptr;
    bool armed = false;
    int passed = 0;
    std::optional<std::expected<std::shared_ptr<const UpdateControl::Cancellation>, base::Error>> cancelled;
    UpdateControl control([&] {
      if (!armed || ++passed != point) return;
      armed = false;
      cancelled = self->Cancel(kRoot);
    });
    self = &control;
    const auto stopper = control.Begin("http://x/a.img");
    armed = true;
    const std::expected<void, base::Error> switched = control.StartSwitch();
    armed = false;
    ASSERT_TRUE(cancelled.has_value());
    ASSERT_NE(cancelled->has_value(), switched.has_value()) << "the cancel and the switch both won, or neither";
    if (switched) {
      EXPECT_EQ(StatusOf(cancelled->error()),
                std::make_pair(base::StatusCode::kAborted,
                               std::string("too late to cancel: the boot switch has started, and the update goes on")));
      EXPECT_FALSE(stopper->stopped());
      EXPECT_FALSE(control.Close());
    } else {
      EXPECT_EQ(StatusOf(switched.error()),
                std::make_pair(base::StatusCode::kCancelled, std::string("update cancelled by uid 0 pid 4242")));
      EXPECT_TRUE(stopper->stopped());
      EXPECT_TRUE(control.Close());
    }
  }
}

}  // namespace
}  // namespace agent
