#include "log/log.h"

#include <unistd.h>

#include <string>

namespace logging {
// Placeholder: plain message per line until the real formats land.
void Info(std::string_view message) {
  std::string line(message);
  line += '\n';
  (void)!::write(2, line.data(), line.size());
}
}  // namespace logging
