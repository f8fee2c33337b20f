#include "log/format.h"

#include <time.h>

#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace logging {
namespace {

constexpr std::time_t kWhen = 1700000000;  // 2023-11-14T22:13:20Z

TEST(LocalTimeText, ShowsTheZoneOffsetOrZ) {
  struct Case {
    const char* zone;
    const char* want;
  };
  for (const Case& c : {
           Case{"UTC0", "2023-11-14T22:13:20Z"},
           Case{"XXX-05:30", "2023-11-15T03:43:20+05:30"},
           Case{"EST5", "2023-11-14T17:13:20-05:00"},
           Case{"NPT-05:45", "2023-11-15T03:58:20+05:45"},
           Case{"NST03:30", "2023-11-14T18:43:20-03:30"},
           Case{"AAA-14", "2023-11-15T12:13:20+14:00"},
       }) {
    SCOPED_TRACE(c.zone);
    ScopedEnv zone({{"TZ", c.zone}});
    EXPECT_EQ(LocalTimeText(kWhen), c.want);
  }
}

TEST(FormatPlain, QuotesEveryMessageThatIsNotBare) {
  struct Case {
    std::string message;
    std::string want;
  };
  const std::string prefix = "time=\"2023-11-14T22:13:20Z\" level=info";
  ScopedEnv zone({{"TZ", "UTC0"}});
  for (const Case& c : {
           Case{"rebooting", prefix + " msg=rebooting\n"},
           Case{"a-b.c_d/e@f^g+h09AZ", prefix + " msg=a-b.c_d/e@f^g+h09AZ\n"},
           Case{"tessald start serving", prefix + " msg=\"tessald start serving\"\n"},
           Case{"side is /dev/sda3", prefix + " msg=\"side is /dev/sda3\"\n"},
           Case{"say \"hi\"", prefix + " msg=\"say \\\"hi\\\"\"\n"},
           Case{"back\\slash", prefix + " msg=\"back\\\\slash\"\n"},
           Case{"line\nnext", prefix + " msg=\"line\\nnext\"\n"},
           Case{"done\n", prefix + " msg=\"done\\n\"\n"},
           Case{"tab\there", prefix + " msg=\"tab\\there\"\n"},
           Case{std::string("nul\0bell\a", 9), prefix + " msg=\"nul\\x00bell\\a\"\n"},
           Case{"h\xc3\xa9llo", prefix + " msg=\"h\xc3\xa9llo\"\n"},
           Case{"a=b", prefix + " msg=\"a=b\"\n"},
           Case{"url:http://x", prefix + " msg=\"url:http://x\"\n"},
           Case{"", prefix + "\n"},
       }) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(FormatPlain(Level::kInfo, c.message, kWhen), c.want);
  }
}

TEST(FormatPlain, NamesTheLevel) {
  ScopedEnv zone({{"TZ", "UTC0"}});
  EXPECT_EQ(FormatPlain(Level::kWarning, "x", kWhen), "time=\"2023-11-14T22:13:20Z\" level=warning msg=x\n");
  EXPECT_EQ(FormatPlain(Level::kError, "x", kWhen), "time=\"2023-11-14T22:13:20Z\" level=error msg=x\n");
}

TEST(FormatTerminal, PadsToFortyFourCharactersWithoutCutting) {
  struct Case {
    std::string message;
    int64_t seconds;
    std::string want;
  };
  const std::string info = "\x1b[36mINFO\x1b[0m";
  const std::string long_message(60, 'm');
  for (const Case& c : {
           Case{"tessald start serving", 0, info + "[0000] tessald start serving" + std::string(23, ' ') + " \n"},
           Case{"rebooting", 7, info + "[0007] rebooting" + std::string(35, ' ') + " \n"},
           Case{"x\n", 42, info + "[0042] x" + std::string(43, ' ') + " \n"},
           Case{"two\n\n", 0, info + "[0000] two\n" + std::string(40, ' ') + " \n"},
           Case{"say \"hi\"\tnow", 0, info + "[0000] say \"hi\"\tnow" + std::string(32, ' ') + " \n"},
           Case{std::string(44, 'a'), 0, info + "[0000] " + std::string(44, 'a') + " \n"},
           Case{long_message, 0, info + "[0000] " + long_message + " \n"},
           Case{"", 0, info + "[0000] " + std::string(44, ' ') + " \n"},
           Case{"h\xc3\xa9llo \xe2\x9c\x93", 9999, info + "[9999] h\xc3\xa9llo \xe2\x9c\x93" + std::string(37, ' ') + " \n"},
           Case{"bad\xff", 12345, info + "[12345] bad\xff" + std::string(40, ' ') + " \n"},
       }) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(FormatTerminal(Level::kInfo, c.message, c.seconds), c.want);
  }
}

TEST(FormatTerminal, ColoursAndCutsTheLevelName) {
  struct Case {
    Level level;
    const char* tag;
  };
  for (const Case& c : {
           Case{Level::kPanic, "\x1b[31mPANI\x1b[0m"},
           Case{Level::kFatal, "\x1b[31mFATA\x1b[0m"},
           Case{Level::kError, "\x1b[31mERRO\x1b[0m"},
           Case{Level::kWarning, "\x1b[33mWARN\x1b[0m"},
           Case{Level::kInfo, "\x1b[36mINFO\x1b[0m"},
           Case{Level::kDebug, "\x1b[37mDEBU\x1b[0m"},
           Case{Level::kTrace, "\x1b[37mTRAC\x1b[0m"},
       }) {
    SCOPED_TRACE(c.tag + 5);
    EXPECT_EQ(FormatTerminal(c.level, std::string(44, 'z'), 1), std::string(c.tag) + "[0001] " + std::string(44, 'z') + " \n");
  }
}

}  // namespace
}  // namespace logging
