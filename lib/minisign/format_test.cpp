/*
 * Runs the two minisign parsers and KeyIdText over two kinds of input: files made through the
 * support helpers MakeMinisignKey and MinisignSign, and texts put together here from known bytes.
 * The generated files tie the parsers to ids and comments obtained outside them; the assembled
 * ones reach the edges, such as line ends, wrong lengths, wrong algorithm letters and missing or
 * extra lines. Three shared base64 lines are cut, swapped and joined to form both good and bad
 * files. Refusals are compared by their whole error text, so rewording a parser message breaks
 * these tests.
 */
#include "minisign/format.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "support/files.h"
#include "support/minisign_tool.h"
#include "support/temp_dir.h"

namespace minisign {
namespace {

std::string Base64(const std::string& bytes) { return EncodeBase64(bytes); }

// The key id that minisign prints as "807060504030201": the bytes in file order.
const std::string kIdBytes = "\x01\x02\x03\x04\x05\x06\x07\x08";
// The constants of one source file are initialised from top to bottom, so kIdBytes has to stay
// above the lines built from it. This line encodes 2 + 8 + 32 = 42 bytes, which gives 56 base64
// digits and no padding.
const std::string kKeyLine = Base64("Ed" + kIdBytes + std::string(32, 'k'));
// 2 + 8 + 64 = 74 bytes, a length that neither the 42-byte key nor the 64-byte global signature
// shares. The refusal tests swap the three lines and rely on that difference.
const std::string kSignatureLine = Base64("ED" + kIdBytes + std::string(64, 's'));
const std::string kGlobalLine = Base64(std::string(64, 'g'));

TEST(KeyIdText, ReadsTheBytesAsMinisignDoes) {
  TempDir dir;
  // Several keys: one whose id reads the same either way round would prove nothing.
  for (const char* name : {"first", "second", "third"}) {
    SCOPED_TRACE(name);
    const MinisignKey made = MakeMinisignKey(dir.path(), name);
    auto key = ParsePublicKey(ReadFile(made.public_key));
    ASSERT_TRUE(key) << key.error().text;
    EXPECT_EQ(KeyIdText(key->id), made.id);
  }
  // The last byte is the most significant one, so 0xab leads the text. Zeros inside the number
  // stay: the 7 after it prints as "07".
  EXPECT_EQ(KeyIdText({1, 2, 3, 4, 5, 6, 7, 0xab}), "AB07060504030201");
  // No leading zeros, as minisign prints it.
  EXPECT_EQ(KeyIdText({0x60, 0xe1, 0x19, 0xd2, 0x02, 0x1d, 0x2f, 0x0f}), "F2F1D02D219E160");
  // Zeros go digit by digit, not byte by byte: of 0000000000000001 a single "1" is left.
  EXPECT_EQ(KeyIdText({1, 0, 0, 0, 0, 0, 0, 0}), "1");
}

TEST(ParseSignature, ReadsWhatMinisignWrites) {
  TempDir dir;
  const MinisignKey made = MakeMinisignKey(dir.path(), "release");
  const std::string image = WriteFile(dir / "image.img", "the image");
  struct Case { bool legacy; Algorithm algorithm; const char* comment; };
  // The tab in the first comment has to come back unchanged, and each algorithm is paired with the
  // flag that makes MinisignSign produce it.
  for (const Case& c : {Case{false, Algorithm::kPrehashed, "release 7\tbuilt by CI"},
                        Case{true, Algorithm::kLegacy, "an old one"}}) {
    SCOPED_TRACE(c.comment);
    auto signature = ParseSignature(MinisignSign(made, image, c.comment, c.legacy));
    ASSERT_TRUE(signature) << signature.error().text;
    EXPECT_EQ(signature->algorithm, c.algorithm);
    EXPECT_EQ(KeyIdText(signature->key_id), made.id);
    EXPECT_EQ(signature->trusted_comment, c.comment);
  }
}

TEST(ParsePublicKey, TakesTheFileWithAnyLineEnd) {
  for (const std::string& text : {"untrusted comment: k\n" + kKeyLine + "\n", "untrusted comment: k\r\n" + kKeyLine + "\r\n",
                                  "untrusted comment: k\n" + kKeyLine, "untrusted comment: k\n" + kKeyLine + "\n\n\n"}) {
    // PrintToString writes "\r" and "\n" as escapes; printed raw, the four texts would look alike
    // in a failure message.
    SCOPED_TRACE(testing::PrintToString(text));
    auto key = ParsePublicKey(text);
    ASSERT_TRUE(key) << key.error().text;
    EXPECT_EQ(KeyIdText(key->id), "807060504030201");
    Ed25519PublicKey expected;
    expected.fill('k');
    EXPECT_EQ(key->key, expected);
  }
}

TEST(ParsePublicKey, RefusesAnythingElseSayingWhere) {
  struct Case { std::string text; const char* error; };
  // Each text breaks one rule. Dropping 4 digits from kKeyLine leaves 52, still well-formed base64
  // but of 39 bytes, so it is the length that is refused. The "XY" key has the right 42 bytes and
  // gets as far as the algorithm check, hence its different message.
  const Case cases[] = {
      {"", "line 1: missing (the file is empty)"},
      {"\n\n", "line 1: missing (the file is empty)"},
      {kKeyLine + "\n", "line 1: does not start with \"untrusted comment: \""},
      {"untrusted comment: k\n", "line 2: missing (want a minisign public key)"},
      {"untrusted comment: k\nnot base64!\n", "line 2: not the base64 of a minisign public key"},
      {"untrusted comment: k\n" + kKeyLine.substr(4) + "\n", "line 2: not the base64 of a minisign public key"},
      {"untrusted comment: k\n" + kSignatureLine + "\n", "line 2: not the base64 of a minisign public key"},
      {"untrusted comment: k\n " + kKeyLine + "\n", "line 2: not the base64 of a minisign public key"},
      {"untrusted comment: k\n" + Base64("XY" + kIdBytes + std::string(32, 'k')) + "\n",
       "line 2: not an Ed25519 key (algorithm \"XY\")"},
      {"untrusted comment: k\n" + kKeyLine + "\n" + kKeyLine + "\n", "line 3: unexpected (a public key file has 2 lines)"},
      {std::string(100000, 'x'), "line 1: does not start with \"untrusted comment: \""},
  };
  for (const Case& c : cases) {
    // The cut to 80 characters keeps the 100000-character case from flooding the log.
    SCOPED_TRACE(testing::PrintToString(c.text.substr(0, 80)));
    auto key = ParsePublicKey(c.text);
    // This has to stop the test: error() may be read only when the result holds no value.
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().text, c.error);
  }
}

TEST(ParseSignature, TakesTheTrustedCommentAsWritten) {
  struct Case { std::string line; const char* comment; };
  // Everything after the prefix counts, including nothing at all. The one character taken away is
  // a "\r" right before the "\n", since it belongs to the line end and not to the comment.
  for (const Case& c : {Case{"trusted comment: a\tb \\x", "a\tb \\x"}, Case{"trusted comment: ", ""},
                        Case{"trusted comment: ends with a return\r", "ends with a return"}}) {
    SCOPED_TRACE(c.comment);
    auto signature = ParseSignature("untrusted comment: u\n" + kSignatureLine + "\n" + c.line + "\n" + kGlobalLine + "\n");
    ASSERT_TRUE(signature) << signature.error().text;
    EXPECT_EQ(signature->trusted_comment, c.comment);
    EXPECT_EQ(signature->signature[0], 's');
    EXPECT_EQ(signature->global_signature[63], 'g');
  }
}

TEST(ParseSignature, RefusesAnythingElseSayingWhere) {
  const std::string head = "untrusted comment: u\n";
  const std::string trusted = "trusted comment: t\n";
  struct Case { std::string text; const char* error; };
  const Case cases[] = {
      {"", "line 1: missing (the file is empty)"},
      {"<html>not found</html>", "line 1: does not start with \"untrusted comment: \""},
      {head, "line 2: missing (want a minisign signature)"},
      {head + kKeyLine + "\n" + trusted + kGlobalLine, "line 2: not the base64 of a minisign signature"},
      {head + Base64("EX" + kIdBytes + std::string(64, 's')) + "\n" + trusted + kGlobalLine,
       "line 2: unknown signature algorithm (want \"ED\")"},
      {head + kSignatureLine + "\n", "line 3: does not start with \"trusted comment: \""},
      {head + kSignatureLine + "\nuntrusted comment: t\n" + kGlobalLine, "line 3: does not start with \"trusted comment: \""},
      {head + kSignatureLine + "\n" + trusted, "line 4: missing (want a trusted comment signature)"},
      {head + kSignatureLine + "\n" + trusted + kSignatureLine, "line 4: not the base64 of a trusted comment signature"},
      {head + kSignatureLine + "\n" + trusted + kGlobalLine + "\nmore\n", "line 5: unexpected (a signature file has 4 lines)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    auto signature = ParseSignature(c.text);
    ASSERT_FALSE(signature);
    EXPECT_EQ(signature.error().text, c.error);
  }
}

TEST(ParseSignature, ReadsTheLegacyAlgorithmForTheCallerToRefuse) {
  // Parsing succeeds for the legacy form, so a caller that accepts prehashed signatures only has
  // to look at `algorithm` itself.
  auto signature = ParseSignature("untrusted comment: u\n" + Base64("Ed" + kIdBytes + std::string(64, 's')) +
                                  "\ntrusted comment: t\n" + kGlobalLine + "\n");
  ASSERT_TRUE(signature) << signature.error().text;
  EXPECT_EQ(signature->algorithm, Algorithm::kLegacy);
}

}  // namespace
}  // namespace minisign
