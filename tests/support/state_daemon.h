// A daemon's agent.Status for tests of its clients: the real RPC server on a Unix socket,
// answering every Watch with one fixed state, or serving no agent.Status at all.
#pragma once

#include <optional>
#include <string>
#include <thread>

#include "agent/api/status.pb.h"
#include "rpc/server.h"

class StateDaemon {
 public:
  // Serves `state` on agent.Status/Watch at `path` (nothing of agent.Status without one), until
  // destroyed. Aborts the test program when it cannot listen there: every later check would test
  // the wrong thing.
  StateDaemon(const std::string& path, std::optional<agent::State> state);
  ~StateDaemon();
  StateDaemon(const StateDaemon&) = delete;
  StateDaemon& operator=(const StateDaemon&) = delete;

 private:
  rpc::Server server_;
  int listen_fd_ = -1;
  std::thread serving_;
};
