#include "agent/fetch/hashing_copier.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/unpack/format.h"
#include "base/io.h"
#include "base/text.h"

namespace agent {
namespace {

// A quarter of the pipe the fetcher makes: few wake-ups, and little added to the daemon's peak memory.
constexpr size_t kChunk = 256 * 1024;

constexpr const char* kDecompress = "decompress the image: ";

using Bytes = std::span<const std::uint8_t>;
using Sink = std::function<std::expected<void, base::Error>(Bytes)>;

std::string_view AsText(Bytes bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// Reads from `fd` into `buffer` from `filled` on until it holds `at_least` bytes or the source has
// ended; returns how many it holds.
std::expected<size_t, base::Error> ReadInto(int fd, std::vector<std::uint8_t>& buffer, size_t filled,
                                            size_t at_least) {
  while (filled < at_least) {
    const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail("read from the download helper: " + base::ErrnoText(errno));
    }
    filled += static_cast<size_t>(n);
  }
  return filled;
}

// Writes all of `bytes` to `writer`, the file at `path`.
std::expected<void, base::Error> WriteFile(base::FdWriter& writer, const std::string& path, Bytes bytes) {
  if (auto written = writer.WriteAll(AsText(bytes)); !written) {
    return base::Fail(written.error() == 0 ? "short write" : base::PathErrorText("write", path, written.error()));
  }
  return {};
}

// Copies what the decompressor writes on `output` into `file`, no more than `max_bytes` of it:
// the limit is the decompressor's to keep, and kept here too, since it parses untrusted bytes.
// Closing `output` on a failure makes the decompressor's next write fail.
std::expected<void, base::Error> Drain(base::UniqueFd output, int file, const std::string& path,
                                       std::uint64_t max_bytes) {
  std::vector<std::uint8_t> chunk(kChunk);
  base::FdWriter writer(file);
  std::uint64_t total = 0;
  while (true) {
    const ssize_t n = ::read(output.get(), chunk.data(), chunk.size());
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(kDecompress + ("read from tessald-unpack: " + base::ErrnoText(errno)));
    }
    if (static_cast<std::uint64_t>(n) > max_bytes - total) {
      return base::Fail(kDecompress + ("the image decompresses to more than " + std::to_string(max_bytes) +
                                       " bytes, the size of its target"));
    }
    total += static_cast<std::uint64_t>(n);
    if (auto written = WriteFile(writer, path, Bytes(chunk.data(), static_cast<size_t>(n))); !written) return written;
  }
}

}  // namespace

struct HashingCopier::Copy {
  ImageHashers hashers;
  base::UniqueFd source;
  base::UniqueFd file;
  std::string path;
  UnpackOptions unpack;
  std::optional<std::expected<ImageDigests, base::Error>> result;
  bool stopped_source = false;
  std::thread thread;

  void Run() {
    // A decompressor that stopped reading makes a write to it fail with EPIPE, not end the daemon.
    // The signal such a write raises stays pending on this thread and goes with it.
    sigset_t pipe;
    ::sigemptyset(&pipe);
    ::sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    std::vector<std::uint8_t> chunk(kChunk);
    auto filled = ReadInto(source.get(), chunk, 0, kMagicBytes);
    if (!filled) return Fail(filled.error(), true);
    auto compression = RecogniseCompression(Bytes(chunk.data(), *filled));
    if (!compression) return Fail(base::Error(kDecompress + compression.error().text), true);
    if (*compression == Compression::kNone) {
      auto copied = CopyAsServed(chunk, *filled);
      if (!copied) return Fail(copied.error(), true);
    } else if (auto copied = CopyThroughUnpacker(chunk, *filled); !copied) {
      return;
    }
    ImageDigests digests;
    if (hashers.sha256) digests.sha256 = hashers.sha256->Finish();
    if (hashers.blake2b512) digests.blake2b512 = hashers.blake2b512->Finish();
    result = digests;
  }

  // Ends the copy with `error`; with `stop`, closes the source, so that the helper's next write
  // fails with EPIPE instead of blocking for good.
  void Fail(base::Error error, bool stop) {
    result = std::unexpected(std::move(error));
    if (stop) {
      source.reset();
      stopped_source = true;
    }
  }

  // Hashes every byte of the source, the first `filled` of which are in `chunk` already, and hands
  // each piece to `sink`, until the source ends or something fails.
  std::expected<void, base::Error> Pump(std::vector<std::uint8_t>& chunk, size_t filled, const Sink& sink) {
    while (filled > 0) {
      const Bytes piece(chunk.data(), filled);
      if (hashers.sha256) hashers.sha256->Update(piece);
      if (hashers.blake2b512) hashers.blake2b512->Update(piece);
      if (auto taken = sink(piece); !taken) return taken;
      auto read = ReadInto(source.get(), chunk, 0, 1);
      if (!read) return std::unexpected(read.error());
      filled = *read;
    }
    return {};
  }

