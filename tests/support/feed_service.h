// "test.Feed", a server-streaming service for tests of the RPC server: Follow's stream carries
// google.protobuf.StringValue messages that the test publishes, to every follower at once.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "rpc/service.h"
#include "support/h2_test_client.h"

namespace rpc::testing {

// The followers of the feed; shared by the test, the connections and their streams. Thread-safe.
class Feed {
 public:
  // Sends `value` to every follower; the number of streams still open that took it.
  size_t Publish(const std::string& value);
  // Ends every follower's stream with `error`'s status, or OK.
  void Finish(std::optional<base::Error> error = std::nullopt);
  // Streams whose hold the connection still keeps (those not ended on the caller's side).
  size_t followers() const;

 private:
  friend struct FeedAccess;
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<ServerStream>> streams_;  // guarded by mutex_
  size_t held_ = 0;                                   // guarded by mutex_
};

// Follow: the request's value goes out at once as the first message, then what the Feed publishes.
// A request whose value is "refuse" fails with status 9 before any message.
ServiceDesc<Feed> FeedServiceDesc();

// The values of the whole StringValue messages in the DATA of `frames`, in order; a message cut
// off at the end (or one that does not decode, and what follows) is left out, and `cut_off` says
// whether anything was.
std::vector<std::string> StringValues(const std::vector<ReceivedFrame>& frames, bool* cut_off = nullptr);

}  // namespace rpc::testing
