#include "bootenv/env_block.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/files.h"
#include "support/temp_dir.h"

namespace bootenv {
namespace {

// What grub-editenv lists for the block file at `path`.
std::string GrubEditenvList(const std::string& path) {
  std::string out;
  FILE* pipe = ::popen(("grub-editenv '" + path + "' list").c_str(), "r");
  if (pipe == nullptr) return "<popen failed>";
  char buffer[256];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  if (::pclose(pipe) != 0) out += "<grub-editenv failed>";
  return out;
}

// Blocks written by GRUB's own tool read back with the same variables, and blocks we format read
// the same in GRUB's tool: values with the characters GRUB escapes included.
TEST(EnvBlock, AgreesWithGrubEditenv) {
  TempDir dir;
  const std::string path = dir / "grubenv";
  ASSERT_EQ(std::system(("grub-editenv '" + path + "' create && grub-editenv '" + path +
                         "' set saved_entry=B 'odd=a\\b' 'two=line\nbreak' empty= tessald_trial=B")
                            .c_str()),
            0);
  const auto parsed = ParseEnvBlock(ReadFile(path));
  ASSERT_TRUE(parsed) << parsed.error().text;
  EXPECT_EQ(parsed->size(), 1024u);
  EXPECT_EQ(parsed->Get("saved_entry"), "B");
  EXPECT_EQ(parsed->Get("odd"), "a\\b");
  EXPECT_EQ(parsed->Get("two"), "line\nbreak");
  EXPECT_EQ(parsed->Get("tessald_trial"), "B");
  EXPECT_EQ(parsed->Get("missing"), "");

  const auto bytes = FormatEnvBlock(*parsed);
  ASSERT_TRUE(bytes) << bytes.error().text;
  EXPECT_EQ(*bytes, ReadFile(path)) << "formatting what grub-editenv wrote gives its bytes back";
  EnvBlock changed = *parsed;
  changed.Set("saved_entry", "A");
  changed.Unset("tessald_trial");
  changed.Set("new", "x\\y");
  WriteFile(path, *FormatEnvBlock(changed));
  EXPECT_EQ(GrubEditenvList(path), "saved_entry=A\nodd=a\\b\ntwo=line\nbreak\nempty=\nnew=x\\y\n");
}

TEST(EnvBlock, RefusesWhatIsNotABlockOrDoesNotFit) {
  EXPECT_FALSE(ParseEnvBlock(""));
  EXPECT_FALSE(ParseEnvBlock(std::string(1024, '#')));
  EXPECT_FALSE(ParseEnvBlock("# GRUB Environment Block"));  // the header's newline is missing

  // The header lines take 94 bytes, each of these variables 16.
  EnvBlock block(128);
  block.Set("tessald_trial", "B");
  block.Set("tessald_tries", "3");
  ASSERT_TRUE(FormatEnvBlock(block));
  EXPECT_EQ(FormatEnvBlock(block)->size(), 128u);
  block.Set("tessald_fails", "A");
  const auto too_big = FormatEnvBlock(block);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().text, "the variables need 142 bytes; the environment block has 128");
}

TEST(EnvBlock, SkipsCommentsAndLinesWithoutAName) {
  std::string bytes = std::string(kHeader) + "# a comment=x\nno-equals\n=value\na=1\n";
  bytes.resize(1024, '#');
  const auto parsed = ParseEnvBlock(bytes);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->variables().size(), 1u);
  EXPECT_EQ(parsed->Get("a"), "1");
}

}  // namespace
}  // namespace bootenv
