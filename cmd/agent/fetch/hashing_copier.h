// Between the download helper and the download file when the caller pinned the image's digest.
//
// The daemon does not trust the helper, so it does not hash what the helper left in the file:
// the helper could still change bytes already read. Instead the helper writes into a pipe and
// the daemon itself copies every byte from the pipe into the file and into the SHA-256, on a
// thread of its own, while the download runs. The digest is then that of exactly the bytes the
// daemon wrote, it costs no second read of the file, and it is ready when the download ends.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"
#include "digest/sha256.h"

namespace agent {

class HashingCopier {
 public:
  // Starts copying from `source` (a pipe's read end) to `file` (open for writing at `path`, the
  // name used in errors), hashing what is written. Fails with the thread's error.
  static std::expected<HashingCopier, base::Error> Start(digest::Sha256Hasher hasher, base::UniqueFd source,
                                                         base::UniqueFd file, std::string path);

  HashingCopier(HashingCopier&&) noexcept;
  HashingCopier& operator=(HashingCopier&&) noexcept;
  // Waits for the copy to end; the source's writers must have let go of it by then.
  ~HashingCopier();

  // Waits until every writer of the source has closed it, and returns the SHA-256 of all bytes
  // written to the file, or the first failure: "write <path>: <errno text>" (the source is then
  // closed, so its writer gets EPIPE rather than waiting), "read from the download helper: <errno text>".
  std::expected<digest::Sha256, base::Error> Finish();

 private:
  struct Copy;
  explicit HashingCopier(std::unique_ptr<Copy> copy);
  std::unique_ptr<Copy> copy_;
};

}  // namespace agent
