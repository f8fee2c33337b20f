/*
 * Checks and orders version strings by cutting each into three views, epoch, upstream and
 * revision, and judging these in turn. The check stops at the first fault, while the comparison
 * goes from epoch to upstream to revision and stops at the first difference. Both use the same
 * split, so they agree on where a part begins. The views point into the caller's text, which must
 * outlive them.
 */
#include "version/debian_version.h"

#include <cctype>
#include <string>

#include "base/text.h"

namespace version {
namespace {

struct Parts {
  std::string_view epoch;  // empty: 0
  std::string_view upstream;
  std::string_view revision;  // empty: none
  // Set by the colon itself, so that ":1.0", whose epoch is empty, can be told from a text without
  // an epoch.
  bool has_epoch = false;
  bool has_revision = false;
};

// The epoch is cut off at the first colon, then the revision at the last dash of what remains:
// "1:1.0-a-1" gives "1", "1.0-a" and "1".
Parts Split(std::string_view text) {
  Parts parts;
  if (const size_t colon = text.find(':'); colon != std::string_view::npos) {
    parts.epoch = text.substr(0, colon);
    parts.has_epoch = true;
    text.remove_prefix(colon + 1);
  }
  if (const size_t dash = text.rfind('-'); dash != std::string_view::npos) {
    parts.revision = text.substr(dash + 1);
    parts.has_revision = true;
    text = text.substr(0, dash);
  }
  parts.upstream = text;
  return parts;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The weight of one character of a non-digit run; 0 for the end of the text (and for a digit,
// which ends the run).
int Order(std::string_view text, size_t i) {
  if (i >= text.size()) return 0;
  const char c = text[i];
  if (IsDigit(c)) return 0;
  if (IsLetter(c)) return c;
  if (c == '~') return -1;
  // Adding 256 lifts these characters above the letters, whose codes end at 122, so "a" (97) sorts
  // before "+" (43 + 256 = 299).
  return static_cast<unsigned char>(c) + 256;
}

// dpkg's comparison of an upstream part or a revision.
int ComparePart(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    while ((i < a.size() && !IsDigit(a[i])) || (j < b.size() && !IsDigit(b[j]))) {
      const int ac = Order(a, i), bc = Order(b, j);
      // Equal weights are never 0 here, so past this line both indices stand on a character and
      // neither can run beyond its end.
      if (ac != bc) return ac - bc;
      ++i;
      ++j;
    }
    while (i < a.size() && a[i] == '0') ++i;
    while (j < b.size() && b[j] == '0') ++j;
    // With leading zeros gone the longer run is the larger number, so the first differing digit
    // counts only when both runs end together: 10 against 9 notes 1 - 9 = -8, but the digit left
    // over in 10 makes the answer 1.
    int first_difference = 0;
    while (i < a.size() && j < b.size() && IsDigit(a[i]) && IsDigit(b[j])) {
      if (first_difference == 0) first_difference = a[i] - b[j];
      ++i;
      ++j;
    }
    if (i < a.size() && IsDigit(a[i])) return 1;
    if (j < b.size() && IsDigit(b[j])) return -1;
    if (first_difference != 0) return first_difference;
  }
  return 0;
}

// The epochs as numbers of any length: leading zeros dropped, then the longer is the larger.
int CompareEpochs(std::string_view a, std::string_view b) {
  while (!a.empty() && a.front() == '0') a.remove_prefix(1);
  while (!b.empty() && b.front() == '0') b.remove_prefix(1);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

bool AllOf(std::string_view text, std::string_view allowed) {
  for (const char c : text) {
    if (!IsDigit(c) && !IsLetter(c) && allowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

std::expected<void, base::Error> CheckDebianVersion(std::string_view text) {
  const auto bad = [text](const std::string& why) {
    return base::Fail("version " + base::QuoteText(text) + " is not a Debian version: " + why);
  };
  if (text.empty()) return bad("it is empty");
  const Parts parts = Split(text);
  if (parts.has_epoch) {
    if (parts.epoch.empty()) return bad("the epoch before \":\" is empty");
    for (const char c : parts.epoch) {
      if (!IsDigit(c)) return bad("the epoch before \":\" is not a number");
    }
  }
  if (parts.upstream.empty()) return bad("nothing between the epoch and the revision");
  // front() needs a character, so the empty upstream part has to be refused first.
  if (!IsDigit(parts.upstream.front())) return bad("it does not start with a digit");
  if (!AllOf(parts.upstream, parts.has_epoch ? ".+~-:" : ".+~-")) {
    return bad("a character other than letters, digits and . + ~ -");
  }
  if (parts.has_revision) {
    if (parts.revision.empty()) return bad("the revision after the last \"-\" is empty");
    if (!AllOf(parts.revision, ".+~")) return bad("a character in the revision other than letters, digits and . + ~");
  }
  return {};
}

int CompareDebianVersions(std::string_view a, std::string_view b) {
  const Parts left = Split(a), right = Split(b);
  // An absent epoch is an empty view and "0" is stripped down to one, so the two compare equal.
  if (const int epochs = CompareEpochs(left.epoch, right.epoch); epochs != 0) return epochs;
  if (const int upstreams = ComparePart(left.upstream, right.upstream); upstreams != 0) return upstreams;
  return ComparePart(left.revision, right.revision);
}

}  // namespace version
