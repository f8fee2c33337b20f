// A levelled logger that writes whole lines to one descriptor. The process-wide logger (log.h) is
// one of these on standard error; tests make their own on pipes.
// Thread-safe: each line is formatted and written under one lock, in one write.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/io.h"
#include "log/format.h"

namespace logging {

// True when `fd` is a terminal (it answers the TCGETS ioctl).
bool IsTerminal(int fd);

class Logger {
 public:
  struct Options {
    int fd = 2;           // where lines go
    const char* fd_name = "/dev/stderr";  // how a failed write names it
    int fallback_fd = 2;  // where a failed write is reported
    // Asked once, at the first line, whether `fd` gets the terminal form.
    std::function<bool(int)> is_terminal = IsTerminal;
  };

  // Starts the clock the terminal form counts seconds from. The descriptors stay the caller's.
  explicit Logger(Options options);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes `message` as one line when `level` is at or above info; a line whose write fails is lost
  // after a note on the fallback descriptor.
  void Log(Level level, std::string_view message);

 private:
  const Options options_;
  const std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::optional<bool> terminal_;  // guarded by mutex_; decided at the first line
  std::optional<base::FdWriter> writer_;  // guarded by mutex_; made at the first line
};

}  // namespace logging
