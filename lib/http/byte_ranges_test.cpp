/*
 * Checks the texts exchanged for a range request: the Range value sent, the Content-Range and
 * boundary values received, and how an answer's status code is classified. The parsers run through
 * tables that mix accepted and refused values, and a refused value must also produce the exact
 * error text.
 */
#include "http/byte_ranges.h"

#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "http/range_body.h"

namespace http {
namespace {

TEST(RangeRequestValue, ListsEachSpanInclusive) {
  // The middle span is a single byte, whose first and last positions coincide.
  const std::vector<ByteSpan> spans = {{0, 4096}, {8192, 1}, {65536, 100}};
  EXPECT_EQ(RangeRequestValue(spans), "bytes=0-4095,8192-8192,65536-65635");
}

TEST(ParseContentRange, ReadsOnlyAWholeByteRange) {
  struct Case {
    const char* value;
    std::optional<ContentRange> range;
  };
  for (const Case& c : {
           Case{"bytes 0-99/1000", ContentRange{0, 99, 1000}},
           Case{" bytes 5-5/6 ", ContentRange{5, 5, 6}},
           Case{"bytes 10-19/*", ContentRange{10, 19, std::nullopt}},
           Case{"bytes 0-18446744073709551614/18446744073709551615", ContentRange{0, 18446744073709551614u, 18446744073709551615u}},
           Case{"bytes */1000", std::nullopt},           // what a 416 carries
           Case{"bytes 9-3/10", std::nullopt},           // end before start
           Case{"bytes 0-10/10", std::nullopt},          // past the complete length
           Case{"bytes 0-99/", std::nullopt},
           Case{"bytes -1-99/1000", std::nullopt},
           Case{"bytes +1-99/1000", std::nullopt},
           Case{"bytes 0 -99/1000", std::nullopt},
           Case{"bytes 0-18446744073709551616/*", std::nullopt},  // overflows
           Case{"items 0-9/10", std::nullopt},
           Case{"", std::nullopt},
       }) {
    SCOPED_TRACE(c.value);
    auto range = ParseContentRange(c.value);
    // ASSERT_EQ leaves the test on a mismatch, so below this line both sides hold a range or
    // neither does.
    ASSERT_EQ(range.has_value(), c.range.has_value());
    if (!range) {
      // The quotes are added by hand, which works as long as no value in the table needs escaping.
      EXPECT_EQ(range.error().text, "invalid Content-Range " + std::string("\"") + c.value + "\"");
      continue;
    }
    // ContentRange has no equality operator, so its fields are compared one by one.
    EXPECT_EQ(range->first, c.range->first);
    EXPECT_EQ(range->last, c.range->last);
    EXPECT_EQ(range->complete, c.range->complete);
  }
}

TEST(ByterangesBoundary, TakesTheBoundaryOfMultipartByterangesOnly) {
  struct Case {
    const char* content_type;
    const char* boundary;  // nullptr: refused
  };
  for (const Case& c : {
           // The second case shows that the type and the parameter name ignore case, that other
           // parameters are skipped and that quotes are removed. The quoted empty boundary is
           // refused just like a missing one.
           Case{"multipart/byteranges; boundary=3d6b6a416f9b5", "3d6b6a416f9b5"},
           Case{"Multipart/ByteRanges;charset=x; BOUNDARY=\"a b:c\"", "a b:c"},
           Case{"multipart/byteranges; boundary=\"\"", nullptr},
           Case{"multipart/byteranges", nullptr},
           Case{"multipart/mixed; boundary=x", nullptr},
           Case{"application/octet-stream", nullptr},
           Case{"", nullptr},
       }) {
    SCOPED_TRACE(c.content_type);
    auto boundary = ByterangesBoundary(c.content_type);
    if (c.boundary == nullptr) {
      ASSERT_FALSE(boundary);
      EXPECT_EQ(boundary.error().text, "not multipart/byteranges: " + base::QuoteText(c.content_type));
    } else {
      ASSERT_TRUE(boundary) << boundary.error().text;
      EXPECT_EQ(*boundary, c.boundary);
    }
  }
  // 70 characters is the longest boundary accepted, so both sides of the limit are tried.
  EXPECT_FALSE(ByterangesBoundary("multipart/byteranges; boundary=" + std::string(71, 'x')));
  EXPECT_TRUE(ByterangesBoundary("multipart/byteranges; boundary=" + std::string(70, 'x')));
}

// A 206 carries the requested parts and a 200 the whole file; other codes tried here are errors,
// with 416 worded separately.
TEST(ClassifyRangeAnswer, PartsWholeFileOrError) {
  EXPECT_EQ(ClassifyRangeAnswer(206), RangeAnswer::kParts);
  EXPECT_EQ(ClassifyRangeAnswer(200), RangeAnswer::kWholeFile);
  EXPECT_EQ(ClassifyRangeAnswer(416).error().text, "range not satisfiable (416)");
  EXPECT_EQ(ClassifyRangeAnswer(404).error().text, "unexpected answer to a range request: 404");
}

}  // namespace
}  // namespace http
