/*
 * Takes the body of an answer to a byte-range request piece by piece and hands the requested
 * bytes, with their file offsets, to a sink. Start picks between a single part, described by the
 * Content-Range header, and a multipart body, whose boundary comes from the Content-Type. Feed
 * then runs a state machine: part bytes go through DeliverBody, and the lines between parts are
 * assembled across pieces and go to TakeLine. Finish must be called after the last piece, since
 * only it notices a body that stopped early or left requested bytes out.
 */
#include "http/range_body.h"

#include <algorithm>

#include "base/text.h"

namespace http {
namespace {

// Bounds what a server's multipart frame (the preamble, each part's header lines) may hold.
constexpr std::size_t kLongestFrameLine = 1024;
// Counted from the line break after one part's bytes to the blank line before the next part's, so
// a long run of short lines is refused as well.
constexpr std::uint64_t kMostFrameBytes = 64 * 1024;

std::string Span(std::uint64_t first, std::uint64_t last) { return std::to_string(first) + "-" + std::to_string(last); }

}  // namespace

// Only 206 and 200 are usable. 200 means the server sent the whole file, which the caller has to
// handle differently from parts.
std::expected<RangeAnswer, base::Error> ClassifyRangeAnswer(int status) {
  if (status == 206) return RangeAnswer::kParts;
  if (status == 200) return RangeAnswer::kWholeFile;
  if (status == 416) return base::Fail("range not satisfiable (416)");
  return base::Fail("unexpected answer to a range request: " + std::to_string(status));
}

// Adds up the requested lengths once, for Finish to compare with what was delivered.
RangeBody::RangeBody(std::vector<ByteSpan> spans, std::uint64_t file_size, RangeSink sink)
    : spans_(std::move(spans)), file_size_(file_size), sink_(std::move(sink)) {
  for (const ByteSpan& span : spans_) requested_ += span.length;
}

std::expected<RangeBody, base::Error> RangeBody::Start(std::vector<ByteSpan> spans, std::uint64_t file_size,
                                                       std::string_view content_type, std::string_view content_range,
                                                       RangeSink sink) {
  RangeBody body(std::move(spans), file_size, std::move(sink));
  // A Content-Range on the answer itself means one part, so its bytes begin at once, with no
  // preamble or delimiter.
  if (!content_range.empty()) {
    auto range = ParseContentRange(content_range);
    if (!range) return std::unexpected(range.error());
    if (auto begun = body.BeginPart(*range); !begun) return std::unexpected(begun.error());
    return body;
  }
  auto boundary = ByterangesBoundary(content_type);
  if (!boundary) return std::unexpected(boundary.error());
  body.multipart_ = true;
  body.delimiter_ = "--" + *boundary;
  body.state_ = State::kPreamble;
  return body;
}

// Checks a part against the file and the part before it, then sets up the counters. Bytes 100-199
// give an offset of 100, 100 bytes remaining and 200 as the lowest start for the next part. A
// range without a complete size skips the first check.
std::expected<void, base::Error> RangeBody::BeginPart(const ContentRange& range) {
  if (range.complete && *range.complete != file_size_) {
    return base::Fail("Content-Range names a file of " + std::to_string(*range.complete) + " bytes, not " +
                      std::to_string(file_size_));
  }
  if (range.last >= file_size_) {
    return base::Fail("a part of bytes " + Span(range.first, range.last) + " passes the file's " +
                      std::to_string(file_size_) + " bytes");
  }
  if (range.first < next_offset_) {
    return base::Fail("a part of bytes " + Span(range.first, range.last) + " overlaps or precedes the one before");
  }
  part_offset_ = range.first;
  part_remaining_ = range.last - range.first + 1;
  next_offset_ = range.last + 1;
  state_ = State::kPartBody;
  return {};
}

// A server may merge ranges or send more than was asked. With spans of 50 bytes at 100 and at 200,
// a part of bytes 100-249 delivers 50 at 100, skips 50, then delivers 50 at 200.
std::expected<void, base::Error> RangeBody::DeliverBody(std::string_view bytes) {
  // Only the bytes inside requested spans; the spans and the parts both ascend.
  while (!bytes.empty()) {
    // Passes over spans that end at or before the current offset. The index never goes back, so
    // the spans have to be in ascending order.
    while (next_span_ < spans_.size() && spans_[next_span_].offset + spans_[next_span_].length <= part_offset_) {
      ++next_span_;
    }
    if (next_span_ == spans_.size()) {
      part_offset_ += bytes.size();
      return {};
    }
    const ByteSpan& span = spans_[next_span_];
    if (part_offset_ < span.offset) {
      const std::uint64_t skip = std::min<std::uint64_t>(bytes.size(), span.offset - part_offset_);
      bytes.remove_prefix(skip);
      part_offset_ += skip;
      continue;
    }
    const std::uint64_t take = std::min<std::uint64_t>(bytes.size(), span.offset + span.length - part_offset_);
    // An error from the sink stops the transfer and goes back to the caller of Feed; those bytes
    // are not counted as delivered.
    if (auto taken = sink_(part_offset_, bytes.substr(0, take)); !taken) return taken;
    delivered_ += take;
    part_offset_ += take;
    bytes.remove_prefix(take);
  }
  return {};
}

std::expected<void, base::Error> RangeBody::Feed(std::string_view piece) {
  while (!piece.empty()) {
    if (state_ == State::kPartBody) {
      // Bytes are left over after the part's announced length: in a multipart body they start the
      // next frame, in a single part they are an error.
      if (part_remaining_ == 0) {
        if (!multipart_) return base::Fail("the answer holds more than its part of bytes");
        state_ = State::kAfterPart;
        continue;
      }
      const std::uint64_t take = std::min<std::uint64_t>(piece.size(), part_remaining_);
      if (auto delivered = DeliverBody(piece.substr(0, take)); !delivered) return delivered;
      part_remaining_ -= take;
      piece.remove_prefix(take);
      continue;
    }
    if (state_ == State::kEpilogue) return {};
    const size_t newline = piece.find('\n');
    // Without a newline the whole piece is taken and kept in line_ until a later piece completes
    // the line.
    const std::string_view taken = piece.substr(0, newline);
    // Checked before appending, so line_ never grows past the limit even if no newline comes.
    if (line_.size() + taken.size() > kLongestFrameLine) return base::Fail("a multipart line is too long");
    line_.append(taken);
    frame_bytes_ += taken.size() + 1;
    if (frame_bytes_ > kMostFrameBytes) return base::Fail("the multipart frame passes " + std::to_string(kMostFrameBytes) + " bytes");
    if (newline == std::string_view::npos) return {};
    piece.remove_prefix(newline + 1);
    // line_ is emptied before the line is handled; clear() is needed because a moved-from string
    // has no specified content.
    std::string line = std::move(line_);
    line_.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (auto done = TakeLine(line); !done) return done;
  }
  // A body that ends right after its last part's bytes closes its part here, so Finish knows.
  if (state_ == State::kPartBody && part_remaining_ == 0 && multipart_) state_ = State::kAfterPart;
  return {};
}

std::expected<void, base::Error> RangeBody::TakeLine(std::string_view line) {
  switch (state_) {
    case State::kPreamble:
      // Blank lines and any text before the first delimiter are the preamble.
      if (base::Trim(line, " \t") == delimiter_) state_ = State::kPartHeaders;
      return {};
    case State::kAfterPart:
      // The line break that belongs to the delimiter after a part's bytes.
      if (!line.empty()) return base::Fail("a part does not end where its Content-Range says");
      state_ = State::kDelimiter;
      return {};
    case State::kDelimiter: {
      const std::string_view delimiter = base::Trim(line, " \t");
      if (delimiter == delimiter_ + "--") {
        state_ = State::kEpilogue;
      } else if (delimiter == delimiter_) {
        state_ = State::kPartHeaders;
      } else {
        return base::Fail("a part is not followed by the boundary");
      }
      return {};
    }
    case State::kPartHeaders:
      return TakePartHeader(line);
    // Feed deals with these two states itself and does not pass lines on in them.
    case State::kPartBody:
    case State::kEpilogue:
      break;
  }
  return {};
}

// Keeps the Content-Range and ignores other headers. The blank line that ends the headers starts
// the part's bytes, so a part without a range is refused there.
std::expected<void, base::Error> RangeBody::TakePartHeader(std::string_view line) {
  if (line.empty()) {
    if (!part_range_) return base::Fail("a part without a Content-Range");
    const ContentRange range = *part_range_;
    part_range_.reset();
    frame_bytes_ = 0;  // the bound is on each part's headers, and on the preamble
    return BeginPart(range);
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return base::Fail("a part header without a colon");
  if (base::ToLower(base::Trim(line.substr(0, colon))) != "content-range") return {};
  if (part_range_) return base::Fail("a part with two Content-Range headers");
  auto range = ParseContentRange(line.substr(colon + 1));
  if (!range) return std::unexpected(range.error());
  part_range_ = *range;
  return {};
}

std::expected<void, base::Error> RangeBody::Finish() {
  // The closing delimiter need not end in a line break.
  if (multipart_ && state_ == State::kDelimiter && !line_.empty()) {
    std::string line = std::move(line_);
    line_.clear();
    if (line.back() == '\r') line.pop_back();
    if (auto done = TakeLine(line); !done) return done;
  }
  const bool complete = multipart_ ? state_ == State::kEpilogue : part_remaining_ == 0;
  if (!complete) return base::Fail("the answer ended before its last part");
  // Parts can be complete in themselves and still miss a span: with 100 bytes requested and 60
  // delivered, the message names 40.
  if (delivered_ != requested_) {
    return base::Fail("the answer left " + std::to_string(requested_ - delivered_) + " requested bytes out");
  }
  return {};
}

}  // namespace http
