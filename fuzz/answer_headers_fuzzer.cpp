// The client's own reading of an answer's header blocks. The first byte chooses the mode and how
// the rest is cut. Blocks mode: the rest, cut into one to four header blocks, goes to
// HpackDecoder and to nghttp2's decoder side by side; whatever nghttp2 reads, ours must read
// to the same fields. Connection mode: the rest is the server's side of a call, fed to a
// UnaryClient whole and in pieces; the outcome must not depend on where the pieces were cut.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nghttp2/nghttp2.h>

#include "rpc/hpack_decoder.h"
#include "rpc/unary_client.h"

namespace {

constexpr size_t kTableSize = 4096;
constexpr size_t kPieceSizes[] = {1, 2, 3, 7, 9, 64, 1000, 0};  // 0: all at once

void Require(bool condition, const char* what, std::string_view text) {
  if (condition) return;
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

// nghttp2's reading of one block with `inflater`; nullopt when it refuses the block.
std::optional<rpc::HeaderFields> NghttpDecode(nghttp2_hd_inflater* inflater, std::string_view block) {
  rpc::HeaderFields fields;
  auto* in = reinterpret_cast<const uint8_t*>(block.data());
  size_t left = block.size();
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    const ssize_t used = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
    if (used < 0) return std::nullopt;
    in += used;
    left -= static_cast<size_t>(used);
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
      fields.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                          std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
    }
    if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) break;
  }
  nghttp2_hd_inflate_end_headers(inflater);
  return fields;
}

void CompareDecoders(std::string_view data, size_t blocks) {
  nghttp2_hd_inflater* raw = nullptr;
  Require(nghttp2_hd_inflate_new(&raw) == 0, "no inflater", "");
  const std::unique_ptr<nghttp2_hd_inflater, decltype(&nghttp2_hd_inflate_del)> inflater(raw, nghttp2_hd_inflate_del);
  rpc::HpackDecoder decoder(kTableSize, size_t{1} << 20);
  const size_t size = data.size() / blocks + 1;
  for (size_t at = 0; at < data.size(); at += size) {
    const std::string_view block = data.substr(at, size);
    const auto theirs = NghttpDecode(raw, block);
    const auto ours = decoder.Decode(block);
    // After a refusal the tables may differ: the connection would have ended there.
    if (!theirs) return;
    Require(ours.has_value(), "refused a block nghttp2 reads", ours ? "" : ours.error().text);
    Require(*ours == *theirs, "read a block otherwise than nghttp2", block);
  }
}

// How a call fed `answer` in pieces of `piece` bytes (0: whole) ends, as text.
std::string Outcome(std::string_view answer, size_t piece) {
  rpc::UnaryClient client(rpc::UnaryRequest{.path = "/agent.OS/Update", .message = "", .metadata = {}});
  std::string out;
  client.TakeOutput(out);
  client.OnOutputWritten();
  if (piece == 0) piece = answer.size() + 1;
  for (size_t at = 0; at < answer.size() && !client.Done(); at += piece) {
    client.Feed(answer.substr(at, piece));
    out.clear();
    client.TakeOutput(out);
    client.OnOutputWritten();
  }
  if (!client.Done()) client.OnPeerClosed();
  const auto& result = client.Result();
  if (!result) return "error: " + result.error().text;
  return std::to_string(static_cast<int>(result->end)) + " " + std::to_string(static_cast<int>(result->status.code)) +
         " " + result->status.message + " " + result->response;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t control = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((control & 1) == 0) {
    CompareDecoders(rest, ((control >> 1) & 3) + 1);
    return 0;
  }
  const std::string whole = Outcome(rest, 0);
  const std::string pieces = Outcome(rest, kPieceSizes[(control >> 3) & 7]);
  Require(whole == pieces, "outcome depends on the pieces", whole + " / " + pieces);
  return 0;
}
