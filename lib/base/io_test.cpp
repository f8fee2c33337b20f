#include "base/io.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"

namespace base {
namespace {

// Everything readable from `fd` until end of file.
std::string ReadToEnd(int fd) {
  std::string out;
  EXPECT_TRUE(ReadAll(fd, out).has_value());
  return out;
}

TEST(WriteAll, DeliversEveryByteThroughPipesAndSockets) {
  // Larger than a pipe's or a socket's buffer, so the writes come back short and must resume.
  std::string bytes(4 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  struct Case {
    const char* name;
    bool socket;
  };
  for (const Case& c : {Case{"pipe", false}, Case{"socket", true}}) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(c.socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) : ::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    std::string received;
    std::thread reader([&] { received = ReadToEnd(read_end.get()); });
    const auto written = WriteAll(write_end.get(), bytes);
    write_end.reset();
    reader.join();
    EXPECT_TRUE(written.has_value());
    EXPECT_TRUE(received == bytes) << "received " << received.size() << " of " << bytes.size() << " bytes";
  }
}

TEST(WriteAll, ReportsTheErrnoOfTheFailedWrite) {
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd peer_gone(fds[0]);
  ::close(fds[1]);
  struct Case {
    const char* name;
    int fd;
    int want;
  };
  // A socket whose peer has gone fails with EPIPE instead of raising SIGPIPE, which would end
  // this test binary.
  for (const Case& c : {Case{"no space", full.get(), ENOSPC}, Case{"peer gone", peer_gone.get(), EPIPE},
                        Case{"no descriptor", -1, EBADF}}) {
    SCOPED_TRACE(c.name);
    const auto written = WriteAll(c.fd, "line\n");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), c.want);
  }
}

#if defined(__x86_64__)
// Runs `body` in a child process in which the system calls `banned` fail with EPERM when their
// first argument is `fd`; true when `body` returned true there. What the child writes to `fd`
// stays in the pipe or socket the parent holds.
bool RunWithCallsBanned(int fd, const std::vector<long>& banned, const std::function<bool()>& body) {
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(fd), 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (size_t i = 0; i < banned.size(); ++i) {
    // Jumps over the remaining checks and the allow, to the refusal.
    const auto to_refusal = static_cast<uint8_t>(banned.size() - i);
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(banned[i]), to_refusal, 0));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};

  const pid_t child = ::fork();
  if (child == 0) {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
      ::_exit(2);
    }
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(FdWriter, AsksWhatKindTheDescriptorIsOnlyOnce) {
  // After the writer is made, every call that could ask the descriptor's kind again, and the
  // call of the other kind, fails: each piece must go out with one write() or send().
  const std::vector<long> asking = {SYS_fstat, SYS_newfstatat, SYS_statx, SYS_fcntl, SYS_ioctl};
  struct Case {
    const char* name;
    bool socket;
    long other_kind;
  };
  for (const Case& c : {Case{"pipe", false, SYS_sendto}, Case{"socket", true, SYS_write}}) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(c.socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) : ::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    FdWriter writer(write_end.get());
    std::vector<long> banned = asking;
    banned.push_back(c.other_kind);
    banned.push_back(c.socket ? SYS_writev : SYS_sendmsg);
    constexpr int kPieces = 100;
    EXPECT_TRUE(RunWithCallsBanned(write_end.get(), banned, [&] {
      for (int i = 0; i < kPieces; ++i) {
        if (!writer.WriteAll("piece " + std::to_string(i) + "\n")) return false;
      }
      return true;
    }));
    write_end.reset();
    std::string expected;
    for (int i = 0; i < kPieces; ++i) expected += "piece " + std::to_string(i) + "\n";
    EXPECT_EQ(ReadToEnd(read_end.get()), expected);
  }
}

TEST(FdWriter, ASocketWhosePeerHasGoneIsAnErrorNotASignal) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd gone(fds[0]);
  UniqueFd write_end(fds[1]);
  FdWriter writer(write_end.get());
  gone.reset();
  // write() here would raise SIGPIPE and end the child.
  EXPECT_TRUE(RunWithCallsBanned(write_end.get(), {SYS_write, SYS_writev}, [&] {
    const auto written = writer.WriteAll("line\n");
    return !written && written.error() == EPIPE;
  }));
}
#endif

TEST(FdWriter, KeepsWritingWhenAnotherKindOfFileTakesTheDescriptor) {
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  UniqueFd socket_peer(sockets[0]);
  UniqueFd descriptor(sockets[1]);
  FdWriter writer(descriptor.get());
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  UniqueFd read_end(pipe_fds[0]);
  ASSERT_EQ(::dup3(pipe_fds[1], descriptor.get(), O_CLOEXEC), descriptor.get());
  ::close(pipe_fds[1]);
  EXPECT_TRUE(writer.WriteAll("first\n").has_value());
  EXPECT_TRUE(writer.WriteAll("second\n").has_value());
  descriptor.reset();
  EXPECT_EQ(ReadToEnd(read_end.get()), "first\nsecond\n");
}

TEST(ReadAll, AppendsEverythingUntilTheEndAndReportsAFailedRead) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  // More than a pipe holds, written while the reader reads.
  const std::string bytes(1 << 20, 'r');
  std::thread writer([&] {
    EXPECT_TRUE(WriteAll(write_end.get(), bytes).has_value());
    write_end.reset();
  });
  std::string out = "kept ";
  EXPECT_TRUE(ReadAll(read_end.get(), out).has_value());
  writer.join();
  EXPECT_EQ(out.size(), 5 + bytes.size());
  EXPECT_TRUE(out == "kept " + bytes);

  std::string unread = "kept";
  auto failed = ReadAll(-1, unread);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), EBADF);
  EXPECT_EQ(unread, "kept");
}

TEST(WriteAll, WritesNothingForNoBytes) {
  EXPECT_TRUE(WriteAll(-1, "").has_value());
}

}  // namespace
}  // namespace base
