// Keys and signatures made by the real minisign (/usr/bin/minisign), for tests of what reads them.
// A failure aborts the test program: every later check would test the wrong thing.
#pragma once

#include <string>
#include <string_view>

struct MinisignKey {
  std::string public_key;  // the public key file
  std::string secret_key;  // the secret key file, not encrypted
  std::string id;          // the key id as minisign wrote it in the public key's comment
};

// Makes a key pair as `dir`/`name`.pub and `dir`/`name`.key.
MinisignKey MakeMinisignKey(const std::string& dir, const std::string& name);

// Signs `file` with `key` (the prehashed form minisign makes by default, or with `legacy` its
// legacy form) with `trusted_comment`, into `file`.minisig, and returns that file's text.
std::string MinisignSign(const MinisignKey& key, const std::string& file, const std::string& trusted_comment,
                         bool legacy = false);

// `bytes` in standard base64 with padding, for hand-made key and signature files.
std::string EncodeBase64(std::string_view bytes);

// The minisign file `text` (a public key or a signature) with the key id in its second line
// replaced by the one in `other`'s: what a forger would write.
std::string WithKeyIdOf(const std::string& text, const std::string& other);
