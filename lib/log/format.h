// Text forms of one log line. Nothing here reads a clock or writes anywhere, so every form can be
// checked byte for byte; the logger supplies the time and does the writing.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace logging {

// Severity, most severe first; the numbers are the levels' fixed ranks.
enum class Level { kPanic = 0, kFatal = 1, kError = 2, kWarning = 3, kInfo = 4, kDebug = 5, kTrace = 6 };

// The level's lower-case name ("info", "warning").
std::string_view LevelName(Level level);

// The ANSI colour number the terminal form shows the level in.
int LevelColor(Level level);

// `when` as local time (honouring TZ) in RFC 3339 with whole seconds: "2024-05-06T07:08:09+02:00",
// or a "Z" suffix when the zone's offset is zero.
std::string LocalTimeText(std::time_t when);

// The line written when standard error is not a terminal, line feed included:
// time="<local time>" level=<name> msg=<message, bare or quoted>; no msg pair for an empty message.
std::string FormatPlain(Level level, std::string_view message, std::time_t when);

// The line written when standard error is a terminal, line feed included: coloured level tag,
// "[" seconds since set-up "]", the message padded to 44 characters, a blank.
std::string FormatTerminal(Level level, std::string_view message, int64_t elapsed_seconds);

}  // namespace logging
