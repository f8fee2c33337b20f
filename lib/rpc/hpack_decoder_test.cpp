/*
 * Checks the HPACK decoder against blocks from nghttp2's encoder, against what nghttp2's own
 * decoder reads, and against bytes written out by hand. Encoder and HpackDecoder each keep a
 * dynamic table, and the two must change in step, so a test that sends several blocks through one
 * pair decodes each block once, in the order it was encoded. The handwritten blocks pin down exact
 * indices, eviction and the error texts for malformed input.
 */
#include "rpc/hpack_decoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include <nghttp2/nghttp2.h>

namespace rpc {
namespace {

constexpr size_t kTableSize = 4096;
constexpr size_t kListLimit = size_t{64} << 20;

// nghttp2's encoder, the one the daemon answers with: it indexes, picks Huffman when that is
// shorter, and signals table size changes.
class Encoder {
 public:
  Encoder() {
    nghttp2_hd_deflater* deflater = nullptr;
    nghttp2_hd_deflate_new(&deflater, kTableSize);
    deflater_.reset(deflater);
  }
  std::string Encode(const HeaderFields& fields, uint8_t flags = NGHTTP2_NV_FLAG_NONE) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [name, value] : fields) {
      // nghttp2_nv takes non-const pointers, though the deflater only reads through them. They
      // point into `fields`, which has to outlive the deflate call.
      nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                               reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                               value.size(), flags});
    }
    // The bound is an upper limit, so the block starts too long and is cut to the length really
    // written.
    std::string block(nghttp2_hd_deflate_bound(deflater_.get(), nva.data(), nva.size()), '\0');
    const ssize_t length = nghttp2_hd_deflate_hd(deflater_.get(), reinterpret_cast<uint8_t*>(block.data()),
                                                 block.size(), nva.data(), nva.size());
    EXPECT_GE(length, 0);
    // A negative length is an error code; cast to size_t it would ask for an enormous string, so
    // it becomes an empty block.
    block.resize(static_cast<size_t>(std::max<ssize_t>(length, 0)));
    return block;
  }
  // Nothing is sent here: the next Encode puts the size update at the front of its block.
  void ChangeTableSize(size_t size) { nghttp2_hd_deflate_change_table_size(deflater_.get(), size); }

 private:
  std::unique_ptr<nghttp2_hd_deflater, decltype(&nghttp2_hd_deflate_del)> deflater_{nullptr, nghttp2_hd_deflate_del};
};

void ExpectRoundTrip(Encoder& encoder, HpackDecoder& decoder, const HeaderFields& fields) {
  const auto decoded = decoder.Decode(encoder.Encode(fields));
  // ASSERT_TRUE returns from this helper only, so after a failure the calling test still goes on.
  ASSERT_TRUE(decoded) << decoded.error().text;
  // Compared as a bool, so that a mismatch does not print values that can be 1 MiB long.
  EXPECT_TRUE(*decoded == fields);
}

// What nghttp2's own decoder reads from `block`, a fresh one for each block.
HeaderFields NghttpDecode(std::string_view block) {
  nghttp2_hd_inflater* raw = nullptr;
  nghttp2_hd_inflate_new(&raw);
  const std::unique_ptr<nghttp2_hd_inflater, decltype(&nghttp2_hd_inflate_del)> inflater(raw, nghttp2_hd_inflate_del);
  HeaderFields fields;
  auto* in = reinterpret_cast<const uint8_t*>(block.data());
  size_t left = block.size();
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    // The final 1 says that no input follows this block. A call stops after at most one field,
    // hence the loop.
    const ssize_t used = nghttp2_hd_inflate_hd2(raw, &nv, &flags, in, left, 1);
    // An error ends the loop with the fields read so far, so callers have to check how many came
    // back.
    if (used < 0) break;
    in += used;
    left -= static_cast<size_t>(used);
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
      fields.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                          std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
    }
    if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) break;
  }
  return fields;
}

