#include "digest/sha256.h"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace digest {
namespace {

// Whether any mapping of this process comes from a file whose name holds `name`.
bool Mapped(const std::string& name) {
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
  EXPECT_FALSE(Mapped("libnettle"));
}

TEST(Sha256OfFile, FailsWithTheFilesError) {
  TempDir dir;
  const std::string missing = dir / "missing";
  const std::string link = dir / "link";
  ASSERT_EQ(::symlink(WriteFile(dir / "target", "x").c_str(), link.c_str()), 0);
  struct Case {
    std::string path;
    std::string error;
  };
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
