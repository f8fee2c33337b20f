// The keys an image must be signed by: minisign public key files ("*.pub") in one directory,
// /etc/tessald/trusted-keys on the machine. Any number of them, so that a key is rotated by
// adding the new one before removing the old.
//
// What the directory can hold, and what follows (signatures are required, or not):
//   missing (nothing at the path)            not required: updates work as without this feature
//   a symbolic link to nothing, or below one required, with no key: every update is refused
//   empty, or no "*.pub" entry               not required
//   "*.pub" files that parse                 required; each is a trusted key
//   a "*.pub" entry that cannot be used      required; skipped, with why (unreadable, not a
//     (junk, empty, over 4096 bytes, a         regular file, not a public key), so it trusts
//     directory, a FIFO, a dangling link)      nothing: a broken key file never lets unsigned
//                                              images in
//   not a directory, or unreadable           required, with no key: every update is refused
#pragma once

#include <string>
#include <vector>

#include "minisign/format.h"

namespace minisign {

// A key file read larger than this is no key.
inline constexpr size_t kMaxKeyFileBytes = 4096;

struct TrustedKey {
  std::string path;
  PublicKey key;
};

struct TrustedKeys {
  // Whether every update must carry a signature by one of `keys`.
  bool required = false;
  // The key files that parse, in file-name order.
  std::vector<TrustedKey> keys;
  // One text per entry that was skipped, naming its path and the cause, or the directory's
  // failure ("open <dir>: not a directory").
  std::vector<std::string> skipped;
};

// Reads the key files in `dir` (see the table above). Never fails: a cause goes to `skipped`.
TrustedKeys ReadTrustedKeys(const std::string& dir);

// The distinct ids of the keys, in order (KeyIdText).
std::vector<std::string> KeyIds(const TrustedKeys& keys);

}  // namespace minisign
