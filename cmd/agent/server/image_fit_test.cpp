/*
 * Tests CheckImageFits with two tables whose rows expect either an exact error or success. The
 * first leaves the machine's kind unset and varies the running, signed and requested versions; the
 * second holds the running version at 2.4.1 and varies the kind. The running version is passed in
 * ready-made, so no boot environment or slot record is read.
 */
#include "agent/server/image_fit.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

using Running = std::expected<std::optional<std::string>, base::Error>;

// A null version gives a successful result holding nullopt, as for a slot recorded without a
// version, while Unknown gives an error. CheckImageFits logs the two differently.
Running Recorded(const char* version) { return version ? Running(std::string(version)) : Running(std::nullopt); }
Running Unknown(const char* why) { return std::unexpected(base::Error(why)); }

// The versions: what the running slot's record says, what the signature says, what was asked for.
TEST(ImageFit, VersionsDecideAgainstTheRunningOneAndTheOneAskedFor) {
  // Exactly one of error and log is set in each row: a refusal returns no Fit, so there is no log
  // to compare.
  struct Case {
    const char* name;
    Running running;
    const char* comment;
    FitRequest request;
    const char* error;  // nullptr: allowed
    const char* log;    // the last log line, when allowed
  };
  // Shared by the plain older image and the one whose request allows a downgrade without naming a
  // version: the allowance alone changes nothing.
  const char* kOlder =
      "image version 2.3.0 is older than the running version 2.4.1 (to install it all the same, ask for it once: "
      "tessalctl update URL --version 2.3.0 --allow-downgrade)";
  // Some rows turn on Debian ordering. A tilde sorts before the end of the text, so 1.0~rc1 is
  // older than 1.0; runs of digits compare as numbers, so 2.10 is newer than 2.9; a missing epoch
  // counts as 0, so 1:1.0 beats 9.0. Where 2.2.0 is asked for and 2.3.0 is signed, the mismatch is
  // reported before the downgrade allowance is looked at.
  const Case cases[] = {
      {"newer", Recorded("2.4.1"), "version=2.5.0", {}, nullptr, "image version 2.5.0, running version 2.4.1"},
      {"equal reinstalls", Recorded("2.4.1"), "version=2.4.1", {}, nullptr,
       "image version 2.4.1, running version 2.4.1"},
      {"equal with an epoch 0", Recorded("2.4.1"), "version=0:2.4.1", {}, nullptr,
       "image version 0:2.4.1, running version 2.4.1"},
      {"older", Recorded("2.4.1"), "version=2.3.0", {}, kOlder, nullptr},
      {"a release candidate is older than its release", Recorded("1.0"), "version=1.0~rc1", {},
       "image version 1.0~rc1 is older than the running version 1.0 (to install it all the same, ask for it once: "
       "tessalctl update URL --version 1.0~rc1 --allow-downgrade)",
       nullptr},
      {"a release is newer than its candidate", Recorded("1.0~rc1"), "version=1.0", {}, nullptr,
       "image version 1.0, running version 1.0~rc1"},
      {"numbers, not characters", Recorded("2.9"), "version=2.10", {}, nullptr,
       "image version 2.10, running version 2.9"},
      {"an epoch beats the number", Recorded("1:1.0"), "version=9.0", {},
       "image version 9.0 is older than the running version 1:1.0 (to install it all the same, ask for it once: "
       "tessalctl update URL --version 9.0 --allow-downgrade)",
       nullptr},
      {"an older revision", Recorded("2.4.1-2"), "version=2.4.1-1", {},
       "image version 2.4.1-1 is older than the running version 2.4.1-2 (to install it all the same, ask for it "
       "once: tessalctl update URL --version 2.4.1-1 --allow-downgrade)",
       nullptr},
      {"unversioned image", Recorded("2.4.1"), "timestamp:1766052000\tfile:rootfs.img\thashed", {}, nullptr,
       "the image's signature names no version: installed without a downgrade check"},
      {"running slot recorded no version", Recorded(nullptr), "version=2.3.0", {}, nullptr,
       "image version 2.3.0; the running slot's image had no version: installed without a downgrade check"},
      {"running slot without a record", Unknown("slot A has no record"), "version=2.3.0", {}, nullptr,
       "image version 2.3.0; slot A has no record: installed without a downgrade check"},
      {"asked for the signed version", Recorded("2.4.1"), "version=2.5.0",
       {.version = "2.5.0", .allow_downgrade = false}, nullptr,
       "image version 2.5.0, running version 2.4.1"},
      {"asked for it with an epoch 0", Recorded("2.4.1"), "version=2.5.0",
       {.version = "0:2.5.0", .allow_downgrade = false}, nullptr,
       "image version 2.5.0, running version 2.4.1"},
      {"asked for another version", Recorded("2.4.1"), "version=2.3.0", {.version = "2.4.1", .allow_downgrade = false},
       "image signature: the image is version 2.3.0, but version 2.4.1 was asked for", nullptr},
      {"asked for a version, text escaped", Recorded("2.4.1"), "version=2.5.0",
       {.version = "2.5\n", .allow_downgrade = false},
       "image signature: the image is version 2.5.0, but version 2.5\\n was asked for", nullptr},
      {"asked for a version of an unversioned image", Recorded("2.4.1"), "file:x",
       {.version = "2.5.0", .allow_downgrade = false}, nullptr,
       "the image's signature names no version: installed without checking the version asked for (2.5.0) or a "
       "downgrade"},
      {"downgrade allowed for the version named", Recorded("2.4.1"), "version=2.3.0",
       {.version = "2.3.0", .allow_downgrade = true}, nullptr,
       "downgrade from the running version 2.4.1 to 2.3.0 allowed for this update, as its caller asked"},
      {"downgrade allowed, but no version named", Recorded("2.4.1"), "version=2.3.0",
       {.version = "", .allow_downgrade = true},
       kOlder, nullptr},
      {"downgrade allowed for another version", Recorded("2.4.1"), "version=2.3.0",
       {.version = "2.2.0", .allow_downgrade = true},
       "image signature: the image is version 2.3.0, but version 2.2.0 was asked for", nullptr},
      {"the comment refused", Recorded("2.4.1"), "version=2.5.0 version=2.5.1", {},
       "image signature: the trusted comment names version= twice", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty machine name turns off the check of compatible=, so only the comment's form and
    // the versions decide.
    const auto fit = CheckImageFits(c.comment, c.request, c.running, "");
    if (c.error != nullptr) {
      ASSERT_FALSE(fit.has_value());
      EXPECT_EQ(fit.error().text, c.error);
      // A refused row has a null log, which must not reach the comparison below.
      continue;
    }
    ASSERT_TRUE(fit.has_value()) << fit.error().text;
    // Calling back() on an empty vector is undefined, so an empty log has to end the test here.
    ASSERT_FALSE(fit->log.empty());
    EXPECT_EQ(fit->log.back(), c.log);
  }
}

TEST(ImageFit, AnImageMustBeMadeForThisMachineWhenItsKindIsSet) {
  struct Case { const char* comment; const char* machine; const char* error; };
  // The third row puts a quote and an escape character in the signed name: words end only at a
  // blank or tab, so both stay in the value, make it differ, and come back escaped in the message.
  // The last two rows set no machine name, so another machine's name and a missing one both pass.
  const Case cases[] = {
      {"version=2.5.0 compatible=acme-gateway-x86", "acme-gateway-x86", nullptr},
      {"version=2.5.0 compatible=acme-gateway-arm64", "acme-gateway-x86",
       "image is for \"acme-gateway-arm64\", this machine is \"acme-gateway-x86\""},
      {"version=2.5.0 compatible=acme-gateway-x86\"\x1b", "acme-gateway-x86",
       "image is for \"acme-gateway-x86\\\"\\x1b\", this machine is \"acme-gateway-x86\""},
      {"version=2.5.0", "acme-gateway-x86",
       "image is for no named machine (its signature has no compatible=), this machine is \"acme-gateway-x86\""},
      {"version=2.5.0 compatible=acme-gateway-arm64", "", nullptr},  // the machine's kind unset
      {"version=2.5.0", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.comment) + " on " + c.machine);
    // No version is asked for and 2.5.0 is newer than 2.4.1, so only the machine's kind can refuse
    // an image here.
    const auto fit = CheckImageFits(c.comment, {}, Recorded("2.4.1"), c.machine);
    if (c.error == nullptr) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a success.
      EXPECT_TRUE(fit.has_value()) << fit.error().text;
    } else {
      ASSERT_FALSE(fit.has_value());
      EXPECT_EQ(fit.error().text, c.error);
    }
  }
}

}  // namespace
}  // namespace agent
