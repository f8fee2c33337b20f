#include "agent/fetch/fetcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/fetch/download.h"
#include "agent/fetch/helper_user.h"
#include "digest/sha256.h"
#include "minisign/sodium.h"
#include "process/identity.h"
#include "process/run.h"
#include "process/stopper.h"
#include "support/compressed.h"
#include "support/fd_redirect.h"
#include "support/files.h"
#include "support/http_peer.h"
#include "support/loopback_http_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kPatience(10000);

// A copy of the helper at `program`, made at `dir`/tessald-fetch, that the helper's user can
// start: the build tree may sit where only root passes (a checkout under /root). Every directory
// above `dir` must let others through; the test fails naming each that does not.
std::string ReachableCopy(const std::string& program, const std::string& dir) {
  std::filesystem::create_directories(dir);
  const std::string copy = dir + "/tessald-fetch";
  std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(::chmod(copy.c_str(), 0755), 0);
  for (std::filesystem::path up = dir; up != up.root_path(); up = up.parent_path()) {
    struct stat status {};
    EXPECT_EQ(::stat(up.c_str(), &status), 0) << up;
    EXPECT_TRUE((status.st_mode & S_IXOTH) != 0) << up << " keeps the helper's user out: set TMPDIR elsewhere";
  }
  return copy;
}

// The pid of this process's child that runs `name`, waiting up to ten seconds for it; -1 when none came.
pid_t ChildRunning(const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    while (dirent* entry = proc ? ::readdir(proc.get()) : nullptr) {
      const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
      if (pid <= 0) continue;
      // "<pid> (<name>) <state> <parent> ...": the name may hold blanks and parentheses.
      const std::string stat = ReadFile("/proc/" + std::string(entry->d_name) + "/stat");
      const size_t open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      std::string state;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent == ::getpid() && stat.substr(open + 1, close - open - 1) == name) return pid;
    }
    ::usleep(1000);
  }
  return -1;
}

// The decompressor built with the helper.
UnpackOptions BuiltUnpacker() {
  UnpackOptions unpack;
  unpack.program = TESSALD_UNPACK_PROGRAM;
  return unpack;
}

class FetchWithHelperTest : public ::testing::Test {
 protected:
  // The helper runs as nobody: it must reach the fake helpers and the files they leave here. The
  // sticky bit keeps it from replacing the image file, as the daemon requires of the directory.
  void SetUp() override {
    ASSERT_EQ(::chmod(dir_.path().c_str(), 01777), 0);
    helper_ = ReachableCopy(TESSALD_FETCH_PROGRAM, dir_ / "libexec");
  }

  TempDir dir_;
  std::string image_ = dir_ / "update.img";
  // The trust store stays the system's unless a test says otherwise.
  ScopedEnv trust_{{"SSL_CERT_FILE", nullptr}, {"SSL_CERT_DIR", nullptr}};
  std::string helper_;
};

TEST_F(FetchWithHelperTest, TheHelperDownloadsAndLogsToTheDaemonsStandardError) {
  // Larger than the pipe the hashed download goes through.
  std::string image;
  for (int i = 0; image.size() < 3'000'000; ++i) image += "line " + std::to_string(i) + " of the image\n";
  LoopbackHttpServer server(image);
  for (bool hash : {false, true}) {
    SCOPED_TRACE(hash ? "hashed by the daemon" : "written by the helper");
    StderrCapture log;
    auto fetched =
        FetchWithHelper(helper_, server.Url("/update.img"), image_, kPatience, {.sha256 = hash, .blake2b512 = hash});
    const std::string logged = log.Stop();
    ASSERT_TRUE(fetched) << fetched.error().text;
    EXPECT_EQ(fetched->path, image_);
    EXPECT_EQ(ReadFile(image_), image);
    EXPECT_NE(logged.find("msg=\"downloaded file " + image_ + "\"\n"), std::string::npos) << logged;
    if (!hash) {
      EXPECT_FALSE(fetched->sha256);
      EXPECT_FALSE(fetched->blake2b512);
      continue;
    }
    auto read_back = digest::Sha256OfFile(image_);
    ASSERT_TRUE(read_back) << read_back.error().text;
    ASSERT_TRUE(fetched->sha256);
    EXPECT_EQ(digest::HexText(*fetched->sha256), digest::HexText(*read_back));
    auto blake2b = minisign::Blake2b512Hasher::Load();
    ASSERT_TRUE(blake2b) << blake2b.error().text;
    blake2b->Update(std::span(reinterpret_cast<const std::uint8_t*>(image.data()), image.size()));
    ASSERT_TRUE(fetched->blake2b512);
    EXPECT_TRUE(*fetched->blake2b512 == blake2b->Finish());
  }
}

