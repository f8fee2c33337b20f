// Versions as Debian orders them (dpkg --compare-versions): "[epoch:]upstream[-revision]".
//
// The epoch is a number (0 when absent) and decides first. Upstream and revision (empty when
// absent, and the revision starts after the last "-") are then compared piece by piece: a run of
// non-digits character by character, where "~" sorts before everything, even the end of the
// text, and letters sort before every other character; then a run of digits as a number. So
// "1.0~rc1" < "1.0" < "1.0a" < "1.0+b1" < "1.0.1", and "0:2.4.1" equals "2.4.1".
#pragma once

#include <expected>
#include <string_view>

#include "base/error.h"

namespace version {

// Whether `text` is a version dpkg accepts: a numeric epoch before the first ":" if any; an
// upstream part that starts with a digit and holds only letters, digits and ". + ~ -" (":" too
// when there is an epoch); a revision after the last "-", when there is one, that is not empty and
// holds only letters, digits and ". + ~". Fails with what is wrong.
std::expected<void, base::Error> CheckDebianVersion(std::string_view text);

// Below zero when `a` is older than `b`, zero when they are equal as versions, above zero when it
// is newer. Both should pass CheckDebianVersion; any text gets an answer, as dpkg gives one.
int CompareDebianVersions(std::string_view a, std::string_view b);

}  // namespace version
