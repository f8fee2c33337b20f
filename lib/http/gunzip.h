// Streaming decoder for a body sent with "Content-Encoding: gzip": one or more gzip members in
// a row, decoded piece by piece into the caller's buffer, so memory stays flat however far the
// data expands. Knows whether the input so far ends at a member's end, so a cut stream is told
// apart from a whole one.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace http {

class GzipDecoder {
 public:
  static std::expected<std::unique_ptr<GzipDecoder>, base::Error> Create();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes from the front of `input` into `output` (at most `size` bytes) and drops what it
  // used from `input`. Returns 0 only when `input` is empty and no decoded byte is held back.
  // Data that is not gzip, or fails its checksum, fails with "gzip: " and zlib's text.
  std::expected<size_t, base::Error> Decode(std::string_view& input, char* output, size_t size);

  // True when the input so far is empty or ends exactly at the end of a member.
  bool Complete() const { return !member_open_; }

 private:
  GzipDecoder() = default;

  z_stream stream_{};
  bool initialised_ = false;
  bool started_ = false;      // a member has begun: the next one needs the state reset
  bool member_open_ = false;  // bytes of a member were fed, its end is not reached yet
  bool held_ = false;         // the last call filled the output, so zlib may hold more
};

}  // namespace http
