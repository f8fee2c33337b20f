/*
 * Formats an agent.State for people and for programs. StateSummary and StatusLines build their
 * text from the same helpers for phase, bytes and last outcome, and pass the daemon's strings
 * through base::PrintableText. StateJson shares only the phase word and keeps numbers raw; its
 * strings go through JsonString, which escapes by JSON's rules instead.
 */
#include "tessalctl/state_text.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "base/text.h"

namespace tessalctl {
namespace {

std::string OneDecimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// Status 1 (Cancelled): the update was stopped by a cancel before its boot switch.
bool WasCancelled(const agent::State::Outcome& outcome) { return outcome.code() == 1; }

// The last outcome in words: "failed at <time>: <status> (<url>)", "cancelled at ...".
std::string OutcomeText(const agent::State::Outcome& outcome) {
  // Code 0 is success and 1 a cancel; any other code reads as a failure. Empty status or URL
  // fields are left out below, so the shortest result is "succeeded at <time>".
  std::string text = outcome.code() == 0 ? "succeeded" : WasCancelled(outcome) ? "cancelled" : "failed";
  text += " at " + UnixMillisText(outcome.finished_unix_ms());
  if (!outcome.status().empty()) text += ": " + base::PrintableText(outcome.status());
  if (!outcome.image_url().empty()) text += " (" + base::PrintableText(outcome.image_url()) + ")";
  return text;
}

// An unset protobuf string reads as empty, so empty stands for "no value" and becomes a bare null
// rather than "".
std::string JsonOrNull(const std::string& text) { return text.empty() ? "null" : JsonString(text); }

}  // namespace

std::string PhaseWord(agent::State::Phase phase) {
  switch (phase) {
    case agent::State::IDLE: return "idle";
    case agent::State::DOWNLOADING: return "downloading";
    case agent::State::VERIFYING: return "verifying";
    case agent::State::WRITING: return "writing";
    case agent::State::FLUSHING: return "flushing";
    case agent::State::SWITCHING: return "switching";
    case agent::State::RESTARTING: return "restarting";
    // Protobuf keeps enum numbers it does not know, so a daemon with more phases can send one; 9
    // would show as "phase 9".
    default: return "phase " + std::to_string(static_cast<int>(phase));
  }
}

std::string ByteText(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // 1536 bytes start as 1.5 and stay "1.5 KiB"; 3221225472 start as 3145728 KiB and are divided
  // twice more, giving "3.0 GiB". The bound on `unit` keeps the index inside kUnits.
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  return OneDecimal(value) + " " + kUnits[unit];
}

std::string DurationText(std::chrono::seconds duration) {
  // A negative duration, as a clock set back can give, shows as "0s".
  const long long total = std::max<long long>(duration.count(), 0);
  const long long hours = total / 3600, minutes = total / 60 % 60, seconds = total % 60;
  char text[48];
  // Only the two largest units are shown: 3725 seconds give "1h02m" and the 5 seconds are dropped.
  // The smaller unit is padded to two digits.
  if (hours > 0) {
    std::snprintf(text, sizeof text, "%lldh%02lldm", hours, minutes);
  } else if (minutes > 0) {
    std::snprintf(text, sizeof text, "%lldm%02llds", minutes, seconds);
  } else {
    std::snprintf(text, sizeof text, "%llds", seconds);
  }
  return text;
}

std::string UnixMillisText(int64_t unix_ms) {
  const time_t seconds = static_cast<time_t>(unix_ms / 1000);
  tm utc{};
  char text[64];
  // gmtime_r fails when the year does not fit its field; the raw number is then shown instead of a
  // wrong date.
  if (::gmtime_r(&seconds, &utc) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc) == 0) {
    return "unix time " + std::to_string(unix_ms) + " ms";
  }
  return text;
}

