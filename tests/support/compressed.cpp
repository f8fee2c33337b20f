#include "support/compressed.h"

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdlib>
#include <cstring>

std::string ZstdOf(const std::string& data, int window_log) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  if (context == nullptr) std::abort();
  std::string out(ZSTD_compressBound(data.size()) + 1024, '\0');
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  ZSTD_inBuffer input{data.data(), data.size(), 0};
  if (window_log != 0) {
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, window_log);
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
    // Fed first without ending, so that the library does not learn the size and shrink the window.
    if (ZSTD_isError(ZSTD_compressStream2(context, &output, &input, ZSTD_e_continue))) std::abort();
  }
  size_t left = 0;
  do {
    left = ZSTD_compressStream2(context, &output, &input, ZSTD_e_end);
    if (ZSTD_isError(left)) std::abort();
  } while (left != 0);
  ZSTD_freeCCtx(context);
  out.resize(output.pos);
  return out;
}

std::string XzOf(const std::string& data) {
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  size_t written = 0;
  if (lzma_easy_buffer_encode(1, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()),
                              data.size(), reinterpret_cast<std::uint8_t*>(out.data()), &written, out.size()) != LZMA_OK) {
    std::abort();
  }
  out.resize(written);
  return out;
}

std::string GzipOf(const std::string& data) {
  z_stream stream{};
  // 16 + window bits: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&stream, data.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string ZstdDeclaringWindow(int log, int eighths) {
  // Magic; a frame header with neither checksum nor content size; the window descriptor
  // (exponent log - 10, mantissa in eighths); one last, empty, raw block.
  std::string frame = "\x28\xB5\x2F\xFD";
  frame += '\x00';
  frame += static_cast<char>(((log - 10) << 3) | eighths);
  frame += std::string("\x01\x00\x00", 3);
  return frame;
}

std::string XzDeclaringDictionary(const std::string& data, std::uint8_t dictionary_code) {
  std::string stream = XzOf(data);
  // The block header follows the 12-byte stream header: its size byte, its flags, the sizes the
  // flags announce, then the one filter: LZMA2's id (0x21), its property size (1) and the
  // dictionary code. The header ends with its CRC32.
  const size_t header = 12;
  const size_t header_size = (static_cast<std::uint8_t>(stream[header]) + 1) * 4;
  const auto flags = static_cast<std::uint8_t>(stream[header + 1]);
  size_t at = header + 2;
  // Each announced size is a variable-length number: bytes with the high bit set, then one without.
  for (const std::uint8_t present : {0x40, 0x80}) {
    if ((flags & present) == 0) continue;
    while ((static_cast<std::uint8_t>(stream[at]) & 0x80) != 0) ++at;
    ++at;
  }
  if (stream.compare(at, 2, "\x21\x01") != 0) std::abort();
  stream[at + 2] = static_cast<char>(dictionary_code);
  const std::uint32_t crc =
      lzma_crc32(reinterpret_cast<const std::uint8_t*>(stream.data() + header), header_size - 4, 0);
  for (int i = 0; i < 4; ++i) stream[header + header_size - 4 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  return stream;
}
