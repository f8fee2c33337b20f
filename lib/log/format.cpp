#include "log/format.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "base/text.h"

namespace logging {
namespace {

constexpr size_t kMessageWidth = 44;

// True when the message may stand without quotes in the plain form.
bool IsBare(std::string_view message) {
  for (char c : message) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!allowed) return false;
  }
  return true;
}

// Number of characters a reader sees: each valid UTF-8 sequence counts once, every stray byte once.
size_t CharacterCount(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) i += std::max<size_t>(base::Utf8SequenceLength(text, i), 1);
  return count;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  return "unknown";
}

int LevelColor(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
    case Level::kError: return 31;
    case Level::kWarning: return 33;
    case Level::kInfo: return 36;
    case Level::kDebug:
    case Level::kTrace: return 37;
  }
  return 36;
}

std::string LocalTimeText(std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  char text[64];
  const int length =
      std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                    local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string out(text, static_cast<size_t>(length));
  // Only an offset of exactly zero is "Z"; seconds of historical zones are dropped from the digits.
  if (local.tm_gmtoff == 0) return out + "Z";
  const long offset_minutes = local.tm_gmtoff / 60;
  const long magnitude = std::labs(offset_minutes);
  std::snprintf(text, sizeof text, "%c%02ld:%02ld", offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return out + text;
}

std::string FormatPlain(Level level, std::string_view message, std::time_t when) {
  std::string line = "time=\"" + LocalTimeText(when) + "\" level=";
  line += LevelName(level);
  if (!message.empty()) {
    line += " msg=";
    if (IsBare(message)) {
      line += message;
    } else {
      line += base::QuoteText(message);
    }
  }
  line += '\n';
  return line;
}

std::string FormatTerminal(Level level, std::string_view message, int64_t elapsed_seconds) {
  if (message.ends_with('\n')) message.remove_suffix(1);
  std::string tag(LevelName(level).substr(0, 4));
  for (char& c : tag) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  char prefix[96];
  const int length = std::snprintf(prefix, sizeof prefix, "\x1b[%dm%s\x1b[0m[%04lld] ", LevelColor(level),
                                   tag.c_str(), static_cast<long long>(elapsed_seconds));
  std::string line(prefix, static_cast<size_t>(length));
  line += message;
  const size_t shown = CharacterCount(message);
  if (shown < kMessageWidth) line.append(kMessageWidth - shown, ' ');
  line += " \n";
  return line;
}

}  // namespace logging
