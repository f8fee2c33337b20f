/*
 * Runs the decompressor as a child process on three pipes and turns its end into success or one
 * error text. Start spawns it and keeps the parent's pipe ends; the caller takes input and output,
 * moves the data, then calls Finish, which collects the reason and reaps the child. A nonzero pid_
 * marks a child still to be reaped, by Finish or else by the destructor.
 */
#include "agent/unpack/unpacker.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <utility>
#include <vector>

#include "base/text.h"
#include "process/pipe.h"
#include "process/spawn.h"
#include "process/wait_status.h"

namespace agent {
namespace {

// How the decompressor ends when its system-call filter stops it.
constexpr const char* kSandboxKill = "signal: bad system call";

// The most of its standard error kept: its reason is one line.
constexpr size_t kMaxReason = 4096;

}  // namespace

Unpacker::Unpacker(pid_t pid, base::UniqueFd input, base::UniqueFd output, base::UniqueFd errors)
    : pid_(pid), input_(std::move(input)), output_(std::move(output)), errors_(std::move(errors)) {}

// Zeroing the source's pid_ leaves one owner, so destroying the moved-from object neither kills
// nor reaps the child.
Unpacker::Unpacker(Unpacker&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      errors_(std::move(other.errors_)) {}

Unpacker::~Unpacker() {
  // Also keeps kill from being called with 0, which would signal this process's whole group.
  if (pid_ == 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::expected<Unpacker, base::Error> Unpacker::Start(const UnpackOptions& options) {
  const std::string failed = "tessald-unpack: ";
  auto input = process::MakePipe();
  if (!input) return base::Fail(failed + input.error().text);
  auto output = process::MakePipe();
  if (!output) return base::Fail(failed + output.error().text);
  auto errors = process::MakePipe();
  if (!errors) return base::Fail(failed + errors.error().text);
  std::string program = options.program;
  std::string limit = std::to_string(options.max_bytes);
  char* const argv[] = {program.data(), limit.data(), nullptr};
  char* const envp[] = {nullptr};
  const process::ChildStreams streams{
      .input = input->read.get(), .output = output->write.get(), .error = errors->write.get()};
  auto pid = process::Spawn(program.c_str(), argv, envp, streams, options.identity ? &*options.identity : nullptr);
  if (!pid) return base::Fail(failed + pid.error().text);
  // The child's pipe ends close here with the locals; a copy left open in this process would keep
  // output and errors from ever reaching end of file.
  return Unpacker(*pid, std::move(input->write), std::move(output->read), std::move(errors->read));
}

std::expected<void, base::Error> Unpacker::Finish() {
  // Closes whichever ends were not taken, or the child could block on them while the loop below
  // waits for it.
  input_.reset();
  output_.reset();
  // Until it has exited: only it held the write end.
  std::string reason;
  char buffer[1024];
  while (true) {
    const ssize_t n = ::read(errors_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading goes on past the cap so that a full pipe cannot block the child. From 4095 bytes one
    // more read may reach 5119, which the resize cuts to 4096.
    if (reason.size() < kMaxReason) reason.append(buffer, static_cast<size_t>(n));
  }
  reason.resize(std::min(reason.size(), kMaxReason));
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      pid_ = 0;
      return base::Fail("tessald-unpack: wait: " + base::ErrnoText(errno));
    }
  }
  pid_ = 0;
  const std::optional<std::string> failure = process::FailureOf(status);
  if (!failure) return {};
  // Exit status 1 with nothing on standard error falls through to the general text.
  if (WIFEXITED(status) && WEXITSTATUS(status) == kUnpackFailed && !reason.empty()) {
    return base::Fail(std::move(reason));
  }
  std::string text = "tessald-unpack: " + (*failure == kSandboxKill ? "stopped by its sandbox (" + *failure + ")" : *failure);
  if (!reason.empty()) text += " out:" + reason;
  return base::Fail(std::move(text));
}

}  // namespace agent
