// Cancelling an update (Server::Cancel) in each of its phases. The host's download and the slot
// write are programs the test writes, run by the real runner under the update's stopper, so a
// cancel stops real processes and the test sees whether any of them, or a child of theirs,
// survived; the slot's flush and the boot switch can be held at their start.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "agent/server/server.h"
#include "digest/sha256.h"
#include "http/redact.h"
#include "net/listener.h"
#include "rpc/client_connection.h"
#include "rpc/server.h"
#include "rpc/status.h"
#include "support/files.h"
#include "support/layout_in.h"
#include "support/scoped_env.h"
#include "support/subreaper.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

using std::chrono::seconds;

constexpr seconds kPatience(10);

// A point in the update that the test can hold it at while it is closed. Bounded: a gate left
// closed by a failing test lets the update pass after a while.
class Gate {
 public:
  void Close() {
    const std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    const std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Called by the update: waits while the gate is closed.
  void Pass() {
    std::unique_lock lock(mu_);
    reached_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, 3 * kPatience, [this] { return open_; });
  }
  // Waits until the update has reached the gate; true if it did.
  bool WaitReached() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kPatience, [this] { return reached_; });
  }
  bool reached() {
    const std::lock_guard lock(mu_);
    return reached_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = true;
  bool reached_ = false;
};

// The host: commands from PATH (the test's fakes), the download by the program `fetch` (run as
// "fetch URL PATH"), both under the update's stopper; the slot's flush and the boot switch pass a
// gate each; log lines are kept. Thread-safe where the test and the update meet.
class ProgramHost final : public Host {
 public:
  process::Outcome Run(const std::string& name, const std::vector<std::string>& args) override {
    if (name == "grub2-set-default") switch_gate.Pass();
    return process::Run(name, args);
  }
  process::Outcome RunObserved(const std::string& name, const std::vector<std::string>& args,
                               const std::function<void(pid_t)>& tick, process::Stopper* stop) override {
    return process::Run(name, args,
                        process::Observer{.tick = tick, .interval = std::chrono::milliseconds(10), .stop = stop});
  }
  std::expected<FetchedImage, base::Error> Fetch(const std::string& url, const std::string& path,
                                                 std::chrono::milliseconds, ImageHashes hashes, const ProgressSink&,
                                                 process::Stopper* stop) override {
    process::Observer observer;
    observer.stop = stop;
    process::Outcome fetched = process::Run("fetch", {url, path}, observer);
    if (fetched.failure) return base::Fail("fetch: " + fetched.failure->text);
    FetchedImage image{path, std::nullopt, std::nullopt};
    if (hashes.sha256) {
      auto sha256 = digest::Sha256OfFile(path);
      if (!sha256) return std::unexpected(sha256.error());
      image.sha256 = *sha256;
    }
    return image;
  }
  std::expected<std::string, base::Error> FetchBody(const std::string&, size_t, std::chrono::milliseconds,
                                                    process::Stopper*) override {
    return base::Fail("no signature here");
  }
  void Log(const std::string& message) override {
    const std::lock_guard lock(mu_);
    log_lines_.push_back(message);
    logged_.notify_all();
  }
  std::expected<void, base::Error> FlushFile(const std::string&) override {
    flush_gate.Pass();
    return {};
  }
  void FlushAll() override {}
  base::Error Restart() override { return base::Error("operation not permitted"); }

  // Waits until a line starting with `start` was logged; that line, or nullopt.
  std::optional<std::string> WaitForLog(const std::string& start) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    logged_.wait_for(lock, kPatience, [&] {
      for (const std::string& line : log_lines_) {
        if (line.starts_with(start)) found = line;
      }
      return found.has_value();
    });
    return found;
  }

  Gate flush_gate;
  Gate switch_gate;

 private:
  std::mutex mu_;
  std::condition_variable logged_;
  std::vector<std::string> log_lines_;  // guarded by mu_
};

// A watcher of the daemon's state that can hold the update in a phase: `on_state` runs on the
// update's thread for every state the hub sends.
class StateHook : public rpc::ServerStream {
 public:
  explicit StateHook(std::function<void(const State&)> on_state) : on_state_(std::move(on_state)) {}
  bool Publish(const google::protobuf::MessageLite& message) override {
    on_state_(static_cast<const State&>(message));
    return true;
  }
  void Finish(std::optional<base::Error>) override {}

 private:
  std::function<void(const State&)> on_state_;
};

// The pid a program wrote to `path`, waiting for it; 0 when none came.
pid_t PidFrom(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t pid = 0;
    std::ifstream(path) >> pid;
    if (pid > 0) return pid;
    ::usleep(1000);
  }
  return 0;
}

