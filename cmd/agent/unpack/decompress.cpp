/*
 * Recognises a compressed stream by its first bytes and runs it through the matching library
 * decoder into a writer. Decompress reads the first piece through Input and passes it on together
 * with the Input, so the decoder starts on bytes already read and then pulls the rest itself. Each
 * decoder loop fills a buffer of its own, hands what came out to Output, which enforces the size
 * limit, and asks for more input once the piece is used up. Errors travel back as return values,
 * and output written before one stays written.
 */
#include "agent/unpack/decompress.h"

#include <lzma.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/unpack/format.h"
#include "base/io.h"
#include "base/text.h"

namespace agent {
namespace {

constexpr size_t kBufferBytes = 128 * 1024;

// Reads the compressed stream in pieces, the first one holding at least the magic number unless
// the stream is shorter.
class Input {
 public:
  explicit Input(int fd) : fd_(fd), buffer_(kBufferBytes) {}

  // The next piece; empty at the end of the stream.
  std::expected<std::span<const std::uint8_t>, base::Error> Next(size_t at_least = 1) {
    size_t filled = 0;
    // A pipe may give fewer bytes than asked for, so reads are gathered until at_least is reached.
    // It must not exceed the buffer: a full buffer would make the next read ask for 0 bytes, and
    // its result of 0 would pass for the end of the stream.
    while (filled < at_least) {
      const ssize_t n = ::read(fd_, buffer_.data() + filled, buffer_.size() - filled);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail("read the compressed image: " + base::ErrnoText(errno));
      }
      filled += static_cast<size_t>(n);
    }
    // The span points into buffer_, which the next call fills again from the start, so a piece
    // must be used up before another is asked for.
    return std::span<const std::uint8_t>(buffer_.data(), filled);
  }

 private:
  // Borrowed: the caller opens and closes it.
  int fd_;
  std::vector<std::uint8_t> buffer_;
};

// Writes the decompressed image, refusing the piece that would take it past the limit.
class Output {
 public:
  Output(base::FdWriter& writer, std::uint64_t max_bytes) : writer_(writer), max_bytes_(max_bytes) {}

  std::expected<void, base::Error> Write(std::span<const std::uint8_t> piece) {
    // Comparing with the room left, instead of adding to written_, cannot overflow even with
    // kNoSizeLimit, and written_ never passes max_bytes_, so the subtraction cannot wrap. With a
    // limit of 1000003 and 917504 bytes written, 82499 are left and a full piece of 131072 is
    // refused.
    if (piece.size() > max_bytes_ - written_) {
      // What fits is written, so that the target holds exactly the limit and not a byte more.
      (void)writer_.WriteAll(AsText(piece.first(static_cast<size_t>(max_bytes_ - written_))));
      return base::Fail("the image decompresses to more than " + std::to_string(max_bytes_) +
                        " bytes, the size of its target");
    }
    if (auto written = writer_.WriteAll(AsText(piece)); !written) {
      return base::Fail("write the image: " + (written.error() == 0 ? std::string("short write")
                                                                     : base::ErrnoText(written.error())));
    }
    written_ += piece.size();
    return {};
  }

 private:
  static std::string_view AsText(std::span<const std::uint8_t> piece) {
    return {reinterpret_cast<const char*>(piece.data()), piece.size()};
  }
  base::FdWriter& writer_;
  std::uint64_t max_bytes_;
  std::uint64_t written_ = 0;
};

// One context carries its state across pieces and from one frame to the next, so concatenated
// frames need no reset here.
std::expected<void, base::Error> DecompressZstd(std::span<const std::uint8_t> first, Input& input, Output& output) {
  const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!context) return base::Fail("zstd: out of memory");
  if (ZSTD_isError(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, kMaxZstdWindowLog))) {
    return base::Fail("zstd: cannot bound the window");
  }
  std::vector<std::uint8_t> out(kBufferBytes);
  // What ZSTD_decompressStream last returned: 0 once a frame is complete.
  size_t pending = 1;
  for (std::span<const std::uint8_t> piece = first; !piece.empty();) {
    ZSTD_inBuffer in{piece.data(), piece.size(), 0};
    bool full = false;
    // Until the piece is consumed and the decoder holds back no output.
    while (in.pos < in.size || full) {
      ZSTD_outBuffer decoded{out.data(), out.size(), 0};
      pending = ZSTD_decompressStream(context.get(), &decoded, &in);
      if (ZSTD_isError(pending)) {
        // Told apart from corruption so that the message can name the limit: 1 << 27 bytes,
        // shifted right by 20, is 128 MiB.
        if (ZSTD_getErrorCode(pending) == ZSTD_error_frameParameter_windowTooLarge) {
          return base::Fail("zstd: the stream's window is larger than the " +
                            std::to_string((std::uint64_t{1} << kMaxZstdWindowLog) >> 20) + " MiB accepted");
        }
        return base::Fail(std::string("zstd: corrupt stream: ") + ZSTD_getErrorName(pending));
      }
      if (auto written = output.Write({out.data(), decoded.pos}); !written) return written;
      full = decoded.pos == decoded.size;
    }
    auto next = input.Next();
    if (!next) return std::unexpected(next.error());
    piece = *next;
  }
  if (pending != 0) return base::Fail("zstd: truncated stream");
  return {};
}

// The memory limit and truncation have texts of their own in DecompressXz and are handled there
// before this is called.
const char* XzReason(lzma_ret ret) {
  switch (ret) {
    case LZMA_FORMAT_ERROR: return "not in the xz format";
    case LZMA_OPTIONS_ERROR: return "unsupported options";
    case LZMA_DATA_ERROR: return "compressed data is corrupt";
    case LZMA_MEM_ERROR: return "out of memory";
    default: return "unexpected error";
  }
}

