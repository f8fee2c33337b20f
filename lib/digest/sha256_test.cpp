/*
 * Checks digests against known values, and checks when the library is loaded by searching this
 * process's memory mappings for its name. The mapping tests only mean something in a binary that
 * does not link Nettle itself, so they assert that first.
 */
#include "digest/sha256.h"

#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace digest {
namespace {

// Whether any mapping of this process comes from a file whose name holds `name`.
bool Mapped(const std::string& name) {
  // The kernel writes this text afresh for each open, so a call sees the mappings of that moment.
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find(name) != std::string::npos;
}

TEST(Sha256OfFile, MatchesTheStandardsVectors) {
  TempDir dir;
  struct Case {
    std::string content;
    const char* hex;
  };
  // The last one spans many reads.
  for (const Case& c : {
           // The empty file ends at the first read, so Finish runs without an Update. The million
           // bytes fill seven chunks of 131072 and leave 82496 for an eighth.
           Case{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
           Case{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
           Case{std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
       }) {
    SCOPED_TRACE(c.content.size());
    const std::string path = WriteFile(dir / "image", c.content);
    auto digest = Sha256OfFile(path);
    ASSERT_TRUE(digest) << digest.error().text;
    EXPECT_EQ(HexText(*digest), c.hex);
  }
}

TEST(Sha256OfFile, LeavesNoHashingLibraryMapped) {
  ASSERT_FALSE(Mapped("libnettle")) << "this test binary must not link Nettle";
  TempDir dir;
  auto digest = Sha256OfFile(WriteFile(dir / "image", "bytes"));
  ASSERT_TRUE(digest) << digest.error().text;
  // The hasher was local to Sha256OfFile, so its library must be closed by the time the digest is
  // returned.
  EXPECT_FALSE(Mapped("libnettle"));
}

// Bytes that arrive in pieces of any size, as a download's do, give the digest of the whole.
TEST(Sha256Hasher, PiecesOfAnySizeGiveTheDigestOfTheWhole) {
  const std::string whole(1000000, 'a');
  const auto bytes = [](std::string_view text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  // SHA-256 works on blocks of 64 bytes, so 63, 64 and 65 fall just short of, on and just past a
  // block's edge; 131072 is the chunk Sha256OfFile reads.
  for (size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{131072}, whole.size()}) {
    SCOPED_TRACE(piece);
    auto hasher = Sha256Hasher::Load();
    ASSERT_TRUE(hasher) << hasher.error().text;
    // substr shortens the last piece: with pieces of 63, the final one starts at 999999 and holds
    // a single byte.
    for (size_t at = 0; at < whole.size(); at += piece) hasher->Update(bytes(std::string_view(whole).substr(at, piece)));
    EXPECT_EQ(HexText(hasher->Finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // Finish starts again from nothing.
    hasher->Update(bytes("abc"));
    EXPECT_EQ(HexText(hasher->Finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  }
}

TEST(Sha256Hasher, MapsNettleOnlyWhileItLives) {
  ASSERT_FALSE(Mapped("libnettle")) << "this test binary must not link Nettle";
  {
    auto hasher = Sha256Hasher::Load();
    ASSERT_TRUE(hasher) << hasher.error().text;
    EXPECT_TRUE(Mapped("libnettle"));
    // The move must carry the library along: both hashers are destroyed at the closing brace, but
    // only `moved` still has a handle to close. The empty Update shows that it can still call into
    // Nettle.
    Sha256Hasher moved = std::move(*hasher);
    moved.Update({});
  }
  EXPECT_FALSE(Mapped("libnettle"));
}

TEST(Sha256OfFile, FailsWithTheFilesError) {
  TempDir dir;
  const std::string missing = dir / "missing";
  const std::string link = dir / "link";
  // The link's target exists, so the error can only come from refusing to follow the link.
  ASSERT_EQ(::symlink(WriteFile(dir / "target", "x").c_str(), link.c_str()), 0);
  struct Case {
    std::string path;
    std::string error;
  };
  // The first two fail in open. A directory opens and fails at the first read, so its error starts
  // with "read".
  for (const Case& c : {
           Case{missing, "open " + missing + ": no such file or directory"},
           Case{link, "open " + link + ": too many levels of symbolic links"},
           Case{dir.path().string(), "read " + dir.path().string() + ": is a directory"},
       }) {
    SCOPED_TRACE(c.path);
    auto digest = Sha256OfFile(c.path);
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().text, c.error);
  }
}

}  // namespace
}  // namespace digest
