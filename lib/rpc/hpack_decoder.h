// Reads the header blocks a peer sends on one HTTP/2 connection (HPACK): indexed and literal
// fields, Huffman-coded strings, and the dynamic table they share from block to block. Unlike
// nghttp2's own decoder, which takes names and values of at most 64 KiB, it reads strings of any
// length up to the list's limit, so a long status message arrives whole.
// Not thread-safe: one connection owns it and feeds it its blocks in the order they arrived.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace rpc {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

class HpackDecoder {
 public:
  // The table may grow to `max_table_size` bytes (the SETTINGS_HEADER_TABLE_SIZE this side
  // announced); a block's fields may add up to `max_list_size` (name + value + 32 per field).
  HpackDecoder(size_t max_table_size, size_t max_list_size);

  // The fields of one whole header block, in order. A failure leaves the table out of step with
  // the peer's, so the connection has to end.
  std::expected<HeaderFields, base::Error> Decode(std::string_view block);

 private:
  struct Reader;

  std::expected<std::pair<std::string, std::string>, base::Error> Entry(size_t index) const;
  void Insert(const std::string& name, const std::string& value);
  void EvictDownTo(size_t size);

  size_t max_table_size_;
  size_t max_list_size_;
  size_t table_limit_;  // the peer's current choice, at most max_table_size_
  size_t table_size_ = 0;
  std::deque<std::pair<std::string, std::string>> table_;  // newest first
};

// `coded` decoded with HPACK's Huffman code; fails on the end-of-string symbol or on padding
// other than up to seven 1 bits.
std::expected<std::string, base::Error> HuffmanDecode(std::string_view coded);

}  // namespace rpc
