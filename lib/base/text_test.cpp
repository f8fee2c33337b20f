#include "base/text.h"

#include <cerrno>

#include <gtest/gtest.h>

TEST(QuoteText, EscapesWhatWouldBreakTheLine) {
  struct Case { std::string in; const char* want; };
  const Case cases[] = {
      {"agent.OS", "\"agent.OS\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\ncr\r", "\"tab\\tnl\\ncr\\r\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"del\x7f", "\"del\\x7f\""},
      {"gzip\xff", "\"gzip\\xff\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xc3", "\"\\xc3\""},
      {"no\xc2\xa0" "break", "\"no\\u00a0break\""},
      {"zero\xe2\x80\x8bwidth", "\"zero\\u200bwidth\""},
      {"c1\xc2\x85", "\"c1\\u0085\""},
      {"bom\xef\xbb\xbf", "\"bom\\ufeff\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"", "\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(base::QuoteText(c.in), c.want);
  }
}

TEST(FormatList, JoinsWithBlanksInBrackets) {
  EXPECT_EQ(base::FormatList({}), "[]");
  EXPECT_EQ(base::FormatList({"if=/a", "of=/b", "bs=8M"}), "[if=/a of=/b bs=8M]");
}

TEST(ErrnoText, IsLowerCase) {
  EXPECT_EQ(base::ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(base::ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(base::ErrnoText(EPERM), "operation not permitted");
  EXPECT_EQ(base::PathErrorText("open", "/persist/update.img", ENOENT),
            "open /persist/update.img: no such file or directory");
}
