/*
 * Checks that report text survives a round trip, that malformed text is refused, and that pacing
 * follows the times passed in, so no test has to sleep.
 */
#include "agent/fetch/progress.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

using namespace std::chrono_literals;

TEST(ProgressText, ReadsBackWhatItWrites) {
  for (const DownloadProgress progress :
       {DownloadProgress{0, std::nullopt}, DownloadProgress{12, 34}, DownloadProgress{UINT64_MAX, UINT64_MAX}}) {
    const std::string text = ProgressText(progress);
    const auto parsed = ParseProgressText(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(parsed->received, progress.received);
    EXPECT_EQ(parsed->total, progress.total);
  }
  EXPECT_EQ(ProgressText({5, std::nullopt}), "5 -");
}

TEST(ProgressText, AnythingElseIsNoReport) {
  // Covers a missing blank, empty and signed counts, trailing characters and, last, UINT64_MAX +
  // 1, which overflows.
  for (const char* line : {"", "5", "5 ", " 5", "5 x", "x 5", "-1 5", "5 -1", "5 6 7", "5 -\n", "18446744073709551616 -"}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(ParseProgressText(line).has_value());
  }
}

TEST(ProgressPacer, FirstThenEveryQuarterSecondAndTheCompleteOne) {
  ProgressPacer pacer;
  const ProgressPacer::Clock::time_point start{};
  struct Step {
    std::chrono::milliseconds at;
    DownloadProgress progress;
    bool due;
  };
  // The interval runs from the last due report: 260 ms is refused because 250 ms was accepted, the
  // full count at 270 ms passes early, and 280 ms, with no total, comes only 10 ms after that.
  const Step steps[] = {
      {0ms, {1, 100}, true},   {100ms, {2, 100}, false}, {249ms, {3, 100}, false}, {250ms, {4, 100}, true},
      {260ms, {5, 100}, false}, {270ms, {100, 100}, true}, {280ms, {7, std::nullopt}, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at.count());
    EXPECT_EQ(pacer.Due(step.progress, start + step.at), step.due);
  }
}

}  // namespace
}  // namespace agent
