// Stands between the server's bytes and the client's nghttp2 session and reads every header
// block itself, with HpackDecoder: nghttp2 refuses a name or value above 64 KiB, and a status
// message may be far longer. Every other frame passes unchanged; a block's HEADERS and
// CONTINUATION frames reach the session as one HEADERS frame with an empty block (its stream and
// END_STREAM kept), so the session still keeps the streams' states while the fields come from
// here, each block's just before the session reads its frame. Everything is handed on in the
// order it arrived, so how the bytes were cut never changes what the session sees or when. The
// session must not check HTTP messaging rules, which an empty block would break.
// Not thread-safe: one connection owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rpc/hpack_decoder.h"

namespace rpc {

class HeaderBlockFilter {
 public:
  struct Callbacks {
    std::function<void(std::string_view bytes)> to_session;  // what the session reads next
    std::function<void(int32_t stream_id)> on_begin;         // a block's HEADERS frame arrived
    std::function<void(int32_t stream_id, HeaderFields fields)> on_block;  // a block is whole
  };

  // A block may take up to `max_block` bytes of fragments (padding not counted).
  HeaderBlockFilter(size_t max_block, Callbacks callbacks);

  // Consumes bytes from the server. A failure (a malformed or oversized block, a frame inside a
  // block, a pushed stream) comes after everything before it was handed on, ends the
  // connection, and is returned again by any later call.
  std::expected<void, base::Error> Feed(std::string_view bytes);

 private:
  static constexpr size_t kFrameHeaderLength = 9;

  std::expected<void, base::Error> Consume(std::string_view bytes);
  // Handles the whole HEADERS or CONTINUATION frame in payload_.
  std::expected<void, base::Error> OnHeaderFrame();

  size_t max_block_;
  Callbacks callbacks_;
  HpackDecoder decoder_;
  std::optional<base::Error> failure_;

  std::string frame_header_;  // the next frame's header while it is incomplete
  uint8_t type_ = 0;
  uint8_t flags_ = 0;
  int32_t stream_id_ = 0;
  size_t payload_left_ = 0;  // bytes of the current frame's payload still to come
  bool holding_ = false;     // the current frame is a header frame, collected in payload_
  std::string payload_;

  bool in_block_ = false;  // a block is open and waits for CONTINUATION frames
  int32_t block_stream_ = 0;
  bool block_ends_stream_ = false;
  size_t block_frames_ = 0;
  std::string block_;
};

}  // namespace rpc
