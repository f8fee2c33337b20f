// How tessalctl shows the daemon's live state (agent.State): phase words, byte counts, rates and
// times, one-line summaries for `watch`, lines for `status` and its JSON object. Pure formatting;
// every text from the daemon (URLs, status texts) comes out escaped by base::PrintableText where
// it reaches a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "agent/api/status.pb.h"

namespace tessalctl {

// "idle", "downloading", "verifying", "writing", "flushing", "switching", "restarting".
std::string PhaseWord(agent::State::Phase phase);

// A byte count in binary units: "512 B", "1.5 KiB", "3.0 GiB".
std::string ByteText(uint64_t bytes);

// A duration to the second: "45s", "3m28s", "1h02m".
std::string DurationText(std::chrono::seconds duration);

// A time of day from Unix milliseconds, in UTC: "2026-12-16 17:02:03 UTC".
std::string UnixMillisText(int64_t unix_ms);

// The bytes of the state's phase: "42% of 3.0 GiB (1.3 GiB)", or "1.3 GiB" without a total;
// empty when the phase counts none, or none moved yet towards no known total.
std::string BytesOfPhase(const agent::State& state);

// One line for `tessalctl watch`: the phase, the URL and the bytes while an update runs; "idle",
// then the last outcome when there is one.
std::string StateSummary(const agent::State& state);

// The lines `tessalctl status` adds for the daemon ("daemon:", "last update:"), each ending in a
// line feed.
std::string StatusLines(const agent::State& state);

// The state as one JSON object.
std::string StateJson(const agent::State& state);

// A JSON string: quotes, backslashes and control characters escaped, bytes that are not UTF-8
// replaced by U+FFFD.
std::string JsonString(std::string_view text);

}  // namespace tessalctl
