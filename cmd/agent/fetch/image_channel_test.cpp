#include "agent/fetch/image_channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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
    ChannelTurn turn = ChannelTurn::kRequest;
    std::thread daemon([&] { turn = AnswerImageRequestBlocking(path); });
    auto file = RequestImageFile(helper_.get());
    daemon.join();
    // One answer ends the request: the helper reports once it has the file, and never asks again.
    EXPECT_EQ(turn, file ? ChannelTurn::kReports : ChannelTurn::kOver);
    return file;
  }

  // AnswerImageRequest once the request has arrived.
  ChannelTurn AnswerImageRequestBlocking(const std::string& path) {
    char peek = 0;
    if (::recv(daemon_.get(), &peek, 1, MSG_PEEK) < 0) return ChannelTurn::kRequest;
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
  EXPECT_EQ(ReadFile(image), "new");  // a new file, not the older one truncated
  // The daemon keeps no copy of it: only the helper's descriptor leads there.
  EXPECT_EQ(DescriptorsOf(image), 1);
}

TEST_F(ImageChannelTest, TheDaemonsOpenFailureReachesTheHelperAsItsErrno) {
  const std::string directory = dir_ / "a-directory";
  ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
  const std::string fifo = dir_ / "a-fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    int error;
  };
  // Neither a directory nor anything but a file or a link is removed to make room.
  for (const Case& c : {Case{directory, EISDIR}, Case{fifo, EEXIST}, Case{dir_ / "missing/update.img", ENOENT}}) {
    SCOPED_TRACE(c.path);
    SetUp();
    auto file = Request(c.path);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), c.error);
  }
  struct stat status {};
  EXPECT_EQ(::stat(directory.c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(::lstat(fifo.c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
}

// Truncating what stands at the path would keep its owner and mode, and a link would lead the
// write elsewhere: the file is always a new one, root's alone, and only the name is removed.
TEST(OpenImageFile, AlwaysMakesANewFileOnlyItsCreatorMayUse) {
  TempDir dir;
  const std::string path = dir / "update.img";
  const std::string elsewhere = dir / "elsewhere";
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool held_open;  // its maker keeps it open and writes on after the new file is made
  };
  const Case cases[] = {
      {"nothing there", [] {}, false},
      {"a file another user may write",
       [&] {
         WriteFile(path, "planted", 0666);
         ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
       },
       true},
      {"a symbolic link", [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0); }, false},
      {"a symbolic link to nothing", [&] { ASSERT_EQ(::symlink((dir / "gone").c_str(), path.c_str()), 0); }, false},
      {"a hard link", [&] { ASSERT_EQ(::link(elsewhere.c_str(), path.c_str()), 0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(elsewhere, "left alone", 0666);
    ::unlink(path.c_str());
    c.plant();
    base::UniqueFd before(c.held_open ? ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW) : -1);
    auto file = OpenImageFile(path);
    ASSERT_TRUE(file) << std::strerror(file.error());
    ASSERT_EQ(::write(file->get(), "new", 3), 3);
    // What its maker still writes no longer reaches the file at the path.
    if (c.held_open) {
      ASSERT_EQ(::pwrite(before.get(), "XX", 2, 0), 2);
    }
    struct stat status {};
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_uid, ::geteuid());
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_nlink, 1u);
    EXPECT_EQ(ReadFile(path), "new");
    EXPECT_EQ(ReadFile(elsewhere), "left alone");
    EXPECT_FALSE(Exists(dir / "gone"));
  }
}

// Others who may write the directory could swap the file after the verdict; with the sticky bit
// they can remove only their own files.
TEST(CheckDownloadDirectory, RefusesADirectoryOthersMayWriteWithoutTheStickyBit) {
  TempDir dir;
  const std::string staging = dir / "persist";
  struct Case {
    mode_t mode;
    uid_t owner;
    std::string error;  // empty: allowed
  };
  const Case cases[] = {
      {0755, 0, ""},
      {0700, 0, ""},
      {01777, 0, ""},
      {01770, 0, ""},
      {0777, 0, "download directory " + staging + " may be written by others without the sticky bit (mode 0777)"},
      {0770, 0, "download directory " + staging + " may be written by others without the sticky bit (mode 0770)"},
      {0757, 0, "download directory " + staging + " may be written by others without the sticky bit (mode 0757)"},
      {0755, 65534, "download directory " + staging + " is owned by uid 65534, not by the daemon's (mode 0755)"},
      {01777, 65534, "download directory " + staging + " is owned by uid 65534, not by the daemon's (mode 1777)"},
  };
  ASSERT_EQ(::geteuid(), 0u) << "the daemon runs as root";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ::rmdir(staging.c_str());
    ASSERT_EQ(::mkdir(staging.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(staging.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(staging.c_str(), c.owner, 0), 0);
    auto checked = CheckDownloadDirectory(staging + "/update.img");
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().text;
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text, c.error);
    }
  }
  // Not there: the open names it.
  EXPECT_TRUE(CheckDownloadDirectory(dir / "missing/update.img"));
}

