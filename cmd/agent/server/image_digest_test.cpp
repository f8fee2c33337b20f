/*
 * Tests that an image URL's fragment pins one SHA-256, pins nothing or is refused, and that a
 * digest is compared to its last digit. The first three tests append fragments to one base URL for
 * WantedImageDigest, whose result has two layers: an error or a success, and inside a success an
 * optional digest. The last test hands CheckImageDigest a made-up digest, so nothing is
 * downloaded.
 */
#include "agent/server/image_digest.h"

#include <string>

#include <gtest/gtest.h>

namespace agent {
namespace {

// The SHA-256 of the empty string, and the same in capitals.
const std::string kHex = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kUpperHex = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";
const std::string kImage = "https://example.invalid/update.img";

TEST(WantedImageDigest, EverySpellingOfTheKeyPinsTheDigest) {
  // Each key comes down to sha256 after decoding and lower-casing: %53%48%41256 decodes to SHA256,
  // then becomes sha256. In #top#sha256= the first # opens the fragment and the second only
  // separates parameters.
  for (const std::string& fragment : {
           "#sha256=" + kHex,
           "#sha256=" + kUpperHex,
           "#SHA256=" + kHex,
           "#Sha256=" + kHex,
           "#sha%32%35%36=" + kHex,
           "#%53%48%41256=" + kHex,
           "#%73ha%32%356=" + kHex,
           "#page=2&sha256=" + kHex,
           "#sha256=" + kHex + "&page=2",
           "#page=2;SHA256=" + kHex,
           "#top#sha256=" + kHex,
       }) {
    SCOPED_TRACE(fragment);
    auto wanted = WantedImageDigest(kImage + fragment);
    ASSERT_TRUE(wanted) << wanted.error().text;
    // The check above rules out an error; this one proves a digest is held, which the double
    // dereference below needs.
    ASSERT_TRUE(*wanted);
    EXPECT_EQ(**wanted, kHex);
  }
}

TEST(WantedImageDigest, AFragmentThatNamesNoDigestIsIgnored) {
  // A lone # gives one empty parameter, and a value with nothing before its = has an empty key,
  // which names no hash. ?sha256=x stands in the query: without a # the function returns before it
  // reads any parameter.
  for (const std::string& url : {kImage, kImage + "#", kImage + "#section-2", kImage + "#page=3",
                                 kImage + "#page=3&lang=en", kImage + "#=" + kHex, kImage + "?sha256=x"}) {
    SCOPED_TRACE(url);
    auto wanted = WantedImageDigest(url);
    ASSERT_TRUE(wanted) << wanted.error().text;
    EXPECT_FALSE(*wanted);
  }
}

TEST(WantedImageDigest, AnyOtherDigestOrAMalformedOneIsRefused) {
  const std::string use = ": use sha256=<64 hexadecimal digits>";
  struct Case {
    std::string fragment;
    std::string want;
  };
  // Messages quote the key as it was spelled, so sha%2D256 comes back undecoded. Where a colon
  // replaces the =, the whole parameter is the key and is refused as unsupported, while a bare
  // sha256 is the right key with an empty value. The last case repeats one digest: a second key is
  // refused even when both agree.
  for (const Case& c : {
           Case{"sha-256=" + kHex, "unsupported image digest \"sha-256\"" + use},
           Case{"SHA_256=" + kHex, "unsupported image digest \"SHA_256\"" + use},
           Case{"sha%2D256=" + kHex, "unsupported image digest \"sha%2D256\"" + use},
           Case{"sha512=" + kHex + kHex, "unsupported image digest \"sha512\"" + use},
           Case{"sha1=0123", "unsupported image digest \"sha1\"" + use},
           Case{"md5=0123", "unsupported image digest \"md5\"" + use},
           Case{"blake2b=0123", "unsupported image digest \"blake2b\"" + use},
           Case{"sha3-256=" + kHex, "unsupported image digest \"sha3-256\"" + use},
           Case{"xxh64=0123", "unsupported image digest \"xxh64\"" + use},
           Case{"CRC32=0123", "unsupported image digest \"CRC32\"" + use},
           Case{"digest=sha256:" + kHex, "unsupported image digest \"digest\"" + use},
           Case{"page=2&md5=0123", "unsupported image digest \"md5\"" + use},
           Case{"sha256:" + kHex, "unsupported image digest \"sha256:" + kHex + "\"" + use},
           Case{"sha256=ABC", "invalid image digest \"ABC\": want 64 hexadecimal digits"},
           Case{"sha256", "invalid image digest \"\": want 64 hexadecimal digits"},
           Case{"sha256=" + kHex.substr(1) + "g", "invalid image digest \"" + kHex.substr(1) + "g\": want 64 hexadecimal digits"},
           Case{"sha256=" + kHex + "0", "invalid image digest \"" + kHex + "0\": want 64 hexadecimal digits"},
           Case{"sha256=" + kHex + "&SHA256=" + kHex, "image digest given twice: use one sha256=<64 hexadecimal digits>"},
       }) {
    SCOPED_TRACE(c.fragment);
    auto wanted = WantedImageDigest(kImage + "#" + c.fragment);
    ASSERT_FALSE(wanted);
    EXPECT_EQ(wanted.error().text, c.want);
  }
}

TEST(CheckImageDigest, EveryDigitCounts) {
  digest::Sha256 found{};
  // The bytes run 0x00, 0x11 up to 0xff and start again after sixteen; the largest, 0x11 * 15 =
  // 255, still fits a uint8_t.
  for (size_t i = 0; i < found.size(); ++i) found[i] = static_cast<uint8_t>(0x11 * (i % 16));
  const std::string got = digest::HexText(found);
  ASSERT_EQ(got.size(), 64u);
  EXPECT_TRUE(CheckImageDigest(found, got));
  struct Case {
    const char* what;
    size_t digit;
  };
  for (const Case& c : {Case{"the first digit", 0}, Case{"a middle digit", 31}, Case{"the last digit", 63}}) {
    SCOPED_TRACE(c.what);
    std::string want = got;
    // Picks a digit that surely differs: the 0 at place 0 becomes 1, the f at places 31 and 63
    // becomes 0.
    want[c.digit] = want[c.digit] == '0' ? '1' : '0';
    auto checked = CheckImageDigest(found, want);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text, "image digest mismatch: want sha256:" + want + ", got sha256:" + got);
  }
  auto none = CheckImageDigest(std::nullopt, got);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "image digest: the download gave no digest");
}

}  // namespace
}  // namespace agent