// Whether the process `pid`, a child of this one (as orphans are of a subreaper), was killed:
// waits for it to end, and kills it if it does not.
bool WasKilled(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return false;
    }
    ::usleep(1000);
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// The update's image, and the URL it comes from: pinned, so every update is verified, and with a
// password, which no answer may show.
constexpr const char* kImage = "the new image";
constexpr const char* kImageDigest = "a36441dc7f9732ec1fad1f9a3e1855723e93d9dacdbaf3d27c6b16269adda2c5";
const std::string kUrl = std::string("http://admin:s3cret@127.0.0.1:9/image.img#sha256=") + kImageDigest;

const rpc::PeerCredentials kCaller{.pid = 4242, .uid = 0, .gid = 0};

// A machine in a temp dir: slot files, fake lsblk (slot A runs), grub2-set-default, fetch and dd
// first on PATH; the update's programs leave their pid and their child's where the test finds them.
class CancelTest : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir / "bin");
    WriteFile(dir / "sda2", "old slot A");
    WriteFile(dir / "sda3", "old slot B");
    WriteFile(dir / "bin/lsblk", "#!/bin/sh\necho /\n", 0755);
    // The mount table shows slot A at /: an update needs the running slot told.
    WriteFile(dir / "mountinfo", "22 1 8:2 / / rw - ext4 " + (dir / "sda2") + " rw\n");
    WriteFile(dir / "bin/grub2-set-default", "#!/bin/sh\necho \"$@\" >> " + (dir / "grub.calls") + "\n", 0755);
    FakeFetch(false);
    FakeDd(false);
    path_.emplace(std::initializer_list<std::pair<const char*, const char*>>{{"PATH", (dir / "bin").c_str()}});
    layout = LayoutIn(dir);
  }

  // The machine's own `name`: PATH holds only the fakes.
  static std::string RealProgram(const std::string& name) {
    for (const std::string directory : {"/usr/bin/", "/bin/"}) {
      if (::access((directory + name).c_str(), X_OK) == 0) return directory + name;
    }
    return name;
  }

  // A program that, when `hold`, starts a child that sleeps, leaves both pids in <name>.pid and
  // <name>.child and waits for it.
  std::string HoldingTail(const std::string& name, bool hold) {
    if (!hold) return "";
    return RealProgram("sleep") + " 60 &\necho $! > " + (dir / (name + ".child")) + "\necho $$ > " +
           (dir / (name + ".pid")) + "\nwait\n";
  }

  // fetch URL PATH: writes the image, then holds when asked.
  void FakeFetch(bool hold) {
    WriteFile(dir / "bin/fetch",
              "#!/bin/sh\nprintf '" + std::string(kImage) + "' > \"$2\"\n" + HoldingTail("fetch", hold), 0755);
  }

  // dd: writes a part of the image onto of=, then holds when asked; the machine's dd otherwise.
  void FakeDd(bool hold) {
    std::filesystem::remove(dir / "bin/dd");
    if (!hold) {
      std::filesystem::create_symlink(RealProgram("dd"), dir / "bin/dd");
      return;
    }
    WriteFile(dir / "bin/dd",
              "#!/bin/sh\nfor a; do case \"$a\" in of=*) out=\"${a#of=}\";; esac; done\nprintf 'the new' > \"$out\"\n" +
                  HoldingTail("dd", true),
              0755);
  }

  // An update of kUrl started on a thread of its own.
  std::future<std::expected<UpdateResponse, base::Error>> StartUpdate(Server& server) {
    return std::async(std::launch::async, [&server] {
      UpdateRequest request;
      request.set_image_url(kUrl);
      return server.Update(rpc::CallContext{}, request);
    });
  }

  static std::future<std::expected<CancelResponse, base::Error>> StartCancel(
      Server& server, std::optional<rpc::PeerCredentials> peer) {
    return std::async(std::launch::async, [&server, peer] {
      return server.Cancel(rpc::CallContext(std::nullopt, peer), CancelRequest{});
    });
  }

  TempDir dir;
  Layout layout;
  ProgramHost host;

 private:
  std::optional<ScopedEnv> path_;
};

std::pair<base::StatusCode, std::string> StatusOf(const base::Error& error) {
  const rpc::Status status = rpc::StatusFromError(error);
  return {status.code, status.message};
}

