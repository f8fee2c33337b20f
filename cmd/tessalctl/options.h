// The command line of tessalctl: what to do, and with which socket, version text and time limit.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "base/error.h"

namespace tessalctl {

inline constexpr const char* kDefaultSocket = "/run/tessald/tessald.sock";
inline constexpr int kDefaultTimeoutSeconds = 3600;

// Whether `update` draws its progress line on standard error.
enum class Progress {
  kAuto,  // when standard error is a terminal
  kOn,
  kOff,
};

struct Options {
  bool help = false;  // print the usage and exit 0; nothing else is read
  std::string image_url;  // with "#sha256=HEX" appended when --sha256 HEX was given
  std::string version;
  // Lets this update install `version` although it is older than the running one.
  bool allow_downgrade = false;
  std::string socket_path = kDefaultSocket;
  int timeout_seconds = kDefaultTimeoutSeconds;  // 0: wait for as long as the call takes
  Progress progress = Progress::kAuto;
};

// `tessalctl status [--socket PATH] [--json]`.
struct StatusOptions {
  std::string socket_path = kDefaultSocket;
  bool json = false;
};

// `tessalctl watch [--socket PATH]`.
struct WatchOptions {
  std::string socket_path = kDefaultSocket;
};

// `tessalctl cancel [--socket PATH]`.
struct CancelOptions {
  std::string socket_path = kDefaultSocket;
};

// Reads `args` (without the program name). The error text says what was wrong, for a usage line.
std::expected<Options, base::Error> ParseOptions(const std::vector<std::string>& args);

// Read `args` of the status, watch and cancel commands, the command name first.
std::expected<StatusOptions, base::Error> ParseStatusOptions(const std::vector<std::string>& args);
std::expected<WatchOptions, base::Error> ParseWatchOptions(const std::vector<std::string>& args);
std::expected<CancelOptions, base::Error> ParseCancelOptions(const std::vector<std::string>& args);

// Refuses an update whose URL or version is not UTF-8, which the request's string fields must be;
// the error quotes the URL with its password masked.
std::expected<void, base::Error> CheckSendable(const Options& options);

// The text of --help: every command, option and exit code.
std::string UsageText();

}  // namespace tessalctl
