#include "tessalctl/check_serving.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <expected>
#include <thread>

#include "base/error.h"
#include "base/text.h"
#include "tessalctl/options.h"
#include "tessalctl/report.h"
#include "tessalctl/state_stream.h"
#include "tessalctl/state_text.h"

namespace tessalctl {
namespace {

// How long to wait before asking again: the daemon starts in well under a second, and asking
// twice a second costs nothing next to the boot.
constexpr std::chrono::milliseconds kRetryPause{500};

struct CheckServingOptions {
  std::string socket_path = kDefaultSocket;
  int timeout_seconds = kDefaultServingTimeoutSeconds;
};

// Reads "check-serving [--socket PATH] [--timeout SECONDS]", each option also as --name=value.
std::expected<CheckServingOptions, base::Error> ParseCheckServingOptions(const std::vector<std::string>& args) {
  CheckServingOptions options;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string name = args[i], value;
    if (const size_t equals = name.find('='); name.starts_with("--") && equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    } else if (name == "--socket" || name == "--timeout") {
      if (i + 1 >= args.size()) return base::Fail("option " + name + " needs a value");
      value = args[++i];
    }
    if (name == "--socket") {
      if (value.empty()) return base::Fail("option --socket needs a path");
      options.socket_path = value;
    } else if (name == "--timeout") {
      int seconds = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      if (value.empty() || error != std::errc() || end != value.data() + value.size() || seconds < 1) {
        return base::Fail("option --timeout needs a whole number of seconds, 1 or more");
      }
      options.timeout_seconds = seconds;
    } else {
      return base::Fail("check-serving takes only --socket PATH and --timeout SECONDS, not " + args[i]);
    }
  }
  return options;
}

}  // namespace

int RunCheckServing(const std::vector<std::string>& args, const ServingProbe& probe) {
  const auto options = ParseCheckServingOptions(args);
  if (!options) {
    std::fprintf(stderr, "tessalctl: %s\nUsage: tessalctl check-serving [--socket PATH] [--timeout SECONDS]\n",
                 base::PrintableText(options.error().text).c_str());
    return kExitUsage;
  }
  const std::string socket = base::PrintableText(options->socket_path);
  ServingProbe used = probe;
  if (!used.read_state) used.read_state = ReadState;
  if (!used.sleep_until) {
    used.sleep_until = [](ServingProbe::Clock::time_point until) { std::this_thread::sleep_until(until); };
  }
  const auto deadline = used.now() + std::chrono::seconds(options->timeout_seconds);
  // Every failure is worth another try while time is left: the socket appears when the daemon has
  // started, and a daemon that restarts breaks the call it was in. No call starts at the bound
  // itself, where it could only time out and hide the reason the last one had.
  std::string why;
  do {
    const auto state = used.read_state(options->socket_path, deadline);
    if (state) {
      std::printf("tessald serves on %s: %s\n", socket.c_str(), StateSummary(*state).c_str());
      return 0;
    }
    why = state.error().text;
    used.sleep_until(std::min(used.now() + kRetryPause, deadline));
  } while (used.now() < deadline);
  std::fprintf(stderr, "tessalctl: check-serving: tessald did not serve on %s within %d s: %s\n", socket.c_str(),
               options->timeout_seconds, base::PrintableText(why).c_str());
  return 1;
}

}  // namespace tessalctl
