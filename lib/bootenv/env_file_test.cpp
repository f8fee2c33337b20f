/*
 * Runs EnvFile against real files in a temporary directory: rewriting a block that grub-editenv
 * made, creating one that is missing, and the error text for paths that cannot be used. Results
 * are checked by reading the file again by its path, so they show what reached the file and not
 * just what the object holds.
 */
#include "bootenv/env_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "bootenv/state_layout.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace bootenv {
namespace {

// Gives 0 when the path cannot be examined.
ino_t Inode(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class EnvFileTest : public ::testing::Test {
 protected:
  // Declared before path_, whose initializer uses it: members are initialized in declaration
  // order.
  TempDir dir_;
  std::string path_ = dir_ / "grubenv";
};

// GRUB writes the block onto the sectors it found: the file must stay the same file, same size.
TEST_F(EnvFileTest, WritesInPlace) {
  ASSERT_EQ(std::system(("grub-editenv '" + path_ + "' create && grub-editenv '" + path_ + "' set saved_entry=A").c_str()), 0);
  const ino_t inode = Inode(path_);
  auto file = EnvFile::Open(path_, EnvFile::Missing::kCreate);
  ASSERT_TRUE(file) << file.error().text;
  EXPECT_EQ(file->block().Get("saved_entry"), "A");
  EnvBlock block = file->block();
  block.Set("saved_entry", "B");
  ASSERT_TRUE(file->Write(block));
  EXPECT_EQ(Inode(path_), inode);
  const std::string bytes = ReadFile(path_);
  EXPECT_EQ(bytes.size(), 1024u);
  // Works while `file` still holds the lock, because ReadEnvFile takes none and flock does not
  // stop plain reads.
  EXPECT_EQ(ReadEnvFile(path_)->Get("saved_entry"), "B");
}

TEST_F(EnvFileTest, CreatesAMissingBlock) {
  auto file = EnvFile::Open(path_, EnvFile::Missing::kCreate);
  ASSERT_TRUE(file) << file.error().text;
  // The new block may list names, as long as their values are empty.
  for (const auto& [name, value] : file->block().variables()) EXPECT_EQ(value, "") << name;
  EXPECT_EQ(ReadFile(path_), *FormatStateFirst(EnvBlock()));
}

TEST_F(EnvFileTest, SaysWhyABlockCannotBeUsed) {
  struct Case {
    const char* name;
    // Puts something unusable at `path` and returns the path to open.
    std::string (*prepare)(const std::string& path);
    std::string want;
  };
  const Case cases[] = {
      {"damaged", [](const std::string& p) { return WriteFile(p, std::string(1024, 'x')); },
       " is not a GRUB environment block: no GRUB environment block header"},
      {"directory", [](const std::string& p) { ::mkdir(p.c_str(), 0755); return p; }, ": is a directory"},
      {"symbolic link",
       [](const std::string& p) {
         WriteFile(p + ".real", *FormatEnvBlock(EnvBlock()));
         ::symlink((p + ".real").c_str(), p.c_str());
         return p;
       },
       ": too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = c.prepare(dir / "grubenv");
    // kCreate does not help in these cases: something is at the path, so the open fails with an
    // error other than ENOENT, or succeeds and the parser rejects the bytes.
    const auto file = EnvFile::Open(path, EnvFile::Missing::kCreate);
    ASSERT_FALSE(file);
    EXPECT_TRUE(file.error().text.ends_with(c.want)) << file.error().text;
  }
  const std::string why = "open " + path_ + ": no such file or directory";
  const auto read = ReadEnvFile(path_);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text, why);
  const auto opened = EnvFile::Open(path_, EnvFile::Missing::kFail);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text, why);
  // Neither the read nor the kFail open may leave a file behind.
  EXPECT_FALSE(Exists(path_));
}

}  // namespace
}  // namespace bootenv
