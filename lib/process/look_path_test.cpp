/*
 * Checks which file LookPath picks, against real files in temporary directories. The main test is
 * a table: for each row it fills directories a, b and cwd, rewrites the row's short search path
 * into real paths, enters cwd and compares the hit. Two smaller tests cover names that bypass the
 * search and the quoting in the error text.
 */
#include "process/look_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace process {
namespace {

// What a directory holds under the name "tool".
enum class Kind { kExecutable, kPlainFile, kOthersExecuteOnly, kDirectory, kLinkToExecutable, kLinkToDirectory };

struct Entry {
  const char* dir;  // "a", "b" or "cwd"
  Kind kind;
};

// Directories and links return early: opening a link for writing would reach its target, and chmod
// follows links too.
void Make(const std::filesystem::path& path, Kind kind) {
  namespace fs = std::filesystem;
  switch (kind) {
    case Kind::kDirectory: fs::create_directory(path); return;
    case Kind::kLinkToExecutable: fs::create_symlink("/bin/true", path); return;
    case Kind::kLinkToDirectory: fs::create_directory_symlink("/", path); return;
    default: break;
  }
  std::ofstream(path) << "#!/bin/sh\n";
  // chmod sets the mode exactly, whatever the umask took away at creation. 0601 leaves one execute
  // bit, the one for others: 0601 & 0111 is 0001, which is enough for LookPath.
  const mode_t mode = kind == Kind::kExecutable ? 0755 : kind == Kind::kPlainFile ? 0644 : 0601;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(LookPath, TakesTheFirstExecutableAlongThePath) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string search_path;  // "a", "b" and "cwd" stand for the directories
    const char* want;         // directory label of the hit, "." for the bare name, "" for none
  };
  using enum Kind;
  const std::vector<Case> cases = {
      {"first match wins", {{"a", kExecutable}, {"b", kExecutable}}, "a:b", "a"},
      {"directory skipped", {{"a", kDirectory}, {"b", kExecutable}}, "a:b", "b"},
      {"not executable skipped", {{"a", kPlainFile}, {"b", kExecutable}}, "a:b", "b"},
      {"any execute bit counts", {{"a", kOthersExecuteOnly}, {"b", kExecutable}}, "a:b", "a"},
      {"link to a program", {{"a", kLinkToExecutable}, {"b", kExecutable}}, "a:b", "a"},
      {"link to a directory skipped", {{"a", kLinkToDirectory}, {"b", kExecutable}}, "a:b", "b"},
      {"leading empty entry is the cwd", {{"cwd", kExecutable}, {"b", kExecutable}}, ":b", "."},
      {"trailing empty entry is the cwd", {{"cwd", kExecutable}}, "b:", "."},
      {"cwd searched in its place", {{"cwd", kExecutable}, {"b", kExecutable}}, "b::a", "b"},
      {"middle empty entry is the cwd", {{"cwd", kExecutable}, {"b", kExecutable}}, "a::b", "."},
      {"trailing slash in an entry", {{"a", kExecutable}}, "a/:b", "a"},
      {"nothing usable", {{"a", kPlainFile}, {"b", kDirectory}, {"cwd", kPlainFile}}, "a:b:", ""},
      {"empty PATH names no directory", {{"cwd", kExecutable}}, "", ""},
      {"cwd not searched without an empty entry", {{"cwd", kExecutable}}, "a:b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    for (const char* dir : {"a", "b", "cwd"}) std::filesystem::create_directory(root / dir);
    for (const Entry& entry : c.entries) Make(root.path() / entry.dir / "tool", entry.kind);
    // Each non-empty entry is a label, turned into that directory under root.
    std::string search_path;
    // Empty entries are copied as they are, since they are what several rows test: "a::b" becomes
    // "<root>/a::<root>/b". For "b:" the last round starts at the string's end, where substr gives
    // an empty entry, and the closing colon stays.
    for (size_t start = 0;;) {
      const size_t colon = c.search_path.find(':', start);
      const std::string entry = c.search_path.substr(start, colon == std::string::npos ? colon : colon - start);
      if (!entry.empty()) search_path += root.path().string() + "/" + entry;
      if (colon == std::string::npos) break;
      search_path += ':';
      start = colon + 1;
    }
    // Declared after `root`, so it is destroyed first, while the directory it entered still
    // exists.
    ScopedCwd cwd(root.path() / "cwd");

    std::expected<std::string, base::Error> found = LookPath("tool", search_path);
    if (std::string(c.want).empty()) {
      ASSERT_FALSE(found.has_value()) << *found;
      EXPECT_EQ(found.error().text, "exec: \"tool\": executable file not found in $PATH");
    } else {
      ASSERT_TRUE(found.has_value()) << found.error().text;
      // A hit through an empty entry comes back as plain "tool", without "./", and "a/" must not
      // give a doubled slash.
      EXPECT_EQ(*found, std::string(c.want) == "." ? "tool" : root / (std::string(c.want) + "/tool"));
    }
  }
}

TEST(LookPath, UsesANameWithASlashUnchecked) {
  // The search path is a real one, yet it plays no part: the slash alone decides, so a missing
  // file and a name ending in a slash come back as given.
  for (const char* name : {"./tool", "/no/such/tool", "sub/tool", "/bin/sh", "tools/"}) {
    SCOPED_TRACE(name);
    std::expected<std::string, base::Error> found = LookPath(name, "/bin:/usr/bin");
    ASSERT_TRUE(found.has_value()) << found.error().text;
    EXPECT_EQ(*found, name);
  }
}

TEST(LookPath, QuotesTheNameWhenNotFound) {
  struct Case {
    const char* name;
    const char* want;
  };
  for (const Case& c : {
           Case{"tessald-no-such-tool", "exec: \"tessald-no-such-tool\": executable file not found in $PATH"},
           Case{"say \"hi\"", "exec: \"say \\\"hi\\\"\": executable file not found in $PATH"},
           Case{"tab\there", "exec: \"tab\\there\": executable file not found in $PATH"},
           Case{"", "exec: \"\": executable file not found in $PATH"},
       }) {
    SCOPED_TRACE(c.name);
    // An existing but empty directory makes the search loop run and miss. The empty name joins to
    // the directory itself, which is refused for being a directory.
    TempDir empty;
    std::expected<std::string, base::Error> found = LookPath(c.name, empty.path().string());
    ASSERT_FALSE(found.has_value()) << *found;
    EXPECT_EQ(found.error().text, c.want);
  }
}

}  // namespace
}  // namespace process