TEST_F(FetchWithHelperTest, TheHelperReportsItsProgressUpToTheAnnouncedLength) {
  // Through its sandbox, whether it writes the file or the pipe the daemon hashes through.
  LoopbackHttpServer server("");
  constexpr uint64_t kSize = 8 << 20;
  for (const bool hash : {false, true}) {
    SCOPED_TRACE(hash ? "hashed" : "written by the helper");
    std::vector<DownloadProgress> reports;
    auto fetched = FetchWithHelper(helper_, server.Url("/bytes/" + std::to_string(kSize)), image_,
                                   kPatience, {.sha256 = hash},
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

// An image served compressed lands decompressed, with or without digests asked for; the digests
// are those of the file as served (what sha256sum and minisign give for the .zst file).
TEST_F(FetchWithHelperTest, ACompressedImageIsWrittenDecompressedAndHashedAsServed) {
  std::string image;
  for (int i = 0; image.size() < 3'000'000; ++i) image += "line " + std::to_string(i) + " of the image\n";
  const std::string served = ZstdOf(image);
  LoopbackHttpServer server(served);
  const UnpackOptions unpack = BuiltUnpacker();
  for (bool hash : {false, true}) {
    SCOPED_TRACE(hash ? "hashed" : "no digest asked for");
    StderrCapture log;
    auto fetched = FetchWithHelper(helper_, server.Url("/update.img.zst"), image_, kPatience,
                                   {.sha256 = hash, .blake2b512 = hash}, {}, nullptr, unpack);
    log.Stop();
    ASSERT_TRUE(fetched) << fetched.error().text;
    EXPECT_TRUE(ReadFile(image_) == image);
    EXPECT_EQ(fetched->sha256.has_value(), hash);
    if (!hash) continue;
    const std::string copy = WriteFile(dir_ / "served.zst", served);
    auto served_digest = digest::Sha256OfFile(copy);
    ASSERT_TRUE(served_digest) << served_digest.error().text;
    EXPECT_EQ(digest::HexText(*fetched->sha256), digest::HexText(*served_digest));
  }
}

// A body that breaks off leaves the decompressor a stream cut short: the failure is still the
// download's own, as for an image served raw, not the decompressor's view of it.
TEST_F(FetchWithHelperTest, ACompressedBodyThatBreaksOffFailsAsTheDownload) {
  HttpPeer peer;
  http::Client client{http::ClientConfig{}};
  StderrCapture log;
  auto here = download(peer.Url("/truncated"), dir_ / "here.img", kPatience, client);
  auto fetched = FetchWithHelper(helper_, peer.Url("/xzcut"), image_, kPatience, {.sha256 = true}, {}, nullptr,
                                 BuiltUnpacker());
  log.Stop();
  ASSERT_FALSE(here);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().text, here.error().text);
}

TEST_F(FetchWithHelperTest, FailuresReadAsTheDownloadInThisProcessGivesThem) {
  LoopbackHttpServer missing("no such image", 404);
  // What the image path cannot be opened as: a directory, and a FIFO, which is left alone.
  const std::string directory = dir_ / "a-directory";
  ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
  const std::string fifo = dir_ / "a-fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  LoopbackHttpServer served("bytes");
  struct Case {
    std::string url;
    std::string path;
  };
  for (const Case& c : {
           Case{"http://user:secret@127.0.0.1:" + std::to_string(missing.port()) + "/update.img", image_},
           Case{"ftp://user:secret@127.0.0.1/update.img", image_},
           Case{served.Url("/update.img"), directory},
           Case{served.Url("/update.img"), fifo},
       }) {
    SCOPED_TRACE(c.url + " into " + c.path);
    http::Client client{http::ClientConfig{}};
    StderrCapture log;
    auto here = download(c.url, c.path, kPatience, client);
    auto helped = FetchWithHelper(helper_, c.url, c.path, kPatience);
    auto hashed = FetchWithHelper(helper_, c.url, c.path, kPatience, {.sha256 = true, .blake2b512 = true});
    log.Stop();
    ASSERT_FALSE(here);
    ASSERT_FALSE(helped);
    ASSERT_FALSE(hashed);
    EXPECT_EQ(helped.error().text, here.error().text);
    EXPECT_EQ(hashed.error().text, here.error().text);
    EXPECT_EQ(helped.error().text.find("secret"), std::string::npos) << helped.error().text;
  }
}

// Whatever stood at the image's path, the file dd later reads by name is a new one only root may
// write, whether the helper writes it or the daemon copies into it; a directory others may write
// is refused before anything is fetched.
TEST_F(FetchWithHelperTest, TheImageFileIsANewOneOnlyRootMayWriteInADirectoryOnlyRootControls) {
  LoopbackHttpServer server("the image");
  for (const bool hash : {false, true}) {
    SCOPED_TRACE(hash ? "hashed by the daemon" : "written by the helper");
    WriteFile(image_, "planted by another user, longer than the image", 0666);
    ASSERT_EQ(::chown(image_.c_str(), kNobody, kNogroup), 0);
    StderrCapture log;
    auto fetched = FetchWithHelper(helper_, server.Url("/update.img"), image_, kPatience, {.sha256 = hash});
    log.Stop();
    ASSERT_TRUE(fetched) << fetched.error().text;
    struct stat status {};
    ASSERT_EQ(::stat(image_.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFile(image_), "the image");
  }
  const int asked = server.requests();
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  auto refused = FetchWithHelper(helper_, server.Url("/update.img"), image_, kPatience);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text,
            "download directory " + dir_.path().string() + " may be written by others without the sticky bit (mode 0777)");
  EXPECT_EQ(server.requests(), asked);
}

// A small file (an image's signature) comes back in memory; one past the limit is cut one byte
// past it, so the caller can tell it too long, and the helper stops reading it there.
TEST_F(FetchWithHelperTest, ASmallBodyComesBackWholeOrCutOneBytePastTheLimit) {
  struct Case {
    std::string body;  // "/bytes/<N>" for N generated bytes
    size_t max_bytes;
    size_t size;  // of what comes back
  };
  for (const Case& c : {Case{"", 10, 0}, Case{"0123456789", 10, 10}, Case{"0123456789a", 10, 11},
                        Case{"/bytes/1048576", 4096, 4097}, Case{"/bytes/1073741824", 4096, 4097}}) {
    SCOPED_TRACE(c.body.substr(0, 20));
    const bool generated = c.body.starts_with("/bytes/");
    LoopbackHttpServer server(generated ? "" : c.body);
    const std::string url = server.Url(generated ? c.body : "/image.img.minisig");
    auto body = FetchBodyWithHelper(helper_, url, c.max_bytes, kPatience);
    ASSERT_TRUE(body) << body.error().text;
    EXPECT_EQ(body->size(), c.size);
    http::Client client{http::ClientConfig{}};
    auto here = FetchBody(url, c.max_bytes, kPatience, client);
    ASSERT_TRUE(here) << here.error().text;
    EXPECT_EQ(*body, *here);
    if (!generated) {
      EXPECT_EQ(*body, c.body.substr(0, c.max_bytes + 1));
    }
    EXPECT_FALSE(Exists(image_)) << "a body is never written to a file";
  }
}

// `text` with libcurl's connect time ("after 1 ms") left out: it differs from run to run.
std::string WithoutConnectTime(std::string text) {
  static const std::regex kTime(" after [0-9]+ ms");
  return std::regex_replace(text, kTime, "");
}

TEST_F(FetchWithHelperTest, ASmallBodysFailuresReadAsInThisProcess) {
  LoopbackHttpServer missing("no such signature", 404);
  LoopbackHttpServer held("never sent");
  held.Hold();
  const std::string stall_text = "Get \"" + held.Url("/x.minisig") + "\": ";
  for (const std::string& url : {"http://user:secret@127.0.0.1:" + std::to_string(missing.port()) + "/x.img.minisig",
                                 std::string("ftp://user:secret@127.0.0.1/x.img.minisig"),
                                 std::string("http://127.0.0.1:1/x.img.minisig")}) {
    SCOPED_TRACE(url);
    http::Client client{http::ClientConfig{}};
    auto here = FetchBody(url, 4096, kPatience, client);
    auto helped = FetchBodyWithHelper(helper_, url, 4096, kPatience);
    ASSERT_FALSE(here);
    ASSERT_FALSE(helped);
    EXPECT_EQ(WithoutConnectTime(helped.error().text), WithoutConnectTime(here.error().text));
    EXPECT_EQ(helped.error().text.find("secret"), std::string::npos) << helped.error().text;
  }
  // The helper's own stall bound holds for a body as for an image.
  auto stalled = FetchBodyWithHelper(helper_, held.Url("/x.minisig"), 4096, milliseconds(1000));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().text.rfind(stall_text, 0), 0u) << stalled.error().text;
  held.Release();
}

TEST_F(FetchWithHelperTest, TheUrlAndTheTrustBundleTravelOnStandardInputNeverOnTheCommandLine) {
  const std::string fake = WriteFile(dir_ / "fake-fetch",
                                     "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/arguments\"\n"
                                     "cat > \"$(dirname \"$0\")/input\"\nprintf 'the helper said no'\nexit 1\n",
                                     0755);
  const std::string url = "https://user:secret@example.invalid/update.img";
  // Where only root reads, as the daemon's own configuration may be.
  const std::string private_dir = dir_ / "private";
  ASSERT_EQ(::mkdir(private_dir.c_str(), 0700), 0);
  const std::string bundle("-----BEGIN CERTIFICATE-----\n\0junk\n", 34);
  const std::string ca_file = WriteFile(private_dir + "/ca.pem", bundle, 0600);
  // A trust directory only root may open: its certificates follow the bundle.
  const std::string ca_dir = private_dir + "/certs";
  ASSERT_EQ(::mkdir(ca_dir.c_str(), 0700), 0);
  const std::string certificate = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  WriteFile(ca_dir + "/0123abcd.0", certificate, 0600);
  struct Case {
    const char* what;
    const char* ca_file;
    const char* ca_dir;
    std::string input;
  };
  for (const Case& c : {Case{"no SSL_CERT_FILE", nullptr, nullptr, url}, Case{"an empty SSL_CERT_FILE", "", "", url},
                        Case{"SSL_CERT_FILE", ca_file.c_str(), nullptr, url + std::string(1, '\0') + bundle},
                        Case{"SSL_CERT_FILE and SSL_CERT_DIR", ca_file.c_str(), ca_dir.c_str(),
                             url + std::string(1, '\0') + bundle + certificate}}) {
    SCOPED_TRACE(c.what);
    ScopedEnv env({{"SSL_CERT_FILE", c.ca_file}, {"SSL_CERT_DIR", c.ca_dir}});
    auto fetched = FetchWithHelper(fake, url, image_, milliseconds(1500));
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().text, "the helper said no");
    EXPECT_EQ(ReadFile(dir_ / "arguments"), image_ + "\n1500\n");
    EXPECT_TRUE(ReadFile(dir_ / "input") == c.input) << ReadFile(dir_ / "input");
    std::filesystem::remove(dir_ / "input");
  }
  // The first NUL byte would end the URL there.
  auto refused = FetchWithHelper(fake, url + std::string(1, '\0') + "x", image_, milliseconds(1500));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text,
            "Get \"https://user:***@example.invalid/update.img\\x00x\": download helper: the URL holds a NUL byte");
  EXPECT_FALSE(Exists(dir_ / "input"));
}

