#include "agent/fetch/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "http/redact.h"
#include "support/fd_redirect.h"
#include "support/files.h"
#include "support/http_peer.h"
#include "support/loopback_http_server.h"
#include "support/paced_clock.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kPatience(10000);

http::ClientConfig ConfigWithClock(http::TransferClock& clock) {
  http::ClientConfig config;
  config.clock = &clock;
  return config;
}

// The stall bound runs on the peer's pace: time passes only while the peer holds.
class DownloadTest : public ::testing::Test {
 protected:
  // Downloads `url_path` from the peer into image_ and returns the result and what was logged.
  std::pair<std::expected<std::string, base::Error>, std::string> Run(const std::string& url_path,
                                                                      milliseconds stall = kPatience) {
    return RunTo(peer_.Url(url_path), image_, stall);
  }
  std::pair<std::expected<std::string, base::Error>, std::string> RunTo(const std::string& url, const std::string& path,
                                                                        milliseconds stall = kPatience) {
    StderrCapture log;
    auto result = download(url, path, stall, client_);
    return {result, log.Stop()};
  }

  TempDir dir_;
  HttpPeer peer_;
  PacedClock clock_{peer_};
  http::Client client_{ConfigWithClock(clock_)};
  std::string image_ = dir_ / "update.img";
};

TEST_F(DownloadTest, StoresTheDecodedBodyAndLogs) {
  auto [result, log] = Run("/gzip");
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(*result, image_);
  std::string plain;
  for (int i = 0; i < 2000; ++i) plain += "tessald gzip test line\n";
  EXPECT_EQ(ReadFile(image_), plain);
  EXPECT_NE(log.find("downloaded file " + image_), std::string::npos) << log;
}

TEST_F(DownloadTest, SecondDownloadTruncatesAndEmptyBodyGivesEmptyFile) {
  ASSERT_TRUE(Run("/bytes/50000").first);
  auto [shorter, log] = Run("/bytes/10");
  ASSERT_TRUE(shorter) << shorter.error().text;
  EXPECT_EQ(ReadFile(image_).size(), 10u);
  auto [empty, empty_log] = Run("/empty");
  ASSERT_TRUE(empty) << empty.error().text;
  EXPECT_TRUE(Exists(image_));
  EXPECT_EQ(ReadFile(image_), "");
}