  // Writes the source into the file as it comes, the first `filled` bytes being in `chunk`
  // already. With no digest to compute, the kernel moves the rest from the pipe into the file
  // (splice) without a copy through this process, where the file takes it.
  std::expected<void, base::Error> CopyAsServed(std::vector<std::uint8_t>& chunk, size_t filled) {
    base::FdWriter writer(file.get());
    const Sink write = [&](Bytes piece) { return WriteFile(writer, path, piece); };
    if (hashers.sha256 || hashers.blake2b512) return Pump(chunk, filled, write);
    if (auto written = write(Bytes(chunk.data(), filled)); !written) return written;
    while (true) {
      const ssize_t moved = ::splice(source.get(), nullptr, file.get(), nullptr, kChunk, SPLICE_F_MORE);
      if (moved == 0) return {};
      if (moved > 0) continue;
      if (errno == EINTR) continue;
      if (errno != EINVAL) return base::Fail(base::PathErrorText("write", path, errno));
      // A file the kernel cannot splice into: the copy goes through this process.
      auto read = ReadInto(source.get(), chunk, 0, 1);
      if (!read) return std::unexpected(read.error());
      return Pump(chunk, *read, write);
    }
  }

  // Pumps the source into tessald-unpack while a second thread drains its output into the file.
  // Sets the result when it fails.
  std::expected<void, base::Error> CopyThroughUnpacker(std::vector<std::uint8_t>& chunk, size_t filled) {
    auto unpacker = Unpacker::Start(unpack);
    if (!unpacker) {
      Fail(base::Error(kDecompress + unpacker.error().text), true);
      return std::unexpected(result->error());
    }
    std::optional<std::expected<void, base::Error>> drained;
    std::thread drainer;
    try {
      drainer = std::thread([&, output = unpacker->TakeOutput()]() mutable {
        drained = Drain(std::move(output), file.get(), path, unpack.max_bytes);
      });
    } catch (const std::system_error& error) {
      Fail(base::Error(std::string(kDecompress) + "thread: " + base::ErrnoText(error.code().value())), true);
      return std::unexpected(result->error());
    }
    base::UniqueFd input = unpacker->TakeInput();
    base::FdWriter to_unpacker(input.get());
    bool stopped_reading = false;
    auto fed = Pump(chunk, filled, [&](Bytes piece) -> std::expected<void, base::Error> {
      if (auto written = to_unpacker.WriteAll(AsText(piece)); !written) {
        stopped_reading = written.error() == EPIPE;
        return base::Fail(kDecompress + ("write to tessald-unpack: " +
                                         (written.error() == 0 ? "short write" : base::ErrnoText(written.error()))));
      }
      return {};
    });
    input.reset();  // the end of the stream, or of what it is given
    drainer.join();
    auto finished = unpacker->Finish();
    // The first cause: the file or the limit, then the decompressor's own reason, then the feed.
    std::optional<base::Error> failure;
    if (!*drained) {
      failure = drained->error();
    } else if (!finished) {
      failure = base::Error(kDecompress + finished.error().text);
    } else if (!fed) {
      failure = stopped_reading ? base::Error(std::string(kDecompress) + "tessald-unpack stopped reading the image") : fed.error();
    }
    if (!failure) return {};
    Fail(std::move(*failure), !fed);
    return std::unexpected(result->error());
  }
};

HashingCopier::HashingCopier(std::unique_ptr<Copy> copy) : copy_(std::move(copy)) {}
HashingCopier::HashingCopier(HashingCopier&&) noexcept = default;
HashingCopier& HashingCopier::operator=(HashingCopier&&) noexcept = default;

HashingCopier::~HashingCopier() {
  if (copy_ && copy_->thread.joinable()) copy_->thread.join();
}

std::expected<HashingCopier, base::Error> HashingCopier::Start(ImageHashers hashers, base::UniqueFd source,
                                                               base::UniqueFd file, std::string path,
                                                               UnpackOptions unpack) {
  auto copy = std::make_unique<Copy>(Copy{std::move(hashers), std::move(source), std::move(file), std::move(path),
                                          std::move(unpack), std::nullopt, false, std::thread()});
  try {
    copy->thread = std::thread([raw = copy.get()] { raw->Run(); });
  } catch (const std::system_error& error) {
    return base::Fail("thread: " + base::ErrnoText(error.code().value()));
  }
  return HashingCopier(std::move(copy));
}

std::expected<ImageDigests, base::Error> HashingCopier::Finish() {
  if (copy_->thread.joinable()) copy_->thread.join();
  return *copy_->result;
}

bool HashingCopier::StoppedTheSource() const { return copy_->stopped_source; }

}  // namespace agent
