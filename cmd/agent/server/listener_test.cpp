/*
 * Runs NewListener on real sockets in a temporary directory and checks the file's type, mode and
 * owner, the directories made, the umask afterwards and the error texts. The fixture sets the
 * umask to 022 before a test and puts the old one back after it, so the expected modes do not
 * depend on the environment. The socket is given to uid 0, so tests that expect a listener need a
 * process allowed to do that. ListenBacklog is tested apart, on small files written for it.
 */
#include "agent/server/listener.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace agent {
namespace {

// umask() returns the old mask only while setting a new one, so this sets 0 for a moment and then
// puts the value back.
mode_t CurrentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// True when something is listening at the path; a socket file that no process listens on refuses
// the connection.
bool Connects(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds, so the last byte stays zero and ends the
  // string.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

class NewListenerTest : public testing::Test {
 protected:
  void SetUp() override { saved_umask_ = ::umask(022); }
  void TearDown() override { ::umask(saved_umask_); }
  TempDir dir;

 private:
  mode_t saved_umask_ = 0;
};

TEST_F(NewListenerTest, MakesTheSocketOwnedByRootAndOurGroupWithMode0640) {
  const std::string socket_dir = dir / "run/tessald";
  auto listener = NewListener(socket_dir, "tessald.sock");
  ASSERT_TRUE(listener.has_value()) << listener.error().text;
  EXPECT_EQ(listener->path(), socket_dir + "/tessald.sock");

  struct stat file {};
  ASSERT_EQ(::stat(listener->path().c_str(), &file), 0);
  EXPECT_TRUE(S_ISSOCK(file.st_mode));
  EXPECT_EQ(file.st_mode & 07777, 0640u);
  EXPECT_EQ(file.st_uid, 0u);
  EXPECT_EQ(file.st_gid, ::getgid());
  EXPECT_EQ(CurrentUmask(), 022u) << "umask must be restored";

  struct stat made {};
  ASSERT_EQ(::stat(socket_dir.c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 07777, 0750u);
  // The parent is made by the same call with the same mode; the fixture's 022 takes nothing away,
  // as 0750 & ~022 is still 0750.
  ASSERT_EQ(::stat((dir / "run").c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 07777, 0750u);

  EXPECT_TRUE(Connects(listener->path()));
  const int flags = ::fcntl(listener->fd(), F_GETFL);
  EXPECT_TRUE(flags & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(listener->fd(), F_GETFD) & FD_CLOEXEC);
}

TEST_F(NewListenerTest, InheritedUmaskNarrowsANewDirectory) {
  ::umask(077);
  auto listener = NewListener(dir / "private", "tessald.sock");
  ::umask(022);
  ASSERT_TRUE(listener.has_value()) << listener.error().text;
  struct stat made {};
  ASSERT_EQ(::stat((dir / "private").c_str(), &made), 0);
  // mkdir applies the inherited umask: 0750 & ~077 = 0700.
  EXPECT_EQ(made.st_mode & 07777, 0700u);
}

TEST_F(NewListenerTest, LeavesAnExistingDirectoryAsItIs) {
  const std::string socket_dir = dir / "existing";
  // 0711 differs from the 0750 a new directory would get, and the umask leaves it whole, so a
  // change made by NewListener would show.
  ASSERT_EQ(::mkdir(socket_dir.c_str(), 0711), 0);
  auto listener = NewListener(socket_dir, "tessald.sock");
  ASSERT_TRUE(listener.has_value()) << listener.error().text;
  struct stat existing {};
  ASSERT_EQ(::stat(socket_dir.c_str(), &existing), 0);
  EXPECT_EQ(existing.st_mode & 07777, 0711u);
}

TEST_F(NewListenerTest, ReplacesAStaleSocketFile) {
  const std::string socket_dir = dir / "run";
  // A killed daemon leaves its socket file behind: a child makes the listener and is killed with
  // it open, so nothing of ours closes it or removes the file.
  const pid_t child = ::fork();
  if (child == 0) {
    auto listener = NewListener(socket_dir, "tessald.sock");
    // SIGKILL cannot be caught, so no destructor runs and the socket file stays. Reaching _exit
    // instead means that listening failed, which the parent tells from the wait status.
    if (listener) ::kill(::getpid(), SIGKILL);
    ::_exit(1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  // Once the child has been waited for, its socket is closed, so the probe below finds the file
  // without a listener.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child could not listen";
  const std::string stale_path = socket_dir + "/tessald.sock";
  ASSERT_TRUE(std::filesystem::exists(stale_path));
  EXPECT_FALSE(Connects(stale_path));

  auto fresh = NewListener(socket_dir, "tessald.sock");
  ASSERT_TRUE(fresh.has_value()) << fresh.error().text;
  EXPECT_TRUE(Connects(fresh->path()));
}

TEST_F(NewListenerTest, ReportsWhatStandsInTheWay) {
  struct Case { const char* name; std::string dir; const char* file; std::string want; };
  ASSERT_EQ(::mkdir((dir / "with-dir").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "with-dir/tessald.sock").c_str(), 0755), 0);
  std::ofstream(dir / "plain-file") << "x";
  // On Linux, unlink on a directory fails with "is a directory". For plain-file/run the recursion
  // reaches plain-file first, so the error names the parent and not the directory that was asked
  // for.
  const Case cases[] = {
      {"directory at the socket path", dir / "with-dir", "tessald.sock",
       "unlink " + (dir / "with-dir/tessald.sock") + ": is a directory"},
      {"socket dir is a regular file", dir / "plain-file", "tessald.sock",
       "mkdir " + (dir / "plain-file") + ": not a directory"},
      {"parent is a regular file", dir / "plain-file/run", "tessald.sock",
       "mkdir " + (dir / "plain-file") + ": not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto listener = NewListener(c.dir, c.file);
    ASSERT_FALSE(listener.has_value());
    EXPECT_EQ(listener.error().text, c.want);
    // These failures happen before the umask is narrowed, so it must still be the fixture's.
    EXPECT_EQ(CurrentUmask(), 022u);
  }
}

TEST_F(NewListenerTest, ClosingRemovesTheSocketFile) {
  auto listener = NewListener(dir / "run", "tessald.sock");
  ASSERT_TRUE(listener.has_value());
  const std::string path = listener->path();
  ASSERT_TRUE(std::filesystem::exists(path));
  listener->Close();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(listener->is_open());
}

TEST(ListenBacklog, ReadsTheKernelLimit) {
  TempDir dir;
  struct Case { const char* content; int want; };
  // 100000 is cut to 65535, while 0, empty text and junk fall back to 128, as the absent file does
  // below.
  const Case cases[] = {{"4096\n", 4096}, {"0\n", 128}, {"", 128}, {"100000\n", 65535}, {"junk", 128}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    std::ofstream(dir / "somaxconn", std::ios::trunc) << c.content;
    EXPECT_EQ(ListenBacklog(dir / "somaxconn"), c.want);
  }
  EXPECT_EQ(ListenBacklog(dir / "absent"), 128);
}

}  // namespace
}  // namespace agent
