#include "tessalctl/progress_meter.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/io.h"
#include "base/unique_fd.h"

namespace tessalctl {
namespace {

using namespace std::chrono_literals;

agent::State StateOf(agent::State::Phase phase, uint64_t done, std::optional<uint64_t> total) {
  agent::State state;
  state.set_phase(phase);
  state.set_bytes_done(done);
  if (total) state.set_bytes_total(*total);
  return state;
}

TEST(ProgressMeter, ShowsPercentBytesRateAndTimeLeftOncePhaseBytesMove) {
  constexpr uint64_t kMiB = 1 << 20;
  struct Step {
    std::chrono::milliseconds at;
    agent::State state;
    const char* line;
  };
  const Step steps[] = {
      {0ms, StateOf(agent::State::IDLE, 0, std::nullopt), "starting"},
      {100ms, StateOf(agent::State::DOWNLOADING, 0, 100 * kMiB), "downloading  0%  0 B of 100.0 MiB"},
      // 10 MiB in a second: the first rate is that, and 90 MiB are left at that rate.
      {1100ms, StateOf(agent::State::DOWNLOADING, 10 * kMiB, 100 * kMiB),
       "downloading  10%  10.0 MiB of 100.0 MiB  10.0 MiB/s  9s left"},
      // Then 20 MiB in a second: the rate moves towards it, smoothed (0.7 * 10 + 0.3 * 20).
      {2100ms, StateOf(agent::State::DOWNLOADING, 30 * kMiB, 100 * kMiB),
       "downloading  30%  30.0 MiB of 100.0 MiB  13.0 MiB/s  5s left"},
      {3000ms, StateOf(agent::State::VERIFYING, 0, std::nullopt), "verifying the image"},
      // A new phase starts its rate afresh.
      {3100ms, StateOf(agent::State::WRITING, 0, 100 * kMiB), "writing  0%  0 B of 100.0 MiB"},
      {3600ms, StateOf(agent::State::WRITING, 50 * kMiB, 100 * kMiB),
       "writing  50%  50.0 MiB of 100.0 MiB  100.0 MiB/s  1s left"},
      {4000ms, StateOf(agent::State::FLUSHING, 0, std::nullopt), "flushing the slot to disk"},
      {4100ms, StateOf(agent::State::SWITCHING, 0, std::nullopt), "switching the boot default"},
      {4200ms, StateOf(agent::State::RESTARTING, 0, std::nullopt), "restarting"},
      // Idle once more: the update has ended (it failed, or the restart was refused).
      {4300ms, StateOf(agent::State::IDLE, 0, std::nullopt), "ended"},
  };
  ProgressMeter meter;
  const ProgressMeter::Clock::time_point start{};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.line);
    EXPECT_EQ(meter.Line(step.state, start + step.at), step.line);
  }
}

TEST(ProgressMeter, WithoutATotalShowsBytesAndRateOnly) {
  ProgressMeter meter;
  const ProgressMeter::Clock::time_point start{};
  // Before the response: nothing to count yet.
  EXPECT_EQ(meter.Line(StateOf(agent::State::DOWNLOADING, 0, std::nullopt), start), "downloading");
  EXPECT_EQ(meter.Line(StateOf(agent::State::DOWNLOADING, 512, std::nullopt), start + 1s),
            "downloading  512 B  512 B/s");
  // 5632 bytes in the next second: 0.7 * 512 + 0.3 * 5632 = 2048 bytes a second.
  EXPECT_EQ(meter.Line(StateOf(agent::State::DOWNLOADING, 512 + 5632, std::nullopt), start + 2s),
            "downloading  6.0 KiB  2.0 KiB/s");
  // More than the total announced (a server that lied): never above 100 %.
  EXPECT_EQ(meter.Line(StateOf(agent::State::WRITING, 10, 8), start + 3s), "writing  100%  8 B of 8 B");
}

TEST(TerminalLine, RedrawsInPlaceAndEndsTheLineOnce) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  base::UniqueFd read_end(ends[0]), write_end(ends[1]);
  TerminalLine line(write_end.get());
  line.Finish();  // nothing drawn: nothing to end
  line.Draw("downloading  1%");
  line.Draw("writing \x1b[2J");
  line.Finish();
  line.Finish();
  write_end.reset();
  std::string written;
  ASSERT_TRUE(base::ReadAll(read_end.get(), written));
  EXPECT_EQ(written, "\rdownloading  1%\x1b[K\rwriting \\x1b[2J\x1b[K\n");
}

}  // namespace
}  // namespace tessalctl