TEST_F(ImageChannelTest, AHelperThatSpeaksOutOfTurnGetsNothing) {
  const std::string image = dir_ / "update.img";
  // Anything but the one request byte ends the conversation without opening the file.
  ASSERT_EQ(::send(helper_.get(), "open it", 7, 0), 7);
  EXPECT_EQ(AnswerImageRequest(daemon_.get(), image), ChannelTurn::kOver);
  EXPECT_FALSE(Exists(image));
  // A report before the request is out of turn too.
  SetUp();
  ReportProgress(helper_.get(), {1, 2});
  EXPECT_EQ(AnswerImageRequest(daemon_.get(), image), ChannelTurn::kOver);
  EXPECT_FALSE(Exists(image));
  // Nothing to read yet: keep waiting.
  SetUp();
  EXPECT_EQ(AnswerImageRequest(daemon_.get(), image), ChannelTurn::kRequest);
  // A helper that hung up is done.
  helper_.reset();
  EXPECT_EQ(AnswerImageRequest(daemon_.get(), image), ChannelTurn::kOver);
  EXPECT_FALSE(Exists(image));
}

TEST_F(ImageChannelTest, OnceTheFileIsHandedOverTheHelpersReportsReachTheDaemon) {
  auto file = Request(dir_ / "update.img");
  ASSERT_TRUE(file) << std::strerror(file.error());
  std::vector<std::string> heard;
  const ProgressSink sink = [&heard](const DownloadProgress& p) { heard.push_back(ProgressText(p)); };
  // Nothing yet: more may come.
  EXPECT_EQ(HearProgress(daemon_.get(), sink), ChannelTurn::kReports);
  // Every report waiting is heard at once, each as it was sent.
  ReportProgress(helper_.get(), {5, std::nullopt});
  ReportProgress(helper_.get(), {7, 10});
  EXPECT_EQ(HearProgress(daemon_.get(), sink), ChannelTurn::kReports);
  EXPECT_EQ(heard, (std::vector<std::string>{"5 -", "7 10"}));
  // The helper exiting ends the conversation.
  ReportProgress(helper_.get(), {10, 10});
  helper_.reset();
  EXPECT_EQ(HearProgress(daemon_.get(), sink), ChannelTurn::kOver);
  EXPECT_EQ(heard.back(), "10 10");
}

TEST_F(ImageChannelTest, AnythingButAReportEndsTheReports) {
  for (const std::string& packet : {std::string("more"), std::string("5 5 5"), std::string(100, '1') + " -"}) {
    SCOPED_TRACE(packet.substr(0, 10));
    SetUp();
    ASSERT_EQ(::send(helper_.get(), packet.data(), packet.size(), 0), static_cast<ssize_t>(packet.size()));
    bool heard = false;
    EXPECT_EQ(HearProgress(daemon_.get(), [&heard](const DownloadProgress&) { heard = true; }), ChannelTurn::kOver);
    EXPECT_FALSE(heard);
  }
}

TEST_F(ImageChannelTest, AReportTheDaemonHasNoRoomForIsDroppedWithoutWaiting) {
  // Nobody reads the daemon's end: the helper's reports fill the queue and are then dropped, and
  // reporting never blocks (this test would hang).
  for (int i = 0; i < 100000; ++i) ReportProgress(helper_.get(), {static_cast<uint64_t>(i), std::nullopt});
  int waiting = 0;
  EXPECT_EQ(HearProgress(daemon_.get(), [&waiting](const DownloadProgress&) { ++waiting; }), ChannelTurn::kReports);
  EXPECT_GT(waiting, 0);
  EXPECT_LT(waiting, 100000);
}

TEST_F(ImageChannelTest, AHelperWithoutADaemonGetsAnErrno) {
  daemon_.reset();
  auto file = RequestImageFile(helper_.get());
  ASSERT_FALSE(file);
  EXPECT_NE(file.error(), 0);
}

}  // namespace
}  // namespace agent