// The daemon is root and reads the trust bundle for the helper, whose user may not reach it.
TEST_F(FetchWithHelperTest, TrustMaterialOnlyRootCanReadServesOrIsNamedWithItsCause) {
  const std::string tls = dir_ / "tls";
  ASSERT_EQ(::mkdir(tls.c_str(), 0755), 0);
  HttpPeer peer(tls);
  const std::string url = peer.Url("/bytes/70000");
  const std::string private_dir = dir_ / "private";
  ASSERT_EQ(::mkdir(private_dir.c_str(), 0700), 0);
  const std::string hidden = WriteFile(private_dir + "/ca.pem", ReadFile(tls + "/ca.crt"), 0600);
  const std::string missing = dir_ / "missing.pem";
  const std::string empty = WriteFile(private_dir + "/empty.pem", "", 0600);
  // A trust directory only root may open, holding the certificate under the name OpenSSL looks up.
  const std::string hidden_dir = dir_ / "hidden";
  ASSERT_EQ(::mkdir(hidden_dir.c_str(), 0700), 0);
  WriteFile(hidden_dir + "/1a2b3c4d.0", ReadFile(tls + "/ca.crt"), 0600);
  // A trust directory anyone may list, whose certificate only root may read.
  const std::string listed_dir = dir_ / "listed";
  ASSERT_EQ(::mkdir(listed_dir.c_str(), 0755), 0);
  WriteFile(listed_dir + "/1a2b3c4d.0", ReadFile(tls + "/ca.crt"), 0600);
  // Only the names OpenSSL looks up count: a private file of another name is never read.
  const std::string readable_dir = dir_ / "readable";
  ASSERT_EQ(::mkdir(readable_dir.c_str(), 0755), 0);
  WriteFile(readable_dir + "/1a2b3c4d.0", ReadFile(tls + "/ca.crt"), 0644);
  WriteFile(readable_dir + "/private.key", "secret", 0600);
  // A name OpenSSL looks up that holds no certificate.
  const std::string junk_dir = dir_ / "junk";
  ASSERT_EQ(::mkdir(junk_dir.c_str(), 0700), 0);
  const std::string junk = WriteFile(junk_dir + "/1a2b3c4d.0", "not a certificate", 0600);
  // Without the certificate: the server is not trusted.
  const std::string other_dir = dir_ / "other";
  ASSERT_EQ(::mkdir(other_dir.c_str(), 0700), 0);
  const std::string first_of_two = hidden_dir + ":" + other_dir;
  struct Case {
    const char* what;
    const char* ca_file;
    const char* ca_dir;
    std::string error;  // empty: the download works
  };
  for (const Case& c : {
           Case{"a 0600 file in a 0700 directory", hidden.c_str(), nullptr, ""},
           Case{"an empty file", empty.c_str(), nullptr,
                "Get \"" + url + "\": SSL_CERT_FILE: " + empty + " holds no PEM certificate"},
           Case{"a missing file", missing.c_str(), nullptr,
                "Get \"" + url + "\": SSL_CERT_FILE: open " + missing + ": no such file or directory"},
           Case{"a directory", private_dir.c_str(), nullptr,
                "Get \"" + url + "\": SSL_CERT_FILE: read " + private_dir + ": is a directory"},
           Case{"a directory the helper's user may not open", nullptr, hidden_dir.c_str(), ""},
           Case{"a certificate the helper's user may not read in a directory it may list", nullptr, listed_dir.c_str(),
                ""},
           Case{"only the list's first directory counts", nullptr, first_of_two.c_str(), ""},
           Case{"a directory whose certificates the helper may read", hidden.c_str(), readable_dir.c_str(), ""},
           Case{"a directory without the certificate", nullptr, other_dir.c_str(),
                "Get \"" + url + "\": x509: certificate signed by unknown authority"},
           Case{"a certificate's name holding none", nullptr, junk_dir.c_str(),
                "Get \"" + url + "\": SSL_CERT_DIR: " + junk + " holds no PEM certificate"},
           Case{"a trust directory that is a file", nullptr, hidden.c_str(),
                "Get \"" + url + "\": SSL_CERT_DIR: open " + hidden + ": not a directory"},
       }) {
    SCOPED_TRACE(c.what);
    ScopedEnv env({{"SSL_CERT_FILE", c.ca_file}, {"SSL_CERT_DIR", c.ca_dir}});
    StderrCapture log;
    auto fetched = FetchWithHelper(helper_, url, image_, kPatience);
    log.Stop();
    if (c.error.empty()) {
      ASSERT_TRUE(fetched) << fetched.error().text;
      EXPECT_EQ(ReadFile(image_).size(), 70000u);
      continue;
    }
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().text, c.error);
  }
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
       {std::vector<std::string>{}, {image_}, {image_, "0"}, {image_, "12x"}, {image_, "10", "extra"},
        {"--body", "4096", "10", "extra"}, {"--body", "0", "10"}, {"--body", "-1", "10"}, {"--body", "4k", "10"},
        {"--bodies", "4096", "10"}}) {
    SCOPED_TRACE(arguments.size());
    StderrCapture error;
    process::Outcome outcome = process::RunWithInput(helper_, arguments, "http://127.0.0.1:1/x");
    const std::string said = error.Stop();
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(outcome.failure->text, "exit status 2");
    EXPECT_NE(said.find("usage: tessald-fetch"), std::string::npos) << said;
    EXPECT_FALSE(Exists(image_));
  }
}

