#include "agent/fetch/hashing_copier.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/text.h"

namespace agent {
namespace {

// A quarter of the pipe the fetcher makes: few wake-ups, and little added to the daemon's peak memory.
constexpr size_t kChunk = 256 * 1024;

}  // namespace

struct HashingCopier::Copy {
  ImageHashers hashers;
  base::UniqueFd source;
  base::UniqueFd file;
  std::string path;
  std::optional<std::expected<ImageDigests, base::Error>> result;
  std::thread thread;

  void Run() {
    std::vector<std::uint8_t> chunk(kChunk);
    base::FdWriter writer(file.get());
    while (true) {
      const ssize_t n = ::read(source.get(), chunk.data(), chunk.size());
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        result = base::Fail("read from the download helper: " + base::ErrnoText(errno));
        source.reset();
        return;
      }
      const std::span<const std::uint8_t> piece(chunk.data(), static_cast<size_t>(n));
      if (auto written = writer.WriteAll(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
          !written) {
        result = base::Fail(written.error() == 0 ? "short write" : base::PathErrorText("write", path, written.error()));
        source.reset();  // the helper's next write fails with EPIPE instead of blocking for good
        return;
      }
      if (hashers.sha256) hashers.sha256->Update(piece);
      if (hashers.blake2b512) hashers.blake2b512->Update(piece);
    }
    ImageDigests digests;
    if (hashers.sha256) digests.sha256 = hashers.sha256->Finish();
    if (hashers.blake2b512) digests.blake2b512 = hashers.blake2b512->Finish();
    result = digests;
  }
};

HashingCopier::HashingCopier(std::unique_ptr<Copy> copy) : copy_(std::move(copy)) {}
HashingCopier::HashingCopier(HashingCopier&&) noexcept = default;
HashingCopier& HashingCopier::operator=(HashingCopier&&) noexcept = default;

HashingCopier::~HashingCopier() {
  if (copy_ && copy_->thread.joinable()) copy_->thread.join();
}

std::expected<HashingCopier, base::Error> HashingCopier::Start(ImageHashers hashers, base::UniqueFd source,
                                                               base::UniqueFd file, std::string path) {
  auto copy = std::make_unique<Copy>(Copy{std::move(hashers), std::move(source), std::move(file), std::move(path),
                                          std::nullopt, std::thread()});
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

}  // namespace agent
