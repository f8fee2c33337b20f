// gRPC message framing: the 5-byte prefix (compressed-flag, big-endian length) before each message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rpc {

// `message` with its prefix, compressed-flag 0.
std::string FrameMessage(std::string_view message);

// Reads the single request message of a unary call from the DATA bytes of its stream, in two
// states: reading the prefix, then reading the body. A declared length above the limit fails as
// soon as the prefix is read; the compressed-flag is judged once the body is complete. Any byte
// after the first message fails the call, since a unary method takes exactly one.
// FeedOne and Next read a stream of messages instead, one after the other.
class MessageReader {
 public:
  enum class State { kPrefix, kBody, kComplete, kFailed };

  explicit MessageReader(size_t max_length) : max_length_(max_length) {}

  // Consumes `bytes` and returns the state reached.
  State Feed(std::string_view bytes);

  // For a stream of messages: consumes `bytes` up to the end of the message being read, and
  // returns how many it took; the rest belongs to the next message, read after Next().
  size_t FeedOne(std::string_view bytes);
  // After the complete message was taken: reads the next one.
  void Next();

  State state() const { return state_; }
  // True once some byte of a message arrived but the message is not complete.
  bool partial() const { return state_ == State::kBody || (state_ == State::kPrefix && !prefix_.empty()); }
  // The message body; valid in kComplete, moved out by the call.
  std::string TakeMessage() { return std::move(body_); }
  // Why the reader failed, with the status the call ends with; valid in kFailed.
  const base::Error& failure() const { return *failure_; }

 private:
  State Reject(base::StatusCode code, std::string message);

  size_t max_length_;
  State state_ = State::kPrefix;
  std::string prefix_;
  uint8_t flag_ = 0;
  size_t length_ = 0;
  std::string body_;
  std::optional<base::Error> failure_;
};

}  // namespace rpc
