/*
 * Checks plain, escaped and empty messages against their exact encoded text.
 */
#include "grpc/percent.h"

#include <gtest/gtest.h>

namespace rpc {
namespace {

TEST(PercentEncode, EscapesPercentAndBytesOutsidePrintableAscii) {
  struct Case {
    std::string_view in;
    const char* out;
  };
  // The case starting with NUL states its length of 4, or the view would be empty.
  for (const Case& c : {Case{"plain text ~!", "plain text ~!"}, Case{"100%", "100%25"},
                        Case{"line\nnext\ttab", "line%0Anext%09tab"}, Case{"caf\xc3\xa9", "caf%C3%A9"},
                        Case{std::string_view("\x00\x1f\x7f\xff", 4), "%00%1F%7F%FF"}, Case{"", ""}}) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(PercentEncode(c.in), c.out);
  }
}

}  // namespace
}  // namespace rpc
