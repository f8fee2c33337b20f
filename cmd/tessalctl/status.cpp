#include "tessalctl/status.h"

#include <cstdio>
#include <optional>

#include "base/text.h"
#include "bootenv/env_file.h"
#include "bootenv/trial.h"

namespace tessalctl {
namespace {

// Tries left as a number; nullopt for a count GRUB's fragment does not know (it falls back).
std::optional<int> TriesLeft(const std::string& text) {
  if (text.size() == 1 && text[0] >= '0' && text[0] <= bootenv::kFullTries[0]) return text[0] - '0';
  return std::nullopt;
}

// A JSON string: quotes, backslashes and control characters escaped, bytes that are not UTF-8
// replaced by U+FFFD.
std::string Json(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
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

std::string JsonOrNull(const std::string& text) { return text.empty() ? "null" : Json(text); }

}  // namespace

BootStatus ReadBootStatus(const bootenv::MachinePaths& machine) {
  return {.running = bootenv::ReadRunningSlot(machine.mountinfo), .environment = bootenv::ReadEnvFile(machine.grubenv)};
}

std::string StatusText(const BootStatus& status) {
  std::string out = "running slot:  ";
  out += status.running ? status.running->entry + " (" + status.running->device + ")"
                        : "unknown (" + status.running.error().text + ")";
  out += "\n";
  if (!status.environment) {
    out += "boot default:  unknown (" + status.environment.error().text + ")\n";
    out += "last good:     unknown\ntrial:         unknown\nrolled back:   unknown\n";
    return out;
  }
  const bootenv::EnvBlock& env = *status.environment;
  const std::string saved = env.Get(bootenv::kSavedEntry), good = env.Get(bootenv::kGood);
  const std::string trial = env.Get(bootenv::kTrial), failed = env.Get(bootenv::kFailed);
  out += "boot default:  " + (saved.empty() ? std::string("none saved (GRUB's menu default)") : saved) + "\n";
  out += "last good:     " + (good.empty() ? std::string("none recorded") : good) + "\n";
  out += "trial:         ";
  if (trial.empty()) {
    out += "none";
  } else {
    const auto tries = TriesLeft(env.Get(bootenv::kTries));
    out += trial + ", ";
    out += tries && *tries > 0 ? std::to_string(*tries) + (*tries == 1 ? " try" : " tries") + " left"
                               : "no tries left: the next boot goes back to " + (good.empty() ? "GRUB's default" : good);
  }
  out += "\n";
  out += "rolled back:   " + (failed.empty() ? std::string("no") : "yes, the update to " + failed + " failed its trial") +
         "\n";
  return out;
}

std::string StatusJson(const BootStatus& status) {
  std::string out = "{\"running\":";
  out += status.running ? "{\"entry\":" + Json(status.running->entry) + ",\"device\":" + Json(status.running->device) + "}"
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
      out += "{\"entry\":" + Json(trial) + ",\"tries_left\":" + (tries ? std::to_string(*tries) : "0") + "}";
    }
    out += ",\"rolled_back\":" + JsonOrNull(env.Get(bootenv::kFailed));
  } else {
    out += ",\"default\":null,\"last_good\":null,\"trial\":null,\"rolled_back\":null";
  }
  out += ",\"errors\":{";
  if (!status.running) out += "\"running\":" + Json(status.running.error().text);
  if (!status.environment) out += std::string(status.running ? "" : ",") + "\"environment\":" + Json(status.environment.error().text);
  return out + "}}\n";
}

int RunStatus(const std::vector<std::string>& args, const bootenv::MachinePaths& machine) {
  const bool json = args.size() == 2 && args[1] == "--json";
  if (args.size() > 2 || (args.size() == 2 && !json)) {
    std::fputs("tessalctl: status takes only --json\nUsage: tessalctl status [--json]\n", stderr);
    return 2;
  }
  const BootStatus status = ReadBootStatus(machine);
  std::fputs((json ? StatusJson(status) : StatusText(status)).c_str(), stdout);
  return status.running || status.environment ? 0 : 1;
}

}  // namespace tessalctl
