// What the benchmarks read about their own process: resident memory and its peak, CPU time and
// context switches. Linux only (/proc/self/status and getrusage).
#pragma once

#include <chrono>
#include <cstdint>

namespace bench {

// Resident set size now and its high-water mark, in KiB; 0 when /proc cannot be read.
struct Memory {
  int64_t rss_kib = 0;
  int64_t peak_kib = 0;
};
Memory ReadMemory();

// Lowers the high-water mark to the current resident size, so the next peak belongs to what
// runs after this call. False when the kernel refused (then peaks only ever grow).
bool ResetPeak();

// CPU time (user + system) of the whole process and of the calling thread, and the process's
// context switches so far.
struct Usage {
  std::chrono::microseconds cpu{0};
  std::chrono::microseconds thread_cpu{0};
  int64_t voluntary_switches = 0;
  int64_t involuntary_switches = 0;
};
Usage ReadUsage();

}  // namespace bench
