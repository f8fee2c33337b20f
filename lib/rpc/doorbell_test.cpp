// The doorbell's one promise to the loop: an id rung is never left waiting while the descriptor
// is quiet, whenever the ring comes, even in the middle of the loop's Take.
#include "rpc/doorbell.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace rpc {
namespace {

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// True once the thread `tid` of this process waits in read(2) on `fd`; false after ten seconds
// without that. The kernel's own record of the system call a task is blocked in.
bool WaitsInRead(pid_t tid, int fd) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    long number = -1;
    unsigned long first_argument = 0;
    std::ifstream file(path);
    std::string text;
    std::getline(file, text);
    if (std::sscanf(text.c_str(), "%ld 0x%lx", &number, &first_argument) == 2 && number == SYS_read &&
        first_argument == static_cast<unsigned long>(fd)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A ring that comes while the loop is inside Take, at the point where Take reads the descriptor:
// the descriptor is made blocking here, so the loop's Take waits in that read until the ring. The
// ring must end up taken, or still announced by a readable descriptor; a Take that took the ids
// before clearing the descriptor would clear this ring's announcement and leave its id waiting
// with the loop asleep.
TEST(Doorbell, ARingDuringTheLoopsTakeIsNeverLost) {
  const std::shared_ptr<Doorbell> doorbell = Doorbell::Create();
  ASSERT_TRUE(doorbell);
  const int fd = doorbell->fd();
  const int flags = ::fcntl(fd, F_GETFL);
  ASSERT_EQ(::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK), 0);
  pid_t loop_tid = 0;
  std::vector<uint64_t> taken;
  std::atomic<bool> started{false};
  std::thread loop([&] {
    loop_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    started = true;
    taken = doorbell->Take();
  });
  while (!started) std::this_thread::yield();
  const bool held = WaitsInRead(loop_tid, fd);
  doorbell->Ring(7);
  loop.join();
  ASSERT_TRUE(held) << "the loop's Take never read the descriptor";
  ASSERT_EQ(::fcntl(fd, F_SETFL, flags), 0);

  const bool announced = Readable(fd);
  const std::vector<uint64_t> left = doorbell->Take();
  if (!left.empty()) {
    EXPECT_TRUE(announced) << "id " << left.front() << " waits while the descriptor is quiet: the loop sleeps on it";
  }
  std::vector<uint64_t> all = taken;
  all.insert(all.end(), left.begin(), left.end());
  EXPECT_EQ(all, std::vector<uint64_t>{7});
}

}  // namespace
}  // namespace rpc
