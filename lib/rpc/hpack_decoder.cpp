#include "rpc/hpack_decoder.h"

#include <array>
#include <cstdint>

namespace rpc {
namespace {

constexpr size_t kEntryOverhead = 32;  // what each field adds to a table or a list besides its bytes
constexpr int kMaxCodeLength = 30;
constexpr uint16_t kEndOfString = 256;

constexpr std::pair<std::string_view, std::string_view> kStaticTable[] = {
    {":authority", ""}, {":method", "GET"}, {":method", "POST"}, {":path", "/"}, {":path", "/index.html"},
    {":scheme", "http"}, {":scheme", "https"}, {":status", "200"}, {":status", "204"}, {":status", "206"},
    {":status", "304"}, {":status", "400"}, {":status", "404"}, {":status", "500"}, {"accept-charset", ""},
    {"accept-encoding", "gzip, deflate"}, {"accept-language", ""}, {"accept-ranges", ""}, {"accept", ""},
    {"access-control-allow-origin", ""}, {"age", ""}, {"allow", ""}, {"authorization", ""},
    {"cache-control", ""}, {"content-disposition", ""}, {"content-encoding", ""}, {"content-language", ""},
    {"content-length", ""}, {"content-location", ""}, {"content-range", ""}, {"content-type", ""},
    {"cookie", ""}, {"date", ""}, {"etag", ""}, {"expect", ""}, {"expires", ""}, {"from", ""}, {"host", ""},
    {"if-match", ""}, {"if-modified-since", ""}, {"if-none-match", ""}, {"if-range", ""},
    {"if-unmodified-since", ""}, {"last-modified", ""}, {"link", ""}, {"location", ""}, {"max-forwards", ""},
    {"proxy-authenticate", ""}, {"proxy-authorization", ""}, {"range", ""}, {"referer", ""}, {"refresh", ""},
    {"retry-after", ""}, {"server", ""}, {"set-cookie", ""}, {"strict-transport-security", ""},
    {"transfer-encoding", ""}, {"user-agent", ""}, {"vary", ""}, {"via", ""}, {"www-authenticate", ""},
};
constexpr size_t kStaticEntries = std::size(kStaticTable);

// The length in bits of each symbol's code (bytes 0-255, then the end-of-string symbol). HPACK's
// code is canonical: codes of one length are consecutive in symbol order, and shorter codes come
// first, so the lengths alone define it.
constexpr uint8_t kCodeLengths[257] = {
    13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 30, 28, 28, 28, 28, 28,
    28, 28, 28, 28, 6,  10, 10, 12, 13, 6,  8,  11, 10, 10, 8,  11, 8,  6,  6,  6,  5,  5,  5,  6,  6,  6,  6,  6,
    6,  6,  7,  8,  15, 6,  12, 10, 13, 6,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,
    7,  7,  7,  7,  8,  7,  8,  13, 19, 13, 14, 6,  15, 5,  6,  5,  6,  5,  6,  6,  6,  5,  7,  7,  6,  6,  6,  5,
    6,  7,  6,  5,  5,  6,  7,  7,  7,  7,  7,  15, 11, 14, 13, 28, 20, 22, 20, 20, 22, 22, 22, 23, 22, 23, 23, 23,
    23, 23, 24, 23, 24, 24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23, 22, 23, 23, 24, 22, 21, 20, 22, 22, 23, 23, 21,
    23, 22, 22, 24, 21, 22, 23, 23, 21, 21, 22, 21, 23, 22, 23, 23, 20, 22, 22, 22, 23, 22, 22, 23, 26, 26, 20, 19,
    22, 23, 22, 25, 26, 26, 26, 27, 27, 26, 24, 25, 19, 21, 26, 27, 27, 26, 27, 24, 21, 21, 26, 26, 28, 27, 27, 27,
    20, 24, 20, 21, 22, 21, 21, 23, 22, 22, 25, 25, 24, 24, 26, 23, 26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27,
    27, 27, 27, 26, 30,
};

// The canonical code in the form its decoder walks: how many codes each length has, and the
// symbols ordered by code.
struct CanonicalCode {
  std::array<uint16_t, kMaxCodeLength + 1> count{};
  std::array<uint16_t, 257> symbols{};
};

const CanonicalCode& Code() {
  static const CanonicalCode code = [] {
    CanonicalCode built;
    for (uint8_t length : kCodeLengths) ++built.count[length];
    size_t next = 0;
    for (int length = 1; length <= kMaxCodeLength; ++length) {
      for (uint16_t symbol = 0; symbol < std::size(kCodeLengths); ++symbol) {
        if (kCodeLengths[symbol] == length) built.symbols[next++] = symbol;
      }
    }
    return built;
  }();
  return code;
}

}  // namespace

// Walks one block: HPACK integers with an n-bit prefix, and string literals.
struct HpackDecoder::Reader {
  std::string_view in;
  size_t at = 0;

  bool Done() const { return at == in.size(); }
  uint8_t Peek() const { return static_cast<uint8_t>(in[at]); }

  std::expected<size_t, base::Error> Integer(int prefix_bits) {
    const size_t mask = (size_t{1} << prefix_bits) - 1;
    size_t value = Peek() & mask;
    ++at;
    if (value < mask) return value;
    // Five more bytes carry 35 bits, far above any length or index a block can hold.
    for (int shift = 0; shift <= 28; shift += 7) {
      if (Done()) return base::Fail("header block ends inside an integer");
      const uint8_t byte = Peek();
      ++at;
      value += size_t{byte & 0x7Fu} << shift;
      if ((byte & 0x80) == 0) return value;
    }
    return base::Fail("integer too large in header block");
  }

