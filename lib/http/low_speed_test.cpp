/*
 * Replays scripted timelines against LowSpeedBound without sleeping: every time is an offset added
 * to one captured start. The first test gives each table case a fresh bound and feeds its events
 * in order; the second follows one bound through arrivals and a pause and compares Remaining along
 * the way. Events must be listed in ascending time, because Violation discards arrivals that have
 * left the window and later checks see that state.
 */
#include "http/low_speed.h"

#include <vector>

#include <gtest/gtest.h>

namespace http {
namespace {

using std::chrono::milliseconds;
constexpr milliseconds kWindow(60000);

enum class Kind { kArrive, kPause, kResume, kCheck };

struct Event {
  int at_ms;
  Kind kind;
  size_t bytes = 0;          // kArrive
  const char* cause = "";    // kCheck: the expected violation, "" for none
};

Event Arrive(int at_ms, size_t bytes) { return {at_ms, Kind::kArrive, bytes}; }
Event Check(int at_ms, const char* cause = "") { return {at_ms, Kind::kCheck, 0, cause}; }

constexpr const char* kSilent = "no data received for 60s";
constexpr const char* kSlow = "download slower than 1024 bytes in 60s";

TEST(LowSpeedBound, JudgesEveryWindowOfTheUnpausedClock) {
  struct Case {
    const char* name;
    std::vector<Event> events;
  };
  // The checks sit on both sides of the exact millisecond of failure. 4096 bytes at 10 still count
  // at 60009, whose window is (9, 60009], and are gone at 60010. A pause from 20 to 500000 takes
  // out 499980 ms, so 559990 is 60010 on the unpaused clock.
  const Case cases[] = {
      {"silence", {Check(59999), Check(60000, kSilent)}},
      {"a little, then silence", {Arrive(10, 100), Check(59999), Check(60000, kSlow)}},
      {"a byte every 20 s", {Arrive(20000, 1), Arrive(40000, 1), Arrive(59000, 1), Check(60000, kSlow)}},
      {"enough, then silence", {Arrive(10, 4096), Check(60000), Check(60009), Check(60010, kSilent)}},
      // 512 bytes every 30 s: each window holds two arrivals until they stop.
      {"steady just enough",
       {Arrive(10, 512), Arrive(30010, 512), Check(60009), Arrive(60010, 512), Check(90009), Arrive(90010, 512),
        Check(120009), Check(120010, kSlow)}},
      // Older arrivals stay counted while the newer ones alone fall short.
      {"a burst, then a little", {Arrive(10, 1000), Arrive(20, 100), Check(60009), Check(60010, kSlow)}},
      {"a pause stops the clock",
       {Arrive(10, 2000), {20, Kind::kPause}, Check(200000), {500000, Kind::kResume}, Check(559989),
        Check(559990, kSilent)}},
      {"a pause before the first byte",
       {{5, Kind::kPause}, {100005, Kind::kResume}, Check(159999), Check(160000, kSilent)}},
  };
  const auto start = LowSpeedBound::Clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LowSpeedBound bound(kWindow, start);
    for (const Event& event : c.events) {
      const auto now = start + milliseconds(event.at_ms);
      switch (event.kind) {
        case Kind::kArrive:
          bound.Arrived(event.bytes, now);
          break;
        case Kind::kPause:
          bound.Paused(now);
          break;
        case Kind::kResume:
          bound.Resumed(now);
          break;
        case Kind::kCheck:
          // This declares a local object, so kCheck has to stay the last label or get its own
          // braces: C++ rejects a jump to a later label past the initialization.
          SCOPED_TRACE(event.at_ms);
          EXPECT_EQ(bound.Violation(now).value_or(""), event.cause);
          break;
      }
    }
  }
}

TEST(LowSpeedBound, RemainingIsTheTimeUntilTheFirstPossibleViolation) {
  const auto start = LowSpeedBound::Clock::now();
  LowSpeedBound bound(kWindow, start);
  EXPECT_EQ(bound.Remaining(start), kWindow);
  bound.Arrived(100, start + milliseconds(10));
  EXPECT_EQ(bound.Remaining(start + milliseconds(20)), milliseconds(59980));
  bound.Arrived(4000, start + milliseconds(30));
  // 4000 bytes reach the mark alone, so the 100 before them are dropped and the bound holds until
  // 30 + 60000; 60030 - 40 leaves 59990.
  EXPECT_EQ(bound.Remaining(start + milliseconds(40)), milliseconds(59990));
  bound.Paused(start + milliseconds(40));
  EXPECT_EQ(bound.Remaining(start + milliseconds(90000)), milliseconds(59990));
  bound.Resumed(start + milliseconds(100040));
  // The pause from 40 to 100040 takes out 100000 ms, so the unpaused clock reads 50 and 60030 - 50
  // is left.
  EXPECT_EQ(bound.Remaining(start + milliseconds(100050)), milliseconds(59980));
  EXPECT_EQ(bound.Remaining(start + milliseconds(200000)), milliseconds(0));
  EXPECT_EQ(bound.Violation(start + milliseconds(200000)).value_or(""), kSilent);

  LowSpeedBound short_window(milliseconds(300), start);
  EXPECT_EQ(short_window.Violation(start + milliseconds(300)).value_or(""), "no data received for 300ms");
  short_window.Arrived(1, start + milliseconds(400));
  EXPECT_EQ(short_window.Violation(start + milliseconds(400)).value_or(""),
            "download slower than 1024 bytes in 300ms");
}

}  // namespace
}  // namespace http
