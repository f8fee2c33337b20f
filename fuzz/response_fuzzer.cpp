// The parts of a download's response handling that run without a socket: the status line of each
// header line libcurl hands over, and the gzip decoder the body goes through. The input is one
// control byte (piece sizes), the header lines, a blank line, then the body.
// A parsed status line reads back the same once written out again; the decoder gives the same
// bytes, the same failure and the same completeness however its input and output are cut.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/gunzip.h"
#include "http/status_line.h"

namespace {

constexpr size_t kOutputCap = 64 * 1024;  // a small input can expand a thousandfold
constexpr size_t kBufferSize = 4096;

void Require(bool condition, const char* what, std::string_view text) {
  if (condition) return;
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

void CheckStatusLine(std::string_view line) {
  const auto status = http::ParseStatusLine(line);
  if (!status) return;
  Require(line.starts_with("HTTP/") && status->code >= 0 && status->code <= 999, "bad status", line);
  Require(!status->reason.ends_with('\r') && !status->reason.ends_with(' '), "reason keeps line end", line);
  const std::string text = http::StatusText(*status);
  Require(text.starts_with(std::to_string(status->code)), "status text without code", line);
  char digits[4];
  std::snprintf(digits, sizeof digits, "%03d", status->code);
  const auto again = http::ParseStatusLine("HTTP/1.1 " + std::string(digits) + " " + status->reason + "\r\n");
  Require(again && again->code == status->code && again->reason == status->reason, "does not read back", line);
}

struct Decoded {
  std::string bytes;
  std::string failure;
  bool complete = false;
};

Decoded Gunzip(std::string_view body, size_t in_piece, size_t out_piece) {
  Decoded result;
  auto decoder = http::GzipDecoder::Create();
  Require(decoder.has_value(), "no decoder", "");
  char buffer[kBufferSize];
  for (size_t offset = 0; offset < body.size() && result.bytes.size() < kOutputCap; offset += in_piece) {
    std::string_view input = body.substr(offset, in_piece);
    for (;;) {
      auto n = (*decoder)->Decode(input, buffer, out_piece);
      if (!n) {
        result.failure = n.error().text;
        return result;
      }
      if (*n == 0) break;
      Require(*n <= out_piece, "wrote past the buffer size", "");
      result.bytes.append(buffer, *n);
      if (result.bytes.size() >= kOutputCap) return result;
    }
    Require(input.empty(), "returned 0 before using the input", body);
  }
  result.complete = (*decoder)->Complete();
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Header lines reach the callback one at a time, each with its line end.
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
    rest.remove_prefix(line.size());
    CheckStatusLine(line);
    if (line == "\r\n" || line == "\n") break;
  }
  const Decoded whole = Gunzip(rest, rest.size() + 1, kBufferSize);
  const Decoded cut = Gunzip(rest, 1 + data[0] % 7, 1 + data[0] / 7 % 13);
  if (whole.bytes.size() >= kOutputCap || cut.bytes.size() >= kOutputCap) return 0;
  Require(whole.failure == cut.failure, "failure depends on the cut", whole.failure + " | " + cut.failure);
  if (whole.failure.empty()) {
    Require(whole.bytes == cut.bytes && whole.complete == cut.complete, "output depends on the cut", "");
  }
  return 0;
}
