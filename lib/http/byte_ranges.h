// The HTTP texts of a request for parts of a file (RFC 9110, section 14): the Range value a
// request carries, and the Content-Range and multipart/byteranges boundary an answer carries.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace http {

// Bytes [offset, offset + length) of a file; length is at least 1.
struct ByteSpan {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const ByteSpan&, const ByteSpan&) = default;
};

// "bytes=0-4095,8192-12287" for `spans`, in their order. The spans must not be empty.
std::string RangeRequestValue(std::span<const ByteSpan> spans);

// A Content-Range of a part: bytes [first, last] of a file of `complete` bytes (unknown: "*").
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> complete;
};

// Reads "bytes 0-99/1000" or "bytes 0-99/*". Fails with "invalid Content-Range <value, quoted>"
// on anything else, a range whose end precedes its start, or one that passes the complete length.
std::expected<ContentRange, base::Error> ParseContentRange(std::string_view value);

// The boundary of a "multipart/byteranges; boundary=..." Content-Type (quoted or not), or an
// error "not multipart/byteranges: <value, quoted>" for any other type or a missing, empty or
// over-long (70 characters, RFC 2046) boundary.
std::expected<std::string, base::Error> ByterangesBoundary(std::string_view content_type);

}  // namespace http
