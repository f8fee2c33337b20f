// Feeds arbitrary client bytes to a server connection on a fake clock, answering every call it
// hands out (some at once, some a chunk later, some never), then destroys it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/wrappers.pb.h>

#include "rpc/call.h"
#include "rpc/connection.h"
#include "rpc/routing.h"

namespace {

using namespace std::chrono_literals;

// Empty because Echo never looks at its server, which is also why the table can be given a null
// one.
struct EchoService {};

std::expected<rpc::MessagePtr, base::Error> Echo(const std::shared_ptr<EchoService>&, const rpc::CallContext&, const rpc::Decoder& decode,
                                                 const rpc::UnaryInterceptor*) {
  auto message = std::make_unique<google::protobuf::StringValue>();
  // A message that does not decode is answered with the decoder's error, so arbitrary bytes reach
  // CompleteCall both as replies and as failures.
  if (auto decoded = decode(*message); !decoded) return std::unexpected(decoded.error());
  return message;
}

std::shared_ptr<const rpc::ServiceTable> Services() {
  auto table = std::make_shared<rpc::ServiceTable>();
  rpc::ServiceDesc<EchoService> description;
  description.service_name = "test.Echo";
  description.methods = {{"Say", Echo}};
  table->Add(description, nullptr);
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once and shared by all runs; everything that changes, the connection and its clock
  // included, is made anew for each input.
  static const std::shared_ptr<const rpc::ServiceTable> services = Services();
  rpc::ServerOptions options;
  options.handshake_timeout = 30s;
  options.keepalive_time = 10s;
  options.keepalive_timeout = 2s;
  options.min_ping_interval_with_calls = 3s;
  options.min_ping_interval_without_calls = 20s;
  rpc::TimePoint now{};
  rpc::Connection connection(services, options, now);
  std::string output;
  std::vector<rpc::Call> held;

  // Sizes are taken in turn, the last one cut to what is left: 100 bytes arrive as 1, 9, 64 and
  // 26.
  static constexpr size_t kChunks[] = {1, 9, 64, 4096, 13, 100000};
  size_t offset = 0;
  for (size_t round = 0; offset < size && !connection.Done(); ++round) {
    const size_t chunk = std::min(size - offset, kChunks[round % std::size(kChunks)]);
    connection.Feed(std::string_view(reinterpret_cast<const char*>(data) + offset, chunk), now);
    offset += chunk;
    output.clear();
    connection.TakeOutput(output, 32 * 1024);
    // Calls held in the last round are answered only after this round's bytes went in, so the
    // client may have acted on their streams in between.
    for (rpc::Call& call : held) connection.CompleteCall(call.stream_id, rpc::RunCall(call), now);
    held.clear();
    for (rpc::Call& call : connection.TakeCalls()) {
      // Client streams have odd numbers: 3 is answered at once, 1 and 7 wait a round, 5 is never
      // answered.
      if (call.stream_id % 3 == 0) {
        connection.CompleteCall(call.stream_id, rpc::RunCall(call), now);
      } else if (call.stream_id % 3 == 1) {
        held.push_back(std::move(call));
      }  // the rest stay unanswered until the connection goes
    }
    // Time moves only here, a second a round, so the timers that fall due depend on the input
    // alone and a run can be repeated exactly.
    now += 1s;
    if (const auto deadline = connection.NextTimerDeadline(); deadline && *deadline <= now) connection.OnTimer(now);
    output.clear();
    connection.TakeOutput(output);
  }
  return 0;
}
