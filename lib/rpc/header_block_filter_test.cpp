/*
 * Feeds hand-built HTTP/2 frames to the filter and compares what comes out of its callbacks. Frame
 * and Block write the wire format byte by byte, and FilterFor connects a filter to a Seen that
 * records session bytes, begun streams and decoded blocks. The tests cover how the output stays
 * the same however the input is cut, when a block is announced, and what each refusal reports and
 * leaves behind.
 */
#include "rpc/header_block_filter.h"

#include <gtest/gtest.h>

#include <vector>

namespace rpc {
namespace {

constexpr uint8_t kData = 0x0, kHeaders = 0x1, kSettings = 0x4, kPushPromise = 0x5, kContinuation = 0x9;
constexpr uint8_t kEndStream = 0x1, kEndHeaders = 0x4, kPadded = 0x8, kPriority = 0x20;

// Writes a 24-bit length, type, flags and a 32-bit stream number, then the payload. It checks no
// limits, so tests can build frames that the filter must refuse.
std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  const size_t n = payload.size();
  std::string frame = {static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n),
                       static_cast<char>(type),    static_cast<char>(flags),  static_cast<char>(stream >> 24),
                       static_cast<char>(stream >> 16), static_cast<char>(stream >> 8), static_cast<char>(stream)};
  return frame + std::string(payload);
}

// A block of ":status: 200" (a static index) and "a: <value>" (a literal, not indexed).
std::string Block(const std::string& value) {
  std::string block = "\x88";
  // The explicit size keeps the leading zero byte, and the split literal keeps "a" from being read
  // as another hex digit of the escape.
  block += std::string("\x00\x01" "a", 3);
  // The length is an HPACK integer with a 7-bit prefix: below 127 it fits in one byte, otherwise
  // 127 is followed by the remainder in groups of seven bits, lowest first. For 30000 the
  // remainder is 29873, written as b1 e9 01.
  if (value.size() < 127) {
    block += static_cast<char>(value.size());
  } else {
    block += '\x7f';
    for (size_t rest = value.size() - 127; ; rest >>= 7) {
      if (rest < 128) {
        block += static_cast<char>(rest);
        break;
      }
      block += static_cast<char>(0x80 | (rest & 0x7F));
    }
  }
  return block + value;
}

// What the filter handed on: the session's bytes, and each block with the number of session
// bytes handed on before it.
struct Seen {
  std::string session;
  std::vector<int32_t> begun;
  std::vector<std::pair<size_t, HeaderFields>> blocks;
};

// The callbacks hold `seen` by reference, so it must outlive the filter. on_block adds a "stream"
// field that was never on the wire, so that comparing the fields also compares the stream number.
HeaderBlockFilter FilterFor(Seen& seen, size_t max_block = size_t{1} << 20) {
  return HeaderBlockFilter(
      max_block, {.to_session = [&seen](std::string_view bytes) { seen.session.append(bytes); },
                  .on_begin = [&seen](int32_t stream) { seen.begun.push_back(stream); },
                  .on_block = [&seen](int32_t stream, HeaderFields fields) {
                    fields.emplace_back("stream", std::to_string(stream));
                    seen.blocks.emplace_back(seen.session.size(), std::move(fields));
                  }});
}

TEST(HeaderBlockFilter, HandsTheSessionOtherFramesAsTheyAreAndEachBlockEmpty) {
  // A block cut into HEADERS (padded, with priority) and two CONTINUATION frames, between frames
  // that pass; and a trailers block that ends the stream.
  const std::string value(30000, 'v');
  const std::string block = Block(value);
  const std::string settings = Frame(kSettings, 0, 0, std::string(6, '\0'));
  const std::string data = Frame(kData, 0, 1, std::string("\0\0\0\0\2hi", 7));
  // Pad length 3, five priority bytes, the first 1000 bytes of the block, and three bytes of
  // padding.
  const std::string headers = std::string("\x03") + std::string(5, '\0') + block.substr(0, 1000) + "pad";
  // The trailers block starts with 0x40, a literal with a new name that also enters the decoder's
  // table.
  const std::string input = settings + Frame(kHeaders, kPadded | kPriority, 1, headers) +
                            Frame(kContinuation, 0, 1, block.substr(1000, 16000)) +
                            Frame(kContinuation, kEndHeaders, 1, block.substr(17000)) + data +
                            Frame(kHeaders, kEndHeaders | kEndStream, 1, "\x40\x01x\x01y");
  // The settings frame takes 15 bytes, an emptied HEADERS frame 9 and the data frame 16, so the
  // second block is expected after 40 session bytes.
  const std::string expected = settings + Frame(kHeaders, kEndHeaders, 1, "") + data +
                               Frame(kHeaders, kEndHeaders | kEndStream, 1, "");
  // Each block's fields come just before the session reads its frame.
  const std::vector<std::pair<size_t, HeaderFields>> blocks = {
      {settings.size(), {{":status", "200"}, {"a", value}, {"stream", "1"}}},
      {settings.size() + 9 + data.size(), {{"x", "y"}, {"stream", "1"}}}};
  // Whole, byte by byte, and in sevens, which do not line up with the nine-byte frame headers and
  // so cut them at changing places.
  for (const size_t piece : {input.size(), size_t{1}, size_t{7}}) {
    SCOPED_TRACE(piece);
    Seen seen;
    HeaderBlockFilter filter = FilterFor(seen);
    for (size_t at = 0; at < input.size(); at += piece) {
      const auto fed = filter.Feed(std::string_view(input).substr(at, piece));
      ASSERT_TRUE(fed) << fed.error().text;
    }
    // Compared inside EXPECT_TRUE, so a mismatch does not print the 30000-byte value.
    EXPECT_TRUE(seen.session == expected);
    EXPECT_EQ(seen.begun, (std::vector<int32_t>{1, 1}));
    EXPECT_TRUE(seen.blocks == blocks);
  }
}

