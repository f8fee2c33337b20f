#include "agent/server/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <span>

#include <gtest/gtest.h>

#include "base/text.h"
#include "base/unique_fd.h"
#include "digest/sha256.h"
#include "records/slot_record.h"
#include "rpc/status.h"
#include "support/files.h"
#include "support/layout_in.h"
#include "support/loop_device.h"
#include "support/loopback_http_server.h"
#include "support/minisign_tool.h"
#include "support/recording_host.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

// A sandboxed machine: slot files and a download path in a temp dir, and a PATH holding only
// fake lsblk and grub2-set-default next to the real dd. Fakes log their arguments.
class UpdateServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir / "bin");
    std::filesystem::create_symlink(RealDd(), dir / "bin/dd");
    WriteFile(dir / "sda2", "old slot A");
    WriteFile(dir / "sda3", "old slot B");
    FakeLsblk("/\n");
    FakeGrub(0);
    // The mount table shows slot A at /: an update needs the running slot told.
    WriteFile(dir / "mountinfo", "22 1 8:2 / / rw - ext4 " + (dir / "sda2") + " rw\n");
    path_.emplace(std::initializer_list<std::pair<const char*, const char*>>{{"PATH", (dir / "bin").c_str()}});
    layout = LayoutIn(dir);
  }

  static std::string RealDd() { return RealProgram("dd"); }

  // The machine's own `name`: the sandbox's PATH holds only the fakes.
  static std::string RealProgram(const std::string& name) {
    for (const std::string directory : {"/usr/bin/", "/bin/"}) {
      if (::access((directory + name).c_str(), X_OK) == 0) return directory + name;
    }
    return name;
  }

  // lsblk that prints `output` and records that it ran.
  void FakeLsblk(const std::string& output) {
    WriteFile(dir / "lsblk.out", output);
    WriteFile(dir / "bin/lsblk",
              "#!/bin/sh\necho \"$@\" >> " + (dir / "lsblk.calls") + "\nwhile IFS= read -r l; do echo \"$l\"; done < " +
                  (dir / "lsblk.out") + "\n",
              0755);
  }

  void FakeGrub(int exit_status) {
    WriteFile(dir / "bin/grub2-set-default",
              "#!/bin/sh\necho \"$@\" >> " + (dir / "grub.calls") + "\necho grub says hi\nexit " +
                  std::to_string(exit_status) + "\n",
              0755);
  }

  Server MakeServer() { return Server(layout, host, /*disableReboot=*/true); }

  // No command of the install ran and both slots hold what they held.
  void ExpectNothingInstalled() {
    EXPECT_FALSE(Exists(dir / "lsblk.calls"));
    EXPECT_FALSE(Exists(dir / "grub.calls"));
    EXPECT_EQ(ReadFile(layout.slot_a), "old slot A");
    EXPECT_EQ(ReadFile(layout.slot_b), "old slot B");
  }

  TempDir dir;
  Layout layout;
  RecordingHost host;

 private:
  std::optional<ScopedEnv> path_;
};

TEST_F(UpdateServiceTest, InstallWritesTheSlotThatIsNotRunning) {
  struct Case { const char* lsblk; const char* target; const char* untouched; const char* entry; };
  const Case cases[] = {
      {"/\n", "sda3", "sda2", "B"},
      {"\n", "sda2", "sda3", "A"},
      {"", "sda2", "sda3", "A"},
      {"/mnt\n", "sda2", "sda3", "A"},
      {"  /  \n", "sda3", "sda2", "B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("lsblk printed ") + testing::PrintToString(std::string(c.lsblk)));
    WriteFile(dir / "sda2", "old slot A");
    WriteFile(dir / "sda3", "old slot B");
    std::filesystem::remove(dir / "grub.calls");
    FakeLsblk(c.lsblk);
    const std::string untouched_before = ReadFile(dir / c.untouched);
    WriteFile(layout.download_path, "new root image");

    Server server = MakeServer();
    auto installed = server.install(layout.download_path, layout.slot_a, layout.slot_b);
    ASSERT_TRUE(installed.has_value()) << installed.error().text;
    EXPECT_EQ(ReadFile(dir / c.target), "new root image");
    EXPECT_EQ(ReadFile(dir / c.untouched), untouched_before);
    EXPECT_EQ(ReadFile(dir / "grub.calls"), std::string(c.entry) + "\n");
    EXPECT_FALSE(Exists(layout.download_path));
  }
  std::string expected_calls;
  for (size_t i = 0; i < std::size(cases); ++i) expected_calls += "-no MOUNTPOINT " + layout.slot_a + "\n";
  EXPECT_EQ(ReadFile(dir / "lsblk.calls"), expected_calls);
}

TEST_F(UpdateServiceTest, DdFailureKeepsTheImageAndTheBootDefault) {
  layout.slot_b = dir / "a-directory";
  std::filesystem::create_directory(layout.slot_b);
  WriteFile(layout.download_path, "new root image");
  Server server = MakeServer();
  auto installed = server.install(layout.download_path, layout.slot_a, layout.slot_b);
  ASSERT_FALSE(installed.has_value());
  const std::string expected_prefix = "fail to run command:dd [if=" + layout.download_path + " of=" + layout.slot_b +
                                      " bs=8M] out:dd: failed to open '" + layout.slot_b +
                                      "': Is a directory\n err:exit status 1";
  EXPECT_EQ(installed.error().text, expected_prefix);
  EXPECT_TRUE(Exists(layout.download_path));
  EXPECT_FALSE(Exists(dir / "grub.calls"));
}

TEST_F(UpdateServiceTest, GrubFailureStillRemovesTheImage) {
  FakeGrub(3);
  WriteFile(layout.download_path, "new root image");
  Server server = MakeServer();
  auto installed = server.install(layout.download_path, layout.slot_a, layout.slot_b);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().text, "fail to run command:grub2-set-default [B] out:grub says hi\n err:exit status 3");
  EXPECT_FALSE(Exists(layout.download_path));
  EXPECT_EQ(ReadFile(layout.slot_b), "new root image");
}

TEST_F(UpdateServiceTest, MissingLsblkIsReportedWithItsPartition) {
  std::filesystem::remove(dir / "bin/lsblk");
  WriteFile(layout.download_path, "new root image");
  Server server = MakeServer();
  auto installed = server.install(layout.download_path, layout.slot_a, layout.slot_b);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().text, "fail to lsblk " + layout.slot_a +
                                        " out: err:exec: \"lsblk\": executable file not found in $PATH");
  EXPECT_TRUE(Exists(layout.download_path));
  EXPECT_EQ(ReadFile(layout.slot_a), "old slot A");
}

