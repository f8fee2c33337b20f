/*
 * Feeds argument lists to the command-line parsers, and hand-filled options to the UTF-8 check,
 * then compares the fields that come back or the text of the error. Most cases sit in tables that
 * a loop runs through, with a fresh result per row, so rows and tests share no state and their
 * order doesn't matter. Error texts are compared whole, so rewording a message in the parsers
 * means changing the expected text here too.
 */
#include "tessalctl/options.h"

#include <gtest/gtest.h>

namespace tessalctl {
namespace {

TEST(ParseOptions, ReadsUpdateWithOptionsInAnyPlaceAndForm) {
  struct Case {
    std::vector<std::string> args;
    std::string url, version, socket;
    int timeout;
  };
  // In the third row an option stands before the command, and `--` ends the options, so `-odd-url`
  // is taken as the URL; its `--version=` gives the same empty version as leaving the option out.
  // In the last row an empty `--sha256=` still appends `#sha256=`: a digest given as empty isn't
  // treated as one not given.
  const Case cases[] = {
      {{"update", "http://h/a.img"}, "http://h/a.img", "", kDefaultSocket, kDefaultTimeoutSeconds},
      {{"update", "http://h/a.img", "--version", "2.0", "--socket", "/tmp/s", "--timeout", "0"},
       "http://h/a.img", "2.0", "/tmp/s", 0},
      {{"--timeout=7", "update", "--version=", "--", "-odd-url"}, "-odd-url", "", kDefaultSocket, 7},
      {{"update", "--socket=/x.sock", "https://u:p@h/b.img"}, "https://u:p@h/b.img", "", "/x.sock",
       kDefaultTimeoutSeconds},
      // The digest travels in the URL's fragment, as given: the daemon judges it.
      {{"update", "--sha256", "AbC", "http://h/a.img"}, "http://h/a.img#sha256=AbC", "", kDefaultSocket,
       kDefaultTimeoutSeconds},
      {{"--sha256=", "update", "http://h/a.img"}, "http://h/a.img#sha256=", "", kDefaultSocket, kDefaultTimeoutSeconds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto options = ParseOptions(c.args);
    // Reading fields through an expected that holds an error is undefined, so a refused row must
    // end the test here. The text after `<<` is evaluated only on failure, when there is an error
    // to read.
    ASSERT_TRUE(options) << options.error().text;
    EXPECT_FALSE(options->help);
    EXPECT_EQ(options->image_url, c.url);
    EXPECT_EQ(options->version, c.version);
    EXPECT_EQ(options->socket_path, c.socket);
    EXPECT_EQ(options->timeout_seconds, c.timeout);
  }
}

TEST(ParseOptions, ProgressIsChosenOrLeftToTheTerminal) {
  struct Case {
    std::vector<std::string> args;
    Progress progress;
  };
  // The last row gives both flags and the later one wins: `--progress` followed by `--no-progress`
  // ends as kOff.
  const Case cases[] = {
      {{"update", "http://h/a.img"}, Progress::kAuto},
      {{"update", "--progress", "http://h/a.img"}, Progress::kOn},
      {{"--no-progress", "update", "http://h/a.img"}, Progress::kOff},
      {{"update", "http://h/a.img", "--progress", "--no-progress"}, Progress::kOff},
  };
  for (const Case& c : cases) {
    const auto options = ParseOptions(c.args);
    ASSERT_TRUE(options) << options.error().text;
    EXPECT_EQ(options->progress, c.progress);
    // In the second row the URL comes right after `--progress`; a flag that took the next word as
    // its value would lose it, and this line would show that.
    EXPECT_EQ(options->image_url, "http://h/a.img");
  }
  const auto valued = ParseOptions({"update", "http://h/a.img", "--progress=yes"});
  ASSERT_FALSE(valued);
  EXPECT_EQ(valued.error().text, "option --progress takes no value");
}

// A downgrade is allowed only for a version named with it.
TEST(ParseOptions, AllowDowngradeNeedsTheVersion) {
  const auto allowed = ParseOptions({"update", "--allow-downgrade", "http://h/a.img", "--version=2.3.0"});
  ASSERT_TRUE(allowed) << allowed.error().text;
  EXPECT_TRUE(allowed->allow_downgrade);
  EXPECT_EQ(allowed->version, "2.3.0");
  // Naming a version doesn't by itself turn downgrades on. The result is dereferenced unchecked,
  // so this relies on the arguments being accepted.
  EXPECT_FALSE(ParseOptions({"update", "http://h/a.img", "--version=2.3.0"})->allow_downgrade);
  struct Case { std::vector<std::string> args; const char* error; };
  // `--version=` is present but empty, and counts as no version. The version can't be joined to
  // the flag itself either, as the third row shows.
  const Case cases[] = {
      {{"update", "--allow-downgrade", "http://h/a.img"}, "option --allow-downgrade needs --version V"},
      {{"update", "--allow-downgrade", "--version=", "http://h/a.img"}, "option --allow-downgrade needs --version V"},
      {{"update", "--allow-downgrade=2.3.0", "http://h/a.img"}, "option --allow-downgrade takes no value"},
  };
  for (const Case& c : cases) {
    const auto options = ParseOptions(c.args);
    ASSERT_FALSE(options);
    EXPECT_EQ(options.error().text, c.error);
  }
}

TEST(ParseStatusAndWatchOptions, TakeTheSocketAndForStatusJson) {
  const auto plain = ParseStatusOptions({"status"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->socket_path, kDefaultSocket);
  EXPECT_FALSE(plain->json);
  const auto both = ParseStatusOptions({"status", "--json", "--socket", "/s"});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->socket_path, "/s");
  EXPECT_TRUE(both->json);
  const auto joined = ParseWatchOptions({"watch", "--socket=/w"});
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->socket_path, "/w");
  EXPECT_EQ(ParseWatchOptions({"watch"})->socket_path, kDefaultSocket);

  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // A `--socket` that ends the list lacks its value, while `--socket=` has one that is empty, and
  // the two get different messages.
  for (const Case& c : {Case{{"status", "--yaml"}, "status takes only --socket PATH and --json, not --yaml"},
                        Case{{"status", "--socket"}, "option --socket needs a value"},
                        Case{{"status", "--socket="}, "option --socket needs a path"},
                        Case{{"status", "--json", "x"}, "status takes only --socket PATH and --json, not x"},
                        Case{{"watch", "--json"}, "watch takes only --socket PATH, not --json"}}) {
    SCOPED_TRACE(c.error);
    // The first word picks the parser. error() is called without checking that the parse failed,
    // which is undefined on an expected holding a value, so only rows that are refused belong in
    // this list.
    const std::string error = c.args[0] == "watch" ? ParseWatchOptions(c.args).error().text
                                                   : ParseStatusOptions(c.args).error().text;
    EXPECT_EQ(error, c.error);
  }
}

TEST(ParseOptions, HelpNeedsNothingElse) {
  // Help wins over what would otherwise be refused: the third list has an unknown command before
  // `--help` and an unknown option after it, and still parses.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"update", "-h"}, {"bogus", "--socket", "/s", "--help", "--force"}}) {
    const auto options = ParseOptions(args);
    ASSERT_TRUE(options) << options.error().text;
    EXPECT_TRUE(options->help);
  }
}

TEST(ParseOptions, RefusesBadUsageWithItsReason) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // The word after `--timeout` is taken as its value even when it starts with a dash, so `-1` is
  // refused as a number and not as an unknown option. An empty URL counts as a missing one.
  // `--sha256` puts the digest in the fragment, so a URL that already has one, such as `#top`, is
  // refused.
  const Case cases[] = {
      {{}, "no command given"},
      {{"upgrade", "http://h/a"}, "unknown command upgrade"},
      {{"update"}, "update needs the URL of the image"},
      {{"update", ""}, "update needs the URL of the image"},
      {{"update", "http://h/a", "http://h/b"}, "update takes one URL"},
      {{"update", "http://h/a", "--timeout"}, "option --timeout needs a value"},
      {{"update", "http://h/a", "--timeout", "-1"}, "option --timeout needs a whole number of seconds, 0 or more"},
      {{"update", "http://h/a", "--timeout=1.5"}, "option --timeout needs a whole number of seconds, 0 or more"},
      {{"update", "http://h/a", "--socket="}, "option --socket needs a path"},
      {{"update", "http://h/a", "--force"}, "unknown option --force"},
      {{"update", "http://h/a", "--sha256"}, "option --sha256 needs a value"},
      {{"update", "http://h/a#top", "--sha256", "ab"}, "option --sha256 needs a URL without a fragment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const auto options = ParseOptions(c.args);
    ASSERT_FALSE(options);
    EXPECT_EQ(options.error().text, c.error);
  }
}

TEST(CheckSendable, RefusesTextThatIsNotUtf8) {
  struct Case {
    std::string url, version;
    const char* error;  // nullptr: sendable
  };
  // The refused rows break UTF-8 in different ways: 0xff never occurs in it, 0xc3 needs a
  // continuation byte but is followed by `c`, and 0xc0 could only begin an overlong form. The
  // password literal is split after `\xc3` because a hex escape takes all the hex digits that
  // follow, and would swallow the `c` of `cret`. Bad bytes outside the password appear in the
  // message as `\xff` and the like.
  const Case cases[] = {
      {"http://h/caf\xc3\xa9.img", "1.0 \xe2\x9c\x93", nullptr},
      {"http://h/\x01.img", "", nullptr},  // control characters are UTF-8; the daemon judges the URL
      {"http://h/\xff.img", "", "the image URL is not valid UTF-8: \"http://h/\\xff.img\""},
      {"http://u:s\xc3" "cret@h/a.img", "", "the image URL is not valid UTF-8: \"http://u:***@h/a.img\""},
      {"http://h/a.img", "1.\xc0\xaf", "the version is not valid UTF-8: \"1.\\xc0\\xaf\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Filled by hand instead of by ParseOptions, so the check sees the bytes exactly as the row
    // has them.
    Options options;
    options.image_url = c.url;
    options.version = c.version;
    const auto sendable = CheckSendable(options);
    if (c.error == nullptr) {
      EXPECT_TRUE(sendable) << sendable.error().text;
    } else {
      ASSERT_FALSE(sendable);
      EXPECT_EQ(sendable.error().text, c.error);
    }
  }
}

}  // namespace
}  // namespace tessalctl