TEST_F(CancelTest, ACancelStopsTheUpdateInEachPhaseBeforeTheSwitch) {
  enum class Hold { kFetch, kVerify, kDd, kFlush };
  struct Case {
    const char* name;
    Hold hold;
    const char* phase;
    std::optional<rpc::PeerCredentials> peer;
    std::string by;
  };
  const Case cases[] = {
      {"downloading", Hold::kFetch, "downloading", kCaller, "uid 0 pid 4242"},
      {"verifying", Hold::kVerify, "verifying", rpc::PeerCredentials{.pid = 77, .uid = 1000, .gid = 100},
       "uid 1000 pid 77"},
      {"writing the slot", Hold::kDd, "writing", std::nullopt, "an unknown caller"},
      {"flushing the slot", Hold::kFlush, "flushing", kCaller, "uid 0 pid 4242"},
  };
  const std::string masked = http::RedactPassword(kUrl);
  ASSERT_EQ(masked.find("s3cret"), std::string::npos);
  ScopedSubreaper reaper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramHost fresh;  // a log and gates of its own for each
    FakeFetch(c.hold == Hold::kFetch);
    FakeDd(c.hold == Hold::kDd);
    WriteFile(dir / "sda3", "old slot B");
    for (const char* file : {"grub.calls", "fetch.pid", "fetch.child", "dd.pid", "dd.child"}) {
      std::filesystem::remove(dir / file);
    }
    if (c.hold == Hold::kFlush) fresh.flush_gate.Close();
    // Verifying takes no time: a watcher holds the update there (the hub tells it on the update's
    // thread) until the cancel is under way.
    Gate verify_gate;
    if (c.hold == Hold::kVerify) verify_gate.Close();
    const auto hub = std::make_shared<StatusHub>();
    const auto hook = std::make_shared<StateHook>([&](const State& state) {
      if (state.phase() == State::VERIFYING) verify_gate.Pass();
    });
    const auto watching = hub->Watch(rpc::CallContext{}, WatchRequest{}, hook);
    Server server(layout, fresh, /*disableReboot=*/true, hub);

    auto update = StartUpdate(server);
    pid_t program = 0, child = 0;
    switch (c.hold) {
      case Hold::kFetch:
      case Hold::kDd: {
        const std::string name = c.hold == Hold::kFetch ? "fetch" : "dd";
        program = PidFrom(dir / (name + ".pid"));
        child = PidFrom(dir / (name + ".child"));
        ASSERT_GT(program, 0) << name << " never held";
        ASSERT_GT(child, 0);
        break;
      }
      case Hold::kVerify:
        ASSERT_TRUE(verify_gate.WaitReached());
        break;
      case Hold::kFlush:
        ASSERT_TRUE(fresh.flush_gate.WaitReached());
        break;
    }
    auto cancel = StartCancel(server, c.peer);
    const std::optional<std::string> logged = fresh.WaitForLog("update to ");
    verify_gate.Open();
    fresh.flush_gate.Open();
    auto cancelled = cancel.get();
    auto updated = update.get();

    ASSERT_TRUE(cancelled.has_value()) << cancelled.error().text;
    EXPECT_EQ(cancelled->image_url(), masked);
    EXPECT_EQ(cancelled->phase(), c.phase);
    EXPECT_TRUE(cancelled->stopped());
    EXPECT_EQ(logged, "update to " + masked + " cancelled by " + c.by + ": stopping it");
    ASSERT_FALSE(updated.has_value());
    EXPECT_EQ(StatusOf(updated.error()), std::make_pair(base::StatusCode::kCancelled, "update cancelled by " + c.by));
    // The program and the child it started are gone, the image removed, the boot default untouched.
    if (c.hold == Hold::kFetch || c.hold == Hold::kDd) {
      EXPECT_TRUE(WasKilled(child)) << "the child of the stopped program survived";
      EXPECT_NE(::kill(program, 0), 0) << "the stopped program survived";
    }
    EXPECT_FALSE(Exists(layout.download_path));
    EXPECT_FALSE(Exists(dir / "grub.calls"));
    EXPECT_EQ(ReadFile(layout.slot_a), "old slot A");
    // The live state names the cancel as the last outcome.
    const State state = hub->Current();
    EXPECT_EQ(state.phase(), State::IDLE);
    EXPECT_EQ(state.last_outcome().code(), static_cast<int32_t>(base::StatusCode::kCancelled));
    EXPECT_EQ(state.last_outcome().status(), "update cancelled by " + c.by);
    EXPECT_EQ(state.last_outcome().image_url(), masked);
  }
}