// A checkout under a directory only root may enter (as /root is) keeps the helper's user from
// the helper in the build tree; the tests run their reachable copy of it.
TEST_F(FetchWithHelperTest, AHelperOnlyRootCanReachRunsFromACopy) {
  const std::string private_dir = dir_ / "private";
  ASSERT_EQ(::mkdir(private_dir.c_str(), 0700), 0);
  const std::string unreachable = private_dir + "/tessald-fetch";
  std::filesystem::copy_file(TESSALD_FETCH_PROGRAM, unreachable);
  LoopbackHttpServer server("the image");
  const std::string url = server.Url("/update.img");
  auto direct = FetchWithHelper(unreachable, url, image_, kPatience);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().text, "Get \"" + url + "\": download helper: fork/exec " + unreachable + ": permission denied");
  StderrCapture log;
  auto copied = FetchWithHelper(ReachableCopy(unreachable, dir_ / "reachable"), url, image_, kPatience);
  log.Stop();
  ASSERT_TRUE(copied) << copied.error().text;
  EXPECT_EQ(ReadFile(image_), "the image");
}

// The helper bounds its own stalls, but one that no longer runs cannot: the daemon stops it.
TEST_F(FetchWithHelperTest, AStoppedHelperIsKilledOnceItHasBeenSilentTooLong) {
  const milliseconds stall(1000);
  const std::string silence = std::to_string(HelperSilenceLimit(stall).count());
  LoopbackHttpServer held("never sent");
  held.Hold();
  HttpPeer peer;
  struct Case {
    const char* what;
    std::string url;
    bool hash;
    bool stop_after_a_report;  // else as soon as it runs
  };
  for (const Case& c : {Case{"before it asks for the file", held.Url("/update.img"), false, false},
                        Case{"amid the body the daemon hashes", peer.Url("/stallbody"), true, true}}) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> reported = false;
    std::atomic<pid_t> stopped = -1;
    std::thread stopper([&] {
      const pid_t helper = ChildRunning("tessald-fetch");
      while (c.stop_after_a_report && helper > 0 && !reported) ::usleep(1000);
      if (helper > 0 && ::kill(helper, SIGSTOP) == 0) stopped = helper;
    });
    StderrCapture log;
    auto fetched = FetchWithHelper(helper_, c.url, image_, stall, {.blake2b512 = c.hash},
                                   [&](const DownloadProgress&) { reported = true; });
    log.Stop();
    stopper.join();
    ASSERT_GT(stopped.load(), 0) << "the helper was never seen running";
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().text,
              "Get \"" + c.url + "\": download helper: no word from it for " + silence + " s; stopped it");
    // Killed and reaped: no stopped helper is left behind.
    EXPECT_EQ(::waitpid(stopped.load(), nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  held.Release();
}

// A cancelled update stops its download at once, whatever the helper is waiting for.
TEST_F(FetchWithHelperTest, AStopEndsTheHelperAtOnce) {
  LoopbackHttpServer held("never sent");
  held.Hold();
  HttpPeer peer;
  struct Case {
    const char* what;
    std::string url;
    bool hash;
    bool body;                  // the signature's fetch, else the image's
    bool stop_after_a_report;  // else as soon as it runs
  };
  for (const Case& c : {Case{"waiting for the answer", held.Url("/update.img"), false, false, false},
                        Case{"amid the body the daemon hashes", peer.Url("/stallbody"), true, false, true},
                        Case{"fetching a signature", held.Url("/update.img.minisig"), false, true, false}}) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> reported = false;
    std::atomic<pid_t> seen = -1;
    process::Stopper stop;
    std::thread canceller([&] {
      const pid_t helper = ChildRunning("tessald-fetch");
      while (c.stop_after_a_report && helper > 0 && !reported) ::usleep(1000);
      seen = helper;
      stop.Stop();
    });
    StderrCapture log;
    std::expected<void, base::Error> fetched;
    if (c.body) {
      auto body = FetchBodyWithHelper(helper_, c.url, 4096, kPatience, &stop);
      if (!body) fetched = std::unexpected(body.error());
    } else {
      auto image = FetchWithHelper(helper_, c.url, image_, kPatience, {.blake2b512 = c.hash},
                                   [&](const DownloadProgress&) { reported = true; }, &stop);
      if (!image) fetched = std::unexpected(image.error());
    }
    log.Stop();
    canceller.join();
    ASSERT_GT(seen.load(), 0) << "the helper was never seen running";
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().text, "Get \"" + c.url + "\": download helper: signal: killed");
    // Killed and reaped: nothing of it is left behind.
    EXPECT_EQ(::waitpid(seen.load(), nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  // Stopped before it starts: no helper runs at all.
  process::Stopper stopped;
  stopped.Stop();
  auto fetched = FetchWithHelper(helper_, held.Url("/update.img"), image_, kPatience, {}, {}, &stopped);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().text, "Get \"" + held.Url("/update.img") + "\": download helper: not started: stopped");
  held.Release();
}

// Another process of the helper's user (nobody is shared with other services) can neither read
// nor trace the helper.
TEST_F(FetchWithHelperTest, AnotherProcessOfTheHelpersUserCannotLookInsideIt) {
  ASSERT_EQ(::geteuid(), 0u);
  LoopbackHttpServer server("the image");
  server.Hold();
  std::atomic<int> read_status = -1;
  std::thread neighbour([&] {
    if (!server.WaitForRequests(1)) return;  // by then the helper has confined itself
    const pid_t helper = ChildRunning("tessald-fetch");
    const std::string environ_path = "/proc/" + std::to_string(helper) + "/environ";
    const pid_t reader = ::fork();
    if (reader == 0) {
      if (process::BecomeUnprivileged({kNobody, kNogroup}) != 0) ::_exit(2);
      const int fd = ::open(environ_path.c_str(), O_RDONLY | O_CLOEXEC);
      ::_exit(fd >= 0 ? 0 : errno == EACCES ? 1 : 3);
    }
    int status = 0;
    if (reader > 0 && ::waitpid(reader, &status, 0) == reader && WIFEXITED(status)) read_status = WEXITSTATUS(status);
    server.Release();
  });
  StderrCapture log;
  auto fetched = FetchWithHelper(helper_, server.Url("/update.img"), image_, kPatience);
  log.Stop();
  neighbour.join();
  ASSERT_TRUE(fetched) << fetched.error().text;
  EXPECT_EQ(read_status.load(), 1) << "0: read, 1: refused, 2: no such user, 3: another failure";
}

}  // namespace
}  // namespace agent
