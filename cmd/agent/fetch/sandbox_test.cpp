// The helper's sandbox applied in a child of the test, as the daemon and the helper apply it: the
// child becomes nobody (as the daemon makes the helper) and confines itself, then tries one thing.
#include "agent/fetch/sandbox.h"

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "agent/fetch/helper_user.h"
#include "process/identity.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

constexpr int kRefused = 0;
constexpr int kAllowed = 1;
constexpr int kSetupFailed = 2;

// How the child ended: "refused", "allowed", "killed by signal N", or what went wrong.
std::string TryInSandbox(const std::function<bool()>& attempt, bool file_system_only = false) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (process::BecomeUnprivileged({kNobody, kNogroup}) != 0) ::_exit(kSetupFailed);
    const bool confined = file_system_only ? RestrictFileSystem().has_value() : ApplySandbox().has_value();
    if (!confined) ::_exit(kSetupFailed);
    ::_exit(attempt() ? kAllowed : kRefused);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return "fork or wait failed";
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  switch (WEXITSTATUS(status)) {
    case kRefused: return "refused";
    case kAllowed: return "allowed";
    default: return "sandbox could not be set up";
  }
}

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the sandbox starts from root, as the daemon's child does";
    // Open to everyone, so that only the sandbox can refuse what nobody tries here.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
    WriteFile(existing_, "left alone", 0666);
  }

  TempDir dir_;
  std::string existing_ = dir_ / "existing";
};

TEST_F(SandboxTest, WritingFilesStartingProgramsAndTakingRightsBackAreRefused) {
  const std::string killed = "killed by signal " + std::to_string(SIGSYS);
  const std::string created = dir_ / "created";
  struct Case {
    const char* what;
    std::function<bool()> attempt;
    std::string want;
  };
  const Case cases[] = {
      {"open for write", [&] { return ::open(existing_.c_str(), O_WRONLY | O_CLOEXEC) >= 0; }, "refused"},
      {"open to truncate", [&] { return ::open(existing_.c_str(), O_RDONLY | O_TRUNC | O_CLOEXEC) >= 0; }, "refused"},
      {"create", [&] { return ::open(created.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644) >= 0; }, "refused"},
      {"unlink", [&] { return ::unlink(existing_.c_str()) == 0; }, "refused"},
      {"rename", [&] { return ::rename(existing_.c_str(), created.c_str()) == 0; }, "refused"},
      {"a Unix socket", [] { return ::socket(AF_UNIX, SOCK_STREAM, 0) >= 0; }, "refused"},
      {"exec", [] {
         char* const argv[] = {const_cast<char*>("true"), nullptr};
         return ::execve("/bin/true", argv, nullptr) == 0;
       }, killed},
      {"setuid(0)", [] { return ::syscall(SYS_setuid, 0) == 0; }, killed},
      {"ptrace", [] { return ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0; }, killed},
      {"a process of its own", [] { return ::fork() >= 0; }, killed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(TryInSandbox(c.attempt), c.want);
  }
  EXPECT_EQ(ReadFile(existing_), "left alone");
  EXPECT_FALSE(Exists(created));
}

// The helper's user may be shared with other services: the helper signals its own threads only.
TEST_F(SandboxTest, SignalsReachTheHelpersOwnThreadsAndNoOtherProcessOfItsUser) {
  // Another process of the same user, which that user may signal outside the sandbox.
  const pid_t neighbour = ::fork();
  if (neighbour == 0) {
    if (process::BecomeUnprivileged({kNobody, kNogroup}) == 0) ::pause();
    ::_exit(kSetupFailed);
  }
  ASSERT_GT(neighbour, 0);
  struct Case {
    const char* what;
    std::function<bool()> attempt;
    std::string want;
  };
  const Case cases[] = {
      {"tgkill to another process", [&] { return ::syscall(SYS_tgkill, neighbour, neighbour, 0) == 0; }, "refused"},
      {"tkill to another process", [&] { return ::syscall(SYS_tkill, neighbour, 0) == 0; }, "refused"},
      {"kill to another process", [&] { return ::kill(neighbour, 0) == 0; }, "refused"},
      {"tgkill to itself", [] { return ::syscall(SYS_tgkill, ::getpid(), ::gettid(), 0) == 0; }, "allowed"},
      {"tkill to itself", [] { return ::syscall(SYS_tkill, ::gettid(), 0) == 0; }, "allowed"},
      {"a signal to another of its threads", [] {
         pthread_t thread;
         if (::pthread_create(&thread, nullptr, [](void*) -> void* { ::usleep(100000); return nullptr; }, nullptr) != 0) {
           return false;
         }
         const bool sent = ::pthread_kill(thread, 0) == 0;
         return ::pthread_join(thread, nullptr) == 0 && sent;
       }, "allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(TryInSandbox(c.attempt), c.want);
  }
  // Still there to be signalled: no attempt above reached it.
  EXPECT_EQ(::kill(neighbour, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(neighbour, &status, 0), neighbour);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST_F(SandboxTest, WhatADownloadNeedsStaysAllowed) {
  struct Case {
    const char* what;
    std::function<bool()> attempt;
  };
  const Case cases[] = {
      {"read the name service's files", [] { return ::open("/etc/hosts", O_RDONLY | O_CLOEXEC) >= 0; }},
      {"an Internet socket", [] { return ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0) >= 0; }},
      {"write to a descriptor it was given", [] { return ::write(2, "", 0) == 0; }},
      {"a thread", [] {
         pthread_t thread;
         if (::pthread_create(&thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr) != 0) return false;
         return ::pthread_join(thread, nullptr) == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(TryInSandbox(c.attempt), "allowed");
  }
}

// Landlock alone, without the system-call filter behind it: it refuses writing on its own.
TEST_F(SandboxTest, TheFileSystemRulesAloneRefuseWriting) {
  const pid_t probe = ::fork();
  if (probe == 0) {
    auto offered = RestrictFileSystem();
    ::_exit(!offered ? kSetupFailed : *offered ? kAllowed : kRefused);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(probe, &status, 0), probe);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kRefused) GTEST_SKIP() << "this kernel offers no Landlock";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kAllowed);

  const std::string created = dir_ / "created";
  EXPECT_EQ(TryInSandbox([&] { return ::open(existing_.c_str(), O_WRONLY | O_CLOEXEC) >= 0; }, true), "refused");
  EXPECT_EQ(TryInSandbox([&] { return ::open(created.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644) >= 0; }, true),
            "refused");
  EXPECT_EQ(TryInSandbox([&] { return ::unlink(existing_.c_str()) == 0; }, true), "refused");
  EXPECT_EQ(TryInSandbox([] { return ::open("/etc/hosts", O_RDONLY | O_CLOEXEC) >= 0; }, true), "allowed");
  EXPECT_EQ(ReadFile(existing_), "left alone");
  EXPECT_FALSE(Exists(created));
}

}  // namespace
}  // namespace agent
