/*
 * Checks the hasher against known digests, the signature check against files signed through the
 * support helpers, and the promise that libsodium stays mapped only while in use. The signature
 * test follows the path of a real check: parse key and signature, hash the image, verify the
 * digest, then verify the global signature over signature and comment. The mapping test reads this
 * process's own memory map, so it depends on no hasher being alive elsewhere in the binary.
 */
#include "minisign/sodium.h"

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "minisign/format.h"
#include "support/files.h"
#include "support/minisign_tool.h"
#include "support/temp_dir.h"

namespace minisign {
namespace {

// Whether any mapping of this process comes from a file whose name holds `name`.
bool Mapped(const std::string& name) {
  // Linux lists one mapping per line here, with the path of the file behind it. The list is read
  // afresh on each call, so calls before and after a load can differ.
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find(name) != std::string::npos;
}

std::span<const std::uint8_t> Bytes(std::string_view text) {
  return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::string Hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : bytes) {
    // High half first, so 0x0a becomes "0a" and each byte gives exactly two digits.
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xf];
  }
  return text;
}

Blake2b512 Blake2b(std::string_view bytes) {
  auto hasher = Blake2b512Hasher::Load();
  EXPECT_TRUE(hasher) << hasher.error().text;
  hasher->Update(Bytes(bytes));
  return hasher->Finish();
}

// RFC 7693's vector and the empty input, in pieces of any size, as a download's bytes arrive.
TEST(Blake2b512Hasher, PiecesOfAnySizeGiveTheDigestOfTheWhole) {
  struct Case { std::string whole; const char* hex; };
  const Case cases[] = {
      {"", "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934eb04b903a685b1448b"
           "755d56f701afe9be2ce"},
      {"abc", "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8"
              "dbf1925ab92386edd4009923"},
  };
  for (const Case& c : cases) {
    // With size 2, "abc" arrives as "ab" and "c"; with 128 it arrives whole, because substr stops
    // at the end of the text.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{128}}) {
      SCOPED_TRACE(c.whole + " in pieces of " + std::to_string(piece));
      auto hasher = Blake2b512Hasher::Load();
      ASSERT_TRUE(hasher) << hasher.error().text;
      // For the empty input this loop never runs, so Finish is also tested on a hasher that had no
      // Update at all.
      for (size_t at = 0; at < c.whole.size(); at += piece) hasher->Update(Bytes(std::string_view(c.whole).substr(at, piece)));
      EXPECT_EQ(Hex(hasher->Finish()), c.hex);
      // Finish starts again from nothing.
      hasher->Update(Bytes("abc"));
      EXPECT_EQ(Hex(hasher->Finish()), Hex(Blake2b("abc")));
    }
  }
  // Longer than a block, across many pieces.
  const std::string million(1000000, 'a');
  auto hasher = Blake2b512Hasher::Load();
  ASSERT_TRUE(hasher) << hasher.error().text;
  // 65537 is one more than a multiple of BLAKE2b's 128-byte block, so the pieces end at shifting
  // places within a block. There are 16 of them, the last of 16945 bytes.
  for (size_t at = 0; at < million.size(); at += 65537) hasher->Update(Bytes(std::string_view(million).substr(at, 65537)));
  EXPECT_EQ(Hex(hasher->Finish()), Hex(Blake2b(million)));
}

// What minisign signs of a file: its BLAKE2b-512 under the signature, and the signature followed
// by the trusted comment under the global signature. Any changed byte fails.
TEST(VerifyEd25519, AcceptsWhatMinisignSignedAndNothingElse) {
  TempDir dir;
  const MinisignKey made = MakeMinisignKey(dir.path(), "release");
  const std::string image = WriteFile(dir / "image.img", "the image, one byte of which changes");
  auto signature = ParseSignature(MinisignSign(made, image, "release 1"));
  ASSERT_TRUE(signature) << signature.error().text;
  auto key = ParsePublicKey(ReadFile(made.public_key));
  ASSERT_TRUE(key) << key.error().text;
  const Blake2b512 digest = Blake2b(ReadFile(image));
  // The global signature covers the 64 raw signature bytes, not their base64, followed directly by
  // the comment without its "trusted comment: " prefix.
  std::string global_message(signature->signature.begin(), signature->signature.end());
  global_message += signature->trusted_comment;

  auto good = VerifyEd25519(key->key, digest, signature->signature);
  ASSERT_TRUE(good) << good.error().text;
  EXPECT_TRUE(*good);
  EXPECT_TRUE(VerifyEd25519(key->key, Bytes(global_message), signature->global_signature).value());

  Blake2b512 other_digest = Blake2b(ReadFile(image) + "x");
  EXPECT_FALSE(VerifyEd25519(key->key, other_digest, signature->signature).value());
  std::string other_comment = global_message;
  // Turns "release 1" into "release 2" and leaves the signature bytes in front as they were.
  other_comment.back() = '2';
  EXPECT_FALSE(VerifyEd25519(key->key, Bytes(other_comment), signature->global_signature).value());
  Ed25519Signature flipped = signature->signature;
  // Flips a single bit; the key and the digest stay the good ones, so the refusal can come only
  // from the signature.
  flipped[10] ^= 1;
  EXPECT_FALSE(VerifyEd25519(key->key, digest, flipped).value());
  const MinisignKey another = MakeMinisignKey(dir.path(), "another");
  auto another_key = ParsePublicKey(ReadFile(another.public_key));
  ASSERT_TRUE(another_key) << another_key.error().text;
  EXPECT_FALSE(VerifyEd25519(another_key->key, digest, signature->signature).value());
}

TEST(Sodium, IsMappedOnlyWhileItWorks) {
  // A linked libsodium would be mapped from start to end, and the checks below could then say
  // nothing about loading and closing.
  ASSERT_FALSE(Mapped("libsodium")) << "this test binary must not link libsodium";
  {
    auto hasher = Blake2b512Hasher::Load();
    ASSERT_TRUE(hasher) << hasher.error().text;
    EXPECT_TRUE(Mapped("libsodium"));
    // `moved` now owns the only handle and `hasher` holds a null state, so the end of the block
    // closes the library once.
    Blake2b512Hasher moved = std::move(*hasher);
    moved.Update({});
  }
  EXPECT_FALSE(Mapped("libsodium"));
  // The library is opened and closed inside this call, so the mapping is already gone when the
  // result is looked at.
  auto verified = VerifyEd25519({}, {}, {});
  ASSERT_TRUE(verified) << verified.error().text;
  EXPECT_FALSE(*verified);
  EXPECT_FALSE(Mapped("libsodium"));
}

}  // namespace
}  // namespace minisign
