// Between the download helper and the target the image is written to: the daemon's own copy of
// every byte the helper receives.
//
// The daemon does not trust the helper, so it does not hash what the helper left in the file:
// the helper could still change bytes already read. Instead the helper writes into a pipe and
// the daemon itself copies every byte from the pipe into the target and into each digest asked
// for (the pinned SHA-256; the BLAKE2b-512 minisign signs), on a thread of its own, while the
// download runs. Each digest is then that of exactly the bytes served, it costs no second read,
// and it is ready when the download ends.
//
// An image served compressed (zstd, xz or gzip, told by its first bytes: format.h) is hashed as
// served, since that is what its digest and signature are made over, and written decompressed:
// the copier pipes it through tessald-unpack (agent/unpack/unpacker.h) and a second thread copies
// the decompressor's output into the target. A compressed stream written as it comes would land
// on a slot as an image that cannot boot. Formats not decompressed (bzip2, lz4, lzip) are refused.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "agent/unpack/unpacker.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "digest/sha256.h"
#include "minisign/sodium.h"

namespace agent {

// The digests to compute over the bytes served, each one that is set.
struct ImageHashers {
  std::optional<digest::Sha256Hasher> sha256;
  std::optional<minisign::Blake2b512Hasher> blake2b512;
};

// The digests of every byte served, each one that was asked for.
struct ImageDigests {
  std::optional<digest::Sha256> sha256;
  std::optional<minisign::Blake2b512> blake2b512;
};

class HashingCopier {
 public:
  // Starts copying from `source` (a pipe's read end) to `file` (open for writing at `path`, the
  // name used in errors), hashing what is read with `hashers`, and decompressing a compressed
  // image as `unpack` says. Fails with the thread's error.
  static std::expected<HashingCopier, base::Error> Start(ImageHashers hashers, base::UniqueFd source,
                                                         base::UniqueFd file, std::string path,
                                                         UnpackOptions unpack = {});

  HashingCopier(HashingCopier&&) noexcept;
  HashingCopier& operator=(HashingCopier&&) noexcept;
  // Waits for the copy to end; the source's writers must have let go of it by then.
  ~HashingCopier();

  // Waits until every writer of the source has closed it, and returns the digests of all bytes
  // read from it, or the first failure: "write <path>: <errno text>" (the source is then
  // closed, so its writer gets EPIPE rather than waiting), "read from the download helper: <errno
  // text>", or "decompress the image: <why>" with the decompressor's reason (decompress.h,
  // unpacker.h) or a format not decompressed ("bzip2-compressed images are not supported (only
  // zstd, xz and gzip are)").
  std::expected<ImageDigests, base::Error> Finish();

  // After a failed Finish: true when the copy failed while the source still had bytes to give,
  // and closed it (its writer's failure is then only a broken pipe); false when the failure came
  // after the source had ended, such as a compressed stream cut short, whose cause may be the
  // writer's own failure.
  bool StoppedTheSource() const;

 private:
  struct Copy;
  explicit HashingCopier(std::unique_ptr<Copy> copy);
  std::unique_ptr<Copy> copy_;
};

}  // namespace agent
