// The body of an answer to a request for several parts of a file, taken in pieces as they
// arrive: a 206 with one part (its place given by Content-Range) or with several
// (multipart/byteranges, each part with a Content-Range of its own). Every byte that falls in a
// requested span goes to the sink with its offset in the file; bytes a server adds between spans
// (it may join spans that lie close) are dropped. Strict where a server's text is read: parts in
// ascending order without overlap, inside the file, part headers of bounded size, and at the end
// every requested byte delivered exactly once.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/byte_ranges.h"

namespace http {

// Takes bytes of the file starting at `offset`; a failure stops the body and is returned as is.
using RangeSink = std::function<std::expected<void, base::Error>(std::uint64_t offset, std::string_view bytes)>;

// What an answer to a range request is, from its status and headers.
enum class RangeAnswer {
  kParts,      // 206: the parts follow; read them with a RangeBody
  kWholeFile,  // 200: the server ignored Range, or If-Range found the file changed
};

// The kind of answer `status` is. 416 fails with "range not satisfiable (416)"; any other status
// with "unexpected answer to a range request: <status>".
std::expected<RangeAnswer, base::Error> ClassifyRangeAnswer(int status);

class RangeBody {
 public:
  // For a 206 answer to a request for `spans` (ascending, apart from each other) of a file of
  // `file_size` bytes, with the answer's Content-Type and Content-Range headers ("" when
  // absent). Fails with the header's error, or "a part of bytes <a>-<b> passes the file's <n>
  // bytes", or "Content-Range names a file of <m> bytes, not <n>".
  static std::expected<RangeBody, base::Error> Start(std::vector<ByteSpan> spans, std::uint64_t file_size,
                                                     std::string_view content_type, std::string_view content_range,
                                                     RangeSink sink);

  // Takes the next piece of the body as it came from the server.
  std::expected<void, base::Error> Feed(std::string_view piece);

  // The body ended: fails with "the answer ended before its last part" or "the answer left
  // <n> requested bytes out" unless every requested byte came.
  std::expected<void, base::Error> Finish();

 private:
  enum class State { kPreamble, kPartHeaders, kPartBody, kAfterPart, kDelimiter, kEpilogue };

  RangeBody(std::vector<ByteSpan> spans, std::uint64_t file_size, RangeSink sink);

  std::expected<void, base::Error> BeginPart(const ContentRange& range);
  std::expected<void, base::Error> DeliverBody(std::string_view bytes);
  std::expected<void, base::Error> TakeLine(std::string_view line);
  std::expected<void, base::Error> TakePartHeader(std::string_view line);

  std::vector<ByteSpan> spans_;
  std::uint64_t file_size_;
  RangeSink sink_;
  std::uint64_t requested_ = 0;  // bytes of all spans
  std::uint64_t delivered_ = 0;
  std::size_t next_span_ = 0;     // the first span not wholly behind the part being read
  std::uint64_t next_offset_ = 0; // where the next part may start, at the earliest

  bool multipart_ = false;
  std::string delimiter_;  // "--" + boundary
  State state_ = State::kPartBody;
  std::string line_;            // a line of the multipart frame, gathered across pieces
  std::uint64_t frame_bytes_ = 0;  // preamble and part headers read, against the bound
  std::optional<ContentRange> part_range_;
  std::uint64_t part_offset_ = 0;     // the file offset of the next body byte of the part
  std::uint64_t part_remaining_ = 0;  // body bytes of the part still to come
};

}  // namespace http
