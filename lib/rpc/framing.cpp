/*
 * Builds length-prefixed messages and parses them back from bytes that may be cut at any point.
 * FeedOne does the parsing: it fills the prefix, then the body, keeps its progress in the members
 * between calls, and stops at a complete or failed message. Feed is built on it and turns leftover
 * bytes into a failure, while a stream reader calls FeedOne and Next in turn.
 */
#include "rpc/framing.h"

#include <algorithm>

namespace rpc {

std::string FrameMessage(std::string_view message) {
  const auto length = static_cast<uint32_t>(message.size());
  std::string framed(5, '\0');
  framed[1] = static_cast<char>(length >> 24);
  framed[2] = static_cast<char>(length >> 16);
  framed[3] = static_cast<char>(length >> 8);
  framed[4] = static_cast<char>(length);
  framed.append(message);
  return framed;
}

MessageReader::State MessageReader::Reject(base::StatusCode code, std::string message) {
  failure_ = base::Error(code, std::move(message));
  body_.clear();
  return state_ = State::kFailed;
}

MessageReader::State MessageReader::Feed(std::string_view bytes) {
  const size_t used = FeedOne(bytes);
  // FeedOne leaves bytes over only at a finished message, so this also catches a byte arriving in
  // a later call, when FeedOne takes 0.
  if (used < bytes.size() && state_ == State::kComplete) {
    return Reject(base::StatusCode::kInternal, "grpc: too many request messages for unary RPC");
  }
  return state_;
}

void MessageReader::Next() {
  state_ = State::kPrefix;
  prefix_.clear();
  flag_ = 0;
  length_ = 0;
  body_.clear();
}

size_t MessageReader::FeedOne(std::string_view bytes) {
  const size_t offered = bytes.size();
  while (!bytes.empty()) {
    switch (state_) {
      case State::kFailed:
      case State::kComplete:
        return offered - bytes.size();
      case State::kPrefix: {
        const size_t take = std::min(bytes.size(), 5 - prefix_.size());
        prefix_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (prefix_.size() < 5) break;
        const auto byte = [&](size_t i) { return static_cast<uint8_t>(prefix_[i]); };
        flag_ = byte(0);
        // Big-endian: the bytes 00 00 01 02 give 258.
        length_ = (size_t{byte(1)} << 24) | (size_t{byte(2)} << 16) | (size_t{byte(3)} << 8) | byte(4);
        // Checked before the reserve below, so a declared length above the limit allocates
        // nothing.
        if (length_ > max_length_) {
          Reject(base::StatusCode::kResourceExhausted, "grpc: received message larger than max (" +
                                                   std::to_string(length_) + " vs. " + std::to_string(max_length_) +
                                                   ")");
          return offered - bytes.size();
        }
        state_ = State::kBody;
        body_.reserve(length_);
        break;
      }
      case State::kBody: {
        const size_t take = std::min(bytes.size(), length_ - body_.size());
        body_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        break;
      }
    }
    // Outside the switch, so a length of 0 completes in the same pass as its prefix; with no bytes
    // left the loop would not run again.
    if (state_ == State::kBody && body_.size() == length_) {
      if (flag_ == 1) {
        Reject(base::StatusCode::kInternal, "grpc: compressed flag set with identity or empty encoding");
      } else if (flag_ != 0) {
        Reject(base::StatusCode::kInternal, "grpc: received unexpected payload format " + std::to_string(flag_));
      } else {
        state_ = State::kComplete;
      }
    }
  }
  return offered - bytes.size();
}

}  // namespace rpc
