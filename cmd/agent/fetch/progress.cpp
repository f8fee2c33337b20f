/*
 * Turns a progress count into packet text and back, strictly enough that a malformed packet gives
 * nullopt and not a partial value, and limits how often reports go out.
 */
#include "agent/fetch/progress.h"

#include <charconv>

namespace agent {
namespace {

// For an unsigned value from_chars takes no sign or leading space and flags overflow; requiring
// stop == end also rejects trailing characters, such as the second blank in "5 6 7".
std::optional<uint64_t> ParseCount(std::string_view text) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace

std::string ProgressText(const DownloadProgress& progress) {
  return std::to_string(progress.received) + " " + (progress.total ? std::to_string(*progress.total) : "-");
}

std::optional<DownloadProgress> ParseProgressText(std::string_view text) {
  const size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::optional<uint64_t> received = ParseCount(text.substr(0, blank));
  if (!received) return std::nullopt;
  const std::string_view total = text.substr(blank + 1);
  if (total == "-") return DownloadProgress{*received, std::nullopt};
  const std::optional<uint64_t> known = ParseCount(total);
  if (!known) return std::nullopt;
  return DownloadProgress{*received, *known};
}

bool ProgressPacer::Due(const DownloadProgress& progress, Clock::time_point now) {
  const bool complete = progress.total && progress.received >= *progress.total;
  // A refused call leaves last_ alone, so frequent calls cannot keep postponing the next report.
  if (last_ && !complete && now - *last_ < kInterval) return false;
  last_ = now;
  return true;
}

}  // namespace agent
