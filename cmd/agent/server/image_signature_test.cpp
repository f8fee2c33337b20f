/*
 * Checks the signature code from the signature's URL to the daemon's log lines, using files made
 * by the minisign tool. The fixture makes two key pairs, vendor and other, and one small image;
 * its default trusted set holds vendor alone, so other plays the stranger, or the second trusted
 * key where a test builds its own set. The tests sign the image, pass the text to
 * CheckSignatureFile and, on success, hand the result and a file's BLAKE2b-512 to
 * CheckImageSignature. The URL, fetch error and log tests need neither keys nor files.
 */
#include "agent/server/image_signature.h"

#include <fstream>
#include <iterator>
#include <span>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/minisign_tool.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

// The suffix goes in front of the first "?" that is not in the fragment. In "a?b/c.img" the slash
// belongs to the query, so the path ends at "a"; a bare "?" with nothing after it is kept.
TEST(SignatureUrl, AppendsToThePathKeepsTheQueryDropsTheFragment) {
  struct Case { const char* image; const char* signature; };
  const Case cases[] = {
      {"https://h/a.img", "https://h/a.img.minisig"},
      {"https://h/a.img?x=1#sha256=abc", "https://h/a.img.minisig?x=1"},
      {"https://h/a.img#sha256=abc", "https://h/a.img.minisig"},
      {"http://u:p@h:8080/dir/a.img?x=1&y=2", "http://u:p@h:8080/dir/a.img.minisig?x=1&y=2"},
      {"HTTPS://h/a%20b.img", "HTTPS://h/a%20b.img.minisig"},
      {"http://h/a.img?", "http://h/a.img.minisig?"},
      {"http://h/a?b/c.img", "http://h/a.minisig?b/c.img"},
      // A "?" in the fragment is no query.
      {"http://h/a.img#x?y=1", "http://h/a.img.minisig"},
      {"http://h/dir/", "http://h/dir/.minisig"},
      // No path: libcurl asks for "/".
      {"http://h", "http://h/.minisig"},
      {"http://h?x=1", "http://h/.minisig?x=1"},
      {"http://u:p@h#f", "http://u:p@h/.minisig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    EXPECT_EQ(SignatureUrl(c.image), c.signature);
  }
}

// The leading Get and URL are dropped when they match the URL the message already names, password
// mask included. A cause that names another URL, or none, is kept whole.
TEST(SignatureFetchError, NamesTheUrlOnce) {
  const std::string url = "http://u:***@h/a.img.minisig";
  struct Case { const char* cause; std::string text; };
  const Case cases[] = {
      {"Get \"http://u:***@h/a.img.minisig\": unexpected HTTP status 404 Not Found",
       "image signature: cannot fetch " + url + ": unexpected HTTP status 404 Not Found"},
      // After a redirect the download names the URL it ended at: kept.
      {"Get \"http://other/x\": unexpected HTTP status 404 Not Found",
       "image signature: cannot fetch " + url + ": Get \"http://other/x\": unexpected HTTP status 404 Not Found"},
      {"SSL_CERT_FILE: open /x: no such file or directory",
       "image signature: cannot fetch " + url + ": SSL_CERT_FILE: open /x: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    EXPECT_EQ(SignatureFetchError(url, base::Error(c.cause)).text, c.text);
  }
}

// Keys and signatures the real minisign made, and the image they sign.
class SignatureCheckTest : public testing::Test {
 protected:
  void SetUp() override {
    vendor_ = MakeMinisignKey(dir_.path(), "vendor");
    other_ = MakeMinisignKey(dir_.path(), "other");
    image_ = WriteFile(dir_ / "image.img", "the new image");
    trusted_ = minisign::ReadTrustedKeys(KeyDir({vendor_}));
    // If vendor's key did not load, later refusals would be for an unknown key instead of the
    // reason under test. A fatal failure in SetUp keeps the test body from running.
    ASSERT_EQ(trusted_.keys.size(), 1u);
  }

  // A directory holding the public keys of `keys`, each as <name>.pub.
  std::string KeyDir(const std::vector<MinisignKey>& keys) {
    // The counter gives each call its own directory (keys1, keys2, ...), so the keys of one call
    // do not mix with those of another.
    const std::string dir = dir_ / ("keys" + std::to_string(++dirs_));
    std::filesystem::create_directory(dir);
    // Files are named by position, 0.pub then 1.pub, which lets a test tell by its path which key
    // was chosen.
    for (size_t i = 0; i < keys.size(); ++i) {
      std::filesystem::copy_file(keys[i].public_key, dir + "/" + std::to_string(i) + ".pub");
    }
    return dir;
  }

  // The BLAKE2b-512 of the file at `path`.
  static minisign::Blake2b512 Blake2bOf(const std::string& path) {
    // EXPECT and not ASSERT, because ASSERT returns without a value, which a function with a
    // result does not allow.
    auto hasher = minisign::Blake2b512Hasher::Load();
    EXPECT_TRUE(hasher) << hasher.error().text;
    const std::string bytes = ReadFile(path);
    hasher->Update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return hasher->Finish();
  }

  TempDir dir_;
  MinisignKey vendor_;
  MinisignKey other_;
  std::string image_;
  minisign::TrustedKeys trusted_;
  // How many directories KeyDir has made; it is raised before use, so numbering starts at 1.
  int dirs_ = 0;
};

TEST_F(SignatureCheckTest, AcceptsTheTrustedKeysSignatureOfExactlyThisImage) {
  // The tab inside the comment must come through signing and parsing unchanged, since the
  // signature covers the comment's exact text.
  auto signed_by = CheckSignatureFile(MinisignSign(vendor_, image_, "release 7\tof the vendor"), trusted_.keys);
  ASSERT_TRUE(signed_by) << signed_by.error().text;
  EXPECT_EQ(minisign::KeyIdText(signed_by->key.key.id), vendor_.id);
  // The path shows which key file matched, which the id alone does not when two files share one.
  EXPECT_EQ(signed_by->key.path, trusted_.keys[0].path);
  EXPECT_EQ(signed_by->signature.trusted_comment, "release 7\tof the vendor");
  auto verified = CheckImageSignature(*signed_by, Blake2bOf(image_));
  EXPECT_TRUE(verified) << verified.error().text;

  // One byte changed, anywhere.
  for (const std::string& changed : {std::string("The new image"), std::string("the new imagf"),
                                     std::string("the new image\n"), std::string("the new imag")}) {
    SCOPED_TRACE(changed);
    WriteFile(dir_ / "changed.img", changed);
    // The same signed_by serves for each changed file, as only the digest differs. The four texts
    // change the first letter, change the last, add a byte and drop one.
    auto mismatch = CheckImageSignature(*signed_by, Blake2bOf(dir_ / "changed.img"));
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().text, "image signature mismatch: the image is not what key " + vendor_.id + " signed");
  }
  // No digest must fail with its own text, so that it is not mistaken for an image that differs
  // from the signed one.
  auto none = CheckImageSignature(*signed_by, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "image signature: the download gave no BLAKE2b-512 digest");
}

TEST_F(SignatureCheckTest, RefusesEachBadSignatureFileBeforeTheImageIsNeeded) {
  const std::string good = MinisignSign(vendor_, image_, "release 7");
  std::string tampered = good;
  // The new text is as long as the old and the file is still well formed, so the refusal comes
  // from the global signature and not from the parser.
  tampered.replace(tampered.find("release 7"), 9, "release 8");
  std::string dropped_comment = good;
  // An empty trusted comment still parses; it is refused because the global signature covers the
  // original text.
  dropped_comment.replace(dropped_comment.find("release 7"), 9, "");
  const std::string by_other = MinisignSign(other_, image_, "release 7");
  // Signed by the trusted key, so the algorithm is the one reason left to refuse it.
  const std::string legacy = MinisignSign(vendor_, image_, "release 7", /*legacy=*/true);
  struct Case { const char* name; std::string file; std::string error; };
  const Case cases[] = {
      {"untrusted key", by_other, "image signature: key " + other_.id + " is not trusted"},
      {"trusted comment changed", tampered, "image signature: the trusted comment is not signed by key " + vendor_.id},
      {"trusted comment emptied", dropped_comment,
       "image signature: the trusted comment is not signed by key " + vendor_.id},
      {"legacy form", legacy,
       "image signature: key " + vendor_.id +
           " made a legacy signature (algorithm Ed), which would need the whole image in memory to check: sign the "
           "image with a current minisign (minisign -S, without -l)"},
      {"an HTML page", "<html><body>Not here</body></html>\n",
       "image signature: malformed signature file: line 1: does not start with \"untrusted comment: \""},
      {"empty", "", "image signature: malformed signature file: line 1: missing (the file is empty)"},
      {"a public key", ReadFile(vendor_.public_key),
       "image signature: malformed signature file: line 2: not the base64 of a minisign signature"},
      {"cut short", good.substr(0, good.find("\ntrusted comment") + 1),
       "image signature: malformed signature file: line 3: does not start with \"trusted comment: \""},
      {"just over the limit", good + std::string(kMaxSignatureBytes + 1 - good.size(), '\n'),
       "image signature: malformed signature file: larger than 4096 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto signed_by = CheckSignatureFile(c.file, trusted_.keys);
    ASSERT_FALSE(signed_by);
    EXPECT_EQ(signed_by.error().text, c.error);
  }
  // At the limit, trailing blank lines and all, it is still read.
  auto at_limit = CheckSignatureFile(good + std::string(kMaxSignatureBytes - good.size(), '\n'), trusted_.keys);
  // Exactly 4096 bytes are accepted, because the size test refuses only what is larger than the
  // limit.
  EXPECT_TRUE(at_limit) << at_limit.error().text;
}

TEST_F(SignatureCheckTest, AnyTrustedKeySigns) {
  const minisign::TrustedKeys both = minisign::ReadTrustedKeys(KeyDir({vendor_, other_}));
  // Both keys are trusted here, so a signature by either is accepted; the id check proves that it
  // is credited to the key that made it and not to the first in the list.
  for (const MinisignKey& key : {vendor_, other_}) {
    SCOPED_TRACE(key.id);
    auto signed_by = CheckSignatureFile(MinisignSign(key, image_, "release 7"), both.keys);
    ASSERT_TRUE(signed_by) << signed_by.error().text;
    EXPECT_EQ(minisign::KeyIdText(signed_by->key.key.id), key.id);
    EXPECT_TRUE(CheckImageSignature(*signed_by, Blake2bOf(image_)));
  }
}

// Key ids are only names: two trusted key files may carry one, and the key whose signature the
// trusted comment carries is the one that must have signed the image. A signature by an untrusted
// key that carries a trusted key's id is refused.
TEST_F(SignatureCheckTest, ATrustedIdOverAnotherKeySignsNothing) {
  const std::string dir = KeyDir({vendor_});
  // First in name order: the other key under the vendor's id.
  WriteFile(dir + "/00-forged.pub", WithKeyIdOf(ReadFile(other_.public_key), ReadFile(vendor_.public_key)));
  const minisign::TrustedKeys keys = minisign::ReadTrustedKeys(dir);
  // Both entries must be kept when the directory is read. Were keys with the same id merged, the
  // choice between them would not be tested.
  ASSERT_EQ(keys.keys.size(), 2u);
  // Holds whichever file is read first, since both carry the vendor's id.
  ASSERT_EQ(minisign::KeyIdText(keys.keys[0].key.id), vendor_.id);

  auto signed_by = CheckSignatureFile(MinisignSign(vendor_, image_, "release 7"), keys.keys);
  ASSERT_TRUE(signed_by) << signed_by.error().text;
  // The signer is the key under which the trusted comment verifies, so 0.pub must be chosen
  // whatever its place in the list.
  EXPECT_EQ(signed_by->key.path, dir + "/0.pub");
  EXPECT_TRUE(CheckImageSignature(*signed_by, Blake2bOf(image_)));

  // The reverse case: other's signature with the vendor's id written into it. The id finds the
  // trusted vendor key, but the global signature does not verify under that key, so the file is
  // refused before an image is needed.
  const std::string forged = WithKeyIdOf(MinisignSign(other_, image_, "release 7"), ReadFile(vendor_.public_key));
  auto refused = CheckSignatureFile(forged, trusted_.keys);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "image signature: the trusted comment is not signed by key " + vendor_.id);
}

TEST(TrustedKeysLog, SaysWhatWasSkippedAndWhetherSignaturesAreRequired) {
  // With signatures not required and nothing skipped, the log has no lines at all.
  minisign::TrustedKeys none;
  EXPECT_EQ(TrustedKeysLog("/k", none), std::vector<std::string>{});
  // A key file exists but cannot be used: signatures stay required, and the log says that updates
  // are refused. The skipped file comes first, which gives the reason before the result.
  minisign::TrustedKeys broken{.required = true, .keys = {}, .skipped = {"/k/a.pub: not a regular file"}};
  EXPECT_EQ(TrustedKeysLog("/k", broken),
            (std::vector<std::string>{"trusted key skipped: /k/a.pub: not a regular file",
                                      "image signatures required, but no key in /k can be used: every update is "
                                      "refused"}));
  // Id bytes are stored lowest first: 1, six zeros and 0xab print as AB00000000000001. The second
  // id prints as plain 2, without leading zeros.
  minisign::TrustedKeys two{.required = true,
                            .keys = {{"/k/a.pub", {{1, 0, 0, 0, 0, 0, 0, 0xab}, {}}},
                                     {"/k/b.pub", {{2, 0, 0, 0, 0, 0, 0, 0}, {}}}},
                            .skipped = {}};
  EXPECT_EQ(TrustedKeysLog("/k", two),
            std::vector<std::string>{"image signatures required: trusted keys AB00000000000001, 2 (/k)"});
}

}  // namespace
}  // namespace agent