TEST_F(CancelTest, NothingRunningAndACancelAlreadyUnderWayAreRefused) {
  Server server(layout, host, /*disableReboot=*/true);
  const std::pair<base::StatusCode, std::string> nothing{base::StatusCode::kFailedPrecondition, "no update is running"};
  auto idle = server.Cancel(rpc::CallContext(std::nullopt, kCaller), CancelRequest{});
  ASSERT_FALSE(idle.has_value());
  EXPECT_EQ(StatusOf(idle.error()), nothing);

  // The first cancel waits while the update is held in its flush; a second one meanwhile.
  host.flush_gate.Close();
  auto update = StartUpdate(server);
  ASSERT_TRUE(host.flush_gate.WaitReached());
  auto first = StartCancel(server, kCaller);
  ASSERT_TRUE(host.WaitForLog("update to "));
  auto second = server.Cancel(rpc::CallContext(std::nullopt, rpc::PeerCredentials{.pid = 9, .uid = 0, .gid = 0}),
                              CancelRequest{});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(StatusOf(second.error()),
            std::make_pair(base::StatusCode::kFailedPrecondition,
                           std::string("the update is already being cancelled by uid 0 pid 4242")));
  host.flush_gate.Open();
  EXPECT_TRUE(first.get().has_value());
  auto updated = update.get();
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().text, "update cancelled by uid 0 pid 4242");

  // Once it has ended, a cancel finds nothing to stop.
  auto after = server.Cancel(rpc::CallContext(std::nullopt, kCaller), CancelRequest{});
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(StatusOf(after.error()), nothing);
  EXPECT_FALSE(Exists(dir / "grub.calls"));
}

TEST_F(CancelTest, ACancelThatOutlastsItsPatienceSaysTheUpdateIsStillStopping) {
  layout.cancel_patience = std::chrono::milliseconds(0);
  const auto hub = std::make_shared<StatusHub>();
  Server server(layout, host, /*disableReboot=*/true, hub);
  host.flush_gate.Close();
  auto update = StartUpdate(server);
  ASSERT_TRUE(host.flush_gate.WaitReached());

  auto cancelled = server.Cancel(rpc::CallContext(std::nullopt, kCaller), CancelRequest{});
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().text;
  EXPECT_FALSE(cancelled->stopped());
  EXPECT_EQ(cancelled->phase(), "flushing");
  // It ends all the same, cancelled, and the switch never starts.
  host.flush_gate.Open();
  auto updated = update.get();
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(rpc::StatusFromError(updated.error()).code, base::StatusCode::kCancelled);
  EXPECT_FALSE(Exists(dir / "grub.calls"));
  EXPECT_FALSE(Exists(layout.download_path));
}

