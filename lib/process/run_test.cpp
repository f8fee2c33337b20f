/*
 * Runs real programs, mostly small shell scripts, through Run and RunWithInput and checks the
 * output, failure text and exit status that come back. The RunTest fixture puts a directory for
 * fake tools in front of PATH, so a test can drop a script there and run it by name. Later tests
 * turn to process lifetime: they pass pids through files, end a starter or use a Stopper, then
 * wait for the orphans themselves. Those tests need a ScopedSubreaper in place before the
 * processes start, as waitpid works only on one's own children.
 */
#include "process/run.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "support/fd_redirect.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/subreaper.h"
#include "support/temp_dir.h"

namespace process {
namespace {

// The text of the outcome's failure, or nothing when the program succeeded.
std::optional<std::string> FailureText(const Outcome& outcome) {
  if (!outcome.failure) return std::nullopt;
  return outcome.failure->text;
}

// Polls until `ready` holds or `limit` has passed; true when it held.
template <typename Ready>
bool WaitUntil(Ready ready, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tried before the clock is looked at, so it runs at least once. The loop ends
  // at the first true, which lets a condition have a lasting effect, such as reaping a child with
  // waitpid.
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A temp dir with a fake-tool directory first on PATH.
class RunTest : public ::testing::Test {
 protected:
  RunTest() : tools_(dir_ / "bin"), search_path_(tools_ + ":" + CurrentPath()), path_({{"PATH", search_path_.c_str()}}) {}

  static std::string CurrentPath() {
    const char* path = ::getenv("PATH");
    // Without a PATH the fixture would leave just the tools directory to search, and sh, ls and
    // the like would not be found.
    return path ? path : "/usr/bin:/bin";
  }

  void SetUp() override { std::filesystem::create_directory(tools_); }

  // The order of these members matters: they are initialised as declared, and each of the last
  // three is built from the one before. `path_` is given a pointer into `search_path_`, which
  // therefore has to be constructed first and destroyed later.
  TempDir dir_;
  std::string tools_;
  std::string search_path_;
  ScopedEnv path_;
};

TEST_F(RunTest, ReportsTheExitStatus) {
  WriteFile(tools_ + "/status", "#!/bin/sh\necho \"out $1\"\necho \"err $1\" >&2\nexit \"$1\"\n", 0755);
  struct Case {
    const char* code;
    std::optional<std::string> want;
    int status;
  };
  // Status 0 is the one row with an exit status but no failure; 255 is the largest status a
  // program can exit with.
  for (const Case& c : {Case{"0", std::nullopt, 0}, Case{"1", "exit status 1", 1}, Case{"7", "exit status 7", 7},
                        Case{"255", "exit status 255", 255}}) {
    SCOPED_TRACE(c.code);
    Outcome outcome = process::Run("status", {c.code});
    EXPECT_EQ(outcome.output, std::string("out ") + c.code + "\nerr " + c.code + "\n");
    EXPECT_EQ(FailureText(outcome), c.want);
    EXPECT_EQ(outcome.exit_status, c.status);
  }
}

TEST_F(RunTest, NamesTheSignalThatEndedTheProgram) {
  struct Case {
    const char* script;
    const char* want;
  };
  // $$ is the shell itself, so the signal ends the very program Run waits for. The segmentation
  // fault row turns core files off, because a dumped core would add " (core dumped)" to the text.
  for (const Case& c : {
           Case{"echo before; kill -KILL $$", "signal: killed"},
           Case{"echo before; kill -TERM $$", "signal: terminated"},
           Case{"echo before; kill -HUP $$", "signal: hangup"},
           Case{"echo before; ulimit -c 0; kill -SEGV $$", "signal: segmentation fault"},
       }) {
    SCOPED_TRACE(c.script);
    Outcome outcome = process::Run("sh", {"-c", c.script});
    EXPECT_EQ(outcome.output, "before\n");
    EXPECT_EQ(FailureText(outcome), c.want);
    EXPECT_EQ(outcome.exit_status, std::nullopt) << "a signal ended it: there is no exit status";
  }
}

TEST_F(RunTest, StartsWithSignalsUnblockedAndSigpipeAtDefault) {
  // The caller's own settings would otherwise leak into the program.
  sigset_t block;
  sigset_t old_mask;
  ::sigemptyset(&block);
  ::sigaddset(&block, SIGTERM);
  // A signal mask passes through fork and exec. If this one reached the shell, its own SIGTERM
  // would stay pending and "survived" would be printed.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ignore {};
  struct sigaction old_action {};
  // An ignored signal stays ignored across exec, while a handler would be reset to the default;
  // only SIG_IGN can show a leak here.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_action), 0);

  Outcome terminated = process::Run("sh", {"-c", "kill -TERM $$; echo survived"});
  // With SIGPIPE ignored, yes would complain about the closed pipe instead of dying quietly.
  Outcome piped = process::Run("sh", {"-c", "yes | head -n 1"});

  ::sigaction(SIGPIPE, &old_action, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  EXPECT_EQ(terminated.output, "");
  EXPECT_EQ(FailureText(terminated), "signal: terminated");
  EXPECT_EQ(piped.output, "y\n");
  EXPECT_EQ(FailureText(piped), std::nullopt);
}

TEST_F(RunTest, StartsNothingWhenThePathHasNoSuchProgram) {
  // Both runs get this path as their argument. The hidden script would create the file if it were
  // started, so its absence shows that the lookup failure came before any start.
  const std::string marker = dir_ / "started";
  Outcome outcome = process::Run("tessald-no-such-tool", {marker});
  EXPECT_EQ(outcome.output, "");
  EXPECT_EQ(FailureText(outcome), "exec: \"tessald-no-such-tool\": executable file not found in $PATH");
  EXPECT_EQ(outcome.exit_status, std::nullopt) << "it never ran";
  // A program only on a directory outside PATH is not found either.
  WriteFile(dir_ / "hidden", "#!/bin/sh\ntouch \"$1\"\n", 0755);
  EXPECT_EQ(FailureText(process::Run("hidden", {marker})), "exec: \"hidden\": executable file not found in $PATH");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(RunTest, ReportsAFailedStartWithThePath) {
  const std::string plain = WriteFile(dir_ / "plain", "#!/bin/sh\necho ran\n", 0644);
  const std::string garbage = WriteFile(dir_ / "garbage", "not a program\n", 0755);
  const std::string bad_interpreter = WriteFile(dir_ / "bad-interpreter", "#!/no/such/shell\n", 0755);
  struct Case {
    std::string name;
    std::string want;
  };
  ScopedCwd cwd(dir_.path());
  // Each name holds a slash, so the lookup passes it through and the error comes from exec. A file
  // with neither a known binary format nor a "#!" line is an exec format error, though a shell
  // might run it as a script. For a missing interpreter the text names the script, which does
  // exist, with the interpreter's "no such file". A directory is refused with "permission denied".
  for (const Case& c : {
           Case{dir_ / "nope", "fork/exec " + (dir_ / "nope") + ": no such file or directory"},
           Case{"./nope", "fork/exec ./nope: no such file or directory"},
           Case{plain, "fork/exec " + plain + ": permission denied"},
           Case{"./plain", "fork/exec ./plain: permission denied"},
           Case{garbage, "fork/exec " + garbage + ": exec format error"},
           Case{bad_interpreter, "fork/exec " + bad_interpreter + ": no such file or directory"},
           Case{dir_.path().string(), "fork/exec " + dir_.path().string() + ": permission denied"},
       }) {
    SCOPED_TRACE(c.name);
    Outcome outcome = process::Run(c.name, {});
    EXPECT_EQ(outcome.output, "");
    EXPECT_EQ(FailureText(outcome), c.want);
  }
}

TEST_F(RunTest, FollowsThePathRules) {
  const std::string second = dir_ / "second";
  const std::string cwd_dir = dir_ / "cwd";
  std::filesystem::create_directory(second);
  std::filesystem::create_directory(cwd_dir);
  std::filesystem::create_directory(tools_ + "/tool");  // a directory is no program
  WriteFile(second + "/tool", "#!/bin/sh\necho second\n", 0755);
  WriteFile(tools_ + "/other", "#!/bin/sh\necho first\n", 0644);  // not executable
  WriteFile(second + "/other", "#!/bin/sh\necho second\n", 0755);
  WriteFile(cwd_dir + "/other", "#!/bin/sh\necho cwd\n", 0755);
  ScopedCwd cwd(cwd_dir);
  struct Case {
    std::string path;
    const char* name;
    const char* want;
  };
  // tools_ holds no usable candidate: "tool" is a directory there and "other" lacks the execute
  // bit. So "other" over "<tools>::<second>" goes on to the empty entry, the working directory,
  // and prints "cwd" before `second` is reached. With "<second>:" the hit in `second` comes first
  // and the trailing empty entry is not needed.
  for (const Case& c : {
           Case{tools_ + ":" + second, "tool", "second\n"},
           Case{tools_ + ":" + second, "other", "second\n"},
           Case{tools_ + "::" + second, "other", "cwd\n"},
           Case{second + ":", "other", "second\n"},
           Case{tools_ + ":", "other", "cwd\n"},
       }) {
    SCOPED_TRACE(c.path + " " + c.name);
    // Replaces the fixture's PATH for one row. The scripts still run on such a narrow PATH, as
    // they name /bin/sh in full and use only the shell's built-in echo.
    ScopedEnv path({{"PATH", c.path.c_str()}});
    Outcome outcome = process::Run(c.name, {});
    EXPECT_EQ(outcome.output, c.want);
    EXPECT_EQ(FailureText(outcome), std::nullopt);
  }
}

TEST_F(RunTest, PassesTheNameAsArgumentZero) {
  const std::string alias = tools_ + "/py-alias";
  std::filesystem::create_symlink("/usr/bin/python3", alias);
  // sys.orig_argv keeps the whole command line, while sys.argv would lack the interpreter's name
  // and the code. Joined with "|", the final empty argument shows as a bar at the end of the line:
  // "py-alias|-c|<code>|two words|".
  const std::string code = "import sys; print('|'.join(sys.orig_argv))";
  for (const std::string& name : {std::string("py-alias"), alias, std::string("/usr/bin/python3")}) {
    SCOPED_TRACE(name);
    Outcome outcome = process::Run(name, {"-c", code, "two words", ""});
    EXPECT_EQ(outcome.output, name + "|-c|" + code + "|two words|\n");
    EXPECT_EQ(FailureText(outcome), std::nullopt);
  }
}

TEST_F(RunTest, InheritsEnvironmentAndWorkingDirectory) {
  ScopedEnv mark({{"TESSALD_RUN_MARK", "a b\tc"}});
  ScopedCwd cwd(dir_.path());
  // The quotes around the variable keep its space and tab from being split by the shell. pwd -P
  // resolves links, so the expected path is made canonical as well, in case the temp directory is
  // reached through one.
  Outcome outcome = process::Run("sh", {"-c", "printf '%s\\n' \"$TESSALD_RUN_MARK\"; pwd -P"});
  EXPECT_EQ(outcome.output, "a b\tc\n" + std::filesystem::canonical(dir_.path()).string() + "\n");
}

TEST_F(RunTest, ReadsStandardInputFromDevNull) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  base::UniqueFd read_end(fds[0]);
  base::UniqueFd write_end(fds[1]);
  ASSERT_EQ(::write(write_end.get(), "leaked stdin\n", 13), 13);
  // With the last writer gone, a program that did inherit this pipe would print the text and end,
  // so the test would fail on the output instead of hanging in cat.
  write_end.reset();
  ScopedRedirect stdin_from_pipe(read_end.get(), 0);
  Outcome outcome = process::Run("sh", {"-c", "cat; readlink /proc/self/fd/0"});
  EXPECT_EQ(outcome.output, "/dev/null\n");
}

TEST_F(RunTest, CombinesBothStreamsInArrivalOrder) {
  // Both streams are one pipe, so the order of the writes is the order of the text. The last piece
  // has no newline and must come through without one added.
  Outcome outcome = process::Run("sh", {"-c", "echo out1; echo err1 >&2; echo out2; echo err2 >&2; printf tail >&2"});
  EXPECT_EQ(outcome.output, "out1\nerr1\nout2\nerr2\ntail");
  EXPECT_EQ(FailureText(outcome), std::nullopt);
}

TEST_F(RunTest, CollectsOutputLargerThanThePipeBuffer) {
  struct Case {
    const char* script;
    std::string want;
  };
  // One mebibyte is far more than a pipe holds by default, 64 KiB on Linux. A caller that waited
  // for the exit before reading would block for good, with the program stuck in its write.
  const std::string mebibyte(1 << 20, 'y');
  for (const Case& c : {
           Case{"yes | tr -d '\\n' | head -c 1048576", mebibyte},
           Case{"yes | tr -d '\\n' | head -c 1048576 >&2; echo end; exit 3", mebibyte + "end\n"},
       }) {
    SCOPED_TRACE(c.script);
    Outcome outcome = process::Run("sh", {"-c", c.script});
    // The sizes are compared first and the contents only as true or false, so a mismatch does not
    // print a mebibyte of text.
    EXPECT_EQ(outcome.output.size(), c.want.size());
    EXPECT_TRUE(outcome.output == c.want);
  }
}

TEST_F(RunTest, FeedsTheInputAndLeavesStandardErrorToTheCaller) {
  struct Case {
    const char* name;
    const char* script;
    std::string input;
    std::string want_output;
    std::string want_error;
    std::optional<std::string> want_failure;
  };
  // More than a pipe holds by default, so the input cannot be handed over in one go: the program
  // has to read, or close its end, before the writing side can finish.
  const std::string big(300000, 'i');
  for (const Case& c : {
           Case{"echoes", "cat; echo to-error >&2", "line one\nline two", "line one\nline two", "to-error\n",
                std::nullopt},
           Case{"empty input ends at once", "cat; echo end", "", "end\n", "", std::nullopt},
           // Answers with more than a pipe holds before it reads: feeding first would stall both.
           Case{"answers before reading", "head -c 300000 /dev/zero | tr '\\0' o; wc -c", big,
                std::string(300000, 'o') + "300000\n", "", std::nullopt},
           // Never reads: the rest of the input is dropped, not waited for.
           Case{"never reads", "echo gone; exit 4", big, "gone\n", "", "exit status 4"},
       }) {
    SCOPED_TRACE(c.name);
    StderrCapture error;
    Outcome outcome = process::RunWithInput("sh", {"-c", c.script}, c.input);
    // Taken right after the run, so it holds what the program wrote to this process's own standard
    // error; none of that may appear in the outcome's output.
    const std::string written_to_error = error.Stop();
    EXPECT_EQ(outcome.output.size(), c.want_output.size());
    EXPECT_TRUE(outcome.output == c.want_output);
    EXPECT_EQ(written_to_error, c.want_error);
    EXPECT_EQ(FailureText(outcome), c.want_failure);
  }
}

TEST_F(RunTest, AFedProgramGetsNoOtherDescriptors) {
  // Opened without O_CLOEXEC, so exec alone would leave it open in the child. Its absence from the
  // listing shows that the run itself keeps it out.
  base::UniqueFd inheritable(::open("/dev/null", O_RDONLY));
  ASSERT_GT(inheritable.get(), 2);
  Outcome outcome = process::RunWithInput("sh", {"-c", "ls /proc/self/fd; cat"}, "fed\n");
  // 3 is the descriptor ls itself reads the listing through.
  EXPECT_EQ(outcome.output, "0\n1\n2\n3\nfed\n");
  EXPECT_EQ(FailureText(outcome), std::nullopt);
}

TEST_F(RunTest, ASideChannelIsTheChildsDescriptor3AndItsEventsReachTheCaller) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  base::UniqueFd parent_end(ends[0]);
  // Whatever number the child's end has here, the child finds it as 3 and nothing above it.
  base::UniqueFd inheritable(::open("/dev/null", O_RDONLY));
  std::string heard;
  // The callback reads the parent's end directly and returns false at end of file, which ends the
  // watching. That end of file can come because RunProgram drops its own copy of the child's end
  // once the child has started; `parent_end` stays open here for the whole call.
  SideChannel channel{base::UniqueFd(ends[1]), parent_end.get(), [&] {
                        char buffer[64];
                        const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
                        if (n > 0) heard.append(buffer, static_cast<size_t>(n));
                        return n > 0;
                      }};
  Outcome outcome = process::RunWithInput("sh", {"-c", "printf 'from 3' >&3; ls /proc/self/fd; cat"}, "fed\n",
                                          std::move(channel));
  // ls reads its listing through 4 here, as 3 is taken.
  EXPECT_EQ(outcome.output, "0\n1\n2\n3\n4\nfed\n");
  // The text cannot be missed: it is in the socket before ls writes anything, and each pass of the
  // exchange serves the channel before the output, whose end is what finishes the run.
  EXPECT_EQ(heard, "from 3");
  EXPECT_EQ(FailureText(outcome), std::nullopt);
}

TEST_F(RunTest, PassesNoOtherDescriptors) {
  // Not close-on-exec, as a socket another thread opened could be.
  base::UniqueFd inheritable(::open("/dev/null", O_RDONLY));
  ASSERT_GT(inheritable.get(), 2);
  Outcome outcome = process::Run("ls", {"/proc/self/fd"});
  // 3 is the descriptor ls itself reads the listing through.
  EXPECT_EQ(outcome.output, "0\n1\n2\n3\n");
  EXPECT_EQ(FailureText(outcome), std::nullopt);
}

TEST_F(RunTest, WaitsForEveryHolderOfTheOutput) {
  // The shell exits at once, but its background part keeps the write end open for another 0.3
  // seconds. Run returns only after that, with the shell's own status. The two lines are searched
  // for separately, so their order is not fixed.
  Outcome outcome = process::Run("sh", {"-c", "(sleep 0.3; echo late) & echo early"});
  EXPECT_NE(outcome.output.find("early\n"), std::string::npos) << outcome.output;
  EXPECT_NE(outcome.output.find("late\n"), std::string::npos) << outcome.output;
  EXPECT_EQ(FailureText(outcome), std::nullopt);
}

TEST_F(RunTest, KeepsConcurrentRunsApart) {
  constexpr int kThreads = 4;
  constexpr int kRunsEach = 10;
  // Sized before the threads start, so each one appends to an inner vector of its own and no lock
  // is needed.
  std::vector<std::vector<Outcome>> outcomes(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &outcomes] {
      for (int i = 0; i < kRunsEach; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        // After -c and the script, the next argument becomes $0 and the one after it $1. Thread
        // 2's fifth run prints "2-4" and exits with 1, as 4 % 3 is 1, so output or status from
        // another run would show up.
        outcomes[t].push_back(process::Run("sh", {"-c", "echo \"$0\"; exit $1", id, std::to_string(i % 3)}));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRunsEach; ++i) {
      const Outcome& outcome = outcomes[t][i];
      EXPECT_EQ(outcome.output, std::to_string(t) + "-" + std::to_string(i) + "\n");
      const std::optional<std::string> want =
          i % 3 == 0 ? std::nullopt : std::optional<std::string>("exit status " + std::to_string(i % 3));
      EXPECT_EQ(FailureText(outcome), want);
    }
  }
}

TEST_F(RunTest, TheProgramDiesWithTheProcessThatStartedIt) {
  // The killed starter's orphans come to this process, which can then wait for them by pid.
  ScopedSubreaper reaper;
  // The script writes its pid under another name and then renames it, so a reader sees no
  // half-written number. Its exec keeps the pid, which makes the recorded one that of the sleep
  // Run is waiting for.
  const std::string pid_file = dir_ / "command.pid";
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    // What the daemon does: wait in Run for a long command, here until it is killed.
    process::Run("sh", {"-c", "echo $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0\" && exec sleep 60", pid_file});
    ::_exit(0);
  }
  pid_t command = 0;
  const bool started = WaitUntil(
      [&] {
        // Each try opens the file anew. While it does not exist, the failed read leaves `command`
        // at 0 and the polling goes on.
        std::ifstream(pid_file) >> command;
        return command > 0;
      },
      std::chrono::seconds(10));
  // The starter is killed and reaped before `started` is checked, so a command that never came up
  // leaves no forked copy of this test behind.
  ASSERT_EQ(::kill(starter, SIGKILL), 0);
  int starter_status = 0;
  ASSERT_EQ(::waitpid(starter, &starter_status, 0), starter);
  ASSERT_TRUE(started) << "the command never started";

  int command_status = 0;
  // Until the command has been handed over to this process, waitpid fails with ECHILD; that counts
  // as not yet, and the polling goes on.
  const bool ended = WaitUntil([&] { return ::waitpid(command, &command_status, WNOHANG) == command; },
                               std::chrono::seconds(10));
  // A command that survived would sleep on for up to a minute, so it is killed and reaped before
  // the test fails.
  if (!ended) {
    ::kill(command, SIGKILL);
    ::waitpid(command, &command_status, 0);
  }
  ASSERT_TRUE(ended) << "the command outlived the process that started it";
  EXPECT_TRUE(WIFSIGNALED(command_status) && WTERMSIG(command_status) == SIGKILL) << command_status;
}

// An observer that only lets `stopper` stop the program.
Observer StoppedBy(Stopper& stopper) {
  // The tick stays empty, so the run waits without a timeout; setting `stop` is enough to give the
  // program its own process group.
  Observer observer;
  observer.stop = &stopper;
  return observer;
}

// The pid a program wrote to `path`, waiting up to ten seconds for it; 0 when none came.
pid_t PidFrom(const std::string& path) {
  pid_t pid = 0;
  WaitUntil(
      [&] {
        // A file that is missing or still empty leaves `pid` at 0, so the shell's creating the
        // file just before writing to it does no harm.
        std::ifstream(path) >> pid;
        return pid > 0;
      },
      std::chrono::seconds(10));
  return pid;
}

TEST_F(RunTest, AStopKillsTheProgramAndEverythingItStarted) {
  // The killed program's orphans come to this process, which can then tell how they ended.
  ScopedSubreaper reaper;
  struct Case {
    const char* name;
    const char* script;  // $0 is where the child's pid goes
    std::optional<std::string> failure;
  };
  // In the first row the shell is in its group when the stop comes, so it dies with its child and
  // the run reports the signal. In the second it has already exited with 0 and is kept as a
  // zombie, since its child holds the output open. Its group id is therefore still its own, the
  // stop reaches the child, and the outcome remains a success.
  for (const Case& c : {
           Case{"while it runs", "sleep 30 & echo $! > \"$0\"; wait", "signal: killed"},
           // Its child holds the output: Run waits for it, and the stop still reaches it.
           Case{"after it exited", "sleep 30 & echo $! > \"$0\"; exit 0", std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    const std::string child_file = dir_ / (std::string(c.name) + ".pid");
    // Declared before the thread that uses it, as a stopper has to outlive the run.
    Stopper stopper;
    std::optional<Outcome> outcome;
    std::thread runner([&] { outcome = process::Run("sh", {"-c", c.script, child_file}, StoppedBy(stopper)); });
    const pid_t child = PidFrom(child_file);
    // Stopped and joined before anything is asserted: an early return would destroy a thread that
    // can still be joined, which ends the whole test program. The stop is sent even when no pid
    // came, so that the join does not wait out the sleep.
    stopper.Stop();
    runner.join();
    ASSERT_GT(child, 0) << "the program never started its child";
    ASSERT_TRUE(outcome);
    EXPECT_EQ(FailureText(*outcome), c.failure);
    EXPECT_TRUE(stopper.stopped());
    int child_status = 0;
    const bool ended = WaitUntil([&] { return ::waitpid(child, &child_status, WNOHANG) == child; },
                                 std::chrono::seconds(10));
    if (!ended) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &child_status, 0);
    }
    ASSERT_TRUE(ended) << "the program's child outlived the stop";
    // SIGKILL as the cause rules out that the sleep ended on its own.
    EXPECT_TRUE(WIFSIGNALED(child_status) && WTERMSIG(child_status) == SIGKILL) << child_status;
  }
}

TEST_F(RunTest, AStoppedStopperStartsNothing) {
  Stopper stopper;
  stopper.Stop();
  // The stopper is looked at just before the start, after the lookup and the pipes, so sh is found
  // and the failure is the stop's own text, not one from PATH.
  const std::string marker = dir_ / "ran";
  Outcome outcome = process::Run("sh", {"-c", "touch \"$0\"", marker}, StoppedBy(stopper));
  EXPECT_EQ(FailureText(outcome), "not started: stopped");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(RunTest, AProgramWithAStopperRunsInAProcessGroupOfItsOwn) {
  Stopper stopper;
  // "<its pid> <its process group>" as ps reads them from /proc.
  Outcome outcome = process::Run("sh", {"-c", "echo $$ $(ps -o pgid= -p $$)"}, StoppedBy(stopper));
  // In the script, $$ is still the main shell's pid inside $( ), "pgid=" makes ps leave out its
  // heading, and the unquoted substitution drops the padding around the number. What remains is
  // two numbers on one line.
  ASSERT_EQ(FailureText(outcome), std::nullopt);
  std::istringstream said(outcome.output);
  pid_t pid = 0, group = 0;
  said >> pid >> group;
  EXPECT_GT(pid, 0) << outcome.output;
  // A group's leader has a pid equal to the group's id. The check after it matters as much: a stop
  // kills a whole group, and this test process must not be in it.
  EXPECT_EQ(group, pid) << outcome.output;
  EXPECT_NE(group, ::getpgrp());
}

}  // namespace
}  // namespace process
