// The daemon's side of tessald-unpack: starting the decompressor for one compressed image and
// hearing how it ended. The daemon's copier (agent/fetch/hashing_copier.h) writes the image as
// served to its input and copies its output into the target; this owns the process.
//
// The decompressor parses bytes that nobody has authenticated yet, so it never runs inside the
// daemon nor as root: run by root, the daemon starts it as the download helper's user with
// no_new_privs (process::BecomeUnprivileged), in an empty environment, with nothing but its three
// streams, and it confines itself before it reads a byte (confine.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "agent/unpack/decompress.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "process/identity.h"

namespace agent {

// The decompressor's exit status when it wrote its reason on standard error.
inline constexpr int kUnpackFailed = 1;

inline constexpr const char* kUnpackProgram = "/usr/libexec/tessald/tessald-unpack";

// How a compressed image is decompressed.
struct UnpackOptions {
  std::string program = kUnpackProgram;
  // The most bytes the image may decompress to: the size of what it is written onto.
  std::uint64_t max_bytes = kNoSizeLimit;
  // Who the decompressor runs as; unset, this process's own user (only where that is not root).
  std::optional<process::ChildIdentity> identity;
};

class Unpacker {
 public:
  // Starts the decompressor as `options` say. The calling thread must stay until Finish has
  // returned or the Unpacker is gone: the decompressor is killed when that thread ends. Fails with
  // "tessald-unpack: <why it did not start>".
  static std::expected<Unpacker, base::Error> Start(const UnpackOptions& options);

  Unpacker(Unpacker&& other) noexcept;
  Unpacker& operator=(Unpacker&&) = delete;
  // Kills the decompressor and waits for it, when Finish has not.
  ~Unpacker();

  // The write end of its standard input, and the read end of its standard output: the caller's
  // from now on. Closing the input tells it the stream has ended; closing the output makes its
  // next write fail.
  base::UniqueFd TakeInput() { return std::move(input_); }
  base::UniqueFd TakeOutput() { return std::move(output_); }

  // The decompressor's process id, until Finish.
  pid_t pid() const { return pid_; }

  // Waits for the decompressor to exit (the caller has closed its input by then, or it ends by
  // itself). Fails with its own reason (decompress.h), or "tessald-unpack: <how it ended>"
  // ("tessald-unpack: stopped by its sandbox (signal: bad system call)" when its system-call
  // filter ended it).
  std::expected<void, base::Error> Finish();

 private:
  Unpacker(pid_t pid, base::UniqueFd input, base::UniqueFd output, base::UniqueFd errors);
  pid_t pid_;  // 0 once reaped
  base::UniqueFd input_;
  base::UniqueFd output_;
  base::UniqueFd errors_;
};

}  // namespace agent
