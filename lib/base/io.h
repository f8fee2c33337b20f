// Reading and writing a descriptor whole: the one loop each that every reader to the end and every
// writer of whole buffers uses.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace base {

// Writes whole buffers to one descriptor the way its kind asks for, decided once when the writer
// is made: a socket with send(MSG_NOSIGNAL), so that a closed peer is an EPIPE error rather than
// a signal, anything else with write(). A writer kept for many writes (a download's pieces, a
// logger's lines) so costs no system call beyond the writes themselves. Should the descriptor
// turn out not to be a socket after all (another file put in its place), the writer keeps to
// write() from then on. The descriptor stays the caller's.
class FdWriter {
 public:
  explicit FdWriter(int fd);

  // Writes all of `bytes`, retrying interrupted calls and taking up where a partial write
  // stopped; blocks as long as the descriptor does. The error is the errno of the call that
  // failed, or 0 when a call took no byte at all.
  std::expected<void, int> WriteAll(std::string_view bytes);

 private:
  int fd_;
  bool socket_;
};

// FdWriter(fd).WriteAll(bytes), for a descriptor written once.
std::expected<void, int> WriteAll(int fd, std::string_view bytes);

// Appends everything `fd` gives to `out` until its end, retrying interrupted calls; blocks as long
// as the descriptor does. The error is the errno of the read that failed; what came before it
// stays in `out`.
std::expected<void, int> ReadAll(int fd, std::string& out);

}  // namespace base
