#include "log/logger.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "base/io.h"
#include "base/text.h"

namespace logging {

bool IsTerminal(int fd) {
  struct termios settings{};
  return ::ioctl(fd, TCGETS, &settings) == 0;
}

Logger::Logger(Options options) : options_(std::move(options)), start_(std::chrono::steady_clock::now()) {}

void Logger::Log(Level level, std::string_view message) {
  if (level > Level::kInfo) return;
  std::lock_guard lock(mutex_);
  if (!terminal_) terminal_ = options_.is_terminal(options_.fd);
  if (!writer_) writer_.emplace(options_.fd);
  std::string line;
  if (*terminal_) {
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    line = FormatTerminal(level, message, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  } else {
    line = FormatPlain(level, message, std::time(nullptr));
  }
  const auto written = writer_->WriteAll(line);
  if (written) return;
  const int error = written.error();
  const std::string note = "Failed to write to log, " + base::PathErrorText("write", options_.fd_name, error) + "\n";
  (void)!::write(options_.fallback_fd, note.data(), note.size());
}

}  // namespace logging
