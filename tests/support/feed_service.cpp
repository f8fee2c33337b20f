/*
 * Implements a server-streaming method and the feed that fans values out to its streams. Follow
 * answers with the request's own value, adds the stream to the feed and returns a hold whose
 * destruction lowers the follower count. The feed keeps only weak pointers, so it never extends a
 * stream's life. StringValues does the reverse job for a test, turning received DATA back into
 * values.
 */
#include "support/feed_service.h"

#include <google/protobuf/wrappers.pb.h>

namespace rpc::testing {

// What the stream handler reaches inside the Feed.
struct FeedAccess {
  static void Add(Feed& feed, const std::shared_ptr<ServerStream>& stream) {
    const std::lock_guard lock(feed.mutex_);
    feed.streams_.push_back(stream);
    ++feed.held_;
  }
  static void Release(Feed& feed) {
    const std::lock_guard lock(feed.mutex_);
    --feed.held_;
  }
};

namespace {

std::expected<StreamHold, base::Error> Follow(const std::shared_ptr<Feed>& feed, const CallContext&,
                                              const Decoder& decode, const std::shared_ptr<ServerStream>& stream) {
  google::protobuf::StringValue request;
  if (auto decoded = decode(request); !decoded) return std::unexpected(decoded.error());
  if (request.value() == "refuse") return base::Fail(base::StatusCode::kFailedPrecondition, "not following");
  // Goes out before the stream joins the feed, so no published value can precede it.
  stream->Publish(request);
  FeedAccess::Add(*feed, stream);
  // A shared_ptr runs its deleter even for a null pointer, so dropping the last copy calls
  // Release. The captured `feed` keeps the Feed alive until then.
  return std::shared_ptr<void>(nullptr, [feed](void*) { FeedAccess::Release(*feed); });
}

}  // namespace

size_t Feed::Publish(const std::string& value) {
  google::protobuf::StringValue message;
  message.set_value(value);
  // Held across the whole loop, so concurrent calls reach every follower in the same order.
  const std::lock_guard lock(mutex_);
  size_t taken = 0;
  for (const auto& weak : streams_) {
    if (const auto stream = weak.lock(); stream && stream->Publish(message)) ++taken;
  }
  return taken;
}

void Feed::Finish(std::optional<base::Error> error) {
  const std::lock_guard lock(mutex_);
  for (const auto& weak : streams_) {
    if (const auto stream = weak.lock()) stream->Finish(error);
  }
}

size_t Feed::followers() const {
  const std::lock_guard lock(mutex_);
  return held_;
}

std::vector<std::string> StringValues(const std::vector<ReceivedFrame>& frames, bool* cut_off) {
  std::string bytes;
  // Joins the DATA first, since a message may span several frames.
  for (const ReceivedFrame& frame : frames) {
    if (frame.type == NGHTTP2_DATA) bytes += frame.data;
  }
  std::vector<std::string> values;
  size_t at = 0;
  while (bytes.size() - at >= 5) {
    size_t length = 0;
    // Big-endian length after the flag byte: 00 00 00 00 04 announces 4 bytes, so `at` moves on by
    // 9.
    for (size_t i = 1; i < 5; ++i) length = (length << 8) | static_cast<uint8_t>(bytes[at + i]);
    // Subtracting keeps a huge announced length from overflowing the comparison; the loop
    // condition guarantees at least 5 bytes here.
    if (bytes.size() - at - 5 < length) break;
    google::protobuf::StringValue message;
    if (!message.ParseFromArray(bytes.data() + at + 5, static_cast<int>(length))) break;
    values.push_back(message.value());
    at += 5 + length;
  }
  if (cut_off != nullptr) *cut_off = at != bytes.size();
  return values;
}

ServiceDesc<Feed> FeedServiceDesc() {
  return ServiceDesc<Feed>{.service_name = "test.Feed",
                           .handler_type = "test.FeedServer",
                           .methods = {},
                           .streams = {{"Follow", Follow}},
                           .metadata = "test/feed.proto"};
}

}  // namespace rpc::testing
