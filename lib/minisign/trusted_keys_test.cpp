/*
 * Lays out key directories of many kinds on disk and checks what ReadTrustedKeys makes of each:
 * whether signatures are required, which ids are trusted and which texts explain the skipped
 * entries. A table covers what root can see in one directory that is rebuilt for each case. Two
 * further tests cover a broken link higher up the path and a directory that may not be read, the
 * latter in a child process that has given up root.
 */
#include "minisign/trusted_keys.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/minisign_tool.h"
#include "support/temp_dir.h"

namespace minisign {
namespace {

// Every kind of directory and entry, and whether updates must then be signed by which keys.
TEST(ReadTrustedKeys, RequiresSignaturesOnceAnyKeyFileIsThere) {
  TempDir made;
  const MinisignKey first = MakeMinisignKey(made.path(), "first");
  const MinisignKey second = MakeMinisignKey(made.path(), "second");
  TempDir root;
  const std::string dir = root / "trusted-keys";
  struct Case {
    const char* name;
    // Called from the loop below, after the previous layout is gone; the lambdas capture by
    // reference, so what they use has to outlive that loop.
    std::function<void()> lay_out;  // run with `dir` missing
    bool required;
    std::vector<std::string> ids;
    std::vector<std::string> skipped;
  };
  const auto key_dir = [&] { std::filesystem::create_directory(dir); };
  const auto copy = [&](const MinisignKey& key, const std::string& name) {
    std::filesystem::copy_file(key.public_key, dir + "/" + name);
  };
  const Case cases[] = {
      {"no directory", [] {}, false, {}, {}},
      {"an empty directory", key_dir, false, {}, {}},
      {"no file named *.pub",
       [&] {
         key_dir();
         copy(first, "first.pub.bak");
         copy(first, "README");
         // The suffix alone is not taken as a key file: the name has to be longer than the 4
         // characters of ".pub".
         copy(first, ".pub");
       },
       false, {}, {}},
      {"one key", [&] { key_dir(); copy(first, "vendor.pub"); }, true, {first.id}, {}},
      {"two keys, in file-name order",
       [&] {
         key_dir();
         // `second` gets the earlier file name, so the expected ids run second, first: the file
         // names set the order, not the keys.
         copy(second, "a.pub");
         copy(first, "b.pub");
       },
       true, {second.id, first.id}, {}},
      {"the same key twice", [&] { key_dir(); copy(first, "a.pub"); copy(first, "b.pub"); }, true, {first.id}, {}},
      {"a key through a symbolic link",
       [&] {
         key_dir();
         // open follows the link and fstat then sees a regular file, so a linked key counts like a
         // copied one.
         std::filesystem::create_symlink(first.public_key, dir + "/linked.pub");
       },
       true, {first.id}, {}},
      {"unusable entries beside a key",
       [&] {
         key_dir();
         copy(first, "good.pub");
         WriteFile(dir + "/empty.pub", "");
         WriteFile(dir + "/junk.pub", "junk\n");
         WriteFile(dir + "/secret.pub", ReadFile(first.secret_key));
         // The key in front is good and the parser allows blank lines after it, so only the size
         // limit refuses this file.
         WriteFile(dir + "/huge.pub", ReadFile(first.public_key) + std::string(5000, '\n'));
         // A directory can be opened for reading, so it is the file type check that refuses this
         // one, not open.
         std::filesystem::create_directory(dir + "/dir.pub");
         // Nothing has this FIFO open for writing, so a plain open for reading would hang the
         // test; ReadKeyFile opens with O_NONBLOCK and then refuses the type.
         ASSERT_EQ(::mkfifo((dir + "/fifo.pub").c_str(), 0600), 0);
         // Made last but reported first, because the skipped texts follow file-name order.
         std::filesystem::create_symlink(dir + "/gone", dir + "/dangling.pub");
       },
       true, {first.id},
       {"open " + dir + "/dangling.pub: no such file or directory", dir + "/dir.pub: not a regular file",
        dir + "/empty.pub: not a minisign public key: line 1: missing (the file is empty)",
        dir + "/fifo.pub: not a regular file", dir + "/huge.pub: larger than 4096 bytes",
        dir + "/junk.pub: not a minisign public key: line 1: does not start with \"untrusted comment: \"",
        dir + "/secret.pub: not a minisign public key: line 2: not the base64 of a minisign public key"}},
      // A broken key file still means the operator wants signed images: nothing is trusted.
      {"only a broken key file", [&] { key_dir(); WriteFile(dir + "/vendor.pub", "junk\n"); }, true, {},
       {dir + "/vendor.pub: not a minisign public key: line 1: does not start with \"untrusted comment: \""}},
      {"a file where the directory belongs", [&] { std::filesystem::copy_file(first.public_key, dir); }, true, {},
       {"open " + dir + ": not a directory"}},
      // A link to nothing is something put there (a key directory not mounted yet): never "no keys".
      {"a symbolic link to nothing", [&] { std::filesystem::create_symlink(root / "gone", dir); }, true, {},
       {"open " + dir + ": " + dir + " is a symbolic link to \"" + (root / "gone") + "\", which does not exist"}},
      {"a symbolic link to a key directory",
       [&] {
         std::filesystem::create_directory(root / "keys");
         std::filesystem::copy_file(first.public_key, root / "keys/vendor.pub");
         std::filesystem::create_symlink(root / "keys", dir);
       },
       true, {first.id}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // If `dir` is a symbolic link, remove_all takes away the link and not what it points to, which
    // is why "keys" is removed on its own below.
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(root / "keys");
    c.lay_out();
    const TrustedKeys keys = ReadTrustedKeys(dir);
    EXPECT_EQ(keys.required, c.required);
    EXPECT_EQ(KeyIds(keys), c.ids);
    // Compares order as well as content, so a new unusable entry needs its text at its sorted
    // place.
    EXPECT_EQ(keys.skipped, c.skipped);
    // rfind from position 0 tests for a prefix: the path is the one under `dir`, even where a link
    // leads elsewhere.
    for (const TrustedKey& key : keys.keys) EXPECT_EQ(key.path.rfind(dir + "/", 0), 0u) << key.path;
  }
}

// A directory above the key directory that links to nothing hides the keys as surely.
TEST(ReadTrustedKeys, RequiresSignaturesBelowALinkToNothing) {
  TempDir root;
  std::filesystem::create_symlink(root / "unmounted", root / "etc");
  const std::string dir = root / "etc/trusted-keys";
  // opendir reports only that something is missing. The search for the cause starts at the full
  // path, finds no link there, goes up to "etc" and names that one in the text.
  const TrustedKeys keys = ReadTrustedKeys(dir);
  EXPECT_TRUE(keys.required);
  EXPECT_TRUE(keys.keys.empty());
  EXPECT_EQ(keys.skipped, std::vector<std::string>{"open " + dir + ": " + (root / "etc") + " is a symbolic link to \"" +
                                                   (root / "unmounted") + "\", which does not exist"});
}

// A directory the reader may not list may hold keys: signatures stay required. Root lists any
// directory, so the reader here is nobody.
TEST(ReadTrustedKeys, RequiresSignaturesWhenTheDirectoryCannotBeRead) {
  ASSERT_EQ(::geteuid(), 0u) << "the daemon reads the keys as root";
  TempDir root;
  // Lets other users pass through the parent, so that the refusal comes from the 0700 of `dir`
  // itself.
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  const std::string dir = root / "trusted-keys";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // Giving up root cannot be undone within a process, so a child does it and the test process
  // stays root.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ends[0]);
    // The group goes first: after setuid the child would no longer be allowed to change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const TrustedKeys keys = ReadTrustedKeys(dir);
    std::string said = keys.required ? "required" : "not required";
    for (const std::string& skipped : keys.skipped) said += "\n" + skipped;
    const bool whole = ::write(ends[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
    ::_exit(whole ? 0 : 3);
  }
  ::close(ends[1]);
  std::string said;
  char buffer[512];
  // read returns 0 only when no write end is left open: the parent closed its copy above, and the
  // child's goes when it exits.
  for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
  ::close(ends[0]);
  int status = 0;
  // Waiting comes after reading to the end, so the child can never be stuck on a full pipe while
  // the parent waits for it.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The raw status holds the exit code in its second byte: 512 means code 2, root not given up,
  // and 768 means code 3, a failed or short write.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(said, "required\nopen " + dir + ": permission denied");
}

}  // namespace
}  // namespace minisign
