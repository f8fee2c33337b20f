#include "agent/fetch/hashing_copier.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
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

std::expected<HashingCopier, base::Error> StartCopier(base::UniqueFd source, const std::string& path) {
  auto hasher = digest::Sha256Hasher::Load();
  EXPECT_TRUE(hasher) << hasher.error().text;
  base::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  EXPECT_TRUE(file) << path;
  return HashingCopier::Start(std::move(*hasher), std::move(source), std::move(file), path);
}

// More than a pipe holds, written in pieces that do not line up with the copier's reads.
TEST(HashingCopier, WritesEveryByteToTheFileAndHashesExactlyThose) {
  TempDir dir;
  const std::string path = dir / "update.img";
  std::string image;
  for (int i = 0; image.size() < 5'000'000; ++i) image += "piece " + std::to_string(i) + " of the image\n";
  Pipe pipe = MakePipe();
  auto copier = StartCopier(std::move(pipe.read), path);
  ASSERT_TRUE(copier) << copier.error().text;
  for (size_t at = 0; at < image.size(); at += 77777) {
    ASSERT_TRUE(base::WriteAll(pipe.write.get(), std::string_view(image).substr(at, 77777)));
  }
  pipe.write.reset();
  auto digest = copier->Finish();
  ASSERT_TRUE(digest) << digest.error().text;
  EXPECT_EQ(ReadFile(path), image);
  auto read_back = digest::Sha256OfFile(path);
  ASSERT_TRUE(read_back) << read_back.error().text;
  EXPECT_EQ(digest::HexText(*digest), digest::HexText(*read_back));
}

TEST(HashingCopier, AnEmptySourceGivesTheDigestOfNothing) {
  TempDir dir;
  Pipe pipe = MakePipe();
  auto copier = StartCopier(std::move(pipe.read), dir / "update.img");
  ASSERT_TRUE(copier) << copier.error().text;
  pipe.write.reset();
  auto digest = copier->Finish();
  ASSERT_TRUE(digest) << digest.error().text;
  EXPECT_EQ(digest::HexText(*digest), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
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