std::string BytesOfPhase(const agent::State& state) {
  if (state.phase() != agent::State::DOWNLOADING && state.phase() != agent::State::WRITING) return "";
  // A total of 0 is treated as unknown, which also keeps the division below from dividing by zero.
  if (!state.has_bytes_total() || state.bytes_total() == 0) {
    // Nothing moved yet and nothing announced: nothing to say.
    return state.bytes_done() == 0 ? "" : ByteText(state.bytes_done());
  }
  // Only the percentage is capped, so it never passes 100; the count in brackets is what the
  // daemon reported. The fraction is cut, not rounded: 1536 of 4096 bytes is 37.5 and reads "37%
  // of 4.0 KiB (1.5 KiB)".
  const uint64_t done = std::min(state.bytes_done(), state.bytes_total());
  const auto percent = static_cast<unsigned>(static_cast<double>(done) * 100 / static_cast<double>(state.bytes_total()));
  return std::to_string(percent) + "% of " + ByteText(state.bytes_total()) + " (" + ByteText(state.bytes_done()) + ")";
}

std::string StateSummary(const agent::State& state) {
  if (state.phase() == agent::State::IDLE) {
    if (!state.has_last_outcome()) return "idle";
    // "was" is added only for a cancel, to read "the last update was cancelled at ..." but "the
    // last update failed at ...".
    return std::string("idle; the last update ") + (WasCancelled(state.last_outcome()) ? "was " : "") +
           OutcomeText(state.last_outcome());
  }
  std::string line = PhaseWord(state.phase()) + " " + base::PrintableText(state.image_url());
  if (const std::string bytes = BytesOfPhase(state); !bytes.empty()) line += ", " + bytes;
  return line;
}

std::string StatusLines(const agent::State& state) {
  // The label is padded to 15 characters, as is "last update:" below, so the values line up.
  std::string out = "daemon:        ";
  if (state.phase() == agent::State::IDLE) {
    out += "idle";
  } else {
    out += "updating to " + base::PrintableText(state.image_url()) + ", " + PhaseWord(state.phase());
    if (const std::string bytes = BytesOfPhase(state); !bytes.empty()) out += " " + bytes;
    if (state.started_unix_ms() > 0) out += ", started at " + UnixMillisText(state.started_unix_ms());
  }
  out += "\nlast update:   ";
  out += state.has_last_outcome() ? OutcomeText(state.last_outcome()) : "none since the daemon started";
  return out + "\n";
}

std::string StateJson(const agent::State& state) {
  std::string out = "{\"phase\":" + JsonString(PhaseWord(state.phase()));
  out += ",\"image_url\":" + JsonOrNull(state.image_url());
  // A start time of 0 means none and becomes null. The total differs: it is null only when absent,
  // so an announced 0 stays 0.
  out += ",\"started_unix_ms\":" + (state.started_unix_ms() > 0 ? std::to_string(state.started_unix_ms()) : "null");
  out += ",\"bytes_done\":" + std::to_string(state.bytes_done());
  out += ",\"bytes_total\":" + (state.has_bytes_total() ? std::to_string(state.bytes_total()) : "null");
  out += ",\"running_slot\":" + JsonOrNull(state.running_slot());
  out += ",\"boot_default\":" + JsonOrNull(state.boot_default());
  out += ",\"last_outcome\":";
  if (state.has_last_outcome()) {
    const agent::State::Outcome& last = state.last_outcome();
    out += "{\"finished_unix_ms\":" + std::to_string(last.finished_unix_ms()) +
           ",\"code\":" + std::to_string(last.code()) + ",\"status\":" + JsonString(last.status()) +
           ",\"image_url\":" + JsonOrNull(last.image_url()) + "}";
  } else {
    out += "null";
  }
  return out + "}";
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and fall into the control
    // character branch without this cast.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (const size_t length = base::Utf8SequenceLength(text, i); length > 0) {
      out += text.substr(i, length);
      i += length - 1;
    } else {
      out += "\\ufffd";
    }
  }
  return out + "\"";
}

}  // namespace tessalctl
