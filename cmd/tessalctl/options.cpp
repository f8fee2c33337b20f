/*
 * Turns the command line, from the command name on, into the options of status, watch, cancel and
 * update. The first three share ReadSocketOption and refuse anything they do not know;
 * ParseOptions handles update, whose options may stand before or after the command and the URL.
 * Errors are returned as text, which may quote an argument unescaped, so the caller has to escape
 * it before printing. CheckSendable is a separate step to run on parsed options before they are
 * sent.
 */
#include "tessalctl/options.h"

#include <charconv>
#include <optional>

#include "base/text.h"
#include "http/redact.h"

namespace tessalctl {
namespace {

// Reads a whole number from 0 up; anything else gives nullopt. from_chars skips no spaces and
// takes no plus sign, and it stops at the first character that does not fit, so "5s" leaves end
// short of the text's end and is refused. "-3" parses but is below 0, and a number too large for
// int comes back as an error.
std::optional<int> ParseSeconds(const std::string& text) {
  int value = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// Reads "--socket PATH" or "--socket=PATH" at `args[i]` into `path`, moving `i` past it; false
// when `args[i]` is not that option. Fails when the path is missing or empty.
std::expected<bool, base::Error> ReadSocketOption(const std::vector<std::string>& args, size_t& i, std::string& path) {
  const std::string& arg = args[i];
  std::string value;
  if (arg == "--socket") {
    if (i + 1 >= args.size()) return base::Fail("option --socket needs a value");
    // Leaves i on the value, not after it: the caller's own ++i then moves on to the next
    // argument.
    value = args[++i];
  } else if (arg.starts_with("--socket=")) {
    value = arg.substr(std::string_view("--socket=").size());
  } else {
    return false;
  }
  // Catches both "--socket=" and an empty argument after "--socket". path is assigned only after
  // this check, so a failure leaves it alone; when the option is repeated, the last one wins.
  if (value.empty()) return base::Fail("option --socket needs a path");
  path = value;
  return true;
}

}  // namespace

std::expected<StatusOptions, base::Error> ParseStatusOptions(const std::vector<std::string>& args) {
  StatusOptions options;
  for (size_t i = 1; i < args.size(); ++i) {
    auto socket = ReadSocketOption(args, i, options.socket_path);
    // Two questions in turn: !socket means the option was there but wrong, while *socket says
    // whether the argument was the option at all. On false, i has not moved, so args[i] below is
    // still the argument in question.
    if (!socket) return std::unexpected(socket.error());
    if (*socket) continue;
    if (args[i] != "--json") return base::Fail("status takes only --socket PATH and --json, not " + args[i]);
    options.json = true;
  }
  return options;
}

std::expected<WatchOptions, base::Error> ParseWatchOptions(const std::vector<std::string>& args) {
  WatchOptions options;
  for (size_t i = 1; i < args.size(); ++i) {
    auto socket = ReadSocketOption(args, i, options.socket_path);
    if (!socket) return std::unexpected(socket.error());
    // The socket is the only option here, so an argument ReadSocketOption does not recognise is an
    // error, a stray word as much as an unknown option.
    if (!*socket) return base::Fail("watch takes only --socket PATH, not " + args[i]);
  }
  return options;
}

std::expected<CancelOptions, base::Error> ParseCancelOptions(const std::vector<std::string>& args) {
  CancelOptions options;
  for (size_t i = 1; i < args.size(); ++i) {
    auto socket = ReadSocketOption(args, i, options.socket_path);
    if (!socket) return std::unexpected(socket.error());
    if (!*socket) return base::Fail("cancel takes only --socket PATH, not " + args[i]);
  }
  return options;
}

// Starts at index 0, unlike the parsers above, because the first argument may be an option:
// "--timeout 60 update URL" is as good as "update URL --timeout 60". Words that are not options
// are collected in order and judged after the loop, so a wrong option is reported before a missing
// command or URL.
std::expected<Options, base::Error> ParseOptions(const std::vector<std::string>& args) {
  Options options;
  std::vector<std::string> positional;
  // Kept aside until the loop is done, since the URL it belongs to may come later. An optional
  // tells an empty HEX from none given: an empty one still adds the fragment rather than being
  // dropped silently.
  std::optional<std::string> sha256;
  bool options_ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument counts as a word, and the test for it must come before arg[0] is looked
    // at. A lone "-" is a word too, and after "--" so is everything, even what starts with a dash.
    if (options_ended || arg.empty() || arg[0] != '-' || arg == "-") {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      // Returns at once, so help needs no command or URL and skips the checks after the loop. An
      // error in an earlier argument still comes first.
      options.help = true;
      return options;
    }
    if (arg == "--progress" || arg == "--no-progress") {
      options.progress = arg == "--progress" ? Progress::kOn : Progress::kOff;
      continue;
    }
    if (arg == "--allow-downgrade") {
      options.allow_downgrade = true;
      continue;
    }
    // "--name value" or "--name=value".
    std::string name = arg, value;
    bool has_value = false;
    // Splits at the first equals sign only, so a value may contain more of them: "--socket=/a=b"
    // gives the path "/a=b".
    if (const size_t equals = arg.find('='); equals != std::string::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
      has_value = true;
    }
    // The plain flags were handled above, so only a form such as "--progress=1" gets here.
    if (name == "--progress" || name == "--no-progress" || name == "--allow-downgrade") {
      return base::Fail("option " + name + " takes no value");
    }
    // Comes before a value is looked for, so an unknown option at the end is called unknown, not
    // short of a value. The message has the name without the value.
    if (name != "--version" && name != "--socket" && name != "--timeout" && name != "--sha256") {
      return base::Fail("unknown option " + name);
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return base::Fail("option " + name + " needs a value");
      // Takes the next argument whatever it looks like: in "--version --help" the version is
      // "--help".
      value = args[++i];
    }
    if (name == "--version") {
      options.version = value;
    } else if (name == "--sha256") {
      sha256 = value;
    } else if (name == "--socket") {
      if (value.empty()) return base::Fail("option --socket needs a path");
      options.socket_path = value;
    } else {
      // This branch is --timeout only because the check above lets four names through. A new
      // option with a value needs its name there and its own branch here, or its value would be
      // read as seconds.
      const auto seconds = ParseSeconds(value);
      if (!seconds) return base::Fail("option --timeout needs a whole number of seconds, 0 or more");
      options.timeout_seconds = *seconds;
    }
  }
  if (positional.empty()) return base::Fail("no command given");
  // The caller picks the other commands by the first argument, so only update is known here, and
  // the others have to come first on the command line.
  if (positional[0] != "update") return base::Fail("unknown command " + positional[0]);
  if (positional.size() < 2 || positional[1].empty()) return base::Fail("update needs the URL of the image");
  if (positional.size() > 2) return base::Fail("update takes one URL");
  options.image_url = positional[1];
  // An allowance names the version it allows: never whatever older release a server sends.
  if (options.allow_downgrade && options.version.empty()) {
    return base::Fail("option --allow-downgrade needs --version V");
  }
  if (sha256) {
    // A second "#" would only lengthen the fragment there is, and the daemon would check nothing.
    if (options.image_url.find('#') != std::string::npos) return base::Fail("option --sha256 needs a URL without a fragment");
    options.image_url += "#sha256=" + *sha256;
  }
  return options;
}

// Checks the two strings that go into the request, since a protobuf string field must hold valid
// UTF-8. An empty version passes.
std::expected<void, base::Error> CheckSendable(const Options& options) {
  if (!base::IsValidUtf8(options.image_url)) {
    // The password is taken out before the URL is quoted, because this message is meant for the
    // terminal.
    return base::Fail("the image URL is not valid UTF-8: " + base::QuoteText(http::RedactPassword(options.image_url)));
  }
  if (!base::IsValidUtf8(options.version)) {
    return base::Fail("the version is not valid UTF-8: " + base::QuoteText(options.version));
  }
  return {};
}

std::string UsageText() {
  // A raw string, so quotes and line breaks stand as they are printed, and a closing parenthesis
  // directly followed by a double quote would end it early. The defaults and exit codes are
  // written out by hand: changing a constant such as kDefaultServingTimeoutSeconds (300) means
  // changing the text as well.
  return R"(Usage: tessalctl update URL [--sha256 HEX] [--version V [--allow-downgrade]] [--socket PATH]
                        [--timeout SECONDS] [--progress|--no-progress]
       tessalctl cancel [--socket PATH]
       tessalctl status [--socket PATH] [--json]
       tessalctl watch [--socket PATH]
       tessalctl bless
       tessalctl end-trial
       tessalctl check-serving [--socket PATH] [--timeout SECONDS]
       tessalctl trial-deadline
       tessalctl --help

Asks the tessald daemon to update this machine to the root file-system image at URL
(http:// or https://). The daemon downloads the image, writes it to the idle A/B slot, makes that
slot GRUB's default and restarts the machine, so a successful update never answers: the call ends
when the connection closes as the machine goes down. Meanwhile tessalctl follows the daemon's
live state; on a terminal it shows the phase, percentage, bytes, rate and time left on one line.
The update runs in the daemon whatever becomes of tessalctl: interrupted (Ctrl-C, SIGTERM),
tessalctl leaves it running, says so and exits 130.

cancel stops the running update while it downloads, verifies or writes the slot: the daemon kills
its download helper or dd with every process they started, removes the image and leaves the boot
default as it was; the update's caller gets "update cancelled by uid U pid P" (exit 7). cancel
answers once the update has stopped: exit 0 when it cancelled, 8 when no update was running (or
one is already being cancelled), 9 when it was too late (the boot switch has started, and the
update goes on), 3, 5 or 6 as an update does, and 1 for any other refusal.

status shows the running slot, the boot default, the last good slot, a trial boot in progress
and whether the last update was rolled back, read from this machine (no daemon needed), then the
daemon's live state and how its last update ended; --json prints the same as one JSON object.
watch prints the daemon's live state, one line per change, until interrupted (exit 0); it exits
6 when the daemon goes away, 3 when the socket cannot be reached. bless marks the running slot good when it is on trial (what
tessald-bless.service does once the boot is complete). end-trial ends a trial of the slot that
is not running (the last good entry was picked from GRUB's menu during it), making the running
slot the boot default and the last good one; the daemon refuses updates while any trial is
pending. status exits 1 only when it could read nothing; bless and end-trial exit 1 when they
could not read or write the boot state (end-trial also when the trial is the running slot's own).

check-serving waits until the daemon answers on its socket with its live state, for at most
--timeout seconds (default 300): exit 0 when it did, 1 with the reason when it did not (what
tessald-serving.service runs before boot-complete.target, so that a trial boot is blessed only
once the machine can take its next update). trial-deadline restarts the machine with
`systemctl reboot` when the running slot is on trial and still not blessed, and otherwise does
nothing (what tessald-trial-deadline.timer runs, by default 15 minutes after boot); it exits 1,
restarting nothing, when it cannot read the boot state.

Options:
  --sha256 HEX       install the image only if its SHA-256 is HEX (64 hexadecimal digits): adds
                     the fragment #sha256=HEX to URL, which the daemon checks after the download
  --version V        the version asked for: with signed images, the daemon refuses an image
                     whose signature names another version (Debian ordering: 0:2.4.1 is 2.4.1)
  --allow-downgrade  allow this one update to install version V although it is older than the
                     running slot's recorded version (the daemon logs it); needs --version
  --socket PATH      the daemon's socket (default /run/tessald/tessald.sock), for every command
                     that reaches the daemon
  --timeout SECONDS  give up waiting after this long (default 3600; 0 waits without limit;
                     check-serving: default 300, at least 1)
  --progress         draw the progress line even when standard error is not a terminal
  --no-progress      never draw it
  -h, --help         show this text

Passwords in URL are shown as *** in everything tessalctl prints.

Exit status:
  0  the update was accepted and the machine is restarting (the daemon closed the
     connection after the request was sent, once its live state showed the update past
     the boot switch; against a daemon without the live state, the close alone counts)
  1  the update failed; the daemon's message follows "update failed:"
  2  bad usage
  3  the daemon's socket is missing, refuses connections or may not be opened: the daemon
     must be running, and the caller root (only the socket's owner may connect)
  4  another update is already in progress; wait for it to end and retry
  5  no answer within the timeout; the update may still be running
  6  the conversation with the daemon broke (it closed the connection before the whole
     request was sent, answered with something that is not a gRPC answer, or went away
     before the update got past the boot switch)
  7  the update was cancelled (tessalctl cancel); the boot default is unchanged
  130  interrupted: the update goes on in the daemon (tessalctl cancel stops it)
)";
}

}  // namespace tessalctl
