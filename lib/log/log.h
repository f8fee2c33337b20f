// The process-wide logger: info lines on standard error, one whole line per write.
#pragma once

#include <string_view>

namespace logging {

// Logs `message` at info level.
void Info(std::string_view message);

}  // namespace logging