TEST(HeaderBlockFilter, TellsOfABlockAsItsFirstFrameArrives) {
  Seen seen;
  HeaderBlockFilter filter = FilterFor(seen);
  // Without END_HEADERS the block stays open: its start is reported, but there are no fields and
  // nothing for the session yet.
  ASSERT_TRUE(filter.Feed(Frame(kHeaders, 0, 3, "\x88")));
  EXPECT_EQ(seen.begun, std::vector<int32_t>{3});
  EXPECT_TRUE(seen.blocks.empty());
  EXPECT_TRUE(seen.session.empty());
}

TEST(HeaderBlockFilter, RefusesWhatWouldBreakTheBlocks) {
  const std::string open = Frame(kHeaders, 0, 1, "\x88");
  // Small enough to reach both limits: the open frame's single byte leaves room for 999, and 2 *
  // (1000 / 16384 + 1) allows 2 frames, so the second empty CONTINUATION is refused.
  const size_t max_block = 1000;
  std::string empty_continuations;
  for (int i = 0; i < 4; ++i) empty_continuations += Frame(kContinuation, 0, 1, "");
  struct Case {
    const char* name;
    std::string input;
    std::string error;
  };
  // What comes before the fault is handed on first; the fault stays.
  const std::string settings = Frame(kSettings, 0, 0, "");
  const Case cases[] = {
      {"frame inside a block", open + Frame(kData, 0, 1, "x"), "a frame of type 0 inside a header block"},
      {"continuation alone", Frame(kContinuation, kEndHeaders, 1, "\x88"), "CONTINUATION frame outside a header block"},
      {"continuation elsewhere", open + Frame(kContinuation, kEndHeaders, 3, "\x88"),
       "CONTINUATION frame on another stream than its header block"},
      {"push", Frame(kPushPromise, kEndHeaders, 1, std::string("\0\0\0\2\x88", 5)),
       "the server pushed a stream, which this client does not allow"},
      {"frame too large", Frame(kHeaders, kEndHeaders, 1, std::string(16385, '\x88')),
       "header frame of 16385 bytes, above 16384"},
      {"no pad length", Frame(kHeaders, kEndHeaders | kPadded, 1, ""), "HEADERS frame too short for its pad length"},
      {"padding too long", Frame(kHeaders, kEndHeaders | kPadded, 1, "\x05\x88"),
       "HEADERS frame padding longer than its payload"},
      {"no priority", Frame(kHeaders, kEndHeaders | kPriority, 1, "\x88"), "HEADERS frame too short for its priority"},
      {"block too large", open + Frame(kContinuation, 0, 1, std::string(1000, '\x88')),
       "header block larger than 1000 bytes"},
      {"empty frames", open + empty_continuations, "header block spread over more than 2 frames"},
      {"bad block", Frame(kHeaders, kEndHeaders, 1, "\x80"),
       "header block: header block refers to index 0, which is not in the table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    HeaderBlockFilter filter = FilterFor(seen, max_block);
    // Settings and fault arrive in one call, so the session must end up with exactly the settings
    // frame.
    const auto fed = filter.Feed(settings + c.input);
    ASSERT_FALSE(fed);
    EXPECT_EQ(fed.error().text, c.error);
    EXPECT_TRUE(seen.blocks.empty());
    EXPECT_EQ(seen.session, settings);
    // The frame is valid by itself, yet the first error comes back and the session gets nothing
    // more.
    const auto again = filter.Feed(settings);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, c.error);
    EXPECT_EQ(seen.session, settings);
  }
}

}  // namespace
}  // namespace rpc
