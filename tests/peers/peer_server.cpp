// A stand-alone RPC server for the peer tests: agent.OS on a Unix socket, served by a scripted,
// an unimplemented or the real update service, with the wire's timers set from the command line.
//
//   peer_server <socket-path> <echo|unimplemented|real> [flags]
//     --handshake-ms=N --keepalive-ms=N --keepalive-timeout-ms=N
//     --ping-with-calls-ms=N --ping-without-calls-ms=N --max-message=N
//     --marks=DIR   where "sleep:" calls of echo mode record what they saw
//     --root=DIR    download file and slots of real mode (required there)
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/api/os_service.h"
#include "agent/server/layout.h"
#include "agent/server/real_host.h"
#include "agent/server/server.h"
#include "net/listener.h"
#include "rpc/server.h"
#include "support/echo_os_server.h"
#include "support/pid_namespace.h"

namespace {

struct Arguments {
  std::string socket_path;
  std::string mode;
  rpc::ServerOptions options;
  std::string marks_dir;
  std::string root_dir;
};

int Usage(const std::string& why) {
  std::fprintf(stderr, "peer_server: %s\nusage: peer_server <socket-path> <echo|unimplemented|real> [flags]\n",
               why.c_str());
  return 2;
}

std::optional<long long> ParseCount(std::string_view text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Fills `arguments` from argv; returns the reason when the command line is wrong.
std::optional<std::string> ParseArguments(int argc, char** argv, Arguments& arguments) {
  if (argc < 3) return "missing arguments";
  arguments.socket_path = argv[1];
  arguments.mode = argv[2];
  for (int i = 3; i < argc; ++i) {
    const std::string_view flag = argv[i];
    const size_t equals = flag.find('=');
    if (flag.substr(0, 2) != "--" || equals == std::string_view::npos) return "bad flag " + std::string(flag);
    const std::string_view name = flag.substr(2, equals - 2);
    const std::string_view value = flag.substr(equals + 1);
    if (name == "marks") {
      arguments.marks_dir = value;
      continue;
    }
    if (name == "root") {
      arguments.root_dir = value;
      continue;
    }
    const auto number = ParseCount(value);
    if (!number) return "bad number in " + std::string(flag);
    const std::chrono::milliseconds ms(*number);
    rpc::ServerOptions& o = arguments.options;
    if (name == "handshake-ms") {
      o.handshake_timeout = ms;
    } else if (name == "keepalive-ms") {
      o.keepalive_time = ms;
    } else if (name == "keepalive-timeout-ms") {
      o.keepalive_timeout = ms;
    } else if (name == "ping-with-calls-ms") {
      o.min_ping_interval_with_calls = ms;
    } else if (name == "ping-without-calls-ms") {
      o.min_ping_interval_without_calls = ms;
    } else if (name == "max-message") {
      o.max_receive_message_size = static_cast<size_t>(*number);
    } else {
      return "unknown flag " + std::string(flag);
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments arguments;
  if (auto wrong = ParseArguments(argc, argv, arguments)) return Usage(*wrong);

  agent::RealHost host(TESSALD_FETCH_PROGRAM, agent::kUnpackProgram);
  std::shared_ptr<agent::OSServer> implementation;
  if (arguments.mode == "echo") {
    implementation = std::make_shared<peers::EchoOSServer>(arguments.marks_dir);
  } else if (arguments.mode == "unimplemented") {
    implementation = std::make_shared<agent::UnimplementedOSServer>();
  } else if (arguments.mode == "real") {
    // There a restart only ends the namespace; anywhere else it would restart the layout.
    if (!InFreshPidNamespace()) return Usage("real mode runs only as the first process of a fresh PID namespace");
    if (arguments.root_dir.empty() || arguments.root_dir == "/") return Usage("real mode needs --root=DIR");
    agent::Layout layout;
    layout.socket_dir = arguments.root_dir;
    layout.download_path = arguments.root_dir + "/update.img";
    layout.slot_a = arguments.root_dir + "/slot_a";
    layout.slot_b = arguments.root_dir + "/slot_b";
    layout.grubenv = arguments.root_dir + "/grubenv";
    layout.mountinfo = arguments.root_dir + "/mountinfo";
    layout.records_dir = arguments.root_dir + "/records";
    implementation = std::make_shared<agent::Server>(layout, host, /*disableReboot=*/true);
  } else {
    return Usage("unknown mode " + arguments.mode);
  }

  auto listener = net::ListenUnix(arguments.socket_path);
  if (!listener) {
    std::fprintf(stderr, "peer_server: %s\n", listener.error().text.c_str());
    return 1;
  }
  rpc::Server server(arguments.options);
  agent::RegisterOSServer(server, implementation);
  auto served = server.Serve(std::move(*listener));
  std::fprintf(stderr, "peer_server: serving ended: %s\n", served ? "no error" : served.error().text.c_str());
  return served ? 0 : 1;
}