TEST_F(UpdateServiceTest, FailingLsblkCarriesItsOutput) {
  WriteFile(dir / "bin/lsblk", "#!/bin/sh\necho \"lsblk: $3: not a block device\"\nexit 32\n", 0755);
  WriteFile(layout.download_path, "new root image");
  Server server = MakeServer();
  auto installed = server.install(layout.download_path, layout.slot_a, layout.slot_b);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().text, "fail to lsblk " + layout.slot_a + " out:lsblk: " + layout.slot_a +
                                        ": not a block device\n err:exit status 32");
}

// The running root here is /proc: its device has major number 0, which no driver serves, so even
// a missed refusal could never write anywhere.
TEST_F(UpdateServiceTest, NeverWritesTheBlockDeviceOfTheRunningRoot) {
  struct stat root_status {};
  ASSERT_EQ(::stat("/proc", &root_status), 0);
  ASSERT_EQ(major(root_status.st_dev), 0u) << "the stand-in root must sit on an anonymous device";
  layout.root = "/proc";
  struct Case { const char* name; dev_t device; bool refused; };
  const Case cases[] = {
      {"the root's own device", root_status.st_dev, true},
      {"another device", makedev(0, minor(root_status.st_dev) + 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(layout.slot_a);
    ASSERT_EQ(::mknod(layout.slot_a.c_str(), S_IFBLK | 0600, c.device), 0) << base::ErrnoText(errno);
    // A warning mixed into lsblk's answer makes slot A the target, although it is running.
    FakeLsblk("lsblk: warning\n/\n");
    WriteFile(layout.download_path, "new root image");

    Server server = MakeServer();
    auto installed = server.install(layout.download_path, layout.slot_a, layout.slot_b);
    ASSERT_FALSE(installed.has_value());
    if (c.refused) {
      EXPECT_EQ(installed.error().text,
                "refusing to write " + layout.slot_a + ": it holds the running root file system /proc");
    } else {
      EXPECT_TRUE(installed.error().text.starts_with("fail to run command:dd")) << installed.error().text;
    }
    EXPECT_TRUE(Exists(layout.download_path));
    EXPECT_FALSE(Exists(dir / "grub.calls"));
  }
}

// A slot whose block device is in use (mounted, or under device-mapper, md or btrfs, where the
// root's device number is not the slot's) or that is missing is never handed to dd.
TEST_F(UpdateServiceTest, ASlotInUseOrMissingIsRefusedBeforeDd) {
  WriteFile(dir / "disk.img", std::string(1 << 20, '\0'));
  LoopDevice loop(dir / "disk.img");
  struct Case {
    const char* name;
    std::string slot;
    std::string refusal;
  };
  std::vector<Case> cases = {
      {"missing", dir / "gone/sda3", "stat " + (dir / "gone/sda3") + ": no such file or directory"},
  };
  base::UniqueFd holder;
  if (loop.path().empty()) {
    std::cerr << "no loop device here (" << loop.error() << "): only the missing slot is tried\n";
  } else {
    holder.reset(::open(loop.path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
    ASSERT_TRUE(holder.valid()) << base::ErrnoText(errno);
    cases.push_back({"claimed by a holder", loop.path(), "it is in use (device or resource busy)"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    layout.slot_b = c.slot;
    host.events.clear();
    WriteFile(layout.download_path, "new root image");
    Server server = MakeServer();
    auto installed = server.install(layout.download_path, layout.slot_a, layout.slot_b);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().text, "refusing to write " + c.slot + ": " + c.refusal);
    for (const std::string& event : host.events) EXPECT_FALSE(event.starts_with("run dd")) << event;
    EXPECT_TRUE(Exists(layout.download_path));
    EXPECT_FALSE(Exists(dir / "grub.calls"));
  }
}

TEST_F(UpdateServiceTest, SlotThatCannotBeFlushedKeepsTheBootDefault) {
  host.flush_failure = "fail to flush " + layout.slot_b + ": input/output error";
  WriteFile(layout.download_path, "new root image");
  Server server = MakeServer();
  auto installed = server.install(layout.download_path, layout.slot_a, layout.slot_b);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().text, *host.flush_failure);
  EXPECT_FALSE(Exists(dir / "grub.calls"));
  EXPECT_TRUE(Exists(layout.download_path));
}

TEST_F(UpdateServiceTest, EmptyImageIsRefusedBeforeAnyCommandRuns) {
  WriteFile(layout.download_path, "");
  Server server = MakeServer();
  auto installed = server.install(layout.download_path, layout.slot_a, layout.slot_b);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().text, "image " + layout.download_path + " is empty");
  ExpectNothingInstalled();
}

TEST_F(UpdateServiceTest, UpdateRunsTheWholeSequenceInOrder) {
  LoopbackHttpServer http("the new image");
  Server server = MakeServer();
  UpdateRequest request;
  request.set_image_url(http.Url("/image.img"));

  auto response = server.Update(rpc::CallContext{}, request);

  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(response->err(), 0);
  EXPECT_EQ(ReadFile(layout.slot_b), "the new image");
  EXPECT_EQ(ReadFile(dir / "grub.calls"), "B\n");
  EXPECT_FALSE(Exists(layout.download_path));
  // The slot is flushed before the boot default changes; the restart is disabled here.
  const std::vector<std::string> expected = {
      "log start to update to imageURL " + http.Url("/image.img"),
      // A download that receives nothing for a minute fails rather than holding the update.
      "fetch " + http.Url("/image.img") + " to " + layout.download_path + " stalling after 60000ms",
      "run lsblk [-no MOUNTPOINT " + layout.slot_a + "]",
      "log " + layout.slot_a + " mounted on /",
      "log side is " + layout.slot_b,
      "run dd [if=" + layout.download_path + " of=" + layout.slot_b + " bs=8M]",
      "flush " + layout.slot_b,
      "run grub2-set-default [B]",
      "flush all",
  };
  EXPECT_EQ(host.events, expected);
}

// A watcher of the daemon's state that keeps every state it was sent; the update runs on another
// thread, which it can wait on.
class StateLog : public rpc::ServerStream {
 public:
  bool Publish(const google::protobuf::MessageLite& message) override {
    const std::lock_guard lock(mutex_);
    states_.push_back(static_cast<const State&>(message));
    changed_.notify_all();
    return true;
  }
  void Finish(std::optional<base::Error>) override {}

  std::vector<State> states() {
    const std::lock_guard lock(mutex_);
    return states_;
  }
  // Waits (ten seconds at most) until a state satisfies `wanted`.
  bool WaitFor(const std::function<bool(const State&)>& wanted) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return std::ranges::any_of(states_, wanted); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<State> states_;
};

// "PHASE done/total" for each state, bytes left out while there are none.
std::vector<std::string> Phases(const std::vector<State>& states) {
  std::vector<std::string> phases;
  for (const State& state : states) {
    std::string text = State::Phase_Name(state.phase());
    if (state.bytes_done() != 0 || state.has_bytes_total()) {
      text += " " + std::to_string(state.bytes_done()) + "/" +
              (state.has_bytes_total() ? std::to_string(state.bytes_total()) : "?");
    }
    if (phases.empty() || phases.back() != text) phases.push_back(text);
  }
  return phases;
}

TEST_F(UpdateServiceTest, TheStateFollowsEveryStepAndEndsWithTheOutcome) {
  struct Case {
    const char* name;
    int grub_exit;
    std::vector<std::string> phases;  // after the first, idle state
    int code;
  };
  const Case cases[] = {
      {"success", 0,
       {"DOWNLOADING", "DOWNLOADING 13/13", "WRITING 0/13", "WRITING 13/13", "FLUSHING", "SWITCHING", "RESTARTING",
        "IDLE"},
       0},
      {"boot switch fails", 1,
       {"DOWNLOADING", "DOWNLOADING 13/13", "WRITING 0/13", "WRITING 13/13", "FLUSHING", "SWITCHING", "IDLE"},
       2},
  };
  LoopbackHttpServer http("the new image");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGrub(c.grub_exit);
    const auto hub = std::make_shared<StatusHub>();
    const auto watcher = std::make_shared<StateLog>();
    const auto hold = hub->Watch(rpc::CallContext{}, WatchRequest{}, watcher);
    ASSERT_TRUE(hold.has_value());
    Server server(layout, host, /*disableReboot=*/true, hub);
    UpdateRequest request;
    request.set_image_url(http.Url("/image.img"));
    (void)server.Update(rpc::CallContext{}, request);

    std::vector<std::string> expected = {"IDLE"};
    expected.insert(expected.end(), c.phases.begin(), c.phases.end());
    const std::vector<State> states = watcher->states();
    EXPECT_EQ(Phases(states), expected);
    EXPECT_EQ(states[1].image_url(), http.Url("/image.img"));
    ASSERT_TRUE(states.back().has_last_outcome());
    EXPECT_EQ(states.back().last_outcome().code(), c.code);
    EXPECT_EQ(states.back().running_slot(), "A");
    if (c.code == 0) {
      EXPECT_EQ(states.back().boot_default(), "B");
    } else {
      EXPECT_TRUE(states.back().last_outcome().status().starts_with("fail to run command:grub2-set-default [B]"))
          << states.back().last_outcome().status();
    }
  }
}

TEST_F(UpdateServiceTest, TheWriteShowsHowFarDdIsWhileItRuns) {
  // A dd that writes half of the image as dd does (on its standard output, opened on of=), then
  // waits (ten seconds at most) until the test has seen that half in the state before it writes the
  // rest. The fixture's bin/dd is a link to the real one: it goes first, or the write would land on
  // the real dd.
  std::filesystem::remove(dir / "bin/dd");
  ASSERT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "bin/dd")));
  WriteFile(dir / "bin/dd",
            "#!/bin/sh\nfor a; do case \"$a\" in of=*) out=\"${a#of=}\";; esac; done\nexec 1<>\"$out\"\n"
            "printf 01234\ni=0\nwhile [ ! -e " + (dir / "go") + " ] && [ $i -lt 1000 ]; do " + RealProgram("sleep") +
                " 0.01; i=$((i+1)); done\n"
            "printf 56789\n",
            0755);
  host.tick_interval = std::chrono::milliseconds(10);
  LoopbackHttpServer http("0123456789");
  const auto hub = std::make_shared<StatusHub>();
  const auto watcher = std::make_shared<StateLog>();
  const auto hold = hub->Watch(rpc::CallContext{}, WatchRequest{}, watcher);
  Server server(layout, host, /*disableReboot=*/true, hub);
  UpdateRequest request;
  request.set_image_url(http.Url("/image.img"));
  auto update = std::async(std::launch::async, [&] { return server.Update(rpc::CallContext{}, request); });

  const bool half_seen = watcher->WaitFor([](const State& state) {
    return state.phase() == State::WRITING && state.bytes_done() == 5 && state.bytes_total() == 10;
  });
  WriteFile(dir / "go", "");
  auto response = update.get();
  EXPECT_TRUE(half_seen);
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(ReadFile(layout.slot_b), "0123456789");
}

