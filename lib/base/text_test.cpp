/*
 * Checks the base text helpers against exact expected strings, mostly through tables of inputs and
 * results walked by one loop per test. The tables cluster around boundaries: bytes next to a
 * range, sequences cut short, characters that look blank but are not ASCII. Inputs holding a NUL
 * are built with an explicit length, since a plain literal would end at it. Some literals are
 * split in two because a hex escape takes in every hex digit that follows it.
 */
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

// The second input already holds a backslash and the letters x1b; it must come back unchanged, so
// text escaped once is not escaped again. C2 9B is the single character U+009B, a C1 control that
// some terminals take as the start of a command, just like ESC and "[".
TEST(PrintableText, EscapesWhatWouldReachTheTerminalAndKeepsQuotes) {
  struct Case { std::string in; const char* want; };
  const Case cases[] = {
      {"Get \"http://h/a.img\": 404 Not Found", "Get \"http://h/a.img\": 404 Not Found"},
      {"a\\x1b b", "a\\x1b b"},
      {"404 Bad \x1b]0;pwned\x07\x1b[2J\xff\xfe x", "404 Bad \\x1b]0;pwned\\a\\x1b[2J\\xff\\xfe x"},
      {"one\ntwo\r\n", "one\\ntwo\\r\\n"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"caf\xc3\xa9 \xe2\x80\xae", "caf\xc3\xa9 \\u202e"},
      {"\xc2\x9b" "31m", "\\u009b31m"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // The input is quoted in the trace because it holds raw escape sequences, which a failure
    // message would otherwise send to the terminal.
    SCOPED_TRACE(base::QuoteText(c.in));
    EXPECT_EQ(base::PrintableText(c.in), c.want);
  }
}

// C0 AF is an overlong "/" and ED A0 80 encodes the surrogate U+D800; both have the shape of a
// sequence and must still be refused.
TEST(IsValidUtf8, AcceptsAsciiAndWholeSequencesOnly) {
  struct Case { std::string_view in; bool want; };
  const Case cases[] = {
      {"http://h/a.img", true}, {"", true}, {std::string_view("a\0b", 3), true}, {"caf\xc3\xa9", true},
      {"\xf0\x9f\x98\x80", true}, {"\xff", false}, {"caf\xc3", false}, {"\xc0\xaf", false},
      {"\xed\xa0\x80", false}, {"a\x80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::QuoteText(c.in));
    EXPECT_EQ(base::IsValidUtf8(c.in), c.want);
  }
}

// Replacement goes byte by byte, not once per broken sequence: the three bytes ED A0 80 become
// three U+FFFD, each written EF BF BD, so the result can be longer than the input.
TEST(ValidUtf8, ReplacesEachStrayByteAndKeepsTheRest) {
  struct Case { std::string_view in; std::string_view want; };
  const Case cases[] = {
      {"http://h/a.img", "http://h/a.img"}, {"caf\xc3\xa9\n", "caf\xc3\xa9\n"},
      {"404 Bad \xff\xfe x", "404 Bad \xef\xbf\xbd\xef\xbf\xbd x"}, {"caf\xc3", "caf\xef\xbf\xbd"},
      {"\xed\xa0\x80!", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::QuoteText(c.in));
    EXPECT_EQ(base::ValidUtf8(c.in), c.want);
    EXPECT_TRUE(base::IsValidUtf8(base::ValidUtf8(c.in)));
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

// The cut set is taken literally: \v and \f stay when the set leaves them out, and the last case
// passes a length of 2 so that NUL belongs to the set.
TEST(Trim, CutsTheGivenCharactersAtBothEndsOnly) {
  struct Case {
    std::string_view in;
    std::string_view cut;
    std::string_view want;
  };
  const Case cases[] = {
      {" \t/dev/sda2 \n", base::kSpaces, "/dev/sda2"},
      {"\v\f\r/\n", base::kSpaces, "/"},
      {"a b\tc", base::kSpaces, "a b\tc"},
      {" \n\t ", base::kSpaces, ""},
      {"", base::kSpaces, ""},
      {"\vgzip\f", " \t\r\n", "\vgzip\f"},
      {"\r\n gzip \t", " \t\r\n", "gzip"},
      {std::string_view("x\0\0", 3), std::string_view(" \0", 2), "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::QuoteText(c.in));
    EXPECT_EQ(base::Trim(c.in, c.cut), c.want);
  }
}

// The characters @ [ ` { sit directly outside A-Z and a-z, so a range check that is off by one
// fails here. The accented capitals stay because their bytes are not ASCII.
TEST(ToLower, LowersAsciiLettersOnly) {
  EXPECT_EQ(base::ToLower("HTTPS://Example.COM:8080/A"), "https://example.com:8080/a");
  EXPECT_EQ(base::ToLower("@[`{ \xc3\x89t\xc3\xa9 \xc4\xb0"), "@[`{ \xc3\x89t\xc3\xa9 \xc4\xb0");
  EXPECT_EQ(base::ToLower(""), "");
}

// The limits are tested from both sides: F4 8F BF BF is U+10FFFF, the last code point, and F4 90
// 80 80 would be U+110000.
TEST(Utf8SequenceLength, CountsOnlyValidSequences) {
  struct Case {
    std::string_view text;
    size_t want;
  };
  const Case cases[] = {
      {"a", 0},
      {"\xc3\xa9", 2},
      {"\xc3", 0},                  // cut short
      {"\xc3" "a", 0},              // no continuation byte
      {"\xc0\xaf", 0},              // overlong two-byte form
      {"\xe2\x80\x8b", 3},
      {"\xe0\x9f\xbf", 0},          // overlong three-byte form
      {"\xed\xa0\x80", 0},          // surrogate
      {"\xf0\x9f\x98\x80", 4},
      {"\xf0\x8f\xbf\xbf", 0},      // overlong four-byte form
      {"\xf4\x90\x80\x80", 0},      // above U+10FFFF
      {"\xf4\x8f\xbf\xbf", 4},
      {"\x80", 0},                  // a continuation byte alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::QuoteText(c.text));
    EXPECT_EQ(base::Utf8SequenceLength(c.text, 0), c.want);
  }
  // A start index other than 0: the two bytes counted begin at byte 2, after "ab".
  EXPECT_EQ(base::Utf8SequenceLength("ab\xc3\xa9", 2), 2u);
}
