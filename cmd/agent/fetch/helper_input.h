// What the daemon writes to the download helper's standard input: the URL and, when the daemon
// runs with SSL_CERT_FILE or SSL_CERT_DIR, the trust bundle they make. The URL goes there rather
// than on the command line, which every local user can read, because it may hold a password; the
// bundle goes there because the helper's user may not be allowed to read the files (see
// trust_bundle.h).
//
// The form: the URL alone, or the URL, one NUL byte and the bundle's bytes. A URL never holds a
// NUL byte (the daemon refuses one), so the first NUL ends it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace agent {

struct HelperInput {
  std::string url;
  std::optional<std::string> ca_bundle;
};

// The bytes for the helper's standard input. `input.url` must hold no NUL byte.
std::string HelperInputText(const HelperInput& input);

// What the helper reads back from `text`.
HelperInput ParseHelperInput(std::string_view text);

}  // namespace agent
