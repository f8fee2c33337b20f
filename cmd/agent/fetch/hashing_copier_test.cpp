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
#include "support/compressed.h"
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

// The daemon's way with a compressed image, run by root: the built program, as nobody.
UnpackOptions Unpacking(std::uint64_t max_bytes = kNoSizeLimit) {
  return {.program = TESSALD_UNPACK_PROGRAM, .max_bytes = max_bytes, .identity = process::ChildIdentity{65534, 65534}};
}

// A copier into the file at `path` that computes the SHA-256, and with `blake2b` the BLAKE2b-512 too.
std::expected<HashingCopier, base::Error> StartCopier(base::UniqueFd source, const std::string& path,
                                                      bool blake2b = false, UnpackOptions unpack = Unpacking()) {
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
  return HashingCopier::Start(std::move(hashers), std::move(source), std::move(file), path, std::move(unpack));
}

// A copier into the file at `path` that computes no digest.
std::expected<HashingCopier, base::Error> StartPlainCopier(base::UniqueFd source, const std::string& path) {
  base::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  EXPECT_TRUE(file) << path;
  return HashingCopier::Start({}, std::move(source), std::move(file), path, Unpacking());
}

// The SHA-256 of `bytes`, in hexadecimal.
std::string Sha256Of(const std::string& bytes) {
  auto hasher = digest::Sha256Hasher::Load();
  EXPECT_TRUE(hasher) << hasher.error().text;
  hasher->Update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return digest::HexText(hasher->Finish());
}

// Writes `bytes` to `fd` in pieces of `piece` bytes until they are all written or a write fails;
// returns the errno of the failure, or 0.
int WritePieces(int fd, const std::string& bytes, size_t piece) {
  ::signal(SIGPIPE, SIG_IGN);
  for (size_t at = 0; at < bytes.size(); at += piece) {
    if (auto written = base::WriteAll(fd, std::string_view(bytes).substr(at, piece)); !written) return written.error();
  }
  return 0;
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

// Without a digest the copy takes the kernel's way (splice) where the file allows it, and the
// plain one where it does not (/dev/full): the same bytes, or the same failure.
TEST(HashingCopier, WithoutADigestEveryByteStillReachesTheFile) {
  TempDir dir;
  const std::string path = dir / "update.img";
  std::string image;
  for (int i = 0; image.size() < 5'000'000; ++i) image += "piece " + std::to_string(i) + " of the image\n";
  Pipe pipe = MakePipe();
  auto copier = StartPlainCopier(std::move(pipe.read), path);
  ASSERT_TRUE(copier) << copier.error().text;
  ASSERT_EQ(WritePieces(pipe.write.get(), image, 77777), 0);
  pipe.write.reset();
  auto digests = copier->Finish();
  ASSERT_TRUE(digests) << digests.error().text;
  EXPECT_FALSE(digests->sha256 || digests->blake2b512);
  EXPECT_TRUE(ReadFile(path) == image);

  Pipe full = MakePipe();
  auto refused = StartPlainCopier(std::move(full.read), "/dev/full");
  ASSERT_TRUE(refused) << refused.error().text;
  EXPECT_EQ(WritePieces(full.write.get(), std::string(4'000'000, 'x'), 1 << 20), EPIPE);
  full.write.reset();
  auto failed = refused->Finish();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "write /dev/full: no space left on device");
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

// What the digest and the signature are made over is the file as served; what lands in the file is
// the image it holds. The first piece is a single byte: the format is told from more than that.
TEST(HashingCopier, ACompressedImageIsHashedAsServedAndWrittenDecompressed) {
  TempDir dir;
  const std::string path = dir / "update.img";
  std::string image;
  for (uint64_t i = 0; image.size() < 4'000'000; ++i) image += "line " + std::to_string(i * 7919 % 10007) + "\n";
  struct Case {
    const char* name;
    std::string served;
  };
  for (const Case& c : {Case{"zstd", ZstdOf(image)}, Case{"xz", XzOf(image)}, Case{"gzip", GzipOf(image)}}) {
    SCOPED_TRACE(c.name);
    Pipe pipe = MakePipe();
    auto copier = StartCopier(std::move(pipe.read), path, /*blake2b=*/true);
    ASSERT_TRUE(copier) << copier.error().text;
    ASSERT_TRUE(base::WriteAll(pipe.write.get(), c.served.substr(0, 1)));
    ASSERT_EQ(WritePieces(pipe.write.get(), c.served.substr(1), 50'000), 0);
    pipe.write.reset();
    auto digests = copier->Finish();
    ASSERT_TRUE(digests) << digests.error().text;
    EXPECT_TRUE(ReadFile(path) == image);
    ASSERT_TRUE(digests->sha256 && digests->blake2b512);
    EXPECT_EQ(digest::HexText(*digests->sha256), Sha256Of(c.served));
    EXPECT_TRUE(*digests->blake2b512 == Blake2bOf(c.served));
  }
}

// Every way a compressed image fails ends the copy with its cause. A failure while the helper
// still sends closes the pipe (the helper gets EPIPE, and its own failure is only that); one found
// once the pipe had ended (a stream cut short) may have been caused by the helper, whose failure
// then says more.
TEST(HashingCopier, ACompressedImageThatCannotBeWrittenWholeEndsTheCopyWithItsCause) {
  TempDir dir;
  const std::string path = dir / "update.img";
  std::string image;
  for (int i = 0; image.size() < 3'000'000; ++i) image += std::to_string(i * 2654435761u) + "\n";
  const std::string zstd = ZstdOf(image);
  ASSERT_GT(zstd.size(), 1'000'000u);  // more than the pipe and the copier's buffer hold
  struct Case {
    const char* name;
    std::string served;
    std::uint64_t max_bytes;
    const char* text;
    bool stopped;      // the copier closed the pipe
    size_t file_size;  // what the file holds at the end
  };
  const Case cases[] = {
      {"bzip2", "BZh91AY&SY" + std::string(2'000'000, 'x'), kNoSizeLimit,
       "decompress the image: bzip2-compressed images are not supported (only zstd, xz and gzip are)", true, 0},
      {"junk after a first frame", ZstdOf("first\n") + std::string(64, '\xff') + zstd, kNoSizeLimit,
       "decompress the image: zstd: corrupt stream: Unknown frame descriptor", true, 6},
      {"larger than its target", zstd, 100'000,
       "decompress the image: the image decompresses to more than 100000 bytes, the size of its target", true, 100'000},
      {"cut short", zstd.substr(0, zstd.size() / 2), kNoSizeLimit, "decompress the image: zstd: truncated stream", false,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe = MakePipe();
    auto copier = StartCopier(std::move(pipe.read), path, false, Unpacking(c.max_bytes));
    ASSERT_TRUE(copier) << copier.error().text;
    // Bounded: once the copier has closed the pipe, a write fails at once.
    const int error = WritePieces(pipe.write.get(), c.served, 1 << 16);
    EXPECT_EQ(error, c.stopped ? EPIPE : 0);
    pipe.write.reset();
    auto digests = copier->Finish();
    ASSERT_FALSE(digests);
    EXPECT_EQ(digests.error().text, c.text);
    EXPECT_EQ(copier->StoppedTheSource(), c.stopped);
    if (c.name != std::string("cut short")) {
      EXPECT_EQ(ReadFile(path).size(), c.file_size);
    }
  }
}

}  // namespace
}  // namespace agent
