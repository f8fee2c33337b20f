/*
 * Drives ParseTimeout through its three results: an exact duration, the clamped maximum and
 * nothing.
 */
#include "rpc/timeout.h"

#include <gtest/gtest.h>

namespace rpc {
namespace {

using namespace std::chrono_literals;

TEST(ParseTimeout, ReadsEveryUnit) {
  struct Case {
    const char* in;
    std::chrono::nanoseconds out;
  };
  for (const Case& c : {Case{"5S", 5s}, Case{"100m", 100ms}, Case{"2H", 2h}, Case{"3M", 3min}, Case{"7u", 7us},
                        Case{"9n", 9ns}, Case{"99999999S", 99999999s}, Case{"0m", 0ms}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseTimeout(c.in), c.out);
  }
}

TEST(ParseTimeout, ClampsHoursBeyondTheClock) {
  // One hour is 3.6e12 ns, so this would be about 3.6e20, past the int64_t limit of about 9.2e18;
  // 99999999S above is about 1e17 and fits.
  EXPECT_EQ(ParseTimeout("99999999H"), std::chrono::nanoseconds::max());
}

TEST(ParseTimeout, RejectsMalformedValues) {
  for (const char* in : {"", "S", "5", "5s", "5X", "-5S", "5 S", "123456789S", "1.5S"}) {
    SCOPED_TRACE(in);
    EXPECT_EQ(ParseTimeout(in), std::nullopt);
  }
}

}  // namespace
}  // namespace rpc