std::expected<void, base::Error> DecompressXz(std::span<const std::uint8_t> first, Input& input, Output& output) {
  lzma_stream stream = LZMA_STREAM_INIT;
  const std::unique_ptr<lzma_stream, decltype(&lzma_end)> owner(&stream, lzma_end);
  // Concatenated streams, as xz writes them with --block-size and as `cat a.xz b.xz` makes them.
  if (lzma_stream_decoder(&stream, kMaxXzMemory, LZMA_CONCATENATED) != LZMA_OK) return base::Fail("xz: out of memory");
  std::vector<std::uint8_t> out(kBufferBytes);
  std::span<const std::uint8_t> piece = first;
  lzma_action action = LZMA_RUN;
  while (true) {
    if (piece.empty() && action == LZMA_RUN) {
      auto next = input.Next();
      if (!next) return std::unexpected(next.error());
      piece = *next;
      // With LZMA_CONCATENATED the decoder cannot know that no further stream follows until it is
      // told LZMA_FINISH; without this it would not return LZMA_STREAM_END.
      if (piece.empty()) action = LZMA_FINISH;
    }
    stream.next_in = piece.data();
    stream.avail_in = piece.size();
    stream.next_out = out.data();
    stream.avail_out = out.size();
    const lzma_ret ret = lzma_code(&stream, action);
    // Keeps what the decoder left: given 131072 bytes with avail_in now 1072, the piece becomes
    // its last 1072 bytes.
    piece = piece.subspan(piece.size() - stream.avail_in);
    // Written before ret is examined, because the call that ends the stream can also deliver its
    // last bytes.
    if (auto written = output.Write({out.data(), out.size() - stream.avail_out}); !written) return written;
    if (ret == LZMA_STREAM_END) return {};
    if (ret == LZMA_OK) continue;
    if (ret == LZMA_MEMLIMIT_ERROR) {
      return base::Fail("xz: the stream's dictionary is larger than the " + std::to_string(kMaxXzDictionary >> 20) +
                        " MiB accepted");
    }
    // Once the input is finished, liblzma returns this when repeated calls make no progress, which
    // is what ends the loop on a stream cut short.
    if (ret == LZMA_BUF_ERROR) return base::Fail("xz: truncated stream");
    return base::Fail(std::string("xz: corrupt stream: ") + XzReason(ret));
  }
}

std::expected<void, base::Error> DecompressGzip(std::span<const std::uint8_t> first, Input& input, Output& output) {
  z_stream stream{};
  // 16 + the largest window: gzip members only, with their header and trailer checked.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return base::Fail("gzip: out of memory");
  // Takes ownership only after inflateInit2 has succeeded, so inflateEnd runs on an initialised
  // state.
  const std::unique_ptr<z_stream, decltype(&inflateEnd)> owner(&stream, inflateEnd);
  std::vector<std::uint8_t> out(kBufferBytes);
  std::span<const std::uint8_t> piece = first;
  bool member_ended = false;
  // Whether inflate filled the output: it may then hold more without any further input.
  bool full = false;
  while (true) {
    if (piece.empty() && !full) {
      auto next = input.Next();
      if (!next) return std::unexpected(next.error());
      piece = *next;
      if (piece.empty()) break;
    }
    // Another member follows the one that ended (gzip concatenates them).
    if (member_ended && !piece.empty()) {
      // The reset keeps the gzip-only mode, so bytes after a member must begin another gzip
      // header; anything else there fails instead of being ignored.
      if (inflateReset(&stream) != Z_OK) return base::Fail("gzip: out of memory");
      member_ended = false;
    }
    stream.next_in = const_cast<Bytef*>(piece.data());
    stream.avail_in = static_cast<uInt>(piece.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int ret = inflate(&stream, Z_NO_FLUSH);
    piece = piece.subspan(piece.size() - stream.avail_in);
    full = stream.avail_out == 0;
    if (auto written = output.Write({out.data(), out.size() - stream.avail_out}); !written) return written;
    // Z_BUF_ERROR matches none of these branches on purpose of the loop: after a full buffer the
    // extra call may find nothing more to give, which clears full and lets the next round read
    // input.
    if (ret == Z_STREAM_END) {
      member_ended = true;
    } else if (ret == Z_DATA_ERROR || ret == Z_NEED_DICT) {
      return base::Fail(std::string("gzip: corrupt stream: ") + (stream.msg != nullptr ? stream.msg : "invalid data"));
    } else if (ret == Z_MEM_ERROR) {
      return base::Fail("gzip: out of memory");
    }
  }
  // A member ended with the input: anything else (inflate still holding output counts too) is cut short.
  if (!member_ended) return base::Fail("gzip: truncated stream");
  return {};
}

}  // namespace

std::expected<void, base::Error> Decompress(int input_fd, base::FdWriter& output_writer, std::uint64_t max_bytes) {
  Input input(input_fd);
  Output output(output_writer, max_bytes);
  // At least kMagicBytes are waited for, but the read asks for a whole buffer, so this piece may
  // hold far more; all of it goes to the decoder.
  auto first = input.Next(kMagicBytes);
  if (!first) return std::unexpected(first.error());
  auto compression = RecogniseCompression(*first);
  if (!compression) return std::unexpected(compression.error());
  switch (*compression) {
    case Compression::kZstd: return DecompressZstd(*first, input, output);
    case Compression::kXz: return DecompressXz(*first, input, output);
    case Compression::kGzip: return DecompressGzip(*first, input, output);
    // Leads to the failure below; a format that is recognised but unsupported has already returned
    // with its own text above.
    case Compression::kNone: break;
  }
  return base::Fail("not a zstd, xz or gzip stream");
}

}  // namespace agent
