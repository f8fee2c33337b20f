// tessalctl status: the machine's boot state as an operator asks for it first, read from the
// machine itself (the running root and GRUB's environment block), so it works without the daemon;
// whether updates must be signed and by which keys, read from the trusted-key directory as the
// daemon reads it for each update; what the daemon last wrote into each slot (its records); and
// the daemon's live state (agent.Status) when the daemon answers.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "agent/api/status.pb.h"
#include "base/error.h"
#include "bootenv/env_block.h"
#include "bootenv/slots.h"
#include "minisign/trusted_keys.h"
#include "records/slot_record.h"

namespace tessalctl {

// A slot as the machine's configuration names it, and the device that name resolves to now.
struct ConfiguredSlot {
  std::string entry;   // "A" or "B"
  std::string device;  // as configured (machine.slot_a, machine.slot_b)
  std::expected<std::string, base::Error> resolves_to;
};

struct BootStatus {
  std::expected<bootenv::RunningSlot, base::Error> running;
  // Slot A, then slot B.
  std::vector<ConfiguredSlot> slots;
  std::expected<bootenv::EnvBlock, base::Error> environment;
  // The daemon's state, or why it is unknown; nothing when it was not asked.
  std::optional<std::expected<agent::State, base::Error>> daemon;
  // The keys updates must be signed by (machine.trusted_keys).
  minisign::TrustedKeys signatures;
  // What was written into slot A and slot B (machine.records_dir): none, or why it is unknown.
  std::expected<std::optional<records::SlotRecord>, base::Error> record_a, record_b;
  // What the machine shows of trial boots that cannot work: a GRUB that does not count tries
  // (bootenv::GrubNotCounting), or one that does not reach the fragment (FragmentNotReached); and
  // each trusted key file that cannot be used.
  std::vector<std::string> warnings;
};

// Reads both parts; a part that cannot be read carries the reason.
BootStatus ReadBootStatus(const bootenv::MachinePaths& machine);

// One line per field: running slot, each slot's device and what it resolves to, boot default, last
// good, trial, rolled back, signatures, the warnings (one when the running slot cannot be told:
// updates are then refused), each slot's record, then the daemon's lines when it was asked
// (state_text.h).
std::string StatusText(const BootStatus& status);

// The same fields as one JSON object ("slots": {"A": {"device": "...", "resolves_to": "..."|null},
// "B": ...}; "signatures": {"required": bool, "keys": [ids]}; "records": {"A": {"version", "url",
// "sha256", "key_id", "time"} or null, "B": ...}), the daemon's state under "daemon" when it was
// asked; an unreadable part's fields are null and its reason is in "errors" (a record's under
// "record A" or "record B").
std::string StatusJson(const BootStatus& status);

// Prints the status (`args`: "status" [--socket PATH] [--json]), asking the daemon on PATH
// (default kDefaultSocket) for its state; 0 when any part was read, 1 when none, 2 for bad usage.
int RunStatus(const std::vector<std::string>& args, const bootenv::MachinePaths& machine = {});

}  // namespace tessalctl
