#include "http/gunzip.h"

namespace http {
namespace {

// 15 window bits, plus 16: expect the gzip wrapper (header, CRC-32 and length trailer).
constexpr int kGzipWindowBits = 15 + 16;

std::string ZlibText(const z_stream& stream, int code) {
  return std::string("gzip: ") + (stream.msg != nullptr ? stream.msg : zError(code));
}

}  // namespace

std::expected<std::unique_ptr<GzipDecoder>, base::Error> GzipDecoder::Create() {
  std::unique_ptr<GzipDecoder> decoder(new GzipDecoder());
  if (int code = inflateInit2(&decoder->stream_, kGzipWindowBits); code != Z_OK) {
    return base::Fail(ZlibText(decoder->stream_, code));
  }
  decoder->initialised_ = true;
  return decoder;
}

GzipDecoder::~GzipDecoder() {
  if (initialised_) inflateEnd(&stream_);
}

std::expected<size_t, base::Error> GzipDecoder::Decode(std::string_view& input, char* output, size_t size) {
  size_t produced = 0;
  while (produced < size && (!input.empty() || held_)) {
    if (!member_open_) {
      // Members follow one another; a new one starts with its own header.
      if (started_) inflateReset(&stream_);
      started_ = true;
      member_open_ = true;
    }
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    stream_.next_out = reinterpret_cast<Bytef*>(output + produced);
    stream_.avail_out = static_cast<uInt>(size - produced);
    const int code = inflate(&stream_, Z_NO_FLUSH);
    input.remove_prefix(input.size() - stream_.avail_in);
    produced = size - stream_.avail_out;
    if (code == Z_STREAM_END) {
      member_open_ = false;
      held_ = false;
      continue;
    }
    if (code == Z_BUF_ERROR) {  // nothing more without further input
      held_ = false;
      break;
    }
    if (code != Z_OK) return base::Fail(ZlibText(stream_, code));
    held_ = stream_.avail_out == 0;
  }
  return produced;
}

}  // namespace http