// Only its maker may read or write the image, whatever the umask lets through.
TEST_F(DownloadTest, TheNewFileIsItsMakersAloneWhateverTheUmask) {
  for (const mode_t mask : {0, 027, 077}) {
    SCOPED_TRACE(mask);
    const mode_t old_mask = ::umask(mask);
    auto [result, log] = Run("/bytes/10");
    ::umask(old_mask);
    ASSERT_TRUE(result) << result.error().text;
    struct stat status {};
    ASSERT_EQ(::stat(image_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
  }
}

TEST_F(DownloadTest, BadStatusFailsBeforeTheFileIsTouched) {
  struct Case {
    std::string url;
    std::string error;
  };
  const std::string with_password = "http://u:pw@127.0.0.1:" + std::to_string(peer_.port());
  const std::string masked = "http://u:***@127.0.0.1:" + std::to_string(peer_.port());
  const Case cases[] = {
      {peer_.Url("/status/404"), "Get \"" + peer_.Url("/status/404") + "\": unexpected HTTP status 404 Not Found"},
      {peer_.Url("/status/500"),
       "Get \"" + peer_.Url("/status/500") + "\": unexpected HTTP status 500 Internal Server Error"},
      {peer_.Url("/noloc"), "Get \"" + peer_.Url("/noloc") + "\": unexpected HTTP status 302 Found"},
      // After redirects the URL named is the one that answered.
      {peer_.Url("/to?loc=/status/403"),
       "Get \"" + peer_.Url("/status/403") + "\": unexpected HTTP status 403 Forbidden"},
      {with_password + "/status/401", "Get \"" + masked + "/status/401\": unexpected HTTP status 401 Unauthorized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto [missing, log] = RunTo(c.url, image_);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, c.error);
    EXPECT_FALSE(Exists(image_));
    EXPECT_EQ(log.find("downloaded file"), std::string::npos) << log;
  }
  // An earlier image stays as it was.
  ASSERT_TRUE(Run("/bytes/100").first);
  EXPECT_FALSE(Run("/status/404").first);
  EXPECT_EQ(ReadFile(image_).size(), 100u);
}

TEST_F(DownloadTest, CopyFailuresKeepWhatWasWrittenAndStillLog) {
  auto [truncated, log] = Run("/truncated");
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().text, "unexpected EOF");
  EXPECT_EQ(ReadFile(image_), std::string(500, 'x'));
  EXPECT_NE(log.find("downloaded file " + image_), std::string::npos) << log;

  // A gzip body cut short leaves what was decoded, and fails.
  auto [cut, cut_log] = Run("/gzipcut");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text, "unexpected EOF");
  std::string plain;
  for (int i = 0; i < 2000; ++i) plain += "tessald gzip test line\n";
  const std::string partial = ReadFile(image_);
  EXPECT_LT(partial.size(), plain.size());
  EXPECT_EQ(partial, plain.substr(0, partial.size()));
  EXPECT_NE(cut_log.find("downloaded file " + image_), std::string::npos) << cut_log;

  auto [stalled, stall_log] = Run("/stallbody", milliseconds(300));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().text, "no data received for 300ms");
  EXPECT_EQ(ReadFile(image_), std::string(4096, 'y'));
  EXPECT_NE(stall_log.find("downloaded file " + image_), std::string::npos) << stall_log;

  // A file that takes no bytes (a full disk, here /dev/full opened in its place): the write error
  // names the file.
  StderrCapture full_log;
  auto full = download(peer_.Url("/bytes/1000"), image_, kPatience, client_,
                       [] { return base::UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC)); });
  const std::string full_logged = full_log.Stop();
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text, "write " + image_ + ": no space left on device");
  EXPECT_NE(full_logged.find("downloaded file " + image_), std::string::npos) << full_logged;
}

TEST_F(DownloadTest, TricklingServerFailsAndKeepsWhatArrived) {
  // A body byte every third of the window: never silent for a whole window, yet far too slow.
  auto [trickled, log] = Run("/trickle/300", milliseconds(900));
  ASSERT_FALSE(trickled);
  EXPECT_EQ(trickled.error().text, "download slower than 1024 bytes in 900ms");
  const std::string partial = ReadFile(image_);
  EXPECT_LT(partial.size(), 20u);
  EXPECT_EQ(partial, std::string(partial.size(), 't'));
  EXPECT_NE(log.find("downloaded file " + image_), std::string::npos) << log;
}

TEST_F(DownloadTest, RequestAndOpenFailures) {
  const std::string missing_dir = dir_ / "missing/update.img";
  auto [no_dir, log] = RunTo(peer_.Url("/bytes/10"), missing_dir);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().text, "open " + missing_dir + ": no such file or directory");
  EXPECT_EQ(log.find("downloaded file"), std::string::npos) << log;

  const std::string stall_url = "http://u:pw@127.0.0.1:" + std::to_string(peer_.port()) + "/stall";
  auto [stalled, stall_log] = RunTo(stall_url, image_, milliseconds(300));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().text,
            "Get \"http://u:***@127.0.0.1:" + std::to_string(peer_.port()) + "/stall\": no data received for 300ms");
  EXPECT_FALSE(Exists(image_));
}

