#include "base/io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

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
