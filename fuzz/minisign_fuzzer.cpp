// Reads arbitrary bytes as the daemon reads a signature fetched from an image server, and as it
// reads a trusted key file. A parse never crashes; a trusted comment that parses is one line; the
// base64 the files carry decodes only from its one canonical text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/base64.h"
#include "minisign/format.h"
#include "support/minisign_tool.h"

namespace {

void Require(bool condition, const char* what, std::string_view text) {
  if (condition) return;
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto signature = minisign::ParseSignature(text)) {
    Require(signature->trusted_comment.find('\n') == std::string::npos, "trusted comment spans lines", text);
    Require(!minisign::KeyIdText(signature->key_id).empty(), "empty key id", text);
  }
  (void)minisign::ParsePublicKey(text);
  if (auto bytes = base::DecodeBase64(text)) Require(EncodeBase64(*bytes) == text, "base64 not canonical", text);
  return 0;
}
