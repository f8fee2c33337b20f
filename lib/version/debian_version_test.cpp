/*
 * Tests the version check and the version order, first against tables of fixed cases and then
 * against the dpkg program itself. The tables pin down single rules and exact error texts. The
 * last test generates pairs from a fixed seed, lets one shell script ask dpkg about them, and
 * matches answers to pairs by line order, so the script must print exactly one line for each pair.
 */
#include "version/debian_version.h"

#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace version {
namespace {

// Reduces a comparison to -1, 0 or 1, since its size carries no meaning: "1.0" against "1.0a"
// gives 0 - 97 = -97.
int Sign(int n) { return n < 0 ? -1 : n > 0 ? 1 : 0; }

TEST(DebianVersion, OrdersAsDpkgDoes) {
  struct Case { const char* a; const char* b; int order; };
  const Case cases[] = {
      {"2.4.1", "2.4.1", 0},
      {"2.3.0", "2.4.1", -1},
      {"2.10", "2.9", 1},          // numbers, not characters
      {"2.010", "2.10", 0},        // leading zeros do not count
      {"1.0~rc1", "1.0", -1},      // "~" before the end
      {"1.0~rc1", "1.0~rc2", -1},
      {"1.0~~", "1.0~", -1},
      {"1.0~", "1.0", -1},
      {"1.0", "1.0a", -1},         // the end before a letter
      {"1.0a", "1.0+", -1},        // letters before other characters
      {"1.0+b1", "1.0.1", -1},     // "+" before "."
      {"1.0", "1.0.0", -1},
      {"0:2.4.1", "2.4.1", 0},     // the epoch 0 is the absent one
      {"1:1.0", "9.9", 1},         // the epoch first
      {"2:1.0", "10:0.1", -1},
      {"00:1.0", "0:1.0", 0},
      {"1.0-1", "1.0-2", -1},      // revisions
      {"1.0-10", "1.0-9", 1},
      {"1.0", "1.0-0", 0},         // no revision is the revision "0"
      {"1.0-1", "1.0", 1},
      {"1.0-1~bpo1", "1.0-1", -1},
      {"1.0-a-1", "1.0-1", 1},     // the revision starts after the last "-"
      {"2.4.1-1", "2.4.1.1", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(Sign(CompareDebianVersions(c.a, c.b)), c.order);
    // The swapped pair must give the opposite sign, which catches a rule applied to one side only.
    EXPECT_EQ(Sign(CompareDebianVersions(c.b, c.a)), -c.order);
  }
}

TEST(DebianVersion, AcceptsOnlyWhatDpkgAccepts) {
  struct Case { const char* text; const char* error; };  // error: nullptr when valid
  const Case cases[] = {
      {"2.4.1", nullptr},
      {"1:2.4.1-3~bpo1+b2", nullptr},
      {"1.0~rc1", nullptr},
      {"1:2:3", nullptr},
      {"", "version \"\" is not a Debian version: it is empty"},
      {"v2.4.1", "version \"v2.4.1\" is not a Debian version: it does not start with a digit"},
      {":1.0", "version \":1.0\" is not a Debian version: the epoch before \":\" is empty"},
      {"a:1.0", "version \"a:1.0\" is not a Debian version: the epoch before \":\" is not a number"},
      {"1:", "version \"1:\" is not a Debian version: nothing between the epoch and the revision"},
      {"1.0-", "version \"1.0-\" is not a Debian version: the revision after the last \"-\" is empty"},
      {"1.0_1", "version \"1.0_1\" is not a Debian version: a character other than letters, digits and . + ~ -"},
      {"1.0 1", "version \"1.0 1\" is not a Debian version: a character other than letters, digits and . + ~ -"},
      {"1.0\n", "version \"1.0\\n\" is not a Debian version: a character other than letters, digits and . + ~ -"},
      {"1:1.0-a:b", "version \"1:1.0-a:b\" is not a Debian version: a character in the revision other than letters, "
                  "digits and . + ~"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto checked = CheckDebianVersion(c.text);
    if (c.error == nullptr) {
      // The message after << is evaluated only when the expectation fails, so error() is not
      // called on a result that holds a value.
      EXPECT_TRUE(checked.has_value()) << checked.error().text;
    } else {
      // An unexpected success has to end the test here, because the next line reads an error that
      // would not exist.
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().text, c.error);
    }
  }
}

// A valid version built from the pieces where the ordering rules meet: epochs, "~", letters,
// other characters, leading zeros, revisions.
std::string RandomVersion(std::mt19937& random) {
  static const std::vector<std::string> pieces = {"0", "1", "2", "9", "10", "01", "a", "b", "rc", "~", "~rc", ".",
                                                  "+", "+b", ".0", "z"};
  // A plain remainder keeps the choices tied to the generator's sequence alone; the results of the
  // standard distributions may differ between libraries.
  const auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  std::string out;
  if (pick(4) == 0) out += std::to_string(pick(3)) + ":";
  // This number is always written, so the upstream part starts with a digit whatever pieces
  // follow. No piece holds ":" or "-", so the version is split exactly where this function put
  // them.
  out += std::to_string(pick(3));
  for (size_t n = pick(5); n > 0; --n) out += pieces[pick(pieces.size())];
  if (pick(3) == 0) {
    out += "-" + std::to_string(pick(3));
    for (size_t n = pick(3); n > 0; --n) out += pieces[pick(pieces.size())];
  }
  return out;
}

// The real dpkg judges a few hundred generated pairs, in one shell run.
TEST(DebianVersion, AgreesWithDpkg) {
  if (::access("/usr/bin/dpkg", X_OK) != 0) GTEST_SKIP() << "no dpkg on this machine";
  std::mt19937 random(35);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < 300; ++i) {
    std::string a = RandomVersion(random), b = RandomVersion(random);
    // Near neighbours too: where the order is decided by one piece.
    if (i % 4 == 0) b = a + (i % 8 == 0 ? "~" : "0");
    // An appended "~" or "0" keeps a version valid in the upstream part and in the revision alike.
    // The "0" may change a number, as in "1.2" and "1.20", or leave the pair equal, as in "1a" and
    // "1a0".
    ASSERT_TRUE(CheckDebianVersion(a).has_value()) << a;
    ASSERT_TRUE(CheckDebianVersion(b).has_value()) << b;
    pairs.emplace_back(std::move(a), std::move(b));
  }
  TempDir dir;
  std::string script;
  for (const auto& [a, b] : pairs) {
    // dpkg answers through its exit status, so equality is asked only after "lt" has failed. The
    // single quotes hold because no generated version contains one.
    script += "if /usr/bin/dpkg --compare-versions '" + a + "' lt '" + b + "'; then echo -1; elif /usr/bin/dpkg "
              "--compare-versions '" + a + "' eq '" + b + "'; then echo 0; else echo 1; fi\n";
  }
  WriteFile(dir / "compare.sh", script);
  // Errors go to the same file as the answers, so a complaint from dpkg turns up there as a line
  // that is none of the expected numbers.
  const std::string command = "/bin/sh " + (dir / "compare.sh") + " > " + (dir / "answers") + " 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string answers = ReadFile(dir / "answers");
  size_t at = 0;
  int differences = 0;
  for (const auto& [a, b] : pairs) {
    const size_t end = answers.find('\n', at);
    // Running out of lines means the script answered fewer pairs than it was given; the whole
    // output is shown to tell why.
    ASSERT_NE(end, std::string::npos) << answers;
    const std::string dpkg = answers.substr(at, end - at);
    at = end + 1;
    if (dpkg != std::to_string(Sign(CompareDebianVersions(a, b)))) {
      ADD_FAILURE() << a << " vs " << b << ": dpkg says " << dpkg;
      // Gives up at the eleventh difference, so that one broken rule does not flood the output.
      // The failures already added still fail the test.
      if (++differences > 10) break;
    }
  }
}

}  // namespace
}  // namespace version
