#include "agent/fetch/fetcher.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/fetch/download.h"
#include "digest/sha256.h"
#include "process/run.h"
#include "support/fd_redirect.h"
#include "support/files.h"
#include "support/loopback_http_server.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kPatience(10000);

class FetchWithHelperTest : public ::testing::Test {
 protected:
  // The helper runs as nobody: it must reach the fake helpers and the files they leave here.
  void SetUp() override { ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0); }

  TempDir dir_;
  std::string image_ = dir_ / "update.img";
};

TEST_F(FetchWithHelperTest, TheHelperDownloadsAndLogsToTheDaemonsStandardError) {
  // Larger than the pipe the hashed download goes through.
  std::string image;
  for (int i = 0; image.size() < 3'000'000; ++i) image += "line " + std::to_string(i) + " of the image\n";
  LoopbackHttpServer server(image);
  for (bool hash : {false, true}) {
    SCOPED_TRACE(hash ? "hashed by the daemon" : "written by the helper");
    StderrCapture log;
    auto fetched = FetchWithHelper(TESSALD_FETCH_PROGRAM, server.Url("/update.img"), image_, kPatience, hash);
    const std::string logged = log.Stop();
    ASSERT_TRUE(fetched) << fetched.error().text;
    EXPECT_EQ(fetched->path, image_);
    EXPECT_EQ(ReadFile(image_), image);
    EXPECT_NE(logged.find("msg=\"downloaded file " + image_ + "\"\n"), std::string::npos) << logged;
    if (!hash) {
      EXPECT_FALSE(fetched->sha256);
      continue;
    }
    auto read_back = digest::Sha256OfFile(image_);
    ASSERT_TRUE(read_back) << read_back.error().text;
    ASSERT_TRUE(fetched->sha256);
    EXPECT_EQ(digest::HexText(*fetched->sha256), digest::HexText(*read_back));
  }
}

TEST_F(FetchWithHelperTest, TheHelperReportsItsProgressUpToTheAnnouncedLength) {
  // Through its sandbox, whether it writes the file or the pipe the daemon hashes through.
  LoopbackHttpServer server("");
  constexpr uint64_t kSize = 8 << 20;
  for (const bool hash : {false, true}) {
    SCOPED_TRACE(hash ? "hashed" : "written by the helper");
    std::vector<DownloadProgress> reports;
    auto fetched = FetchWithHelper(TESSALD_FETCH_PROGRAM, server.Url("/bytes/" + std::to_string(kSize)), image_,
                                   kPatience, hash,
                                   [&](const DownloadProgress& progress) { reports.push_back(progress); });
    ASSERT_TRUE(fetched) << fetched.error().text;
    EXPECT_EQ(fetched->sha256.has_value(), hash);
    ASSERT_FALSE(reports.empty());
    for (size_t i = 0; i < reports.size(); ++i) {
      EXPECT_EQ(reports[i].total, kSize);
      if (i > 0) {
        EXPECT_GE(reports[i].received, reports[i - 1].received);
      }
    }
    EXPECT_EQ(reports.back().received, kSize);
    struct stat written {};
    ASSERT_EQ(::stat(image_.c_str(), &written), 0);
    EXPECT_EQ(static_cast<uint64_t>(written.st_size), kSize);
  }
}

TEST_F(FetchWithHelperTest, FailuresReadAsTheDownloadInThisProcessGivesThem) {
  LoopbackHttpServer missing("no such image", 404);
  // What the image path cannot be opened as: a directory.
  const std::string directory = dir_ / "a-directory";
  ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
  LoopbackHttpServer served("bytes");
  struct Case {
    std::string url;
    std::string path;
  };
  for (const Case& c : {
           Case{"http://user:secret@127.0.0.1:" + std::to_string(missing.port()) + "/update.img", image_},
           Case{"ftp://user:secret@127.0.0.1/update.img", image_},
           Case{served.Url("/update.img"), directory},
           // A file that takes no byte, as a full disk: written by the daemon when it hashes.
           Case{served.Url("/update.img"), "/dev/full"},
       }) {
    SCOPED_TRACE(c.url + " into " + c.path);
    http::Client client{http::ClientConfig{}};
    StderrCapture log;
    auto here = download(c.url, c.path, kPatience, client);
    auto helped = FetchWithHelper(TESSALD_FETCH_PROGRAM, c.url, c.path, kPatience);
    auto hashed = FetchWithHelper(TESSALD_FETCH_PROGRAM, c.url, c.path, kPatience, true);
    log.Stop();
    ASSERT_FALSE(here);
    ASSERT_FALSE(helped);
    ASSERT_FALSE(hashed);
    EXPECT_EQ(helped.error().text, here.error().text);
    EXPECT_EQ(hashed.error().text, here.error().text);
    EXPECT_EQ(helped.error().text.find("secret"), std::string::npos) << helped.error().text;
  }
}

