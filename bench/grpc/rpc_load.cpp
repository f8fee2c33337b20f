// The load client that measures every agent.OS server the same way: C connections (one channel
// each) with N unary Update calls in flight on each, all driven from one completion queue on one
// thread. A call that ends is replaced at once on its connection. Calls that end during the
// warm-up are not counted; the ones that end in the measured window give calls/s and the latency
// percentiles, whatever their status, and are also counted by status: 2 (the expected failure of
// an ftp:// URL), 10 (refused: another update was in progress) and any other.
//
// Usage: rpc_load SOCKET_PATH CONNECTIONS IN_FLIGHT WARMUP_S MEASURE_S
// Prints one line of key=value pairs.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "api/agent.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kUrl[] = "ftp://127.0.0.1/update.img";

struct Call {
  grpc::ClientContext context;
  agent::UpdateResponse response;
  grpc::Status status;
  std::unique_ptr<grpc::ClientAsyncResponseReader<agent::UpdateResponse>> reader;
  Clock::time_point started;
  size_t connection = 0;
};

struct Tally {
  std::vector<int64_t> latencies_us;
  int64_t failed_as_expected = 0;  // status 2
  int64_t refused = 0;             // status 10
  int64_t other = 0;
  std::string message;             // the first status 2 message
  std::string other_message;       // the first unexpected one
};

int64_t Percentile(std::vector<int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  const size_t index = std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
  return sorted[index];
}

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) out += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s SOCKET_PATH CONNECTIONS IN_FLIGHT WARMUP_S MEASURE_S\n", argv[0]);
    return 2;
  }
  const std::string target = std::string("unix:") + argv[1];
  const size_t connections = std::strtoul(argv[2], nullptr, 10);
  const size_t in_flight = std::strtoul(argv[3], nullptr, 10);
  const auto warmup = std::chrono::duration<double>(std::atof(argv[4]));
  const auto measure = std::chrono::duration<double>(std::atof(argv[5]));
  if (connections == 0 || in_flight == 0 || connections > 64 || in_flight > 256 || measure.count() <= 0 ||
      measure.count() > 120) {
    std::fprintf(stderr, "rpc_load: connections 1..64, in flight 1..256, measure 0..120 s\n");
    return 2;
  }

  std::vector<std::unique_ptr<agent::OS::Stub>> stubs;
  for (size_t i = 0; i < connections; ++i) {
    grpc::ChannelArguments args;
    // Without these, channels to one target share a subchannel and so one connection.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetString("bench.connection", std::to_string(i));
    auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
      std::fprintf(stderr, "rpc_load: cannot connect to %s\n", target.c_str());
      return 1;
    }
    stubs.push_back(agent::OS::NewStub(channel));
  }

  grpc::CompletionQueue queue;
  agent::UpdateRequest request;
  request.set_version("bench");
  request.set_image_url(kUrl);
  auto start = [&](size_t connection) {
    auto* call = new Call;
    call->connection = connection;
    call->context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    call->started = Clock::now();
    call->reader = stubs[connection]->PrepareAsyncUpdate(&call->context, request, &queue);
    call->reader->StartCall();
    call->reader->Finish(&call->response, &call->status, call);
  };

  const Clock::time_point begin = Clock::now();
  const Clock::time_point window_start = begin + std::chrono::duration_cast<Clock::duration>(warmup);
  const Clock::time_point window_end = window_start + std::chrono::duration_cast<Clock::duration>(measure);
  Tally tally;
  size_t open = 0;
  for (size_t c = 0; c < connections; ++c) {
    for (size_t i = 0; i < in_flight; ++i, ++open) start(c);
  }
  while (open > 0) {
    void* tag = nullptr;
    bool ok = false;
    if (!queue.Next(&tag, &ok)) break;
    std::unique_ptr<Call> call(static_cast<Call*>(tag));
    --open;
    const Clock::time_point now = Clock::now();
    if (now >= window_start && now < window_end) {
      tally.latencies_us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(now - call->started).count());
      switch (call->status.error_code()) {
        case grpc::StatusCode::UNKNOWN:
          ++tally.failed_as_expected;
          if (tally.message.empty()) tally.message = call->status.error_message();
          break;
        case grpc::StatusCode::ABORTED:
          ++tally.refused;
          break;
        default:
          ++tally.other;
          if (tally.other_message.empty()) {
            tally.other_message = std::to_string(call->status.error_code()) + " " + call->status.error_message();
          }
      }
    }
    if (now < window_end) {
      start(call->connection);
      ++open;
    }
  }
  queue.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (queue.Next(&tag, &ok)) {
  }

  std::sort(tally.latencies_us.begin(), tally.latencies_us.end());
  const double seconds = std::chrono::duration<double>(measure).count();
  int64_t total_us = 0;
  for (int64_t latency : tally.latencies_us) total_us += latency;
  const double mean_us = tally.latencies_us.empty() ? 0 : static_cast<double>(total_us) / static_cast<double>(tally.latencies_us.size());
  std::printf("mean_us=%.1f p90_us=%lld ", mean_us, static_cast<long long>(Percentile(tally.latencies_us, 0.90)));
  std::printf("calls_per_s=%.1f p50_us=%lld p99_us=%lld completed=%zu status2=%lld refused=%lld other=%lld message=%s other_message=%s\n",
              static_cast<double>(tally.latencies_us.size()) / seconds,
              static_cast<long long>(Percentile(tally.latencies_us, 0.50)),
              static_cast<long long>(Percentile(tally.latencies_us, 0.99)), tally.latencies_us.size(),
              static_cast<long long>(tally.failed_as_expected), static_cast<long long>(tally.refused),
              static_cast<long long>(tally.other), Quoted(tally.message).c_str(), Quoted(tally.other_message).c_str());
  return 0;
}
