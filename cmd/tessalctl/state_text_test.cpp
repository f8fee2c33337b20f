#include "tessalctl/state_text.h"

#include <gtest/gtest.h>

namespace tessalctl {
namespace {

using namespace std::chrono_literals;

// 2026-12-16 17:02:03 UTC.
constexpr int64_t kThen = 1797440523000;

// 3 << 20 of 4 << 20 bytes is 3 MiB of 4 MiB, from which the expected 75% follows.
agent::State Writing() {
  agent::State state;
  state.set_phase(agent::State::WRITING);
  state.set_image_url("http://u:***@h/a.img");
  state.set_started_unix_ms(kThen);
  state.set_bytes_done(3 << 20);
  state.set_bytes_total(4 << 20);
  state.set_running_slot("A");
  state.set_boot_default("A");
  return state;
}

// Leaves the phase unset, which reads back as idle. The code picks the wording: in the cases below
// 1 gives cancelled and 2 gives failed.
agent::State IdleAfter(int code, const std::string& status) {
  agent::State state;
  state.set_running_slot("A");
  state.set_boot_default("A");
  agent::State::Outcome& last = *state.mutable_last_outcome();
  last.set_finished_unix_ms(kThen);
  last.set_code(code);
  last.set_status(status);
  last.set_image_url("http://h/b.img");
  return state;
}

TEST(StateText, CountsAndTimes) {
  struct Bytes {
    uint64_t bytes;
    const char* text;
  };
  // The unit changes at exactly 1024, with one decimal from KiB up: 1536 / 1024 gives 1.5.
  // UINT64_MAX is one byte short of 16 EiB and rounds to it.
  for (const Bytes& c : {Bytes{0, "0 B"}, Bytes{1023, "1023 B"}, Bytes{1024, "1.0 KiB"}, Bytes{1536, "1.5 KiB"},
                         Bytes{uint64_t{3} << 30, "3.0 GiB"}, Bytes{UINT64_MAX, "16.0 EiB"}}) {
    EXPECT_EQ(ByteText(c.bytes), c.text);
  }
  struct Duration {
    std::chrono::seconds duration;
    const char* text;
  };
  // 208 s is 3 * 60 + 28, and 3720 s is 62 minutes, shown without seconds. A negative duration is
  // held at zero.
  for (const Duration& c : {Duration{0s, "0s"}, Duration{45s, "45s"}, Duration{208s, "3m28s"},
                            Duration{3720s, "1h02m"}, Duration{-5s, "0s"}}) {
    EXPECT_EQ(DurationText(c.duration), c.text);
  }
  EXPECT_EQ(UnixMillisText(kThen), "2026-12-16 17:02:03 UTC");
}

TEST(StateText, SummariesForWatchAndLinesForStatus) {
  struct Case {
    const char* name;
    agent::State state;
    const char* summary;
    const char* lines;
  };
  agent::State idle;
  agent::State downloading;
  downloading.set_phase(agent::State::DOWNLOADING);
  downloading.set_image_url("http://h/a.img");
  downloading.set_bytes_done(2048);
  // No byte count at all, unlike downloading above, so no number follows the phase.
  agent::State starting;
  starting.set_phase(agent::State::DOWNLOADING);
  starting.set_image_url("http://h/a.img");
  // An unset total leaves out the percentage. The failure's status carries a newline and an escape
  // sequence, which must come out escaped to keep the summary on one line.
  const Case cases[] = {
      {"idle", idle, "idle", "daemon:        idle\nlast update:   none since the daemon started\n"},
      {"no response yet", starting, "downloading http://h/a.img",
       "daemon:        updating to http://h/a.img, downloading\nlast update:   none since the daemon started\n"},
      {"writing", Writing(), "writing http://u:***@h/a.img, 75% of 4.0 MiB (3.0 MiB)",
       "daemon:        updating to http://u:***@h/a.img, writing 75% of 4.0 MiB (3.0 MiB), started at "
       "2026-12-16 17:02:03 UTC\nlast update:   none since the daemon started\n"},
      {"length unknown", downloading, "downloading http://h/a.img, 2.0 KiB",
       "daemon:        updating to http://h/a.img, downloading 2.0 KiB\n"
       "last update:   none since the daemon started\n"},
      {"after a failure", IdleAfter(2, "Get \"http://h/b.img\": unexpected HTTP status 404\n\x1b[2J"),
       "idle; the last update failed at 2026-12-16 17:02:03 UTC: Get \"http://h/b.img\": unexpected HTTP status "
       "404\\n\\x1b[2J (http://h/b.img)",
       "daemon:        idle\nlast update:   failed at 2026-12-16 17:02:03 UTC: Get \"http://h/b.img\": unexpected "
       "HTTP status 404\\n\\x1b[2J (http://h/b.img)\n"},
      {"after a cancel", IdleAfter(1, "update cancelled by uid 0 pid 4242"),
       "idle; the last update was cancelled at 2026-12-16 17:02:03 UTC: update cancelled by uid 0 pid 4242 "
       "(http://h/b.img)",
       "daemon:        idle\nlast update:   cancelled at 2026-12-16 17:02:03 UTC: update cancelled by uid 0 pid 4242 "
       "(http://h/b.img)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StateSummary(c.state), c.summary);
    EXPECT_EQ(StatusLines(c.state), c.lines);
  }
}

TEST(StateText, JsonHoldsEveryField) {
  EXPECT_EQ(StateJson(Writing()),
            R"({"phase":"writing","image_url":"http://u:***@h/a.img","started_unix_ms":1797440523000,)"
            R"("bytes_done":3145728,"bytes_total":4194304,"running_slot":"A","boot_default":"A","last_outcome":null})");
  // Fields with nothing to report become null, but bytes_done stays 0. The quote and the newline
  // in the status must be escaped for the JSON to parse.
  EXPECT_EQ(StateJson(IdleAfter(2, "bad \"x\"\n")),
            R"({"phase":"idle","image_url":null,"started_unix_ms":null,"bytes_done":0,"bytes_total":null,)"
            R"("running_slot":"A","boot_default":"A","last_outcome":{"finished_unix_ms":1797440523000,"code":2,)"
            R"("status":"bad \"x\"\u000a","image_url":"http://h/b.img"}})");
}

}  // namespace
}  // namespace tessalctl
