// Benchmark: unary round trips through the RPC server, and what the server costs when idle.
// agent.OS is served on a temp Unix socket by an Update that answers at once, so the times are
// the transport's own: framing, HTTP/2, the per-call thread. Calls come from one caller, then
// from 8 at once, each on its own connection. Then one connection stays open and idle for 3 s
// and the benchmark reports the CPU time and context switches of the process in that window,
// leaving out the measuring thread's own sleep. The idle caller is only an open socket, so what
// remains is the server's.
//
// Usage: rpc_latency [--strict] [--seconds S]   (S: length of each load phase, default 2)
// Prints PASS or FAIL against the idle target; only with --strict does FAIL make the exit status 1.

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/api/os_service.h"
#include "net/listener.h"
#include "process_stats.h"
#include "rpc/server.h"
#include "support/h2_socket.h"
#include "support/h2_test_client.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kMethod[] = "/agent.OS/Update";
constexpr int kWarmUpCalls = 200;
constexpr std::chrono::seconds kIdleWindow(3);
// Besides the measuring thread, the idle window must cost less CPU than this and wake nothing.
constexpr std::chrono::microseconds kIdleCpuLimit(100);

// Answers every Update at once, so only the transport is timed.
class ImmediateOS : public agent::OSServer {
 public:
  std::expected<agent::UpdateResponse, base::Error> Update(const rpc::CallContext&, const agent::UpdateRequest&) override {
    return agent::UpdateResponse{};
  }
};

// One caller: its own connection and HTTP/2 session, one unary call at a time.
struct Caller {
  base::UniqueFd socket;
  rpc::testing::H2TestClient session;

  std::expected<void, base::Error> Call(const std::string& request) {
    return rpc::testing::CallUnary(socket.get(), session, kMethod, request);
  }
};

std::expected<std::unique_ptr<Caller>, base::Error> Connect(const std::string& socket) {
  auto connected = rpc::testing::ConnectUnix(socket);
  if (!connected) return std::unexpected(connected.error());
  auto caller = std::make_unique<Caller>();
  caller->socket = std::move(*connected);
  return caller;
}

// The RPC server on its own thread; stopped by shutting its listening socket down.
class ServerThread {
 public:
  ServerThread(rpc::Server& server, net::Listener listener) : listen_fd_(listener.fd()) {
    thread_ = std::thread([&server, listener = std::move(listener)]() mutable { (void)server.Serve(std::move(listener)); });
  }
  ~ServerThread() {
    // A shut-down listening socket is a lasting accept failure: Serve closes it and returns.
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
  }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

 private:
  int listen_fd_;
  std::thread thread_;
};

struct Load {
  int callers = 0;
  size_t calls = 0;
  double seconds = 0;
  std::vector<int64_t> latencies_ns;  // sorted
  std::string error;                  // the first failure, if any
};

// Runs `callers` threads, each calling on its own connection for `duration`.
Load RunLoad(const std::string& socket, const std::string& request, int callers, std::chrono::duration<double> duration) {
  Load load;
  load.callers = callers;
  std::mutex mutex;
  std::vector<std::thread> threads;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(duration);
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&] {
      std::vector<int64_t> mine;
      std::string failure;
      if (auto caller = Connect(socket); !caller) {
        failure = caller.error().text;
      } else {
        for (Clock::time_point now = Clock::now(); now < end;) {
          auto called = (*caller)->Call(request);
          const Clock::time_point done = Clock::now();
          if (!called) {
            failure = called.error().text;
            break;
          }
          mine.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(done - now).count());
          now = done;
        }
      }
      const std::lock_guard lock(mutex);
      load.latencies_ns.insert(load.latencies_ns.end(), mine.begin(), mine.end());
      if (load.error.empty()) load.error = failure;
    });
  }
  for (std::thread& thread : threads) thread.join();
  load.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  load.calls = load.latencies_ns.size();
  std::sort(load.latencies_ns.begin(), load.latencies_ns.end());
  return load;
}

