#include "agent/unpack/unpacker.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "agent/unpack/confine.h"
#include "base/io.h"
#include "base/text.h"
#include "support/compressed.h"
#include "support/files.h"

namespace agent {
namespace {

constexpr uid_t kNobody = 65534;

// The options the daemon uses, run by root: the built program, as nobody.
UnpackOptions Options(std::uint64_t max_bytes = kNoSizeLimit) {
  return {.program = TESSALD_UNPACK_PROGRAM, .max_bytes = max_bytes, .identity = process::ChildIdentity{kNobody, kNobody}};
}

// Reads exactly `size` bytes from `fd`, or fewer at its end.
std::string ReadExactly(int fd, size_t size) {
  std::string out(size, '\0');
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, out.data() + got, size - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// The value of `key` in /proc/<pid>/status, its fields separated by single blanks.
std::string StatusField(pid_t pid, const std::string& key) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("\n" + key + ":");
  if (at == std::string::npos) return "";
  std::string value = status.substr(at + key.size() + 2, status.find('\n', at + 1) - at - key.size() - 2);
  std::string joined;
  for (char c : value) {
    if (c == '\t' || c == ' ') {
      if (!joined.empty() && joined.back() != ' ') joined += ' ';
    } else {
      joined += c;
    }
  }
  return std::string(base::Trim(joined));
}

TEST(Unpacker, TheProgramWritesTheImageOrItsReason) {
  ASSERT_EQ(::geteuid(), 0u) << "the daemon runs as root";
  const std::string image(3'000'000, 'i');
  struct Case {
    const char* name;
    std::string stream;
    std::uint64_t max_bytes;
    std::string output;
    const char* failure;  // nullptr: none
  };
  const Case cases[] = {
      {"zstd", ZstdOf(image), kNoSizeLimit, image, nullptr},
      {"xz", XzOf(image), kNoSizeLimit, image, nullptr},
      {"gzip", GzipOf(image), kNoSizeLimit, image, nullptr},
      {"over the limit", ZstdOf(image), 1000, image.substr(0, 1000),
       "the image decompresses to more than 1000 bytes, the size of its target"},
      {"bzip2", "BZh91AY&SY" + std::string(100, 'x'), kNoSizeLimit, "",
       "bzip2-compressed images are not supported (only zstd, xz and gzip are)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto unpacker = Unpacker::Start(Options(c.max_bytes));
    ASSERT_TRUE(unpacker) << unpacker.error().text;
    base::UniqueFd input = unpacker->TakeInput();
    base::UniqueFd output = unpacker->TakeOutput();
    // Small enough for the pipe: the program may stop reading before the end.
    ASSERT_LT(c.stream.size(), 60'000u);
    ASSERT_TRUE(base::WriteAll(input.get(), c.stream));
    input.reset();
    std::string out;
    ASSERT_TRUE(base::ReadAll(output.get(), out));
    auto finished = unpacker->Finish();
    EXPECT_TRUE(out == c.output);
    if (c.failure == nullptr) {
      EXPECT_TRUE(finished) << finished.error().text;
    } else {
      ASSERT_FALSE(finished);
      EXPECT_EQ(finished.error().text, c.failure);
    }
  }
}

// Read from /proc while the program waits for more of the stream, after it has written a part
// (so it has confined itself): the helper's user, no_new_privs, a system-call filter, and
// non-dumpable (its /proc files belong to root).
TEST(Unpacker, TheProgramRunsUnprivilegedAndConfined) {
  ASSERT_EQ(::geteuid(), 0u);
  const std::string part(200'000, 'p');
  auto unpacker = Unpacker::Start(Options());
  ASSERT_TRUE(unpacker) << unpacker.error().text;
  base::UniqueFd input = unpacker->TakeInput();
  base::UniqueFd output = unpacker->TakeOutput();
  const std::string frame = ZstdOf(part);
  ASSERT_TRUE(base::WriteAll(input.get(), frame + frame.substr(0, 4)));
  ASSERT_EQ(ReadExactly(output.get(), part.size()), part);
  const pid_t pid = unpacker->pid();
  EXPECT_EQ(StatusField(pid, "Uid"), "65534 65534 65534 65534");
  EXPECT_EQ(StatusField(pid, "Gid"), "65534 65534 65534 65534");
  EXPECT_EQ(StatusField(pid, "Groups"), "");
  EXPECT_EQ(StatusField(pid, "CapEff"), "0000000000000000");
  EXPECT_EQ(StatusField(pid, "NoNewPrivs"), "1");
  EXPECT_EQ(StatusField(pid, "Seccomp"), "2");
  struct stat status {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 0u) << "dumpable";
  input.reset();
  auto finished = unpacker->Finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().text, "zstd: truncated stream");
}

// In a child of this test: once confined, reading, writing and memory work, and any other call
// (opening a file, here) ends the process with SIGSYS rather than failing.
TEST(Unpacker, OnceConfinedAnyOtherSystemCallEndsTheProcess) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ends[0]);
    base::FdWriter writer(ends[1]);
    if (!ConfineUnpacker()) ::_exit(3);
    std::string grown(1 << 22, 'm');  // memory from the allocator, beyond its first heap
    (void)writer.WriteAll(grown.substr(0, 2));
    const int opened = ::open("/dev/null", O_RDONLY);
    ::_exit(opened >= 0 ? 4 : 5);
  }
  ::close(ends[1]);
  std::string said;
  base::UniqueFd read_end(ends[0]);
  (void)base::ReadAll(read_end.get(), said);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(said, "mm");
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGSYS);
}

TEST(Unpacker, AProgramThatCannotStartIsNamed) {
  UnpackOptions options = Options();
  options.program = "/nonexistent/tessald-unpack";
  auto unpacker = Unpacker::Start(options);
  ASSERT_FALSE(unpacker);
  EXPECT_EQ(unpacker.error().text, "tessald-unpack: fork/exec /nonexistent/tessald-unpack: no such file or directory");
}

}  // namespace
}  // namespace agent
