#include "log/logger.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/io.h"
#include "base/unique_fd.h"
#include "log/log.h"
#include "support/fd_redirect.h"

namespace logging {
namespace {

// Both ends of a pipe; Drain() reads what arrived once the write end is closed.
struct Pipe {
  base::UniqueFd read;
  base::UniqueFd write;

  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }

  std::string Drain() {
    write.reset();
    std::string out;
    (void)base::ReadAll(read.get(), out);
    return out;
  }
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const std::regex kPlainInfo(R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=info msg=(.*))re");

TEST(Logger, PlainFormWhenNotATerminal) {
  Pipe out;
  Logger logger({.fd = out.write.get(), .fallback_fd = -1, .is_terminal = [](int) { return false; }});
  logger.Log(Level::kInfo, "rebooting");
  logger.Log(Level::kInfo, "side is /dev/sda3");
  const std::vector<std::string> lines = Lines(out.Drain());
  ASSERT_EQ(lines.size(), 2u);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[0], match, kPlainInfo)) << lines[0];
  EXPECT_EQ(match[2], "rebooting");
  ASSERT_TRUE(std::regex_match(lines[1], match, kPlainInfo)) << lines[1];
  EXPECT_EQ(match[2], "\"side is /dev/sda3\"");
}

TEST(Logger, DecidesTheFormOnceAtTheFirstLine) {
  Pipe out;
  int asked = 0;
  int asked_about = -2;
  Logger logger({.fd = out.write.get(), .fallback_fd = -1, .is_terminal = [&](int fd) {
                   ++asked;
                   asked_about = fd;
                   return true;
                 }});
  EXPECT_EQ(asked, 0);
  for (int i = 0; i < 3; ++i) logger.Log(Level::kInfo, "tessald start serving");
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(asked_about, out.write.get());
  const std::string want_tail = "] tessald start serving" + std::string(23, ' ') + " ";
  const std::vector<std::string> lines = Lines(out.Drain());
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& line : lines) {
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\x1b\[36mINFO\x1b\[0m\[\d{4,}\] .*)"))) << line;
    EXPECT_TRUE(line.ends_with(want_tail)) << line;
  }
}

TEST(Logger, DropsLevelsBelowInfo) {
  Pipe out;
  Logger logger({.fd = out.write.get(), .fallback_fd = -1, .is_terminal = [](int) { return false; }});
  logger.Log(Level::kDebug, "debug");
  logger.Log(Level::kTrace, "trace");
  logger.Log(Level::kWarning, "warning");
  logger.Log(Level::kError, "error");
  const std::vector<std::string> lines = Lines(out.Drain());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("level=warning msg=warning")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("level=error msg=error")) << lines[1];
}

// Ignores SIGPIPE for a scope, as the daemon does for its whole life.
class ScopedIgnoredSigpipe {
 public:
  ScopedIgnoredSigpipe() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &saved_);
  }
  ~ScopedIgnoredSigpipe() { ::sigaction(SIGPIPE, &saved_, nullptr); }

 private:
  struct sigaction saved_ {};
};

// The write end of a pipe whose reader is gone, as when whatever read the daemon's log has ended.
base::UniqueFd UnreadPipe() {
  Pipe pipe;
  pipe.read.reset();
  return std::move(pipe.write);
}

TEST(Logger, ReportsAFailedWriteOnTheFallbackAndLosesTheLine) {
  ScopedIgnoredSigpipe daemon_signals;
  struct Case {
    const char* name;
    base::UniqueFd (*open_target)();
    const char* want;
  };
  for (const Case& c : {
           Case{"closed descriptor", [] { return base::UniqueFd(); },
                "Failed to write to log, write /dev/stderr: bad file descriptor\n"},
           Case{"full device", [] { return base::UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC)); },
                "Failed to write to log, write /dev/stderr: no space left on device\n"},
           Case{"pipe without reader", UnreadPipe, "Failed to write to log, write /dev/stderr: broken pipe\n"},
       }) {
    SCOPED_TRACE(c.name);
    // A target that failed to open would show as a bad descriptor, which only one case expects.
    base::UniqueFd target = c.open_target();
    Pipe stderr_pipe;
    Logger logger({.fd = target.get(), .fallback_fd = stderr_pipe.write.get(), .is_terminal = [](int) { return false; }});
    logger.Log(Level::kInfo, "first");
    logger.Log(Level::kInfo, "second");
    EXPECT_EQ(stderr_pipe.Drain(), std::string(c.want) + c.want);
  }
}

TEST(Logger, LinesStayWholeUnderConcurrentWriters) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 40;
  // Longer than PIPE_BUF, so the kernel alone would not keep concurrent writes apart.
  const std::string filler(6000, 'x');
  Pipe out;
  std::string received;
  std::thread reader([&] { (void)base::ReadAll(out.read.get(), received); });
  {
    Logger logger({.fd = out.write.get(), .fallback_fd = -1, .is_terminal = [](int) { return false; }});
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kLinesEach; ++i) {
          // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on "t" + std::string.
          std::string line(1, 't');
          line.append(std::to_string(t)).append(1, 'n').append(std::to_string(i)).append(filler);
          logger.Log(Level::kInfo, line);
        }
      });
    }
    for (std::thread& writer : writers) writer.join();
  }
  out.write.reset();
  reader.join();

  std::map<std::string, int> seen;
  const std::regex pattern(R"(time="[^"]+" level=info msg=(t\d+n\d+)x{6000})");
  for (const std::string& line : Lines(received)) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, pattern)) << line.substr(0, 80);
    ++seen[match[1]];
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kLinesEach));
  for (const auto& [id, count] : seen) EXPECT_EQ(count, 1) << id;
}

TEST(IsTerminal, AsksTheDescriptor) {
  Pipe pipe;
  EXPECT_FALSE(IsTerminal(pipe.write.get()));
  base::UniqueFd null_device(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  EXPECT_FALSE(IsTerminal(null_device.get()));
  EXPECT_FALSE(IsTerminal(-1));

  base::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(master.valid());
  ASSERT_EQ(::grantpt(master.get()), 0);
  ASSERT_EQ(::unlockpt(master.get()), 0);
  base::UniqueFd terminal(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(terminal.valid());
  EXPECT_TRUE(IsTerminal(terminal.get()));
}

TEST(Info, WritesOnePlainLineToStandardError) {
  std::string written;
  {
    StderrCapture captured;
    Info("tessald start serving");
    written = captured.Stop();
  }
  std::smatch match;
  ASSERT_TRUE(std::regex_match(written, match, std::regex(R"(time="[^"]+" level=info msg=(.*)\n)"))) << written;
  EXPECT_EQ(match[1], "\"tessald start serving\"");
}

}  // namespace
}  // namespace logging