double PercentileMicros(const std::vector<int64_t>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  const size_t at = std::min(sorted.size() - 1, static_cast<size_t>(fraction * static_cast<double>(sorted.size())));
  return static_cast<double>(sorted[at]) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  bool strict = false;
  double seconds = 2;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--strict") == 0) {
      strict = true;
    } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc && std::atof(argv[i + 1]) > 0) {
      seconds = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--strict] [--seconds S]\n", argv[0]);
      return 2;
    }
  }

  // The server removes the socket file itself; the directory goes with the scope.
  const TempDir dir;
  const std::string socket = dir / "agent.sock";
  const auto implementation = std::make_shared<ImmediateOS>();
  rpc::Server server;
  agent::RegisterOSServer(server, implementation);
  auto listener = net::ListenUnix(socket);
  if (!listener) {
    std::fprintf(stderr, "listen: %s\n", listener.error().text.c_str());
    return 1;
  }
  ServerThread serving(server, std::move(*listener));

  agent::UpdateRequest message;
  message.set_version("1.2.3");
  message.set_image_url("http://127.0.0.1:8080/images/rootfs-1.2.3.img");
  const std::string request = message.SerializeAsString();

  // Warm-up: first connection, first threads, lazily built tables.
  {
    auto caller = Connect(socket);
    for (int i = 0; caller && i < kWarmUpCalls; ++i) {
      if (auto called = (*caller)->Call(request); !called) {
        std::fprintf(stderr, "warm-up call: %s\n", called.error().text.c_str());
        return 1;
      }
    }
    if (!caller) {
      std::fprintf(stderr, "connect: %s\n", caller.error().text.c_str());
      return 1;
    }
  }

  std::vector<Load> loads;
  for (int callers : {1, 8}) {
    loads.push_back(RunLoad(socket, request, callers, std::chrono::duration<double>(seconds)));
    if (!loads.back().error.empty()) {
      std::fprintf(stderr, "%d callers: %s\n", callers, loads.back().error.c_str());
      return 1;
    }
  }

  // The idle window: one connection that has made a call stays open; nothing else happens.
  auto idle = Connect(socket);
  if (!idle) {
    std::fprintf(stderr, "connect: %s\n", idle.error().text.c_str());
    return 1;
  }
  if (auto called = (*idle)->Call(request); !called) {
    std::fprintf(stderr, "idle connection call: %s\n", called.error().text.c_str());
    return 1;
  }
  // Lets the last call threads finish exiting before the window opens.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const bench::Usage before = bench::ReadUsage();
  std::this_thread::sleep_for(kIdleWindow);
  const bench::Usage after = bench::ReadUsage();
  // Waking from a 3 s sleep alone costs the measuring thread some 200 us on a virtual machine.
  const auto idle_cpu = std::max(std::chrono::microseconds(0),
                                 (after.cpu - before.cpu) - (after.thread_cpu - before.thread_cpu));
  // The measuring thread's own sleep is one voluntary switch.
  const int64_t wakeups =
      after.voluntary_switches - before.voluntary_switches + after.involuntary_switches - before.involuntary_switches - 1;
  idle->reset();

  std::printf("\nRPC latency: agent.OS/Update over a Unix socket, answered at once\n");
  std::printf("  %8s %10s %10s %10s %10s\n", "callers", "calls", "calls/s", "p50 us", "p99 us");
  for (const Load& load : loads) {
    std::printf("  %8d %10zu %10.0f %10.1f %10.1f\n", load.callers, load.calls,
                static_cast<double>(load.calls) / load.seconds, PercentileMicros(load.latencies_ns, 0.50),
                PercentileMicros(load.latencies_ns, 0.99));
  }
  const bool pass = idle_cpu < kIdleCpuLimit && wakeups <= 0;
  std::printf("  idle %llds with one open connection: server CPU %lld us, wake-ups %lld\n",
              static_cast<long long>(kIdleWindow.count()), static_cast<long long>(idle_cpu.count()),
              static_cast<long long>(wakeups));
  std::printf("  target: idle CPU < %lld us and no wake-ups: %s\n", static_cast<long long>(kIdleCpuLimit.count()),
              pass ? "PASS" : "FAIL");
  return strict && !pass ? 1 : 0;
}
