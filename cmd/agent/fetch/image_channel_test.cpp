#include "agent/fetch/image_channel.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

// The descriptors of this process that lead to `path`.
int DescriptorsOf(const std::string& path) {
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    if (std::filesystem::read_symlink(entry.path(), ignored) == path) ++found;
  }
  return found;
}

class ImageChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = MakeImageChannel();
    ASSERT_TRUE(made) << std::strerror(made.error());
    daemon_ = std::move(made->first);
    helper_ = std::move(made->second);
    ASSERT_GT(daemon_.get(), 2);
    ASSERT_GT(helper_.get(), 2);
  }

  // The helper's request, answered by the daemon's side on another thread.
  std::expected<base::UniqueFd, int> Request(const std::string& path) {
    bool more = true;
    std::thread daemon([&] { more = AnswerImageRequestBlocking(path); });
    auto file = RequestImageFile(helper_.get());
    daemon.join();
    EXPECT_FALSE(more) << "one answer ends the conversation";
    return file;
  }

  // AnswerImageRequest once the request has arrived.
  bool AnswerImageRequestBlocking(const std::string& path) {
    char peek = 0;
    if (::recv(daemon_.get(), &peek, 1, MSG_PEEK) < 0) return true;
    return AnswerImageRequest(daemon_.get(), path);
  }

  TempDir dir_;
  base::UniqueFd daemon_;
  base::UniqueFd helper_;
};

TEST_F(ImageChannelTest, TheHelperWritesThroughTheFileTheDaemonOpened) {
  const std::string image = WriteFile(dir_ / "update.img", "an older, longer image");
  auto file = Request(image);
  ASSERT_TRUE(file) << std::strerror(file.error());
  ASSERT_EQ(::write(file->get(), "new", 3), 3);
  EXPECT_EQ(ReadFile(image), "new");  // truncated on open
  // The daemon keeps no copy of it: only the helper's descriptor leads there.
  EXPECT_EQ(DescriptorsOf(image), 1);
}

TEST_F(ImageChannelTest, TheDaemonsOpenFailureReachesTheHelperAsItsErrno) {
  const std::string target = WriteFile(dir_ / "target", "left alone");
  const std::string link = dir_ / "update.img";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  struct Case {
    std::string path;
    int error;
  };
  for (const Case& c : {Case{link, ELOOP}, Case{dir_ / "missing/update.img", ENOENT}}) {
    SCOPED_TRACE(c.path);
    SetUp();
    auto file = Request(c.path);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), c.error);
  }
  EXPECT_EQ(ReadFile(target), "left alone");
}

TEST_F(ImageChannelTest, AHelperThatSpeaksOutOfTurnGetsNothing) {
  const std::string image = dir_ / "update.img";
  // Anything but the one request byte ends the conversation without opening the file.
  ASSERT_EQ(::send(helper_.get(), "open it", 7, 0), 7);
  EXPECT_FALSE(AnswerImageRequest(daemon_.get(), image));
  EXPECT_FALSE(Exists(image));
  // Nothing to read yet: keep waiting.
  SetUp();
  EXPECT_TRUE(AnswerImageRequest(daemon_.get(), image));
  // A helper that hung up is done.
  helper_.reset();
  EXPECT_FALSE(AnswerImageRequest(daemon_.get(), image));
  EXPECT_FALSE(Exists(image));
}

TEST_F(ImageChannelTest, AHelperWithoutADaemonGetsAnErrno) {
  daemon_.reset();
  auto file = RequestImageFile(helper_.get());
  ASSERT_FALSE(file);
  EXPECT_NE(file.error(), 0);
}

}  // namespace
}  // namespace agent