TEST(HpackDecoder, ReadsEveryStaticEntryAsNghttp2Does) {
  for (int index = 1; index <= 61; ++index) {
    SCOPED_TRACE(index);
    // A set top bit marks an indexed field and the low seven bits hold the index: 61 gives 0xbd.
    const std::string block(1, static_cast<char>(0x80 | index));
    const HeaderFields expected = NghttpDecode(block);
    ASSERT_EQ(expected.size(), 1u);
    HpackDecoder decoder(kTableSize, kListLimit);
    const auto decoded = decoder.Decode(block);
    ASSERT_TRUE(decoded) << decoded.error().text;
    EXPECT_EQ(*decoded, expected);
  }
  // The static table ends there.
  HpackDecoder decoder(kTableSize, kListLimit);
  // 0xbe is index 62, the first of the dynamic table, which is empty in a new decoder.
  EXPECT_FALSE(decoder.Decode("\xbe"));
}

TEST(HpackDecoder, ReadsEveryByteHuffmanCoded) {
  // Among letters with short codes, any byte (up to 30 bits) still leaves Huffman the shorter form.
  for (int byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE(byte);
    // 'a' and 'e' take 5 bits each, so 80 letters and a 30-bit code make 430 bits, or 54 bytes
    // against 81 raw.
    const std::string value = std::string(40, 'a') + static_cast<char>(byte) + std::string(40, 'e');
    Encoder encoder;
    const std::string block = encoder.Encode({{"x-byte", value}}, NGHTTP2_NV_FLAG_NO_INDEX);
    ASSERT_LT(block.size(), value.size()) << "not Huffman-coded";
    HpackDecoder decoder(kTableSize, kListLimit);
    const auto decoded = decoder.Decode(block);
    ASSERT_TRUE(decoded) << decoded.error().text;
    EXPECT_EQ(*decoded, (HeaderFields{{"x-byte", value}}));
  }
}

TEST(HpackDecoder, FollowsTheSendersTableAcrossBlocks) {
  // Repeated names and values are indexed, large ones push older entries out or do not fit at
  // all, and the table shrinks and grows between blocks.
  std::mt19937 random(15);
  const std::vector<std::string> names = {"grpc-status", "grpc-message", "content-type", "x-a", "x-b", ":status"};
  // With 32 bytes of overhead, 5000 never fits a 4096-byte table, and 1500 and 3000 do not fit
  // together. "~|~" needs 41 bits in Huffman code, 6 bytes against 3, so it travels raw.
  std::vector<std::string> values = {"", "0", "application/grpc", "200", "~|~", std::string(1500, 'v'),
                                     std::string(3000, 'w'), std::string(5000, 'z')};
  for (int i = 0; i < 8; ++i) values.push_back("value-" + std::to_string(random()));
  // None may exceed kTableSize, the most the decoder accepts; 0 empties the table.
  const size_t table_sizes[] = {0, 100, 1024, kTableSize};
  Encoder encoder;
  HpackDecoder decoder(kTableSize, kListLimit);
  for (int block = 0; block < 400; ++block) {
    SCOPED_TRACE(block);
    if (random() % 10 == 0) encoder.ChangeTableSize(table_sizes[random() % std::size(table_sizes)]);
    HeaderFields fields;
    // The count may be 0, which gives a block without fields that must still decode, with or
    // without a size update.
    for (size_t count = random() % 6; count > 0; --count) {
      fields.emplace_back(names[random() % names.size()], values[random() % values.size()]);
    }
    const uint8_t flags = random() % 4 == 0 ? NGHTTP2_NV_FLAG_NO_INDEX : NGHTTP2_NV_FLAG_NONE;
    const auto decoded = decoder.Decode(encoder.Encode(fields, flags));
    ASSERT_TRUE(decoded) << decoded.error().text;
    ASSERT_EQ(*decoded, fields);
  }
}