TEST_F(UpdateServiceTest, DownloadStallsAfterTheLayoutsWindow) {
  LoopbackHttpServer http("the new image");
  layout.download_stall_limit = std::chrono::milliseconds(4321);
  Server server = MakeServer();
  UpdateRequest request;
  request.set_image_url(http.Url("/image.img"));
  auto response = server.Update(rpc::CallContext{}, request);
  ASSERT_TRUE(response.has_value()) << response.error().text;
  ASSERT_GE(host.events.size(), 2u);
  EXPECT_EQ(host.events[1], "fetch " + http.Url("/image.img") + " to " + layout.download_path + " stalling after 4321ms");
}

TEST_F(UpdateServiceTest, UpdateLogsTheUrlWithItsPasswordMasked) {
  Server server = MakeServer();
  UpdateRequest request;
  request.set_image_url("ftp://user:secret@host/image.img");
  auto response = server.Update(rpc::CallContext{}, request);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(host.log_lines, std::vector<std::string>{"start to update to imageURL ftp://user:***@host/image.img"});
  EXPECT_EQ(response.error().text.find("secret"), std::string::npos) << response.error().text;
}

TEST_F(UpdateServiceTest, FailedDownloadNeverReachesTheSlots) {
  LoopbackHttpServer http("not found", 404);
  Server server = MakeServer();
  UpdateRequest request;
  request.set_image_url(http.Url("/missing.img"));
  auto response = server.Update(rpc::CallContext{}, request);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(rpc::StatusFromError(response.error()).code, base::StatusCode::kUnknown);
  EXPECT_NE(response.error().text.find("404"), std::string::npos) << response.error().text;
  ExpectNothingInstalled();
  EXPECT_FALSE(Exists(layout.download_path));
}