TEST_F(CancelTest, OnceTheSwitchHasStartedACancelIsRefusedAndTheUpdateGoesOn) {
  Server server(layout, host, /*disableReboot=*/true);
  host.switch_gate.Close();
  auto update = StartUpdate(server);
  ASSERT_TRUE(host.switch_gate.WaitReached());

  auto refused = server.Cancel(rpc::CallContext(std::nullopt, kCaller), CancelRequest{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(StatusOf(refused.error()),
            std::make_pair(base::StatusCode::kAborted,
                           std::string("too late to cancel: the boot switch has started, and the update goes on")));
  host.switch_gate.Open();
  auto updated = update.get();
  ASSERT_TRUE(updated.has_value()) << updated.error().text;
  EXPECT_EQ(ReadFile(dir / "grub.calls"), "B\n");
  EXPECT_EQ(ReadFile(layout.slot_b), kImage);
}

// A cancel released together with the update's last step before the switch, many times: either
// the cancel wins, the update ends Cancelled and the boot default never moves; or the switch wins,
// the cancel is refused and the update goes on to switch. Never both, never neither.
TEST_F(CancelTest, ACancelRacingTheSwitchNeverLeavesACancelledUpdateWithAMovedBootDefault) {
  int cancels_won = 0, switches_won = 0;
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ProgramHost fresh;
    std::filesystem::remove(dir / "grub.calls");
    fresh.flush_gate.Close();
    Server server(layout, fresh, /*disableReboot=*/true);
    auto update = StartUpdate(server);
    ASSERT_TRUE(fresh.flush_gate.WaitReached());

    std::atomic<int> ready = 0;
    auto cancel = std::async(std::launch::async, [&] {
      ++ready;
      while (ready < 2) {
      }
      return server.Cancel(rpc::CallContext(std::nullopt, kCaller), CancelRequest{});
    });
    ++ready;
    while (ready < 2) {
    }
    fresh.flush_gate.Open();
    auto cancelled = cancel.get();
    auto updated = update.get();

    if (cancelled) {
      ++cancels_won;
      ASSERT_FALSE(updated.has_value());
      EXPECT_EQ(rpc::StatusFromError(updated.error()).code, base::StatusCode::kCancelled);
      EXPECT_FALSE(fresh.switch_gate.reached());
      ASSERT_FALSE(Exists(dir / "grub.calls")) << "a cancelled update moved the boot default";
      EXPECT_FALSE(Exists(layout.download_path));
    } else {
      ++switches_won;
      EXPECT_EQ(rpc::StatusFromError(cancelled.error()).code, base::StatusCode::kAborted) << cancelled.error().text;
      ASSERT_TRUE(updated.has_value()) << updated.error().text;
      EXPECT_EQ(ReadFile(dir / "grub.calls"), "B\n");
    }
  }
  std::cout << "cancel won " << cancels_won << " rounds, the switch " << switches_won << "\n";
}

// Through the real RPC server on a Unix socket: the canceller is named by the kernel's peer
// credentials (this process), and while a cancel waits for the update to stop, the daemon answers
// its other calls.
TEST_F(CancelTest, OverTheSocketTheCancellerIsTheCallingProcessAndOtherCallsGoOn) {
  const auto update_service = std::make_shared<Server>(layout, host, /*disableReboot=*/true);
  rpc::Server rpc_server;
  RegisterOSServer(rpc_server, update_service);
  RegisterControlServer(rpc_server, update_service);
  const std::string socket_path = dir / "tessald.sock";
  auto listener = net::ListenUnix(socket_path);
  ASSERT_TRUE(listener) << listener.error().text;
  const int listen_fd = listener->fd();
  std::thread serving([&rpc_server, l = std::move(*listener)]() mutable { (void)rpc_server.Serve(std::move(l)); });
  const auto call = [&](const std::string& path, const std::string& message) {
    return rpc::CallUnixSocket(socket_path, rpc::UnaryRequest{.path = path, .message = message, .metadata = {}},
                               std::chrono::steady_clock::now() + 3 * kPatience);
  };
  UpdateRequest request;
  request.set_image_url(kUrl);
  const std::string cancel_request = CancelRequest().SerializeAsString();
  const std::string by = "uid " + std::to_string(::geteuid()) + " pid " + std::to_string(::getpid());

  host.flush_gate.Close();
  auto update = std::async(std::launch::async, [&] { return call("/agent.OS/Update", request.SerializeAsString()); });
  ASSERT_TRUE(host.flush_gate.WaitReached());
  auto first = std::async(std::launch::async, [&] { return call("/agent.Control/Cancel", cancel_request); });
  ASSERT_TRUE(host.WaitForLog("update to "));
  // The first cancel waits for the held update; the daemon answers meanwhile.
  auto second = call("/agent.Control/Cancel", cancel_request);
  auto another_update = call("/agent.OS/Update", request.SerializeAsString());
  host.flush_gate.Open();
  auto cancelled = first.get();
  auto updated = update.get();
  ::shutdown(listen_fd, SHUT_RDWR);
  serving.join();

  ASSERT_TRUE(second.has_value()) << second.error().error.text;
  EXPECT_EQ(second->status.code, base::StatusCode::kFailedPrecondition);
  EXPECT_EQ(second->status.message, "the update is already being cancelled by " + by);
  ASSERT_TRUE(another_update.has_value());
  EXPECT_EQ(another_update->status.code, base::StatusCode::kAborted);
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().error.text;
  ASSERT_EQ(cancelled->status.code, base::StatusCode::kOk) << cancelled->status.message;
  CancelResponse response;
  ASSERT_TRUE(response.ParseFromString(cancelled->response));
  EXPECT_EQ(response.phase(), "flushing");
  EXPECT_TRUE(response.stopped());
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->status.code, base::StatusCode::kCancelled);
  EXPECT_EQ(updated->status.message, "update cancelled by " + by);
  EXPECT_FALSE(Exists(dir / "grub.calls"));
}

TEST_F(CancelTest, ACallerThatGoesAwayStopsNothing) {
  Server server(layout, host, /*disableReboot=*/true);
  // The caller's connection closed: the call's context is cancelled.
  const rpc::CallContext gone;
  gone.Cancel();
  UpdateRequest request;
  request.set_image_url(kUrl);
  auto updated = server.Update(gone, request);
  ASSERT_TRUE(updated.has_value()) << updated.error().text;
  EXPECT_EQ(ReadFile(dir / "grub.calls"), "B\n");
  EXPECT_EQ(ReadFile(layout.slot_b), kImage);
}

}  // namespace
}  // namespace agent
