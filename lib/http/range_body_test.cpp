#include "http/range_body.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace http {
namespace {

// The file a server serves: 100 bytes, each its own.
std::string File() {
  std::string file;
  for (int i = 0; i < 100; ++i) file += static_cast<char>('!' + i % 90);
  return file;
}

std::string Part(const std::string& boundary, std::uint64_t first, std::uint64_t last, const std::string& eol = "\r\n",
                 const std::string& extra_header = "") {
  return "--" + boundary + eol + "Content-Type: application/octet-stream" + eol + extra_header +
         "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/100" + eol + eol +
         File().substr(first, last - first + 1) + eol;
}

struct Received {
  std::string bytes = std::string(100, '.');
  std::string error;
};

// Feeds `body` in pieces of `piece` bytes; what came, or the first error.
Received Receive(const std::vector<ByteSpan>& spans, const std::string& content_type, const std::string& content_range,
                 const std::string& body, std::size_t piece) {
  Received received;
  auto range_body = RangeBody::Start(spans, 100, content_type, content_range,
                                     [&](std::uint64_t offset, std::string_view bytes) -> std::expected<void, base::Error> {
                                       for (std::size_t i = 0; i < bytes.size(); ++i) {
                                         if (received.bytes[offset + i] != '.') return base::Fail("byte delivered twice");
                                         received.bytes[offset + i] = bytes[i];
                                       }
                                       return {};
                                     });
  if (!range_body) {
    received.error = range_body.error().text;
    return received;
  }
  for (std::size_t at = 0; at < body.size(); at += piece) {
    if (auto fed = range_body->Feed(std::string_view(body).substr(at, piece)); !fed) {
      received.error = fed.error().text;
      return received;
    }
  }
  if (auto finished = range_body->Finish(); !finished) received.error = finished.error().text;
  return received;
}

// The file's bytes in `spans`, '.' elsewhere.
std::string Expected(const std::vector<ByteSpan>& spans) {
  std::string expected(100, '.');
  for (const ByteSpan& span : spans) expected.replace(span.offset, span.length, File().substr(span.offset, span.length));
  return expected;
}

TEST(RangeBody, TakesEveryRequestedByteOnceWhateverThePieces) {
  const std::vector<ByteSpan> one = {{10, 5}};
  const std::vector<ByteSpan> two = {{10, 5}, {40, 10}};
  const std::string multipart = "multipart/byteranges; boundary=XyZ";
  struct Case {
    const char* name;
    std::vector<ByteSpan> spans;
    std::string content_type;
    std::string content_range;
    std::string body;
  };
  for (const Case& c : {
           Case{"one part", one, "application/octet-stream", "bytes 10-14/100", File().substr(10, 5)},
           Case{"one part of unknown length", one, "", "bytes 10-14/*", File().substr(10, 5)},
           Case{"two parts", two, multipart, "", Part("XyZ", 10, 14) + Part("XyZ", 40, 49) + "--XyZ--\r\n"},
           Case{"a preamble, an epilogue and line feeds alone", two, "multipart/byteranges; boundary=\"XyZ\"", "",
                "\r\nignored\n" + Part("XyZ", 10, 14, "\n") + Part("XyZ", 40, 49, "\n") + "--XyZ--\nafter"},
           Case{"spans the server joined", two, multipart, "", Part("XyZ", 8, 49, "\r\n", "X-Other: y\r\n") + "--XyZ--"},
           Case{"one part answering two spans", two, "", "bytes 10-49/100", File().substr(10, 40)},
           Case{"the whole file as one part, a boundary of punctuation", {{0, 100}}, "multipart/byteranges; boundary=#$", "",
                Part("#$", 0, 99) + "--#$--"},
       }) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, c.body.size()}) {
      SCOPED_TRACE(testing::Message() << c.name << ", pieces of " << piece);
      const Received received = Receive(c.spans, c.content_type, c.content_range, c.body, piece);
      EXPECT_EQ(received.error, "");
      EXPECT_EQ(received.bytes, Expected(c.spans));
    }
  }
}

TEST(RangeBody, RefusesAnAnswerThatIsNotWhatWasAsked) {
  const std::vector<ByteSpan> two = {{10, 5}, {40, 10}};
  const std::string multipart = "multipart/byteranges; boundary=XyZ";
  const std::string end = "--XyZ--\r\n";
  struct Case {
    const char* name;
    std::string content_type;
    std::string content_range;
    std::string body;
    std::string error;
  };
  for (const Case& c : {
           Case{"a requested part missing", multipart, "", Part("XyZ", 10, 14) + end, "the answer left 10 requested bytes out"},
           Case{"cut in a part", multipart, "", Part("XyZ", 10, 14) + Part("XyZ", 40, 49).substr(0, 90),
                "the answer ended before its last part"},
           Case{"no closing boundary", multipart, "", Part("XyZ", 10, 14) + Part("XyZ", 40, 49),
                "the answer ended before its last part"},
           Case{"parts out of order", multipart, "", Part("XyZ", 40, 49) + Part("XyZ", 10, 14) + end,
                "a part of bytes 10-14 overlaps or precedes the one before"},
           Case{"parts that overlap", multipart, "", Part("XyZ", 10, 41) + Part("XyZ", 40, 49) + end,
                "a part of bytes 40-49 overlaps or precedes the one before"},
           Case{"a part shorter than it says", multipart, "",
                Part("XyZ", 10, 14).replace(Part("XyZ", 10, 14).find("10-14"), 5, "10-16") + Part("XyZ", 40, 49) + end,
                "a part does not end where its Content-Range says"},
           Case{"a part without its place", multipart, "", "--XyZ\r\n\r\n" + File().substr(10, 5) + "\r\n" + end,
                "a part without a Content-Range"},
           Case{"another file's length", "", "bytes 10-49/101", File().substr(10, 40),
                "Content-Range names a file of 101 bytes, not 100"},
           Case{"a part past the file", "", "bytes 90-100/*", File().substr(90, 10) + "x",
                "a part of bytes 90-100 passes the file's 100 bytes"},
           Case{"more bytes than the part", "", "bytes 10-49/100", File().substr(10, 41),
                "the answer holds more than its part of bytes"},
           Case{"no place and not multipart", "application/octet-stream", "", File(),
                "not multipart/byteranges: \"application/octet-stream\""},
           Case{"an endless part header", multipart, "", "--XyZ\r\nX: " + std::string(2000, 'a'),
                "a multipart line is too long"},
           Case{"an endless preamble", multipart, "", std::string(70000, '\n'),
                "the multipart frame passes 65536 bytes"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Receive(two, c.content_type, c.content_range, c.body, 3).error, c.error);
  }
}

}  // namespace
}  // namespace http
