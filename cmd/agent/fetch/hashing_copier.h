// Between the download helper and the download file when the caller pinned the image's digest
// (SHA-256) or the image must be signed (minisign signs the BLAKE2b-512 of the file).
//
// The daemon does not trust the helper, so it does not hash what the helper left in the file:
// the helper could still change bytes already read. Instead the helper writes into a pipe and
// the daemon itself copies every byte from the pipe into the file and into each digest asked
// for, on a thread of its own, while the download runs. Each digest is then that of exactly the
// bytes the daemon wrote, it costs no second read of the file, and it is ready when the download
// ends.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"
#include "digest/sha256.h"
#include "minisign/sodium.h"

namespace agent {

// The digests to compute over the bytes written, each one that is set.
struct ImageHashers {
  std::optional<digest::Sha256Hasher> sha256;
  std::optional<minisign::Blake2b512Hasher> blake2b512;
};

// The digests of every byte written, each one that was asked for.
struct ImageDigests {
  std::optional<digest::Sha256> sha256;
  std::optional<minisign::Blake2b512> blake2b512;
};

class HashingCopier {
 public:
  // Starts copying from `source` (a pipe's read end) to `file` (open for writing at `path`, the
  // name used in errors), hashing what is written with `hashers`. Fails with the thread's error.
  static std::expected<HashingCopier, base::Error> Start(ImageHashers hashers, base::UniqueFd source,
                                                         base::UniqueFd file, std::string path);

  HashingCopier(HashingCopier&&) noexcept;
  HashingCopier& operator=(HashingCopier&&) noexcept;
  // Waits for the copy to end; the source's writers must have let go of it by then.
  ~HashingCopier();

  // Waits until every writer of the source has closed it, and returns the digests of all bytes
  // written to the file, or the first failure: "write <path>: <errno text>" (the source is then
  // closed, so its writer gets EPIPE rather than waiting), "read from the download helper: <errno text>".
  std::expected<ImageDigests, base::Error> Finish();

 private:
  struct Copy;
  explicit HashingCopier(std::unique_ptr<Copy> copy);
  std::unique_ptr<Copy> copy_;
};

}  // namespace agent