TEST_F(UpdateServiceTest, UnsupportedSchemeFailsWithTheClientsText) {
  Server server = MakeServer();
  UpdateRequest request;
  request.set_image_url("ftp://x/y");
  auto response = server.Update(rpc::CallContext{}, request);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().text, "Get \"ftp://x/y\": unsupported protocol scheme \"ftp\"");
  // Logged like any update, and nothing asked of the host beyond that.
  EXPECT_EQ(host.events, std::vector<std::string>{"log start to update to imageURL ftp://x/y"});
}

TEST_F(UpdateServiceTest, OnlyAnUnfetchableUrlIsAnsweredAtOnce) {
  Server server = MakeServer();
  struct Case {
    std::string url;
    std::optional<std::string> error;  // nullopt: left to Update
  };
  for (const Case& c : {
           Case{"ftp://user:secret@x/y", "Get \"ftp://user:***@x/y\": unsupported protocol scheme \"ftp\""},
           Case{"x/y", "Get \"x/y\": unsupported protocol scheme \"\""},
           Case{"http://x/y", std::nullopt},
           Case{"HTTPS://x/y", std::nullopt},
       }) {
    SCOPED_TRACE(c.url);
    host.events.clear();
    UpdateRequest request;
    request.set_image_url(c.url);
    auto answered = server.AnswerUpdateAtOnce(rpc::CallContext{}, request);
    ASSERT_EQ(answered.has_value(), c.error.has_value());
    if (!answered) {
      EXPECT_TRUE(host.events.empty());
      continue;
    }
    ASSERT_FALSE(answered->has_value());
    EXPECT_EQ(rpc::StatusFromError(answered->error()).code, base::StatusCode::kUnknown);
    EXPECT_EQ(answered->error().text, *c.error);
    EXPECT_EQ(host.events.size(), 1u);
    EXPECT_EQ(host.events.at(0).find("log start to update to imageURL "), 0u);
    EXPECT_EQ(host.events.at(0).find("secret"), std::string::npos);
  }
}

TEST_F(UpdateServiceTest, SecondUpdateWhileOneRunsIsRefused) {
  LoopbackHttpServer http("the new image");
  http.Hold();
  Server server = MakeServer();
  UpdateRequest request;
  request.set_image_url(http.Url("/image.img"));

  auto first = std::async(std::launch::async, [&] { return server.Update(rpc::CallContext{}, request); });
  ASSERT_TRUE(http.WaitForRequests(1));
  auto second = server.Update(rpc::CallContext{}, request);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(rpc::StatusFromError(second.error()).code, base::StatusCode::kAborted);
  EXPECT_EQ(second.error().text, "update already in progress");
  // A URL no download would fetch is answered for what it is, not turned away.
  UpdateRequest unfetchable;
  unfetchable.set_image_url("ftp://user:secret@x/y");
  auto third_party = server.Update(rpc::CallContext{}, unfetchable);
  ASSERT_FALSE(third_party.has_value());
  EXPECT_EQ(rpc::StatusFromError(third_party.error()).code, base::StatusCode::kUnknown);
  EXPECT_EQ(third_party.error().text, "Get \"ftp://user:***@x/y\": unsupported protocol scheme \"ftp\"");
  http.Release();

  auto first_result = first.get();
  ASSERT_TRUE(first_result.has_value()) << first_result.error().text;
  EXPECT_EQ(http.requests(), 1);
  EXPECT_EQ(ReadFile(layout.slot_b), "the new image");

  // Once the first has ended, the next one runs.
  auto third = server.Update(rpc::CallContext{}, request);
  EXPECT_TRUE(third.has_value());
  EXPECT_EQ(http.requests(), 2);
}

// The digest of "the new image", the body the tests' server sends.
constexpr const char* kImageDigest = "a36441dc7f9732ec1fad1f9a3e1855723e93d9dacdbaf3d27c6b16269adda2c5";

// The verdict is over the bytes the daemon itself copied. A helper that also wrote the file (here,
// after the copy, exactly the image the digest pins) must not pass its bytes off as checked.
TEST_F(UpdateServiceTest, TheDigestIsOfTheBytesTheDaemonCopiedNotOfTheFileLeftBehind) {
  const std::string served = "not the pinned image";
  LoopbackHttpServer http(served);
  host.behind_the_copier = [](const std::string& path) { WriteFile(path, "the new image", 0600); };
  auto hasher = digest::Sha256Hasher::Load();
  ASSERT_TRUE(hasher) << hasher.error().text;
  hasher->Update(std::span(reinterpret_cast<const std::uint8_t*>(served.data()), served.size()));
  const std::string copied = digest::HexText(hasher->Finish());
  Server server = MakeServer();
  UpdateRequest request;
  request.set_image_url(http.Url("/image.img") + "#sha256=" + kImageDigest);

  auto response = server.Update(rpc::CallContext{}, request);

  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().text,
            "image digest mismatch: want sha256:" + std::string(kImageDigest) + ", got sha256:" + copied);
  EXPECT_FALSE(Exists(layout.download_path));
  ExpectNothingInstalled();
}