// A link planted at the download path must never lead the root daemon to overwrite its target.
// A link planted at the download path is removed, never followed: the image lands in a new file.
TEST_F(DownloadTest, LinkAtTheDownloadPathIsNotFollowed) {
  const std::string victim = dir_ / "victim";
  WriteFile(victim, "precious");
  ASSERT_EQ(::symlink(victim.c_str(), image_.c_str()), 0);
  auto [linked, log] = Run("/bytes/10");
  ASSERT_TRUE(linked) << linked.error().text;
  EXPECT_EQ(ReadFile(victim), "precious");
  struct stat status {};
  ASSERT_EQ(::lstat(image_.c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_size, 10);
}

// Whatever libcurl reads as credentials in an odd spelling of the URL, the logged form and every
// error text hide the password the server received.
TEST_F(DownloadTest, OddSpellingsNeverShowTheSentPassword) {
  struct Case {
    const char* spelling;  // HOST stands for 127.0.0.1:<port>
    bool sent;             // libcurl makes the request, with credentials
  };
  const Case cases[] = {
      {"http://alice:s3cret@HOST/img", true},
      {"http:/alice:s3cret@HOST/img", true},
      {"http:///alice:s3cret@HOST/img", true},
      {"HTTP://alice:s3cret@HOST/img", true},
      {"hTtP:/alice:s3cret@HOST/img", true},
      {"http://alice:s3%63ret@HOST/img", true},
      {"http://alice%3as3cret@HOST/img", true},
      {"http://al%3Aice:s3cret@HOST/img", true},
      {"http://alice:s3:cret@HOST/img", true},
      {"http://alice:s3cret%40x@HOST/img", true},
      {"http://:s3cret@HOST/img", true},
      {"http://alice:s3cret;x=y@HOST/img", true},
      {"http:////alice:s3cret@HOST/img", false},
      {"http:\\\\alice:s3cret@HOST/img", false},
      {"http:alice:s3cret@HOST/img", false},
      {"alice:s3cret@HOST/img", false},
      {" http://alice:s3cret@HOST/img", false},
      {"http://alice:s3cret@HOST/img ", false},
      {"http://alice:s3c@ret@HOST/img", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spelling);
    LoopbackHttpServer server("denied", 401);
    std::string url = c.spelling;
    url.replace(url.find("HOST"), 4, "127.0.0.1:" + std::to_string(server.port()));
    const std::string shown = http::RedactPassword(url);
    std::vector<std::string> texts = {shown};

    auto [refused, log] = RunTo(url, image_);
    ASSERT_FALSE(refused);
    texts.push_back(refused.error().text);
    const std::string credentials = server.LastBasicCredentials();
    ASSERT_EQ(server.requests(), c.sent ? 1 : 0);
    ASSERT_EQ(credentials.empty(), !c.sent) << credentials;
    if (c.sent) {
      EXPECT_EQ(refused.error().text, "Get \"" + shown + "\": unexpected HTTP status 401 Test");
      // The request layer's own failures: the same spelling to a server that reads the request
      // and never answers.
      std::string stall_url = c.spelling;
      stall_url.replace(stall_url.find("HOST/img"), 8, "127.0.0.1:" + std::to_string(peer_.port()) + "/stall");
      auto stalled = client_.Get(stall_url, milliseconds(300));
      ASSERT_FALSE(stalled);
      texts.push_back(stalled.error().text);
      EXPECT_EQ(stalled.error().text, "Get \"" + http::RedactPassword(stall_url) + "\": no data received for 300ms");
    }
    // The password is what the server reads after the first ':'; the typed secret never shows either.
    const std::string password = credentials.substr(credentials.find(':') + 1);
    for (const std::string& text : texts) {
      if (c.sent) {
        EXPECT_EQ(text.find(password), std::string::npos) << text;
      }
      EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    }
  }
}

// The process client reads SSL_CERT_FILE at its first use; no other test here touches it.
TEST(ProcessClientDownload, TrustsTheBundleNamedInTheEnvironment) {
  TempDir dir;
  HttpPeer peer(dir.path().string());
  ScopedEnv env({{"SSL_CERT_FILE", (dir / "ca.crt").c_str()}});
  const std::string image = dir / "update.img";
  auto result = download(peer.Url("/bytes/70000"), image, kPatience);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(ReadFile(image).size(), 70000u);
}

}  // namespace
}  // namespace agent
