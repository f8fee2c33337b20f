/*
 * Gathers the boot state of a two-slot machine and prints it as text or JSON. ReadBootStatus fills
 * a BootStatus in which a failed read is kept as an error value, so one broken part does not stop
 * the others; RunStatus then adds the daemon's answer and picks StatusText or StatusJson. Both
 * printers read the same struct but escape differently: the text passes outside values through
 * PrintableText, while the JSON hands raw values to JsonString. A new field has to be added to
 * both.
 */
#include "tessalctl/status.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>

#include "base/text.h"
#include "bootenv/env_file.h"
#include "bootenv/fragment_check.h"
#include "bootenv/trial.h"
#include "tessalctl/options.h"
#include "tessalctl/state_stream.h"
#include "tessalctl/state_text.h"

namespace tessalctl {
namespace {

// How long status waits for the daemon's state: it answers at once when it runs at all.
constexpr std::chrono::seconds kDaemonPatience{5};

// The daemon's lines: its state, or why it is unknown.
std::string DaemonText(const std::expected<agent::State, base::Error>& daemon) {
  if (daemon) return StatusLines(*daemon);
  return "daemon:        unknown (" + base::PrintableText(daemon.error().text) + ")\n";
}

// Tries left as a number; nullopt for a count GRUB's fragment does not know (it falls back).
std::optional<int> TriesLeft(const std::string& text) {
  // Accepts one digit from 0 up to the first character of kFullTries. "0" gives 0; an empty value
  // or "12" gives nullopt, which both printers treat as no tries left.
  if (text.size() == 1 && text[0] >= '0' && text[0] <= bootenv::kFullTries[0]) return text[0] - '0';
  return std::nullopt;
}

// Get yields an empty string for a name the block does not hold, so an absent and an empty value
// both become null.
std::string JsonOrNull(const std::string& text) { return text.empty() ? "null" : JsonString(text); }

// Whether updates must be signed, and by which keys.
std::string SignaturesText(const minisign::TrustedKeys& keys) {
  std::string out = "signatures:    ";
  if (!keys.required) return out + "not required (no trusted key)\n";
  // The list can be empty while signatures are still required: a key directory with nothing but a
  // broken file gives this case.
  const std::vector<std::string> ids = minisign::KeyIds(keys);
  if (ids.empty()) return out + "required, but no trusted key can be used: every update is refused\n";
  out += "required, by key";
  // The last separator is " or " and the earlier ones are ", ": one id gives "X", two give "X or
  // Y", three give "X, Y or Z".
  for (size_t i = 0; i < ids.size(); ++i) out += (i == 0 ? " " : i + 1 == ids.size() ? " or " : ", ") + ids[i];
  return out + "\n";
}

// What was written into slot `entry`, on one line.
std::string RecordText(const char* entry,
                       const std::expected<std::optional<records::SlotRecord>, base::Error>& record) {
  std::string out = std::string("record ") + entry + ":      ";
  // Three outcomes are kept apart: the record could not be read, there is none, or it is there.
  // This check must come first, as dereferencing an expected that holds an error is undefined.
  if (!record) return out + "unknown (" + base::PrintableText(record.error().text) + ")\n";
  if (!*record) return out + "none\n";
  const records::SlotRecord& r = **record;
  out += r.version ? "version " + base::PrintableText(*r.version) : std::string("no version");
  out += r.key_id ? ", signed by key " + base::PrintableText(*r.key_id) : std::string(", not signed");
  return out + ", written " + base::PrintableText(r.time) + " from " + base::PrintableText(r.url) + " (sha256 " +
         base::PrintableText(r.sha256) + ")\n";
}

// An unreadable record and a missing one both give null here; StatusJson tells them apart by
// adding the reason for the former to "errors".
std::string RecordJson(const std::expected<std::optional<records::SlotRecord>, base::Error>& record) {
  if (!record || !*record) return "null";
  const records::SlotRecord& r = **record;
  const auto optional = [](const std::optional<std::string>& value) { return value ? JsonString(*value) : "null"; };
  return "{\"version\":" + optional(r.version) + ",\"url\":" + JsonString(r.url) + ",\"sha256\":" +
         JsonString(r.sha256) + ",\"key_id\":" + optional(r.key_id) + ",\"time\":" + JsonString(r.time) + "}";
}

// The boot state's lines.
std::string BootText(const BootStatus& status) {
  std::string out = "running slot:  ";
  out += status.running ? status.running->entry + " (" + base::PrintableText(status.running->device) + ")"
                        : "unknown (" + base::PrintableText(status.running.error().text) + ")";
  out += "\n";
  for (const ConfiguredSlot& slot : status.slots) {
    out += "slot " + slot.entry + ":        " + base::PrintableText(slot.device) + ", " +
           base::PrintableText(slot.resolves_to ? "resolves to " + *slot.resolves_to : slot.resolves_to.error().text) +
           "\n";
  }
  if (!status.environment) {
    out += "boot default:  unknown (" + base::PrintableText(status.environment.error().text) + ")\n";
    out += "last good:     unknown\ntrial:         unknown\nrolled back:   unknown\n";
    return out + SignaturesText(status.signatures);
  }
  const bootenv::EnvBlock& env = *status.environment;
  // Values from the block may hold anything: escaped, so that each item stays one whole line.
  const auto value = [&env](const char* name) { return base::PrintableText(env.Get(name)); };
  const std::string saved = value(bootenv::kSavedEntry), good = value(bootenv::kGood);
  const std::string trial = value(bootenv::kTrial), failed = value(bootenv::kFailed);
  out += "boot default:  " + (saved.empty() ? std::string("none saved (GRUB's menu default)") : saved) + "\n";
  out += "last good:     " + (good.empty() ? std::string("none recorded") : good) + "\n";
  out += "trial:         ";
  if (trial.empty()) {
    out += "none";
  } else {
    // The raw value goes in because it is parsed, not printed. Zero and an unknown count take the
    // same branch below: "0" or "9" with a last good slot A reads "no tries left: the next boot
    // goes back to A".
    const auto tries = TriesLeft(env.Get(bootenv::kTries));
    out += trial + ", ";
    out += tries && *tries > 0 ? std::to_string(*tries) + (*tries == 1 ? " try" : " tries") + " left"
                               : "no tries left: the next boot goes back to " + (good.empty() ? "GRUB's default" : good);
  }
  out += "\n";
  out += "rolled back:   " + (failed.empty() ? std::string("no") : "yes, the update to " + failed + " failed its trial") +
         "\n";
  out += SignaturesText(status.signatures);
  for (const std::string& warning : status.warnings) out += "warning:       " + base::PrintableText(warning) + "\n";
  return out;
}

}  // namespace

BootStatus ReadBootStatus(const bootenv::MachinePaths& machine) {
  // The daemon stays unasked here; RunStatus fills that member in afterwards. The other members
  // keep their own errors, so nothing returns early.
  BootStatus status{.running = bootenv::ReadRunningSlot(machine),
                    .slots = {{"A", machine.slot_a, bootenv::ResolveDevice(machine.slot_a)},
                              {"B", machine.slot_b, bootenv::ResolveDevice(machine.slot_b)}},
                    .environment = bootenv::ReadEnvFile(machine.grubenv),
                    .daemon = std::nullopt,
                    .signatures = minisign::ReadTrustedKeys(machine.trusted_keys),
                    .record_a = records::ReadSlotRecord(machine.records_dir, "A"),
                    .record_b = records::ReadSlotRecord(machine.records_dir, "B"),
                    .warnings = {}};
  if (!status.running) {
    status.warnings.push_back("the running slot cannot be told, so every update is refused: the boot default "
                              "cannot move without a trial of the new slot");
  }
  if (auto unreached = bootenv::FragmentNotReached(machine.grubenv)) status.warnings.push_back(std::move(*unreached));
  // GrubNotCounting needs the running entry as well as the block, so both must have been read. The
  // file's age goes along because the same block can lead to a warning or to none, depending on
  // whether it was written before this boot.
  if (status.running && status.environment) {
    if (auto not_counting = bootenv::GrubNotCounting(*status.environment, status.running->entry,
                                                     bootenv::WrittenBeforeThisBoot(machine.grubenv))) {
      status.warnings.push_back(std::move(*not_counting));
    }
  }
  for (const std::string& skipped : status.signatures.skipped) status.warnings.push_back("trusted key skipped: " + skipped);
  return status;
}

// The daemon's lines appear when the member holds anything, be it a state or an error; a status
// straight from ReadBootStatus has none.
std::string StatusText(const BootStatus& status) {
  std::string out = BootText(status) + RecordText("A", status.record_a) + RecordText("B", status.record_b);
  if (status.daemon) out += DaemonText(*status.daemon);
  return out;
}

// Writes one object in a fixed key order. Values go to JsonString as they are, since running them
// through PrintableText first would escape them twice.
std::string StatusJson(const BootStatus& status) {
  std::string out = "{\"running\":";
  out += status.running ? "{\"entry\":" + JsonString(status.running->entry) + ",\"device\":" + JsonString(status.running->device) + "}"
                        : "null";
  if (status.environment) {
    const bootenv::EnvBlock& env = *status.environment;
    const std::string trial = env.Get(bootenv::kTrial);
    out += ",\"default\":" + JsonOrNull(env.Get(bootenv::kSavedEntry));
    out += ",\"last_good\":" + JsonOrNull(env.Get(bootenv::kGood));
    out += ",\"trial\":";
    if (trial.empty()) {
      out += "null";
    } else {
      const auto tries = TriesLeft(env.Get(bootenv::kTries));
      // An unknown count becomes 0, in line with the text: a stored "9" gives "tries_left":0.
      out += "{\"entry\":" + JsonString(trial) + ",\"tries_left\":" + (tries ? std::to_string(*tries) : "0") + "}";
    }
    out += ",\"rolled_back\":" + JsonOrNull(env.Get(bootenv::kFailed));
  } else {
    out += ",\"default\":null,\"last_good\":null,\"trial\":null,\"rolled_back\":null";
  }
  // One text for every warning: "; " between them.
  std::string warning;
  for (const std::string& each : status.warnings) warning += (warning.empty() ? "" : "; ") + each;
  out += ",\"warning\":" + (warning.empty() ? std::string("null") : JsonString(warning));
  out += ",\"signatures\":{\"required\":" + std::string(status.signatures.required ? "true" : "false") + ",\"keys\":[";
  const std::vector<std::string> ids = minisign::KeyIds(status.signatures);
  for (size_t i = 0; i < ids.size(); ++i) out += (i == 0 ? "" : ",") + JsonString(ids[i]);
  out += "]}";
  out += ",\"slots\":{";
  for (size_t i = 0; i < status.slots.size(); ++i) {
    const ConfiguredSlot& slot = status.slots[i];
    out += (i == 0 ? "" : ",") + JsonString(slot.entry) + ":{\"device\":" + JsonString(slot.device) +
           ",\"resolves_to\":" + (slot.resolves_to ? JsonString(*slot.resolves_to) : std::string("null")) + "}";
  }
  out += "}";
  // Gathered before it is printed because the reasons stand last in the object. With them a
  // consumer can tell a null caused by a failed read from one that means nothing is set.
  std::vector<std::pair<std::string, std::string>> errors;
  if (!status.running) errors.emplace_back("running", status.running.error().text);
  if (!status.environment) errors.emplace_back("environment", status.environment.error().text);
  if (!status.record_a) errors.emplace_back("record A", status.record_a.error().text);
  if (!status.record_b) errors.emplace_back("record B", status.record_b.error().text);
  if (status.daemon) {
    // The first * opens the optional, the second the expected: an answer gives the state, a
    // failure gives null plus an entry in errors.
    out += ",\"daemon\":" + (*status.daemon ? StateJson(**status.daemon) : std::string("null"));
    if (!*status.daemon) errors.emplace_back("daemon", status.daemon->error().text);
  }
  out += ",\"records\":{\"A\":" + RecordJson(status.record_a) + ",\"B\":" + RecordJson(status.record_b) + "}";
  out += ",\"errors\":{";
  for (size_t i = 0; i < errors.size(); ++i) {
    out += (i == 0 ? "" : ",") + JsonString(errors[i].first) + ":" + JsonString(errors[i].second);
  }
  return out + "}}\n";
}

int RunStatus(const std::vector<std::string>& args, const bootenv::MachinePaths& machine) {
  const auto options = ParseStatusOptions(args);
  // Bad usage ends here with 2, before anything on the machine is read or the daemon is asked.
  if (!options) {
    std::fprintf(stderr, "tessalctl: %s\nUsage: tessalctl status [--socket PATH] [--json]\n",
                 base::PrintableText(options.error().text).c_str());
    return 2;
  }
  BootStatus status = ReadBootStatus(machine);
  // A steady clock keeps the limit right when the wall time is set during the wait. Filling the
  // member also makes its dereference in the return below valid.
  status.daemon = ReadState(options->socket_path, std::chrono::steady_clock::now() + kDaemonPatience);
  std::fputs((options->json ? StatusJson(status) : StatusText(status)).c_str(), stdout);
  // One readable part out of these three is enough for 0: a daemon that answers makes up for an
  // unknown slot and an unreadable block. Records and keys do not count.
  return status.running || status.environment || *status.daemon ? 0 : 1;
}

}  // namespace tessalctl