TEST_F(FetchWithHelperTest, TheUrlTravelsOnStandardInputNeverOnTheCommandLine) {
  const std::string fake = WriteFile(dir_ / "fake-fetch",
                                     "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/arguments\"\n"
                                     "cat > \"$(dirname \"$0\")/input\"\nprintf 'the helper said no'\nexit 1\n",
                                     0755);
  const std::string url = "https://user:secret@example.invalid/update.img";
  auto fetched = FetchWithHelper(fake, url, image_, milliseconds(1500));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().text, "the helper said no");
  EXPECT_EQ(ReadFile(dir_ / "arguments"), image_ + "\n1500\n");
  EXPECT_EQ(ReadFile(dir_ / "input"), url);
}

TEST_F(FetchWithHelperTest, AHelperThatEndsAnyOtherWayIsNamedWithTheMaskedUrl) {
  const std::string url = "http://user:secret@example.invalid/update.img";
  const std::string prefix = "Get \"http://user:***@example.invalid/update.img\": download helper: ";
  struct Case {
    std::string script;
    std::string want;
  };
  for (const Case& c : {
           Case{"kill -KILL $$", prefix + "signal: killed"},
           Case{"echo half an answer; exit 3", prefix + "exit status 3 out:half an answer\n"},
           Case{"exit 1", prefix + "exit status 1"},
           Case{"kill -SYS $$", prefix + "stopped by its sandbox (signal: bad system call)"},
       }) {
    SCOPED_TRACE(c.script);
    const std::string fake = WriteFile(dir_ / "fake-fetch", "#!/bin/sh\n" + c.script + "\n", 0755);
    auto fetched = FetchWithHelper(fake, url, image_, kPatience);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().text, c.want);
  }
  const std::string absent = dir_ / "no-such-helper";
  auto fetched = FetchWithHelper(absent, url, image_, kPatience);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().text, prefix + "fork/exec " + absent + ": no such file or directory");
}

TEST_F(FetchWithHelperTest, TheHelperRunsAsNobodyWithoutAnyPrivilege) {
  ASSERT_EQ(::geteuid(), 0u) << "the daemon runs as root";
  // No user of the package's name on a test machine: nobody and nogroup stand in.
  const std::string fake = WriteFile(dir_ / "fake-fetch",
                                     "#!/bin/sh\necho \"$(id -u) $(id -g) [$(id -G)]\"\n"
                                     "grep -E '^(Cap(Inh|Prm|Eff|Bnd|Amb)|NoNewPrivs):' /proc/self/status\nexit 1\n",
                                     0755);
  auto fetched = FetchWithHelper(fake, "http://127.0.0.1:1/update.img", image_, kPatience);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().text,
            "65534 65534 [65534]\nCapInh:\t0000000000000000\nCapPrm:\t0000000000000000\nCapEff:\t0000000000000000\n"
            "CapBnd:\t0000000000000000\nCapAmb:\t0000000000000000\nNoNewPrivs:\t1\n");
}

TEST_F(FetchWithHelperTest, TheHelperRefusesAWrongCommandLine) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, {image_}, {image_, "0"}, {image_, "12x"}, {image_, "10", "extra"}}) {
    SCOPED_TRACE(arguments.size());
    StderrCapture error;
    process::Outcome outcome = process::RunWithInput(TESSALD_FETCH_PROGRAM, arguments, "http://127.0.0.1:1/x");
    const std::string said = error.Stop();
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(outcome.failure->text, "exit status 2");
    EXPECT_NE(said.find("usage: tessald-fetch"), std::string::npos) << said;
    EXPECT_FALSE(Exists(image_));
  }
}

}  // namespace
}  // namespace agent