  std::expected<std::string, base::Error> String() {
    if (Done()) return base::Fail("header block ends before a string");
    const bool huffman = (Peek() & 0x80) != 0;
    const auto length = Integer(7);
    if (!length) return std::unexpected(length.error());
    if (*length > in.size() - at) return base::Fail("string runs past the end of the header block");
    const std::string_view bytes = in.substr(at, *length);
    at += *length;
    if (huffman) return HuffmanDecode(bytes);
    return std::string(bytes);
  }
};

HpackDecoder::HpackDecoder(size_t max_table_size, size_t max_list_size)
    : max_table_size_(max_table_size), max_list_size_(max_list_size), table_limit_(max_table_size) {}

std::expected<HeaderFields, base::Error> HpackDecoder::Decode(std::string_view block) {
  Reader reader{block};
  HeaderFields fields;
  size_t list_size = 0;
  while (!reader.Done()) {
    const uint8_t first = reader.Peek();
    if ((first & 0xE0) == 0x20) {
      // A table size update may only open a block.
      if (!fields.empty()) return base::Fail("table size update after a field in header block");
      const auto size = reader.Integer(5);
      if (!size) return std::unexpected(size.error());
      if (*size > max_table_size_) {
        return base::Fail("table size update to " + std::to_string(*size) + " bytes, above the " +
                          std::to_string(max_table_size_) + " allowed");
      }
      table_limit_ = *size;
      EvictDownTo(table_limit_);
      continue;
    }
    std::pair<std::string, std::string> field;
    if ((first & 0x80) != 0) {
      const auto index = reader.Integer(7);
      if (!index) return std::unexpected(index.error());
      auto entry = Entry(*index);
      if (!entry) return std::unexpected(entry.error());
      field = std::move(*entry);
    } else {
      // Literal: with incremental indexing (01), without (0000) or never indexed (0001).
      const bool indexed = (first & 0xC0) == 0x40;
      const auto index = reader.Integer(indexed ? 6 : 4);
      if (!index) return std::unexpected(index.error());
      if (*index == 0) {
        auto name = reader.String();
        if (!name) return std::unexpected(name.error());
        field.first = std::move(*name);
      } else {
        auto entry = Entry(*index);
        if (!entry) return std::unexpected(entry.error());
        field.first = std::move(entry->first);
      }
      auto value = reader.String();
      if (!value) return std::unexpected(value.error());
      field.second = std::move(*value);
      if (indexed) Insert(field.first, field.second);
    }
    list_size += field.first.size() + field.second.size() + kEntryOverhead;
    if (list_size > max_list_size_) {
      return base::Fail("header list larger than " + std::to_string(max_list_size_) + " bytes");
    }
    fields.push_back(std::move(field));
  }
  return fields;
}

std::expected<std::pair<std::string, std::string>, base::Error> HpackDecoder::Entry(size_t index) const {
  if (index >= 1 && index <= kStaticEntries) {
    const auto& [name, value] = kStaticTable[index - 1];
    return std::pair<std::string, std::string>(name, value);
  }
  if (index > kStaticEntries && index - kStaticEntries <= table_.size()) return table_[index - kStaticEntries - 1];
  return base::Fail("header block refers to index " + std::to_string(index) + ", which is not in the table");
}

void HpackDecoder::Insert(const std::string& name, const std::string& value) {
  const size_t size = name.size() + value.size() + kEntryOverhead;
  // An entry larger than the table empties it and is not kept.
  if (size > table_limit_) {
    EvictDownTo(0);
    return;
  }
  EvictDownTo(table_limit_ - size);
  table_.emplace_front(name, value);
  table_size_ += size;
}

void HpackDecoder::EvictDownTo(size_t size) {
  while (table_size_ > size) {
    table_size_ -= table_.back().first.size() + table_.back().second.size() + kEntryOverhead;
    table_.pop_back();
  }
}

std::expected<std::string, base::Error> HuffmanDecode(std::string_view coded) {
  const CanonicalCode& canonical = Code();
  std::string out;
  out.reserve(coded.size() * 8 / 5);
  // The code being read: its bits so far, the first code of its length, and the place of that
  // code among the symbols.
  uint32_t code = 0, first = 0;
  size_t index = 0;
  int length = 0;
  bool all_ones = true;
  for (const char ch : coded) {
    for (int shift = 7; shift >= 0; --shift) {
      const uint32_t bit = (static_cast<uint8_t>(ch) >> shift) & 1u;
      code |= bit;
      all_ones = all_ones && bit == 1;
      ++length;
      const uint32_t count = canonical.count[length];
      if (code < first + count) {
        const uint16_t symbol = canonical.symbols[index + (code - first)];
        if (symbol == kEndOfString) return base::Fail("end-of-string symbol inside a Huffman-coded string");
        out += static_cast<char>(symbol);
        code = first = 0;
        index = 0;
        length = 0;
        all_ones = true;
        continue;
      }
      // Every 30-bit sequence starts with a code, so this is only reached by a broken table.
      if (length == kMaxCodeLength) return base::Fail("no Huffman code matches");
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
  }
  // What is left must be the start of the end-of-string code (all ones), shorter than a byte.
  if (length > 7 || !all_ones) return base::Fail("bad padding at the end of a Huffman-coded string");
  return out;
}

}  // namespace rpc
