#include "http/gunzip.h"

#include <zlib.h>

#include <string>

#include <gtest/gtest.h>

namespace http {
namespace {

// `plain` as one gzip member.
std::string GzipMember(const std::string& plain) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&stream, plain.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  stream.avail_in = static_cast<uInt>(plain.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Feeds `encoded` in pieces of `piece` bytes, reads into a buffer of `out_size` bytes, and
// returns the decoded text, or "error: " and the failure ("error: cut" for an unfinished stream).
std::string DecodeAll(const std::string& encoded, size_t piece, size_t out_size) {
  auto decoder = GzipDecoder::Create();
  if (!decoder) return "error: " + decoder.error().text;
  std::string plain;
  std::string out(out_size, '\0');
  for (size_t at = 0; at < encoded.size(); at += piece) {
    std::string_view input = std::string_view(encoded).substr(at, piece);
    for (;;) {
      auto n = (*decoder)->Decode(input, out.data(), out.size());
      if (!n) return "error: " + n.error().text;
      if (*n == 0) break;
      plain.append(out.data(), *n);
    }
    if (!input.empty()) return "error: input left over";
  }
  return (*decoder)->Complete() ? plain : "error: cut";
}

TEST(GzipDecoder, WholeCutAndDamagedStreams) {
  std::string plain;
  for (int i = 0; i < 5000; ++i) plain += "line " + std::to_string(i) + " of the image\n";
  const std::string member = GzipMember(plain);
  const std::string second = GzipMember("and more\n");
  std::string bad_crc = member;
  bad_crc[bad_crc.size() - 8] ^= 0x55;

  struct Case {
    const char* name;
    std::string encoded;
    std::string decoded;
  };
  const Case cases[] = {
      {"empty body", "", ""},
      {"one member", member, plain},
      {"two members in a row", member + second, plain + "and more\n"},
      {"an empty member", GzipMember(""), ""},
      {"cut inside the header", member.substr(0, 5), "error: cut"},
      {"cut inside the data", member.substr(0, member.size() / 2), "error: cut"},
      {"cut before the trailer", member.substr(0, member.size() - 8), "error: cut"},
      {"cut inside the trailer", member.substr(0, member.size() - 3), "error: cut"},
      {"second member cut", member + second.substr(0, 12), "error: cut"},
      {"checksum wrong", bad_crc, "error: gzip: incorrect data check"},
      {"not gzip at all", std::string(100, 'x'), "error: gzip: incorrect header check"},
      {"garbage after a member", member + "trailing", "error: gzip: incorrect header check"},
  };
  // Whole input with a large buffer, byte by byte, and a buffer smaller than zlib's window.
  const std::pair<size_t, size_t> feeds[] = {{1 << 20, 32768}, {1, 32768}, {7, 3}};
  for (const Case& c : cases) {
    for (auto [piece, out_size] : feeds) {
      SCOPED_TRACE(std::string(c.name) + " piece " + std::to_string(piece) + " out " + std::to_string(out_size));
      const std::string got = DecodeAll(c.encoded, piece, out_size);
      if (c.decoded.starts_with("error: ")) {
        EXPECT_EQ(got, c.decoded);
      } else {
        EXPECT_TRUE(got == c.decoded) << "decoded " << got.size() << " bytes, want " << c.decoded.size();
      }
    }
  }
}

}  // namespace
}  // namespace http
