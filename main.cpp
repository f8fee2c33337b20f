// tessald: serves agent.OS/Update on its control socket and updates this machine on request;
// agent.Status/Watch shows the update and agent.Control/Cancel stops it.
#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>

#include "agent/api/control_service.h"
#include "agent/api/os_service.h"
#include "agent/api/status_service.h"
#include "agent/server/image_signature.h"
#include "agent/server/layout.h"
#include "agent/server/listener.h"
#include "agent/server/machine_slots.h"
#include "agent/server/real_host.h"
#include "agent/server/server.h"
#include "agent/server/status_hub.h"
#include "base/path.h"
#include "config/machine_config.h"
#include "config/machine_paths.h"
#include "log/log.h"
#include "minisign/trusted_keys.h"
#include "rpc/server.h"

int main() {
  // With nobody left reading standard output or error, a write must fail as an error (the version
  // line or log line is lost) rather than kill the daemon, possibly between switching the boot
  // default and restarting. Commands still start with SIGPIPE at its default.
  ::signal(SIGPIPE, SIG_IGN);
  std::printf("Version is: %s\n", TESSALD_VERSION);
  std::fflush(stdout);

  // One malloc arena for every thread. A flood of calls starts a call thread each, and with an
  // arena per thread (glibc makes up to eight per core) each arena keeps the top of its heap
  // resident after its threads have gone, which trimming cannot give back; with one arena the
  // idle daemon returns it all (below). Threads here wait in epoll or on a lock and calls are rare, so they
  // never queue for the arena's lock, and small blocks come from each thread's own cache anyway.
  ::mallopt(M_ARENA_MAX, 1);
  // The machine's slots, write mode and compatibility name: a file that is wrong stops the start
  // here, with its line, rather than leaving a daemon that would update the wrong devices.
  const auto machine = config::ReadMachineConfig();
  if (!machine) {
    logging::Info(machine.error().text);
    return 1;
  }
  agent::Layout layout;
  layout.slot_a = machine->slot_a;
  layout.slot_b = machine->slot_b;
  layout.write_mode = machine->write;
  layout.compatible = machine->compatible;
  const std::string socket_path = base::JoinPath(layout.socket_dir, layout.socket_name);
  // A start that fails must say so and fail: a service manager restarting a daemon that exited 0
  // in silence would loop with an empty journal.
  auto listener = agent::NewListener(layout.socket_dir, layout.socket_name);
  if (!listener) {
    logging::Info("cannot listen on " + socket_path + ": " + listener.error().text);
    return 1;
  }

  // Whether images must be signed, and by which keys: said once here, so that a key file that
  // cannot be used shows in the log at start. Each update reads the keys again.
  const minisign::TrustedKeys trusted_keys = minisign::ReadTrustedKeys(layout.trusted_keys);
  for (const std::string& line : agent::TrustedKeysLog(layout.trusted_keys, trusted_keys)) logging::Info(line);

  // The host outlives Serve, which returns only after the last call has ended; the service is
  // shared by the server and every call running on it.
  agent::RealHost host(layout.fetch_program, layout.unpack_program);
  // The state the update reports and agent.Status/Watch streams to whoever watches, with the
  // machine's slots read afresh for each watcher.
  bootenv::MachinePaths machine_paths = config::MachinePathsOf(*machine);
  machine_paths.grubenv = layout.grubenv;
  machine_paths.mountinfo = layout.mountinfo;
  const auto status =
      std::make_shared<agent::StatusHub>([machine_paths] { return agent::ReadMachineSlots(machine_paths); });
  const auto update_service = std::make_shared<agent::Server>(layout, host, /*disableReboot=*/false, status);
  rpc::ServerOptions options;
  // Once the last connection and call have ended, what they freed goes back to the system.
  options.on_idle = [] { ::malloc_trim(0); };
  rpc::Server rpc_server(options);
  agent::RegisterOSServer(rpc_server, update_service);
  agent::RegisterStatusServer(rpc_server, status);
  // agent.Control/Cancel stops the running update; the socket lets only its owner (root) connect,
  // which is all the access check there is.
  agent::RegisterControlServer(rpc_server, update_service);
  logging::Info("tessald start serving");
  if (auto served = rpc_server.Serve(std::move(*listener)); !served) {
    logging::Info("stopped serving on " + socket_path + ": " + served.error().text);
    return 1;
  }
  return 0;
}
