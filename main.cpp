// tessald: serves agent.OS/Update on its control socket and updates this machine on request.
#include <signal.h>

#include <cstdio>
#include <memory>

#include "agent/api/os_service.h"
#include "agent/server/layout.h"
#include "agent/server/listener.h"
#include "agent/server/real_host.h"
#include "agent/server/server.h"
#include "log/log.h"
#include "rpc/server.h"

int main() {
  // With nobody left reading standard output or error, a write must fail as an error (the version
  // line or log line is lost) rather than kill the daemon, possibly between switching the boot
  // default and restarting. Commands still start with SIGPIPE at its default.
  ::signal(SIGPIPE, SIG_IGN);
  std::printf("Version is: %s\n", TESSALD_VERSION);
  std::fflush(stdout);

  const agent::Layout layout;
  auto listener = agent::NewListener(layout.socket_dir, layout.socket_name);
  if (!listener) return 0;

  // The host outlives Serve, which returns only after the last call has ended; the service is
  // shared by the server and every call running on it.
  agent::RealHost host(layout.fetch_program);
  const auto update_service = std::make_shared<agent::Server>(layout, host);
  rpc::Server rpc_server;
  agent::RegisterOSServer(rpc_server, update_service);
  logging::Info("tessald start serving");
  (void)rpc_server.Serve(std::move(*listener));
  return 0;
}
