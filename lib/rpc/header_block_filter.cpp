/*
 * Cuts the server's bytes into HTTP/2 frames and takes the header blocks out of them. Consume
 * alternates between collecting a nine-byte frame header and taking that frame's payload, which
 * goes straight to the session or, for header frames, into payload_ until it is whole.
 * OnHeaderFrame then joins the fragments in block_ and, at END_HEADERS, decodes them and hands on
 * the fields and an empty frame. All progress is kept in members, so a call may end in the middle
 * of anything. The decoder's table carries over between blocks, so they have to be decoded in the
 * order they arrive.
 */
#include "rpc/header_block_filter.h"

#include <algorithm>

namespace rpc {
namespace {

constexpr uint8_t kHeaders = 0x1;
constexpr uint8_t kPushPromise = 0x5;
constexpr uint8_t kContinuation = 0x9;
constexpr uint8_t kEndStream = 0x1;
constexpr uint8_t kEndHeaders = 0x4;
constexpr uint8_t kPadded = 0x8;
constexpr uint8_t kPriority = 0x20;
constexpr size_t kPriorityLength = 5;

// The largest frame the client takes: it leaves SETTINGS_MAX_FRAME_SIZE at its default.
constexpr size_t kMaxFrameSize = 16384;
// The dynamic table the client allows the server: SETTINGS_HEADER_TABLE_SIZE's default.
constexpr size_t kHeaderTableSize = 4096;
// Fields count 32 bytes each in a list, more than a sender reckons for them when it sizes its
// block; this room keeps any block the sender allowed itself readable.
constexpr size_t kListRoom = size_t{1} << 20;

}  // namespace

HeaderBlockFilter::HeaderBlockFilter(size_t max_block, Callbacks callbacks)
    : max_block_(max_block), callbacks_(std::move(callbacks)), decoder_(kHeaderTableSize, max_block + kListRoom) {}

std::expected<void, base::Error> HeaderBlockFilter::Feed(std::string_view bytes) {
  if (failure_) return std::unexpected(*failure_);
  auto consumed = Consume(bytes);
  // Kept for good: the error may leave a frame or block half read, and there is no point from
  // which parsing could resume.
  if (!consumed) failure_ = consumed.error();
  return consumed;
}

std::expected<void, base::Error> HeaderBlockFilter::Consume(std::string_view bytes) {
  while (!bytes.empty()) {
    // A payload still open comes first; only at 0 do the next bytes belong to a new frame header.
    if (payload_left_ > 0) {
      const size_t take = std::min(payload_left_, bytes.size());
      if (holding_) {
        payload_.append(bytes.substr(0, take));
      } else {
        callbacks_.to_session(bytes.substr(0, take));
      }
      bytes.remove_prefix(take);
      payload_left_ -= take;
      if (holding_ && payload_left_ == 0) {
        if (auto handled = OnHeaderFrame(); !handled) return handled;
      }
      continue;
    }
    // With 4 header bytes held from an earlier call, this takes at most 5 more.
    const size_t take = std::min(kFrameHeaderLength - frame_header_.size(), bytes.size());
    frame_header_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (frame_header_.size() < kFrameHeaderLength) break;

    const auto byte = [&](size_t i) { return static_cast<uint8_t>(frame_header_[i]); };
    const size_t length = (size_t{byte(0)} << 16) | (size_t{byte(1)} << 8) | byte(2);
    type_ = byte(3);
    flags_ = byte(4);
    // The mask drops the top bit, which is reserved and not part of the stream number.
    stream_id_ = static_cast<int32_t>(((uint32_t{byte(5)} << 24) | (uint32_t{byte(6)} << 16) |
                                       (uint32_t{byte(7)} << 8) | byte(8)) & 0x7FFFFFFFu);
    // Checked before the frame header is handed on, so the session sees nothing of a refused
    // frame.
    if (in_block_ && type_ != kContinuation) {
      return base::Fail("a frame of type " + std::to_string(type_) + " inside a header block");
    }
    if (type_ == kPushPromise) return base::Fail("the server pushed a stream, which this client does not allow");
    holding_ = type_ == kHeaders || type_ == kContinuation;
    payload_left_ = length;
    if (!holding_) {
      callbacks_.to_session(frame_header_);
      frame_header_.clear();
      continue;
    }
    frame_header_.clear();
    // Refused before any payload is collected, which keeps payload_ within kMaxFrameSize.
    if (length > kMaxFrameSize) {
      return base::Fail("header frame of " + std::to_string(length) + " bytes, above " +
                        std::to_string(kMaxFrameSize));
    }
    if (type_ == kContinuation && !in_block_) return base::Fail("CONTINUATION frame outside a header block");
    if (type_ == kContinuation && stream_id_ != block_stream_) {
      return base::Fail("CONTINUATION frame on another stream than its header block");
    }
    payload_.clear();
    // An empty frame never reaches the payload branch above, so it is handled here; an empty
    // CONTINUATION may still carry END_HEADERS and finish the block.
    if (length == 0) {
      if (auto handled = OnHeaderFrame(); !handled) return handled;
    }
  }
  return {};
}

std::expected<void, base::Error> HeaderBlockFilter::OnHeaderFrame() {
  holding_ = false;
  std::string_view fragment = payload_;
  if (type_ == kHeaders) {
    size_t padding = 0;
    // The pad length comes first, then the priority, and the padding last, so the padding is
    // measured against what remains after the other two. A payload of 1 + 5 + 1000 + 3 bytes with
    // pad length 3 leaves a fragment of 1000.
    if ((flags_ & kPadded) != 0) {
      if (fragment.empty()) return base::Fail("HEADERS frame too short for its pad length");
      padding = static_cast<uint8_t>(fragment[0]);
      fragment.remove_prefix(1);
    }
    if ((flags_ & kPriority) != 0) {
      if (fragment.size() < kPriorityLength) return base::Fail("HEADERS frame too short for its priority");
      fragment.remove_prefix(kPriorityLength);
    }
    if (padding > fragment.size()) return base::Fail("HEADERS frame padding longer than its payload");
    fragment.remove_suffix(padding);
    in_block_ = true;
    // Remembered from the HEADERS frame, since END_STREAM is set there and not on the CONTINUATION
    // frame that may end the block.
    block_stream_ = stream_id_;
    block_ends_stream_ = (flags_ & kEndStream) != 0;
    block_frames_ = 0;
    block_.clear();
    callbacks_.on_begin(stream_id_);
  }
  // Twice the frames the largest block needs: a sender that half fills its frames is still read,
  // a flood of empty CONTINUATION frames is not.
  const size_t max_frames = 2 * (max_block_ / kMaxFrameSize + 1);
  // A max_block_ of 1000 allows 2 frames, one of 1 MiB allows 2 * (64 + 1) = 130.
  if (++block_frames_ > max_frames) {
    return base::Fail("header block spread over more than " + std::to_string(max_frames) + " frames");
  }
  // block_ never grows past max_block_, so the subtraction cannot wrap.
  if (fragment.size() > max_block_ - block_.size()) {
    return base::Fail("header block larger than " + std::to_string(max_block_) + " bytes");
  }
  block_.append(fragment);
  if ((flags_ & kEndHeaders) == 0) return {};

  in_block_ = false;
  auto fields = decoder_.Decode(block_);
  // Swapping releases the memory of a large block, where clear() would usually keep it for the
  // life of the connection.
  std::string().swap(block_);
  if (!fields) return base::Fail("header block: " + fields.error().text);
  const auto stream = static_cast<uint32_t>(block_stream_);
  const char frame[kFrameHeaderLength] = {0,
                                          0,
                                          0,
                                          static_cast<char>(kHeaders),
                                          static_cast<char>(kEndHeaders | (block_ends_stream_ ? kEndStream : 0)),
                                          static_cast<char>(stream >> 24),
                                          static_cast<char>(stream >> 16),
                                          static_cast<char>(stream >> 8),
                                          static_cast<char>(stream)};
  callbacks_.on_block(block_stream_, std::move(*fields));
  callbacks_.to_session(std::string_view(frame, sizeof frame));
  return {};
}

}  // namespace rpc
