/*
 * Feeds ParseImageMetadata a table of trusted comments and checks either the two optional fields
 * or the exact error text. The rows cover word order, blanks and tabs as separators, words that
 * merely resemble the two that are read, and the refusals. The parser takes plain text, so no key,
 * file or signature is involved.
 */
#include "agent/server/image_metadata.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

TEST(ImageMetadata, ReadsVersionAndCompatibleAndRefusesWhatIsAmbiguous) {
  struct Case {
    const char* comment;
    std::optional<std::string> version;
    std::optional<std::string> compatible;
    const char* error;  // nullptr: parsed
  };
  // A second version= is refused even when both values agree, and the duplicate is reported ahead
  // of an empty value: "version=1 version=" gives "twice", not "empty". In the last row the escape
  // byte must come back spelled out as \x1b, which keeps control characters out of the error text.
  const Case cases[] = {
      {"version=2.4.1 compatible=acme-gateway-x86", "2.4.1", "acme-gateway-x86", nullptr},
      {"compatible=acme-gateway-x86\tversion=1:2.4.1-3", "1:2.4.1-3", "acme-gateway-x86", nullptr},
      {"  release notes: see web  version=2.4.1\t\t", "2.4.1", std::nullopt, nullptr},
      {"timestamp:1766052000\tfile:rootfs.img\thashed", std::nullopt, std::nullopt, nullptr},  // minisign's own
      {"", std::nullopt, std::nullopt, nullptr},
      {"myversion=9 Version=9 version:9 compatibility=x", std::nullopt, std::nullopt, nullptr},  // other words
      {"compatible=a=b", std::nullopt, "a=b", nullptr},
      {"version=2.4.1 version=2.4.1", {}, {}, "image signature: the trusted comment names version= twice"},
      {"compatible=a version=1 compatible=b", {}, {}, "image signature: the trusted comment names compatible= twice"},
      {"version= compatible=x", {}, {}, "image signature: the trusted comment's version= is empty"},
      {"version=1 compatible=", {}, {}, "image signature: the trusted comment's compatible= is empty"},
      {"version=1 version=", {}, {}, "image signature: the trusted comment names version= twice"},
      {"version=v2.4.1", {}, {},
       "image signature: the trusted comment's version \"v2.4.1\" is not a Debian version: it does not start with a "
       "digit"},
      {"version=2.4\x1b[2J", {}, {},
       "image signature: the trusted comment's version \"2.4\\x1b[2J\" is not a Debian version: a character other "
       "than letters, digits and . + ~ -"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    const auto metadata = ParseImageMetadata(c.comment);
    // A refused row ends in this branch, since a result that holds an error has no fields to
    // compare.
    if (c.error != nullptr) {
      ASSERT_FALSE(metadata.has_value());
      EXPECT_EQ(metadata.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(metadata.has_value()) << metadata.error().text;
    EXPECT_EQ(metadata->version, c.version);
    EXPECT_EQ(metadata->compatible, c.compatible);
  }
}

}  // namespace
}  // namespace agent
