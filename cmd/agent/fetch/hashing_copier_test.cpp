#include "agent/fetch/hashing_copier.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/io.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

struct Pipe {
  base::UniqueFd read;
  base::UniqueFd write;
};

Pipe MakePipe() {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  return {base::UniqueFd(ends[0]), base::UniqueFd(ends[1])};
}

// A copier into the file at `path` that computes the SHA-256, and with `blake2b` the BLAKE2b-512 too.
std::expected<HashingCopier, base::Error> StartCopier(base::UniqueFd source, const std::string& path,
                                                      bool blake2b = false) {
  ImageHashers hashers;
  auto sha256 = digest::Sha256Hasher::Load();
  EXPECT_TRUE(sha256) << sha256.error().text;
  hashers.sha256.emplace(std::move(*sha256));
  if (blake2b) {
    auto blake2b512 = minisign::Blake2b512Hasher::Load();
    EXPECT_TRUE(blake2b512) << blake2b512.error().text;
    hashers.blake2b512.emplace(std::move(*blake2b512));
  }
  base::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  EXPECT_TRUE(file) << path;
  return HashingCopier::Start(std::move(hashers), std::move(source), std::move(file), path);
}

// The BLAKE2b-512 of `bytes`, computed in one piece.
minisign::Blake2b512 Blake2bOf(const std::string& bytes) {
  auto hasher = minisign::Blake2b512Hasher::Load();
  EXPECT_TRUE(hasher) << hasher.error().text;
  hasher->Update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return hasher->Finish();
}

// More than a pipe holds, written in pieces that do not line up with the copier's reads.
TEST(HashingCopier, WritesEveryByteToTheFileAndHashesExactlyThose) {
  TempDir dir;
  const std::string path = dir / "update.img";
  std::string image;
  for (int i = 0; image.size() < 5'000'000; ++i) image += "piece " + std::to_string(i) + " of the image\n";
  for (const bool blake2b : {false, true}) {
    SCOPED_TRACE(blake2b ? "SHA-256 and BLAKE2b-512" : "SHA-256");
    Pipe pipe = MakePipe();
    auto copier = StartCopier(std::move(pipe.read), path, blake2b);
    ASSERT_TRUE(copier) << copier.error().text;
    for (size_t at = 0; at < image.size(); at += 77777) {
      ASSERT_TRUE(base::WriteAll(pipe.write.get(), std::string_view(image).substr(at, 77777)));
    }
    pipe.write.reset();
    auto digests = copier->Finish();
    ASSERT_TRUE(digests) << digests.error().text;
    EXPECT_EQ(ReadFile(path), image);
    auto read_back = digest::Sha256OfFile(path);
    ASSERT_TRUE(read_back) << read_back.error().text;
    ASSERT_TRUE(digests->sha256);
    EXPECT_EQ(digest::HexText(*digests->sha256), digest::HexText(*read_back));
    EXPECT_EQ(digests->blake2b512.has_value(), blake2b);
    if (blake2b) {
      EXPECT_TRUE(*digests->blake2b512 == Blake2bOf(image));
    }
  }
}

TEST(HashingCopier, AnEmptySourceGivesTheDigestOfNothing) {
  TempDir dir;
  Pipe pipe = MakePipe();
  auto copier = StartCopier(std::move(pipe.read), dir / "update.img");
  ASSERT_TRUE(copier) << copier.error().text;
  pipe.write.reset();
  auto digests = copier->Finish();
  ASSERT_TRUE(digests) << digests.error().text;
  ASSERT_TRUE(digests->sha256);
  EXPECT_EQ(digest::HexText(*digests->sha256), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// A file that takes no more bytes (a full disk, here /dev/full) ends the copy with the write's
// error, and the writer on the other side is not left blocked on a full pipe: it gets EPIPE.
TEST(HashingCopier, AFailedWriteEndsTheCopyAndTheWriterGetsABrokenPipe) {
  Pipe pipe = MakePipe();
  auto copier = StartCopier(std::move(pipe.read), "/dev/full");
  ASSERT_TRUE(copier) << copier.error().text;
  ::signal(SIGPIPE, SIG_IGN);
  const std::string block(1 << 20, 'x');
  int error = 0;
  // Bounded: once the copier has closed the pipe, a write fails at once.
  for (int i = 0; i < 1000 && error == 0; ++i) {
    if (auto written = base::WriteAll(pipe.write.get(), block); !written) error = written.error();
  }
  EXPECT_EQ(error, EPIPE);
  pipe.write.reset();
  auto digest = copier->Finish();
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().text, "write /dev/full: no space left on device");
}

}  // namespace
}  // namespace agent