TEST_F(UpdateServiceTest, TheImageDigestDecidesWhetherTheImageIsInstalled) {
  const std::string wrong(64, '0');
  std::string upper = kImageDigest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string fragment;
    std::optional<std::string> error;  // nullopt: installed
  };
  for (const Case& c : {
           Case{std::string("#sha256=") + kImageDigest, std::nullopt},
           Case{"#sha256=" + upper, std::nullopt},
           Case{"#sha256=" + wrong,
                "image digest mismatch: want sha256:" + wrong + ", got sha256:" + std::string(kImageDigest)},
           Case{"#sha256=" + std::string(kImageDigest).replace(0, 1, "b"),
                "image digest mismatch: want sha256:b" + std::string(kImageDigest + 1) + ", got sha256:" +
                    std::string(kImageDigest)},
           // The same key, spelt otherwise, still pins the image.
           Case{"#SHA256=" + wrong, "image digest mismatch: want sha256:" + wrong + ", got sha256:" + std::string(kImageDigest)},
           Case{"#sha%32%35%36=" + wrong,
                "image digest mismatch: want sha256:" + wrong + ", got sha256:" + std::string(kImageDigest)},
           // Any other fragment is no digest.
           Case{"#page=2", std::nullopt},
           Case{"#top", std::nullopt},
       }) {
    SCOPED_TRACE(c.fragment);
    WriteFile(layout.slot_b, "old slot B");
    std::filesystem::remove(dir / "grub.calls");
    std::filesystem::remove(dir / "lsblk.calls");
    LoopbackHttpServer http("the new image");
    Server server = MakeServer();
    UpdateRequest request;
    request.set_image_url(http.Url("/image.img") + c.fragment);

    auto response = server.Update(rpc::CallContext{}, request);

    EXPECT_FALSE(Exists(layout.download_path));
    if (!c.error) {
      ASSERT_TRUE(response.has_value()) << response.error().text;
      EXPECT_EQ(ReadFile(layout.slot_b), "the new image");
      continue;
    }
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(rpc::StatusFromError(response.error()).code, base::StatusCode::kUnknown);
    EXPECT_EQ(response.error().text, *c.error);
    EXPECT_EQ(http.requests(), 1);
    ExpectNothingInstalled();
  }
}

