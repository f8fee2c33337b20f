// Standard base64 (RFC 4648: the "+/" alphabet, "=" padding), as key and signature files carry
// their bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// The bytes `text` encodes; nullopt unless it is canonical base64: a multiple of four characters
// of the alphabet, at most two "=" and only at the end, and no bits set past the last byte. No
// blank or line break is skipped.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace base
