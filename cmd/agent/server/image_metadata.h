// What a signed image says about itself: its version and the kind of machine it is made for,
// carried in the minisign signature's trusted comment, which the key's global signature covers
// (image_signature.h), so that a server can change neither without breaking the signature.
//
// The comment is words separated by blanks or tabs; `version=<v>` and `compatible=<name>` are
// read, every other word is ignored. minisign's default comment ("timestamp:... file:...") thus
// makes an unversioned image, still valid. Sign a versioned image with
//   minisign -S -t 'version=2.4.1 compatible=acme-gateway-x86' -m rootfs.img
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace agent {

struct ImageMetadata {
  std::optional<std::string> version;     // a Debian version (version/debian_version.h)
  std::optional<std::string> compatible;  // the machine's kind, as tessald.conf names it
};

// The metadata of the trusted comment `comment`. Fails with "image signature: the trusted comment
// names version= twice" (or compatible=), "image signature: the trusted comment's version= is
// empty" (or compatible=), or "image signature: the trusted comment's version "<v>" is not a Debian
// version: <why>".
std::expected<ImageMetadata, base::Error> ParseImageMetadata(std::string_view comment);

}  // namespace agent
