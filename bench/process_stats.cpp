#include "process_stats.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>

#include <fstream>
#include <string>

#include "base/unique_fd.h"

namespace bench {
namespace {

// The value in KiB of the "<name>:" line of /proc/self/status, or 0.
int64_t StatusKib(const std::string& text, const std::string& name) {
  const size_t at = text.find("\n" + name + ":");
  if (at == std::string::npos) return 0;
  return std::stoll(text.substr(at + name.size() + 2));
}

}  // namespace

Memory ReadMemory() {
  std::ifstream file("/proc/self/status");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return Memory{StatusKib(text, "VmRSS"), StatusKib(text, "VmHWM")};
}

bool ResetPeak() {
  // "5" resets the peak resident size (Linux 4.0 and later).
  base::UniqueFd file(::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC));
  return file && ::write(file.get(), "5", 1) == 1;
}

Usage ReadUsage() {
  // The process CPU clock is the scheduler's exact run time; getrusage's user and system split
  // comes from tick samples and can lag and catch up between two reads.
  const auto clock = [](clockid_t id) {
    timespec now{};
    ::clock_gettime(id, &now);
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::seconds(now.tv_sec) +
                                                                 std::chrono::nanoseconds(now.tv_nsec));
  };
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return Usage{clock(CLOCK_PROCESS_CPUTIME_ID), clock(CLOCK_THREAD_CPUTIME_ID), usage.ru_nvcsw, usage.ru_nivcsw};
}

}  // namespace bench
