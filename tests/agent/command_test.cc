/*
 * Runs shell commands through ExecCommand, ChildReaper and BackgroundCommands and checks what ends
 * up in one shared log. It also checks the signal state the command starts with, that timeouts
 * kill whole process groups, and that no thread or descriptor is left behind. Further tests cover
 * coalescing of runs per file, failure to start a task, and the loopback address check. Each
 * fixture test notes the log's size in SetUp and reads only what was appended after that. Commands
 * end asynchronously, so checks on pids, files and process state poll with a deadline instead of
 * sleeping a fixed time.
 */
#include "agent/command/command.h"
#include "agent/command/background.h"
#include "agent/command/transport_warning.h"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/logger/logger.h"
#include "support/refusing_thread_starter.h"

namespace corvane::agent::command {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A file that cannot be opened yields an empty string, which the zombie check below treats as a
// process already reaped.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

size_t CountOf(const std::string& haystack, const std::string& needle) {
  size_t count = 0;
  // The search resumes one character past each match, so overlapping matches count too: "aa"
  // occurs twice in "aaa".
  for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++count;
  return count;
}

// Waits for `done` with a deadline far beyond what a healthy run needs.
template <typename Predicate>
bool Eventually(Predicate done, std::chrono::seconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still passes.
  return done();
}

// Signal 0 only probes whether the pid exists. A zombie still answers it, so ESRCH means the
// process has been reaped, not merely killed. EPERM counts as still present.
bool ProcessGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Pids a command wrote into a file, once the file holds `count` of them.
std::vector<pid_t> WaitForPids(const fs::path& path, size_t count) {
  std::vector<pid_t> pids;
  Eventually([&] {
    pids.clear();
    std::istringstream in(ReadFile(path));
    // The whole file is parsed again on each poll because the command may still be writing it.
    // Pids are separated by whitespace.
    for (long pid; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
    return pids.size() >= count;
  });
  // If the deadline passes, this may hold fewer than `count` pids, so callers assert the size.
  return pids;
}

// One log file for the whole binary (commands may end after their test);
// each test reads only what was appended since it started.
class CommandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory name includes the pid, so concurrent runs of this binary never share a log.
    dir_ = fs::path(::testing::TempDir()) / ("command_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    log_path_ = dir_ / "agent.log";
    // Assertions match outcomes as text after a tab and up to the newline, so the whole suite
    // depends on this log format.
    log_ = new logger::Logger(logger::NewConfig("DEBUG", {[](logger::Config& c) { c.LogPrintTag = false; }}),
                              log_path_.string());  // never destroyed: a killed command may still report
  }

  void SetUp() override {
    // Commands from earlier tests that end late may still append, but only after this offset.
    log_offset_ = ReadFile(log_path_).size();
    // Each test gets its own work directory named after the test, so pid and marker files never
    // clash.
    work_ = dir_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(work_);
  }

  std::string NewLog() const { return ReadFile(log_path_).substr(log_offset_); }

  static inline fs::path dir_;
  static inline fs::path log_path_;
  static inline logger::Logger* log_ = nullptr;
  size_t log_offset_ = 0;
  fs::path work_;
};

TEST_F(CommandTest, DefaultLimitIsOneMinute) { EXPECT_EQ(DefaultCmdTimeout(), 60s); }

TEST_F(CommandTest, LogsOutcomeOfFinishedCommand) {
  ::setenv("CORVANE_COMMAND_TEST_VAR", "inherited", 1);
  // What the log keeps of each stream: 64 KiB and a note of the rest.
  const std::string big_out = std::string(65'536, 'a') + "...(134464 more bytes not shown)";
  // 200000 bytes per stream minus the 65536 kept gives the 134464 reported as not shown.
  const std::string big_err = std::string(65'536, 'b') + "...(134464 more bytes not shown)";
  const std::string cwd = fs::current_path().string();
  struct Case {
    std::string command;
    std::string message;
  };
  const Case cases[] = {
      {"printf out; printf err >&2", "Command executed successfully.\nstdout: out \nstderr: err"},
      // Blanks are a command of their own, not "nothing to do".
      {"   ", "Command executed successfully.\nstdout:  \nstderr: "},
      // Environment and working directory are the agent's; stdin is empty.
      {"printf \"$CORVANE_COMMAND_TEST_VAR $PWD\"; read -r line || printf ' eof'",
       "Command executed successfully.\nstdout: inherited " + cwd + " eof \nstderr: "},
      // More than a pipe buffer on both streams must not stall either one, nor fill the log.
      {"head -c 200000 /dev/zero | tr '\\0' a; head -c 200000 /dev/zero | tr '\\0' b >&2",
       "Command executed successfully.\nstdout: " + big_out + " \nstderr: " + big_err},
      {"echo bad >&2; exit 3", "Command failed with error: exit status 3\n stderr: bad\n"},
      {"echo going >&2; kill -TERM $$", "Command failed with error: signal: terminated\n stderr: going\n"},
      {"kill -KILL $$", "Command failed with error: signal: killed\n stderr: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.substr(0, 80));
    // Each case uses its own offset, not log_offset_, so one case's lines are never counted for
    // another.
    const size_t before = ReadFile(log_path_).size();
    ExecCommand(*log_, c.command);
    const std::string log = ReadFile(log_path_).substr(before);
    // The command is echoed exactly once before it runs, whatever its outcome.
    EXPECT_EQ(CountOf(log, "\texec postShellCmd " + c.command + "\n"), 1u);
    EXPECT_EQ(CountOf(log, "\t" + c.message + "\n"), 1u) << log.substr(0, 500);
    // Exactly one "Command " per case, whether the result is success, exit status or signal.
    EXPECT_EQ(CountOf(log, "Command "), 1u) << "exactly one outcome";
  }
  ::unsetenv("CORVANE_COMMAND_TEST_VAR");
}

TEST_F(CommandTest, EmptyCommandLogsNothing) {
  // Unlike the all-blank command above, an empty string neither runs nor logs.
  ExecCommand(*log_, "");
  EXPECT_EQ(NewLog(), "");
}

// The agent blocks its control signals and may ignore SIGPIPE; the command
// must not start with either.
TEST_F(CommandTest, CommandStartsWithCleanSignalState) {
  const int agent_signals[] = {SIGPIPE, SIGINT, SIGTERM, SIGUSR1, SIGUSR2};
  sigset_t block;
  sigemptyset(&block);
  for (int sig : agent_signals) sigaddset(&block, sig);
  sigset_t old_mask;
  // The blocked mask and SIG_IGN dispositions would survive fork and exec into the command unless
  // the runner resets them.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  // Old actions are kept so that the test process gets back its own handlers afterwards.
  struct sigaction old_actions[std::size(agent_signals)] = {};
  for (size_t i = 0; i < std::size(agent_signals); ++i) {
    ASSERT_EQ(::sigaction(agent_signals[i], &ignore, &old_actions[i]), 0);
  }

  // /proc/self here is grep's own status. grep inherits the shell's mask and ignored set, and tr
  // joins both lines so they follow "stdout: ".
  ExecCommand(*log_, "grep -E '^Sig(Blk|Ign):' /proc/self/status | tr '\\n' ' '");

  // The original state is restored before any output is checked, so later tests run with the
  // normal signal setup.
  for (size_t i = 0; i < std::size(agent_signals); ++i) ::sigaction(agent_signals[i], &old_actions[i], nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  const std::string log = NewLog();
  const std::string marker = "stdout: ";
  const size_t at = log.find(marker);
  ASSERT_NE(at, std::string::npos) << log;
  std::istringstream fields(log.substr(at + marker.size()));
  std::string blk_label, blk, ign_label, ign;
  fields >> blk_label >> blk >> ign_label >> ign;
  ASSERT_EQ(blk_label, "SigBlk:") << log;
  ASSERT_EQ(ign_label, "SigIgn:") << log;
  // Both masks are hex; nothing at all may be blocked.
  EXPECT_EQ(std::stoull(blk, nullptr, 16), 0u);
  const unsigned long long ignored = std::stoull(ign, nullptr, 16);
  // Signal n is bit n-1 of the mask: SIGINT (2) is bit 1, value 0x2.
  for (int sig : agent_signals) EXPECT_EQ(ignored & (1ull << (sig - 1)), 0u) << "signal " << sig;
}

TEST_F(CommandTest, TimeoutKillsShellAndReturnsPromptly) {
  const fs::path pid_file = work_ / "pid";
  const auto start = Clock::now();
  // exec makes sleep take over the shell's pid, so the recorded pid is the process the timeout
  // must kill.
  const std::string command = "echo $$ > '" + pid_file.string() + "'; exec sleep 30";
  ExecCommand(*log_, command, {.timeout = 300ms});
  const auto elapsed = Clock::now() - start;

  // At least the limit, and well under the 30 s sleep, which proves the runner did not wait for
  // the command.
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 10s);
  const std::string log = NewLog();
  EXPECT_EQ(CountOf(log, "\tCommand timed out, postShellCmd: " + command + "\n"), 1u) << log;
  // A timeout is its own outcome, logged neither as failure nor as success.
  EXPECT_EQ(CountOf(log, "Command failed"), 0u) << log;
  EXPECT_EQ(CountOf(log, "Command executed"), 0u) << log;
  EXPECT_EQ(CountOf(log, "Failed to kill"), 0u) << log;

  const auto pids = WaitForPids(pid_file, 1);
  ASSERT_EQ(pids.size(), 1u);
  // Gone for good: killed and reaped, not left as a zombie.
  EXPECT_TRUE(Eventually([&] { return ProcessGone(pids[0]); }));
}

// The limit takes everything the command started with it, not only its shell.
TEST_F(CommandTest, TimeoutKillsTheWholeProcessGroup) {
  const fs::path pid_file = work_ / "pids";
  // The file gets $$ (the shell), $a (first job) and $! (second job). `wait` keeps the shell alive
  // until the limit kills it.
  const std::string command = "sleep 600 & a=$!; sleep 700 & echo $$ $a $! > '" + pid_file.string() + "'; wait";
  ExecCommand(*log_, command, {.timeout = 300ms});
  const auto pids = WaitForPids(pid_file, 3);
  ASSERT_EQ(pids.size(), 3u);
  // The jobs are orphans now: dead, they wait as zombies for whoever reaps orphans here.
  const auto dead = [](pid_t pid) {
    // The state field follows the last ')', since the command name inside the parentheses may
    // itself hold ')'. A missing file means the process was reaped; state Z means dead but
    // unreaped.
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && stat.compare(paren, 4, ") Z ") == 0);
  };
  for (pid_t pid : pids) EXPECT_TRUE(Eventually([&] { return dead(pid); })) << pid << " survived the limit";
  EXPECT_EQ(CountOf(NewLog(), "Command timed out"), 1u);
}

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The text after the 8 characters of "Threads:" starts with whitespace, which stoi skips.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

size_t OpenFds() {
  // The iterator's own descriptor is counted as well, equally in every call, so the counts
  // compare.
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// A background job that keeps the pipes open does not decide the outcome: the
// shell's exit does. The caller returns as soon as the shell has ended, and
// nothing of the runner (thread, descriptor) stays with the job.
TEST_F(CommandTest, BackgroundJobDoesNotHoldTheOutcome) {
  const CommandOptions options{.timeout = 30s};
  // The warm-up run opens whatever the logger needs, so that this is not mistaken for a leak.
  ExecCommand(*log_, "true", options);  // the log's own file and thread, before counting
  const int threads = ThreadCount();
  const size_t fds = OpenFds();
  std::vector<pid_t> jobs;
  for (int i = 0; i < 3; ++i) {
    const fs::path pid_file = work_ / ("pids" + std::to_string(i));
    const auto start = Clock::now();
    // The background sleep inherits the output pipes, yet the call must return when the shell
    // exits, long before the 30 s limit.
    ExecCommand(*log_, "sleep 30 & echo $$ $! > '" + pid_file.string() + "'; echo started; exit 0", options);
    EXPECT_LT(Clock::now() - start, 10s);
    const auto pids = WaitForPids(pid_file, 2);
    ASSERT_EQ(pids.size(), 2u);
    // pids[0] is the shell; pids[1] is the job left running.
    EXPECT_TRUE(Eventually([&] { return ProcessGone(pids[0]); })) << "the shell is reaped";
    jobs.push_back(pids[1]);
  }
  const std::string log = NewLog();
  // stdout is "started" plus echo's newline, followed by the separating blank.
  EXPECT_EQ(CountOf(log, "\tCommand executed successfully.\nstdout: started\n \nstderr: \n"), 3u) << log;
  // Four successes: the three runs plus the warm-up.
  EXPECT_EQ(CountOf(log, "Command executed successfully."), 4u) << log;
  EXPECT_EQ(CountOf(log, "Command timed out"), 0u) << log;
  EXPECT_EQ(ThreadCount(), threads);
  EXPECT_EQ(OpenFds(), fds);
  // The jobs outlive the runner, so the test kills them itself.
  for (pid_t job : jobs) ::kill(job, SIGKILL);
}

// Waiting commands hold no thread: one reaper watches them all, and a quick
// command started among many hanging ones ends at once with its output.
TEST_F(CommandTest, HangingCommandsHoldNoThreadAndHoldUpNoOther) {
  constexpr int kHanging = 40;
  // A limit of 600 s means none of the hanging commands ends while the test checks the reaper.
  const CommandOptions hang{.timeout = 600s, .kind = CommandKind::kCheck};
  std::vector<fs::path> pid_files;
  std::vector<pid_t> shells;
  {
    // The reaper is scoped to this block; its destruction is what kills the hanging commands
    // checked after the block.
    ChildReaper reaper;
    ASSERT_TRUE(reaper.Ready().ok());
    // The baseline is taken once the reaper is ready, so its own thread is excluded and any thread
    // per command would show.
    const int threads = ThreadCount();
    std::atomic<int> told{0};
    for (int i = 0; i < kHanging; ++i) {
      pid_files.push_back(work_ / ("pid" + std::to_string(i)));
      ASSERT_TRUE(reaper
                      .Start(*log_, "echo $$ > '" + pid_files.back().string() + "'; exec sleep 600", {}, hang,
                             [&told](const ShellOutcome&) { ++told; })
                      .ok());
    }
    Mutex mu;
    std::optional<ShellOutcome> quick;
    // The quick command's $1 expands to "quick", the second argument given.
    ASSERT_TRUE(reaper
                    .Start(*log_, "printf \"$1\"; printf oops >&2; exit 3", {.args = {"check", "quick"}, .env = {}},
                           hang,
                           [&](ShellOutcome outcome) {
                             MutexLock lock(mu);
                             quick = std::move(outcome);
                           })
                    .ok());
    ASSERT_TRUE(Eventually([&] {
      MutexLock lock(mu);
      return quick.has_value();
    }));
    {
      MutexLock lock(mu);
      // The outcome carries bare fields, without the log's formatting.
      EXPECT_EQ(quick->failure, "exit status 3");
      EXPECT_EQ(quick->out, "quick");
      EXPECT_EQ(quick->err, "oops");
    }
    EXPECT_EQ(ThreadCount(), threads) << "no thread per waiting command";
    // Only the 40 hanging commands remain watched; the quick one left when it ended.
    EXPECT_EQ(reaper.Watching(), static_cast<size_t>(kHanging));
    // None of the hanging commands may report an outcome while still running.
    EXPECT_EQ(told.load(), 0);
    for (const auto& file : pid_files) {
      const auto pids = WaitForPids(file, 1);
      ASSERT_EQ(pids.size(), 1u);
      shells.push_back(pids[0]);
    }
  }
  // A reaper that ends takes its commands' process groups with it.
  for (pid_t shell : shells) EXPECT_TRUE(Eventually([&] { return ProcessGone(shell); })) << shell;
}

// Runs for one file never overlap; requests made during a run make one more run.
TEST_F(CommandTest, RunsOfOneFileCoalesceAndNeverOverlap) {
  const std::string runs = (work_ / "runs").string();
  const std::string busy = (work_ / "busy").string();
  // Each run marks itself busy for 0.3 s. Any run that finds the mark already there appends
  // "overlap" to the runs file.
  const std::string command = "[ -e '" + busy + "' ] && echo overlap >> '" + runs + "'; touch '" + busy +
                              "'; sleep 0.3; rm -f '" + busy + "'; echo run >> '" + runs + "'";
  BackgroundCommands background;
  // Six requests for the same file: the first runs, and the other five arrive during it.
  for (int i = 0; i < 6; ++i) StartExecCommand(background, *log_, "/etc/app.conf", command);
  // A command for another file runs independently and leaves the runs file alone.
  StartExecCommand(background, *log_, "/etc/other.conf", "true");
  ASSERT_TRUE(background.Wait(30s));
  EXPECT_EQ(ReadFile(runs), "run\nrun\n") << "the first run and one for all later requests";
}

TEST_F(CommandTest, ARunWithoutATaskIsReportedAsFailedAndTheNextWriteRunsAgain) {
  testing::RefusingThreadStarter threads;
  BackgroundCommands runs({.start_thread = threads.Starter()});
  const std::string marker = (work_ / "ran").string();
  runs.Start(*log_, "/etc/app.conf", "touch '" + marker + "'");
  // With no thread started, nothing is pending, so even a zero wait succeeds.
  EXPECT_TRUE(runs.Wait(0ms)) << "nothing is left running";
  EXPECT_EQ(runs.Failed(), std::vector<std::string>{"touch '" + marker + "'"});
  EXPECT_NE(NewLog().find("Command failed with error: cannot start a task for it: cannot start a thread: "
                          "Resource temporarily unavailable"),
            std::string::npos);

  threads.Allow();
  // The same file again: this run happens only if the refused run did not leave the file marked as
  // busy.
  runs.Start(*log_, "/etc/app.conf", "touch '" + marker + "'");
  ASSERT_TRUE(runs.Wait(30s));
  EXPECT_TRUE(fs::exists(marker)) << "the file's runs were not left marked as under way";
  // The earlier failure is still listed, and the successful run adds no entry.
  EXPECT_EQ(runs.Failed().size(), 1u);
}

TEST_F(CommandTest, ConcurrentRunnersEachLogTheirOwnOutcome) {
  constexpr int kRunners = 6;
  std::vector<std::thread> runners;
  for (int i = 0; i < kRunners; ++i) {
    // Even runners succeed and odd runners exit with their own index. The sleep makes their runs
    // overlap.
    runners.emplace_back([i] {
      if (i % 2 == 0) {
        ExecCommand(*log_, "sleep 0.2; printf runner-" + std::to_string(i));
      } else {
        ExecCommand(*log_, "sleep 0.2; printf runner-" + std::to_string(i) + " >&2; exit " + std::to_string(i));
      }
    });
  }
  for (auto& runner : runners) runner.join();

  const std::string log = NewLog();
  for (int i = 0; i < kRunners; ++i) {
    SCOPED_TRACE(i);
    const std::string id = std::to_string(i);
    const std::string expected =
        i % 2 == 0 ? "\tCommand executed successfully.\nstdout: runner-" + id + " \nstderr: \n"
                   : "\tCommand failed with error: exit status " + id + "\n stderr: runner-" + id + "\n";
    EXPECT_EQ(CountOf(log, expected), 1u) << log;
  }
  // Each runner logs its command exactly once, even with all six running at the same time.
  EXPECT_EQ(CountOf(log, "\texec postShellCmd "), static_cast<size_t>(kRunners));
}

}  // namespace
}  // namespace corvane::agent::command

namespace corvane::agent::command {
namespace {

TEST(TransportWarning, LoopbackAddressesAreTheOnlySafePlaintextPeers) {
  // Any 127.x.x.x address counts, with or without a port, as does bracketed or bare ::1.
  for (const char* address : {"127.0.0.1:8093", "127.8.9.10", "localhost:8093", "[::1]:8093", "::1"}) {
    EXPECT_TRUE(IsLoopbackAddress(address)) << address;
  }
  for (const char* address : {"10.0.0.5:8093", "centre.internal:8093", "[2001:db8::1]:8093", "128.0.0.1", ""}) {
    EXPECT_FALSE(IsLoopbackAddress(address)) << address;
  }
}

}  // namespace
}  // namespace corvane::agent::command