// A pending trial means one slot never proved itself. The update is refused before the image is
// fetched or any command runs, with a text that says which slot and how to end the trial.
TEST_F(UpdateServiceTest, APendingTrialRefusesTheUpdateBeforeAnythingIsDownloaded) {
  LoopbackHttpServer http("the new image");
  const std::string url = "http://127.0.0.1:" + std::to_string(http.port()) + "/image.img";
  const std::string long_title(220, 't');  // tessald_good then starts at byte 509
  struct Case {
    const char* name;
    const char* running;  // the slot file / is mounted from
    std::string grubenv;  // NAME=VALUE lines; "-": no block at all
    std::string refusal;  // empty: the update goes ahead
  };
  const Case cases[] = {
      {"running B on trial, not blessed", "sda3", "saved_entry=B\ntessald_trial=B\ntessald_tries=2\ntessald_good=A\n",
       "refusing to update: slot B is running on trial and is not yet blessed (bless it with \"tessalctl bless\", or "
       "restart to fall back to A)"},
      {"the slot to write has a trial pending", "sda2",
       "saved_entry=B\ntessald_trial=B\ntessald_tries=2\ntessald_good=A\n",
       "refusing to update: slot B still has a trial pending while slot A runs (end it with \"tessalctl end-trial\", "
       "which keeps slot A as the boot default and the last good slot)"},
      {"a damaged block", "sda2", "garbage",
       "refusing to update: cannot read the boot state: " + (dir / "grubenv") +
           " is not a GRUB environment block: no GRUB environment block header"},
      // An earlier writer left the state across the first sector's end: the switch could tear.
      {"a switch that could tear", "sda3",
       "saved_entry=B\nprev_saved_entry=" + long_title + "\nnext_entry=" + long_title + "\ntessald_good=B\n",
       "refusing to update: the boot default cannot be switched safely: write " + (dir / "grubenv") +
           ": refused, as a power cut during it could leave a boot state that is neither the old one nor the new one "
           "(the block's other variables reach past its first 512 bytes; remove those GRUB does not need with "
           "grub-editenv)"},
      {"no trial", "sda3", "saved_entry=B\ntessald_good=B\ntessald_failed=A\n", ""},
      {"no block yet", "sda2", "-", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.events.clear();
    std::filesystem::remove(dir / "grubenv");
    if (c.grubenv == "garbage") {
      WriteFile(layout.grubenv, std::string(1024, 'x'));
    } else if (c.grubenv != "-") {
      std::string bytes = "# GRUB Environment Block\n" + c.grubenv;
      bytes.resize(1024, '#');
      WriteFile(layout.grubenv, bytes);
    }
    WriteFile(layout.mountinfo, "22 1 8:3 / / rw - ext4 " + (dir / c.running) + " rw\n");
    FakeLsblk(std::string(c.running) == "sda3" ? "\n" : "/\n");
    Server server = MakeServer();
    UpdateRequest request;
    request.set_image_url(url);
    auto response = server.Update(rpc::CallContext{}, request);
    if (c.refusal.empty()) {
      EXPECT_TRUE(response.has_value()) << response.error().text;
      continue;
    }
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(rpc::StatusFromError(response.error()).code, base::StatusCode::kUnknown);
    EXPECT_EQ(response.error().text, c.refusal);
    EXPECT_EQ(host.events, std::vector<std::string>{"log start to update to imageURL " + url});
    EXPECT_FALSE(Exists(layout.download_path));
    ExpectNothingInstalled();
  }
}

TEST_F(UpdateServiceTest, AMalformedDigestFailsBeforeAnythingIsDownloaded) {
  LoopbackHttpServer http("the new image");
  const std::string base = "http://user:secret@127.0.0.1:" + std::to_string(http.port()) + "/image.img";
  for (const std::string& value : std::vector<std::string>{"", "abc", std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                                  std::string(kImageDigest) + "\n", "\"quoted\"" + std::string(56, 'a')}) {
    SCOPED_TRACE(value);
    host.events.clear();
    Server server = MakeServer();
    UpdateRequest request;
    request.set_image_url(base + "#sha256=" + value);
    const std::string want = "invalid image digest " + base::QuoteText(value) + ": want 64 hexadecimal digits";

    auto answered = server.AnswerUpdateAtOnce(rpc::CallContext{}, request);
    ASSERT_TRUE(answered.has_value());
    ASSERT_FALSE(answered->has_value());
    EXPECT_EQ(answered->error().text, want);
    auto response = server.Update(rpc::CallContext{}, request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(rpc::StatusFromError(response.error()).code, base::StatusCode::kUnknown);
    EXPECT_EQ(response.error().text, want);

    EXPECT_EQ(http.requests(), 0);
    EXPECT_FALSE(Exists(layout.download_path));
    ASSERT_EQ(host.log_lines.size(), 2u);
    EXPECT_EQ(host.log_lines[1].find("secret"), std::string::npos) << host.log_lines[1];
    host.log_lines.clear();
  }
}

// A key that names another hash algorithm would otherwise be ignored, and the image installed
// unchecked: it is refused before anything is downloaded.
TEST_F(UpdateServiceTest, ADigestOfAnotherAlgorithmIsRefusedBeforeAnythingIsDownloaded) {
  LoopbackHttpServer http("the new image");
  const std::string wrong(64, '0');
  for (const std::string key : {"sha-256", "sha512", "MD5", "blake2b"}) {
    SCOPED_TRACE(key);
    Server server = MakeServer();
    UpdateRequest request;
    request.set_image_url(http.Url("/image.img") + "#" + key + "=" + wrong);
    auto response = server.Update(rpc::CallContext{}, request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().text,
              "unsupported image digest " + base::QuoteText(key) + ": use sha256=<64 hexadecimal digits>");
    EXPECT_EQ(http.requests(), 0);
    ExpectNothingInstalled();
  }
}

// A machine whose updates must be signed: a vendor key among the trusted keys, and a server
// that has the image and, beside it, the vendor's signature of it.
class SignedUpdateTest : public UpdateServiceTest {
 protected:
  void SetUp() override {
    UpdateServiceTest::SetUp();
    std::filesystem::create_directory(dir / "made");
    vendor = MakeMinisignKey(dir / "made", "vendor");
    other = MakeMinisignKey(dir / "made", "other");
    std::filesystem::create_directory(layout.trusted_keys);
    std::filesystem::copy_file(vendor.public_key, layout.trusted_keys + "/vendor.pub");
    image = WriteFile(dir / "made/image.img", "the new image");
    http.Route("/image.img", "the new image");
    http.Route("/image.img.minisig", MinisignSign(vendor, image, "release 7"));
  }

  std::expected<UpdateResponse, base::Error> UpdateTo(const std::string& url) {
    Server server = MakeServer();
    UpdateRequest request;
    request.set_image_url(url);
    return server.Update(rpc::CallContext{}, request);
  }

  MinisignKey vendor;
  MinisignKey other;
  std::string image;
  LoopbackHttpServer http{"not routed", 404};
};

TEST_F(SignedUpdateTest, ASignedImageIsFetchedAfterItsSignatureCheckedAndInstalled) {
  const std::string url = http.Url("/image.img");
  auto response = UpdateTo(url);

  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(ReadFile(layout.slot_b), "the new image");
  EXPECT_EQ(http.paths(), (std::vector<std::string>{"/image.img.minisig", "/image.img"}));
  const std::vector<std::string> expected = {
      "log start to update to imageURL " + url,
      "fetch " + url + ".minisig into memory, at most 4096 bytes",
      "log the image's signature names no version: installed without a downgrade check",
      "fetch " + url + " to " + layout.download_path + " stalling after 60000ms",
      "log image signed by key " + vendor.id + " (" + layout.trusted_keys + "/vendor.pub), trusted comment: release 7",
      "run lsblk [-no MOUNTPOINT " + layout.slot_a + "]",
      "log " + layout.slot_a + " mounted on /",
      "log side is " + layout.slot_b,
      "run dd [if=" + layout.download_path + " of=" + layout.slot_b + " bs=8M]",
      "flush " + layout.slot_b,
      "run grub2-set-default [B]",
      "flush all",
  };
  EXPECT_EQ(host.events, expected);
}

// Every refusal: status 2 with its text, no command run, the image file gone. A signature that
// is missing or bad is refused before the image is asked for.
TEST_F(SignedUpdateTest, EachRefusalNamesItsCauseAndInstallsNothing) {
  const std::string good = MinisignSign(vendor, image, "release 7");
  std::string tampered = good;
  tampered.replace(tampered.find("release 7"), 9, "release 8");
  struct Case {
    const char* name;
    std::string signature;  // "-": none there (404)
    std::string image;      // what the server sends as the image
    std::string error;
    bool image_fetched;
  };
  const Case cases[] = {
      {"no signature", "-", "the new image",
       "image signature: cannot fetch <signature URL>: unexpected HTTP status 404 Test", false},
      {"signed by a key that is not trusted", MinisignSign(other, image, "release 7"), "the new image",
       "image signature: key " + other.id + " is not trusted", false},
      {"trusted comment changed", tampered, "the new image",
       "image signature: the trusted comment is not signed by key " + vendor.id, false},
      {"legacy signature", MinisignSign(vendor, image, "release 7", /*legacy=*/true), "the new image",
       "image signature: key " + vendor.id +
           " made a legacy signature (algorithm Ed), which would need the whole image in memory to check: sign the "
           "image with a current minisign (minisign -S, without -l)",
       false},
      {"malformed", "<html>Moved</html>", "the new image",
       "image signature: malformed signature file: line 1: does not start with \"untrusted comment: \"", false},
      {"oversized", good + std::string(5000, '\n'), "the new image",
       "image signature: malformed signature file: larger than 4096 bytes", false},
      {"image changed by one byte", good, "the new imagE",
       "image signature mismatch: the image is not what key " + vendor.id + " signed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer server("not routed", 404);
    server.Route("/image.img", c.image);
    if (c.signature != "-") server.Route("/image.img.minisig", c.signature);
    // An image an earlier update left behind goes too.
    WriteFile(layout.download_path, "an earlier image");
    host.events.clear();

    auto response = UpdateTo(server.Url("/image.img"));

    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(rpc::StatusFromError(response.error()).code, base::StatusCode::kUnknown);
    std::string error = c.error;
    if (const size_t at = error.find("<signature URL>"); at != std::string::npos) {
      error.replace(at, 15, server.Url("/image.img.minisig"));
    }
    EXPECT_EQ(response.error().text, error);
    std::vector<std::string> paths = {"/image.img.minisig"};
    if (c.image_fetched) paths.push_back("/image.img");
    EXPECT_EQ(server.paths(), paths);
    EXPECT_FALSE(Exists(layout.download_path));
    ExpectNothingInstalled();
    EXPECT_EQ(std::ranges::count_if(host.events, [](const std::string& e) { return e.starts_with("run "); }), 0);
  }
}

// Without a usable key file, nothing changes; with a key file that cannot be used, nothing is
// trusted. The keys are read again for each update.
// The signature is checked over the bytes the daemon copied, not over a file a helper wrote
// itself with the signed image.
TEST_F(SignedUpdateTest, TheSignatureIsOverTheBytesTheDaemonCopiedNotOverTheFileLeftBehind) {
  http.Route("/image.img", "the new imagE");
  host.behind_the_copier = [this](const std::string& path) { WriteFile(path, ReadFile(image), 0600); };

  auto response = UpdateTo(http.Url("/image.img"));

  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().text, "image signature mismatch: the image is not what key " + vendor.id + " signed");
  EXPECT_FALSE(Exists(layout.download_path));
  ExpectNothingInstalled();
}

TEST_F(SignedUpdateTest, TheKeysOfTheMomentDecide) {
  const std::string url = http.Url("/image.img");
  const std::string unsigned_url = http.Url("/unsigned.img");
  http.Route("/unsigned.img", "the new image");
  struct Case {
    const char* name;
    std::function<void()> keys;
    std::string url;
    std::optional<std::string> error;  // nullopt: installed
    std::vector<std::string> paths;
  };
  const std::string key_dir = layout.trusted_keys;
  const Case cases[] = {
      {"no key directory", [&] { std::filesystem::remove_all(key_dir); }, unsigned_url, std::nullopt,
       {"/unsigned.img"}},
      {"no *.pub file",
       [&] {
         std::filesystem::create_directory(key_dir);
         std::filesystem::copy_file(vendor.public_key, key_dir + "/vendor.pub.old");
       },
       unsigned_url, std::nullopt, {"/unsigned.img"}},
      {"the vendor key added", [&] { std::filesystem::copy_file(vendor.public_key, key_dir + "/vendor.pub"); },
       unsigned_url,
       "image signature: cannot fetch " + unsigned_url + ".minisig: unexpected HTTP status 404 Test",
       {"/unsigned.img.minisig"}},
      {"the vendor key, signed", [] {}, url, std::nullopt, {"/image.img.minisig", "/image.img"}},
      {"the vendor key broken", [&] { WriteFile(key_dir + "/vendor.pub", "junk"); }, url,
       "image signature: key " + vendor.id + " is not trusted", {"/image.img.minisig"}},
      {"rotated to another key", [&] {
         std::filesystem::remove(key_dir + "/vendor.pub");
         std::filesystem::copy_file(other.public_key, key_dir + "/other.pub");
       },
       url, "image signature: key " + vendor.id + " is not trusted", {"/image.img.minisig"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.keys();
    const size_t before = http.paths().size();
    WriteFile(layout.slot_b, "old slot B");
    auto response = UpdateTo(c.url);
    const std::vector<std::string> paths = http.paths();
    EXPECT_EQ(std::vector<std::string>(paths.begin() + static_cast<std::ptrdiff_t>(before), paths.end()), c.paths);
    if (!c.error) {
      ASSERT_TRUE(response.has_value()) << response.error().text;
      EXPECT_EQ(ReadFile(layout.slot_b), "the new image");
      continue;
    }
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().text, *c.error);
    EXPECT_EQ(ReadFile(layout.slot_b), "old slot B");
  }
}

// The digest the URL pins is still checked, and its fragment never reaches the signature's URL.
TEST_F(SignedUpdateTest, APinnedDigestIsCheckedBesideTheSignature) {
  const std::string wrong(64, '0');
  struct Case { std::string fragment; std::optional<std::string> error; };
  for (const Case& c : {Case{std::string("#sha256=") + kImageDigest, std::nullopt},
                        Case{"#sha256=" + wrong, "image digest mismatch: want sha256:" + wrong + ", got sha256:" +
                                                     std::string(kImageDigest)}}) {
    SCOPED_TRACE(c.fragment);
    const size_t before = http.paths().size();
    auto response = UpdateTo(http.Url("/image.img") + c.fragment);
    const std::vector<std::string> paths = http.paths();
    EXPECT_EQ(std::vector<std::string>(paths.begin() + static_cast<std::ptrdiff_t>(before), paths.end()),
              (std::vector<std::string>{"/image.img.minisig", "/image.img"}));
    EXPECT_FALSE(Exists(layout.download_path));
    if (!c.error) {
      EXPECT_TRUE(response.has_value()) << response.error().text;
      continue;
    }
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().text, *c.error);
  }
}

// What the signature says of the image, against the running slot's record, the version asked for
// and the machine's kind: a refusal comes before the image is fetched, and writes nothing.
TEST_F(SignedUpdateTest, TheVersionsAndTheMachinesKindDecideBeforeTheDownload) {
  constexpr const char* kRecordA = "record A version ";  // prefix of a case's record: the version follows
  struct Case {
    const char* name;
    std::string record_a;  // the running slot's record file; "-": none, kRecordA + V: a whole one of V
    const char* comment;
    const char* asked;
    bool allow_downgrade;
    const char* machine;
    std::optional<std::string> error;  // nullopt: installed
    std::string log;                   // installed: a line the update logs
  };
  const Case cases[] = {
      {"newer, for this machine", std::string(kRecordA) + "2.4.1", "version=2.5.0 compatible=acme-gateway-x86", "",
       false, "acme-gateway-x86", std::nullopt, "image version 2.5.0, running version 2.4.1"},
      {"older", std::string(kRecordA) + "2.4.1", "version=2.3.0", "", false, "",
       "image version 2.3.0 is older than the running version 2.4.1 (to install it all the same, ask for it once: "
       "tessalctl update URL --version 2.3.0 --allow-downgrade)",
       ""},
      {"older, allowed for that version", std::string(kRecordA) + "2.4.1", "version=2.3.0", "2.3.0", true, "",
       std::nullopt, "downgrade from the running version 2.4.1 to 2.3.0 allowed for this update, as its caller asked"},
      {"another version asked for", std::string(kRecordA) + "2.4.1", "version=2.5.0", "2.6.0", false, "",
       "image signature: the image is version 2.5.0, but version 2.6.0 was asked for", ""},
      {"made for another machine", std::string(kRecordA) + "2.4.1", "version=2.5.0 compatible=acme-gateway-arm64", "",
       false, "acme-gateway-x86", "image is for \"acme-gateway-arm64\", this machine is \"acme-gateway-x86\"", ""},
      {"no record of the running slot", "-", "version=2.3.0", "", false, "", std::nullopt,
       "image version 2.3.0; slot A has no record: installed without a downgrade check"},
      {"a torn record of the running slot", "tessald slot record 1\nversion=9.0\nurl=", "version=2.3.0", "", false, "",
       std::nullopt,
       "image version 2.3.0; slot record <records>/slot-A: the last line is cut short: installed without a downgrade "
       "check"},
      {"a comment naming the version twice", std::string(kRecordA) + "2.4.1", "version=2.5.0 version=2.3.0", "", false,
       "", "image signature: the trusted comment names version= twice", ""},
  };
  WriteFile(layout.mountinfo, "22 1 8:3 / / rw - ext4 " + layout.slot_a + " rw\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(layout.records_dir);
    if (c.record_a.starts_with(kRecordA)) {
      ASSERT_TRUE(records::WriteSlotRecord(layout.records_dir, "A",
                                           {.version = c.record_a.substr(std::string_view(kRecordA).size()),
                                            .url = "http://h/old.img", .sha256 = std::string(64, '0'),
                                            .key_id = vendor.id, .time = "2026-01-01T00:00:00Z"})
                      .has_value());
    } else if (c.record_a != "-") {
      std::filesystem::create_directory(layout.records_dir);
      WriteFile(layout.records_dir + "/slot-A", c.record_a);
    }
    std::filesystem::create_directories(layout.records_dir);
    const std::string record_b = WriteFile(layout.records_dir + "/slot-B", "what slot B held");
    WriteFile(layout.slot_b, "old slot B");
    std::filesystem::remove(dir / "lsblk.calls");
    std::filesystem::remove(dir / "grub.calls");
    layout.compatible = c.machine;
    LoopbackHttpServer server("not routed", 404);
    server.Route("/image.img", "the new image");
    server.Route("/image.img.minisig", MinisignSign(vendor, image, c.comment));
    host.events.clear();
    Server update = MakeServer();
    UpdateRequest request;
    request.set_image_url(server.Url("/image.img"));
    request.set_version(c.asked);
    request.set_allow_downgrade(c.allow_downgrade);
    const auto before = std::chrono::system_clock::now();

    auto response = update.Update(rpc::CallContext{}, request);

    if (c.error) {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error().text, *c.error);
      EXPECT_EQ(server.paths(), std::vector<std::string>{"/image.img.minisig"});
      EXPECT_FALSE(Exists(layout.download_path));
      ExpectNothingInstalled();
      EXPECT_EQ(ReadFile(record_b), "what slot B held");
      continue;
    }
    ASSERT_TRUE(response.has_value()) << response.error().text;
    EXPECT_EQ(ReadFile(layout.slot_b), "the new image");
    std::string log = c.log;
    if (const size_t at = log.find("<records>"); at != std::string::npos) log.replace(at, 9, layout.records_dir);
    EXPECT_NE(std::ranges::find(host.events, "log " + log), host.events.end()) << testing::PrintToString(host.events);
    auto recorded = records::ReadSlotRecord(layout.records_dir, "B");
    ASSERT_TRUE(recorded.has_value() && recorded->has_value());
    const records::SlotRecord& b = **recorded;
    EXPECT_EQ(b.version, std::string(c.comment).substr(8, 5));
    EXPECT_EQ(b.url, server.Url("/image.img"));
    EXPECT_EQ(b.sha256, kImageDigest);
    EXPECT_EQ(b.key_id, vendor.id);
    EXPECT_GE(b.time, records::Rfc3339Utc(before));
    EXPECT_LE(b.time, records::Rfc3339Utc(std::chrono::system_clock::now()));
  }
}

// A slot's record goes before its first byte is written and comes back only once all of them are
// flushed: a write that fails leaves no record, a switch that fails leaves the new one.
TEST_F(SignedUpdateTest, TheRecordFollowsTheBytesInTheSlot) {
  const std::string record_b = layout.records_dir + "/slot-B";
  std::filesystem::create_directory(layout.records_dir);
  {
    WriteFile(record_b, "what slot B held");
    std::filesystem::remove(dir / "bin/dd");
    WriteFile(dir / "bin/dd", "#!/bin/sh\nexit 1\n", 0755);
    auto response = UpdateTo(http.Url("/image.img"));
    ASSERT_FALSE(response.has_value());
    EXPECT_FALSE(Exists(record_b));
  }
  {
    WriteFile(record_b, "what slot B held");
    std::filesystem::remove(dir / "bin/dd");
    std::filesystem::create_symlink(RealDd(), dir / "bin/dd");
    FakeGrub(1);
    auto response = UpdateTo(http.Url("/image.img"));
    ASSERT_FALSE(response.has_value());
    auto recorded = records::ReadSlotRecord(layout.records_dir, "B");
    ASSERT_TRUE(recorded.has_value() && recorded->has_value()) << ReadFile(record_b);
    EXPECT_EQ((*recorded)->sha256, kImageDigest);
    EXPECT_EQ((*recorded)->version, std::nullopt);
  }
}

TEST_F(SignedUpdateTest, TheStateShowsTheSignatureCheckAsVerifying) {
  const auto hub = std::make_shared<StatusHub>();
  const auto watcher = std::make_shared<StateLog>();
  const auto hold = hub->Watch(rpc::CallContext{}, WatchRequest{}, watcher);
  ASSERT_TRUE(hold.has_value());
  Server server(layout, host, /*disableReboot=*/true, hub);
  UpdateRequest request;
  request.set_image_url(http.Url("/image.img"));
  auto response = server.Update(rpc::CallContext{}, request);
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(Phases(watcher->states()),
            (std::vector<std::string>{"IDLE", "DOWNLOADING", "DOWNLOADING 13/13", "VERIFYING", "WRITING 0/13",
                                      "WRITING 13/13", "FLUSHING", "SWITCHING", "RESTARTING", "IDLE"}));
}

// The real restart is exercised end to end only, where the daemon runs in a PID namespace.
TEST(Reboot, FlushesLogsAndRestartsAndReportsARefusal) {
  RecordingHost host;
  Server server(Layout{}, host, /*disableReboot=*/false);
  auto restarted = server.reboot();
  ASSERT_FALSE(restarted.has_value());
  EXPECT_EQ(restarted.error().text, "operation not permitted");
  EXPECT_EQ(host.events, (std::vector<std::string>{"flush all", "log rebooting", "restart"}));
}

TEST(Reboot, DisabledRestartOnlyFlushes) {
  RecordingHost host;
  Server server(Layout{}, host, /*disableReboot=*/true);
  EXPECT_TRUE(server.reboot().has_value());
  EXPECT_EQ(host.events, std::vector<std::string>{"flush all"});
}

}  // namespace
}  // namespace agent
