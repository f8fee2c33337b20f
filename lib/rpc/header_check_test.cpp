/*
 * Runs whole lists of fields through a fresh RequestHeaderCheck and looks only at the final
 * verdict. Check ignores what each Add returns and keeps adding after a failure, so a valid field
 * later in the list must not restore the verdict.
 */
#include "rpc/header_check.h"

#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace rpc {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

bool Check(const Fields& fields) {
  RequestHeaderCheck check;
  for (const auto& [name, value] : fields) check.Add(name, value);
  return check.ok();
}

TEST(RequestHeaderCheck, AcceptsWellFormedBlocks) {
  EXPECT_TRUE(Check({{":method", "POST"}, {":scheme", "http"}, {":path", "agent.OS/Update"}, {":authority", "x"},
                     {"content-type", "application/grpc"}, {"x-tab", "a\tb"}, {"user-agent", "grpc-c++/1.0 \x80"}}));
  // An empty value passes, and so does an empty list: the check does not ask for any pseudo-header
  // to be present.
  EXPECT_TRUE(Check({{":path", ""}}));
  EXPECT_TRUE(Check({}));
}

TEST(RequestHeaderCheck, RejectsMalformedBlocks) {
  // The value with a NUL is built with its size, since a plain literal would end at "a" and pass.
  const Fields cases[] = {
      {{"content-type", "application/grpc"}, {":path", "/a/b"}},  // pseudo after regular
      {{":path", "/a/b"}, {":path", "/c/d"}},                     // duplicate pseudo
      {{":status", "200"}},                                       // response pseudo in a request
      {{":protocol", "x"}},                                       // unknown pseudo
      {{"Content-Type", "application/grpc"}},                     // upper case name
      {{"bad name", "x"}},
      {{"", "x"}},
      {{"x-value", "a\nb"}},
      {{"x-value", std::string("a\0b", 3)}},
      {{":path", "/a\r/b"}},
  };
  for (const Fields& fields : cases) {
    SCOPED_TRACE(fields.front().first);
    EXPECT_FALSE(Check(fields));
  }
}

}  // namespace
}  // namespace rpc
