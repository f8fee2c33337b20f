#include "download.h"

namespace agent {
// Placeholder until the HTTP client lands.
std::expected<std::string, Error> download(const std::string&, const std::string&, std::chrono::milliseconds) {
  return Fail("download is not built yet");
}
}  // namespace agent
