#include "agent/fetch/fetcher.h"

#include "base/text.h"
#include "http/redact.h"
#include "process/run.h"

namespace agent {

std::expected<std::string, base::Error> FetchWithHelper(const std::string& program, const std::string& url,
                                                        const std::string& path,
                                                        std::chrono::milliseconds stall_limit) {
  process::Outcome outcome = process::RunWithInput(program, {path, std::to_string(stall_limit.count())}, url);
  if (!outcome.failure) return path;
  if (outcome.exit_status == kFetchFailed && !outcome.output.empty()) {
    return base::Fail(std::move(outcome.output));
  }
  std::string text = "Get " + base::QuoteText(http::RedactPassword(url)) + ": download helper: " + outcome.failure->text;
  if (!outcome.output.empty()) text += " out:" + outcome.output;
  return base::Fail(std::move(text));
}

}  // namespace agent