TEST(HpackDecoder, KeepsTheTableWithinItsSize) {
  // Entries of 34 bytes (1 + 1 + 32), newest first from index 62.
  HpackDecoder decoder(kTableSize, kListLimit);
  const auto Decode = [&](const std::string& block) { return decoder.Decode(block); };
  // 0x40 adds a literal with a new name to the table, and each 0x01 is a string length. The
  // literals are split because "\x01a" and the like would be read as one longer hex escape.
  ASSERT_EQ(Decode("\x40\x01" "a\x01" "b\x40\x01" "c\x01" "d"), (HeaderFields{{"a", "b"}, {"c", "d"}}));
  ASSERT_EQ(Decode("\xbe\xbf"), (HeaderFields{{"c", "d"}, {"a", "b"}}));
  // A table shrunk to 40 bytes keeps the newest entry only.
  ASSERT_EQ(Decode("\x3f\x09\xbe"), (HeaderFields{{"c", "d"}}));
  // The update before this read 31 + 9 = 40 bytes; two entries take 68, so the older one at index
  // 63 had to go.
  ASSERT_FALSE(Decode("\xbf"));
  // An entry larger than the table (1 + 40 + 32 bytes) empties it and is not kept.
  const std::string large(40, 'x');
  // 0x28 is the length 40 with the Huffman bit clear. The field is still returned even though the
  // table cannot hold it.
  ASSERT_EQ(Decode("\x40\x01" "e\x28" + large), (HeaderFields{{"e", large}}));
  const auto gone = Decode("\xbe");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text, "header block refers to index 62, which is not in the table");
}

TEST(HpackDecoder, ReadsValuesFarAbove64KiB) {
  std::string letters, raw;
  // The letters shrink in Huffman code, while "~|{}" takes 57 bits for 4 characters and is sent
  // raw, so both string forms pass 64 KiB.
  for (int i = 0; i < (1 << 20); ++i) letters += static_cast<char>('a' + i % 26), raw += "~|{}"[i % 4];
  Encoder encoder;
  HpackDecoder decoder(kTableSize, kListLimit);
  ExpectRoundTrip(encoder, decoder, {{":status", "200"}, {"grpc-message", letters}, {"grpc-status", "2"}});
  ExpectRoundTrip(encoder, decoder, {{"grpc-message", raw}, {"grpc-status", "2"}});
}

TEST(HpackDecoder, RefusesMalformedBlocks) {
  struct Case {
    const char* name;
    std::string block;
    std::string error;
  };
  // Blocks holding a zero byte give their length, since a plain C string would end there. The size
  // update reads 31 + 98 + 31 * 128 = 4097. In the padding cases 0x00 is '0' and three 0 bits, and
  // 0x0f 0xff is '1' and eleven 1 bits, more than the seven allowed.
  const Case cases[] = {
      {"index 0", "\x80", "header block refers to index 0, which is not in the table"},
      {"empty dynamic table", "\xbe", "header block refers to index 62, which is not in the table"},
      {"table above the setting", "\x3f\xe2\x1f", "table size update to 4097 bytes, above the 4096 allowed"},
      {"size update after a field", "\x88\x20", "table size update after a field in header block"},
      {"integer cut", "\xff", "header block ends inside an integer"},
      {"integer too large", "\xff\xff\xff\xff\xff\xff\x7f", "integer too large in header block"},
      {"no value", std::string("\x00\x01x", 3), "header block ends before a string"},
      {"string past the end", std::string("\x00\x05" "ab", 4), "string runs past the end of the header block"},
      {"padding of zeros", std::string("\x00\x81\x00", 3), "bad padding at the end of a Huffman-coded string"},
      {"padding of a byte", std::string("\x00\x82\x0f\xff", 4), "bad padding at the end of a Huffman-coded string"},
      {"end of string", std::string("\x00\x84\xff\xff\xff\xff", 6), "end-of-string symbol inside a Huffman-coded string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed block leaves a decoder unusable, so each case gets its own.
    HpackDecoder decoder(kTableSize, kListLimit);
    const auto decoded = decoder.Decode(c.block);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().text, c.error);
  }
}

TEST(HpackDecoder, RefusesAListAboveItsLimit) {
  // Each field counts its name, its value and 32; an indexed field counts like a literal one.
  Encoder encoder;
  HpackDecoder decoder(kTableSize, 100);
  ExpectRoundTrip(encoder, decoder, {{"x-a", std::string(65, 'v')}});  // 3 + 65 + 32 = 100
  // The repeated field now comes from the table yet still counts 100; ":status" adds 7 + 3 + 32 =
  // 42.
  const auto over = decoder.Decode(encoder.Encode({{"x-a", std::string(65, 'v')}, {":status", "200"}}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text, "header list larger than 100 bytes");
}

}  // namespace
}  // namespace rpc
