#include "log/log.h"

#include "log/logger.h"

namespace logging {
namespace {

Logger& ProcessLogger() {
  static Logger logger(Logger::Options{});
  return logger;
}

// Built during static initialisation, so the terminal form counts seconds from before main runs.
[[maybe_unused]] Logger& process_logger = ProcessLogger();

}  // namespace

void Info(std::string_view message) { ProcessLogger().Log(Level::kInfo, message); }

}  // namespace logging
