// Reads arbitrary bytes as the download helper reads the body of a 206 answer to a request for
// three spans of a file: multipart/byteranges, fed in pieces of the size the first byte gives.
// Nothing crashes, every byte reaches the sink inside a requested span and at most once, and a
// body that finishes cleanly delivered every requested byte.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/range_body.h"

namespace {

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::vector<http::ByteSpan> spans = {{0, 4}, {10, 6}, {40, 20}};
  std::vector<int> seen(100, 0);
  std::uint64_t delivered = 0;
  auto range_body = http::RangeBody::Start(
      spans, 100, "multipart/byteranges; boundary=B", "",
      [&](std::uint64_t offset, std::string_view bytes) -> std::expected<void, base::Error> {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
          const std::uint64_t at = offset + i;
          bool inside = false;
          for (const http::ByteSpan& span : spans) inside = inside || (at >= span.offset && at < span.offset + span.length);
          Require(inside, "a byte outside the requested spans");
          Require(++seen[at] == 1, "a byte delivered twice");
        }
        delivered += bytes.size();
        return {};
      });
  Require(range_body.has_value(), "the boundary was refused");
  for (std::size_t at = 0; at < body.size(); at += piece) {
    if (!range_body->Feed(body.substr(at, piece))) return 0;
  }
  if (range_body->Finish()) Require(delivered == 30, "finished without every requested byte");
  return 0;
}
