#include "agent/command/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "agent/logger/logger.h"
#include "common/unique_fd.h"
#include "corvane/base/mutex.h"
#include "corvane/base/result.h"
#include "corvane/base/thread_annotations.h"

extern char** environ;

namespace corvane::agent::command {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kShell = "/bin/bash";
constexpr milliseconds kDefaultCmdTimeout{60'000};

// Without a pidfd there is nothing to poll for the shell's exit, so the wait
// loop wakes up this often to ask the kernel instead.
constexpr int kExitCheckIntervalMs = 10;

std::string ErrnoText(int err) { return std::system_category().message(err); }

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// The agent may run with some of 0/1/2 closed, so a fresh pipe end can land on
// one of them. A write end sitting on its own dup2 target would keep
// O_CLOEXEC in the child and vanish at exec; keep write ends above stdio.
Result<Pipe> MakeOutputPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe: " + ErrnoText(errno));
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (pipe.write.get() <= STDERR_FILENO) {
    int lifted = ::fcntl(pipe.write.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (lifted < 0) return Fail("fcntl: " + ErrnoText(errno));
    pipe.write.Reset(lifted);
  }
  return pipe;
}

// A started shell and what it has written so far.
struct Child {
  pid_t pid = -1;
  UniqueFd pidfd;  // invalid when the kernel cannot give one out
  UniqueFd out;    // reset once the pipe reached EOF
  UniqueFd err;
  std::string out_buf;  // at most kOutputLimit bytes each; the rest is counted, not kept
  std::string err_buf;
  std::size_t out_dropped = 0;
  std::size_t err_dropped = 0;
  // The shell has ended. It stays a zombie until reaped, so its pid cannot be
  // reused while a kill is still possible.
  bool exited = false;
  bool reaped = false;
};

// The shells running right now, so that stopping the agent can end them. A
// shell is listed from its start until just before it is reaped: while listed
// it is unreaped, so its pid and process group id cannot belong to anyone else.
class RunningShells {
 public:
  // False once the agent is stopping: the caller kills the shell it just started.
  bool Add(pid_t pid, CommandKind kind, const std::string& text) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (stopping_) return false;
    shells_[pid] = Shell{kind, text};
    return true;
  }
  void Remove(pid_t pid) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    shells_.erase(pid);
    if (stopping_) gone_.notify_all();
  }
  [[nodiscard]] bool Stopping() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return stopping_;
  }

  void StopChecks() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    stopping_ = true;
    for (const auto& [pid, shell] : shells_) {
      if (shell.kind != CommandKind::kCheck) continue;
      logger::Infof("stopping: killing the running checkCmd {} (process group {})", shell.text, pid);
      (void)::kill(-pid, SIGKILL);
    }
  }

  void EndPostCommands(milliseconds grace) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    stopping_ = true;
    const auto posts = [this]() REQUIRES(mu_) {
      return std::count_if(shells_.begin(), shells_.end(),
                           [](const auto& entry) { return entry.second.kind == CommandKind::kPost; });
    };
    for (const auto& [pid, shell] : shells_) {
      if (shell.kind != CommandKind::kPost) continue;
      logger::Infof("stopping: waiting up to {} ms for the running postShellCmd {} (process group {})", grace.count(),
                    shell.text, pid);
    }
    if (posts() == 0) return;
    (void)lock.WaitFor(gone_, grace, [&]() REQUIRES(mu_) { return posts() == 0; });
    for (const auto& [pid, shell] : shells_) {
      logger::Warnf("stopping: postShellCmd {} still running after {} ms; killing its process group {}", shell.text,
                    grace.count(), pid);
      (void)::kill(-pid, SIGKILL);
    }
  }

 private:
  struct Shell {
    CommandKind kind;
    std::string text;
  };
  mutable Mutex mu_;
  std::map<pid_t, Shell> shells_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::condition_variable gone_;
};

RunningShells& Running() {
  static auto* running = new RunningShells();  // commands may still end on other threads at exit
  return *running;
}

// What the log keeps of a command's output, per stream.
constexpr std::size_t kOutputLimit = 64 * 1024;

class SpawnSetup {
 public:
  SpawnSetup() {
    actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
  }
  ~SpawnSetup() {
    if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Returns 0 or the errno value of the first step that failed.
  int Prepare(int out_fd, int err_fd) {
    if (!actions_ok_ || !attr_ok_) return ENOMEM;
    if (int rc = ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) return rc;
    if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, out_fd, STDOUT_FILENO)) return rc;
    if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, err_fd, STDERR_FILENO)) return rc;

    // The agent's threads block its control signals and it may ignore SIGPIPE;
    // a command must start as if launched from a plain shell. (glibc still
    // leaves its two internal real-time signals ignored; it offers no way to
    // name them here, and shell commands have no use for them.)
    sigset_t empty;
    sigemptyset(&empty);
    if (int rc = ::posix_spawnattr_setsigmask(&attr_, &empty)) return rc;
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGHUP, SIGQUIT, SIGCHLD}) {
      sigaddset(&defaults, sig);
    }
    if (int rc = ::posix_spawnattr_setsigdefault(&attr_, &defaults)) return rc;
    // A process group of its own: at the time limit everything the command
    // started goes with it (`sleep 600 & sleep 700` leaves nothing behind).
    if (int rc = ::posix_spawnattr_setpgroup(&attr_, 0)) return rc;
    return ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  bool actions_ok_ = false;
  bool attr_ok_ = false;
};

Result<Child> StartShell(const std::string& text, const ShellExtras& extras) {
  auto out = MakeOutputPipe();
  if (!out.ok()) return Fail(out.error());
  auto err = MakeOutputPipe();
  if (!err.ok()) return Fail(err.error());

  SpawnSetup setup;
  if (int rc = setup.Prepare(out->write.get(), err->write.get())) {
    return Fail(fmt::format("fork/exec {}: {}", kShell, ErrnoText(rc)));
  }
  std::vector<std::string> arg_text{kShell, "-c", text};
  arg_text.insert(arg_text.end(), extras.args.begin(), extras.args.end());
  std::vector<char*> argv;
  for (auto& arg : arg_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The agent's environment, with the extra variables in front so that they win.
  std::vector<std::string> env_text = extras.env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, kShell, setup.actions(), setup.attr(), argv.data(), envp.data())) {
    return Fail(fmt::format("fork/exec {}: {}", kShell, ErrnoText(rc)));
  }

  Child child;
  child.pid = pid;
  child.out = std::move(out->read);
  child.err = std::move(err->read);
  // The write ends close when `out` and `err` go out of scope, so EOF arrives
  // once the shell and everything it started have let go of them.
#ifdef SYS_pidfd_open
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) child.pidfd.Reset(pidfd);
#endif
  return child;
}

// Takes whatever the pipe has, keeping at most kOutputLimit bytes in `sink`;
// EOF (or a broken pipe) closes our end. False once nothing more is there now.
bool ReadAvailable(UniqueFd& fd, std::string& sink, std::size_t& dropped) {
  char buf[64 * 1024];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n > 0) {
    const std::size_t room = kOutputLimit - std::min(kOutputLimit, sink.size());
    const std::size_t kept = std::min(room, static_cast<std::size_t>(n));
    sink.append(buf, kept);
    dropped += static_cast<std::size_t>(n) - kept;
    return true;
  }
  if (n < 0 && errno == EINTR) return true;
  if (n == 0 || errno != EAGAIN) fd.Reset();
  return false;
}

// Whether the shell has ended, leaving it unreaped.
bool HasExited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    // ECHILD: nothing left to wait for, so stop waiting.
    return errno == ECHILD;
  }
  return info.si_pid == pid;
}

// Returns the wait status, or the errno value if the shell could not be reaped.
Result<int, int> Reap(Child& child) {
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0) {
    if (errno != EINTR) {
      child.reaped = true;  // nothing we could ever reap
      return Fail(errno);
    }
  }
  child.reaped = true;
  return status;
}

// Takes what the shell wrote before it ended and lets go of the pipes. A
// background job the shell started may hold them open for good; it is not
// waited for, and its later writes find no reader.
void FinishOutput(Child& child) {
  for (UniqueFd* fd : {&child.out, &child.err}) {
    if (!fd->valid()) continue;
    (void)::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
    std::string& sink = fd == &child.out ? child.out_buf : child.err_buf;
    std::size_t& dropped = fd == &child.out ? child.out_dropped : child.err_dropped;
    while (fd->valid() && ReadAvailable(*fd, sink, dropped)) {
    }
    fd->Reset();
  }
}

// Collects output until the shell has ended or `deadline` passes; returns
// whether it ended. The shell's exit decides, not the end of its output.
bool Pump(Child& child, Clock::time_point deadline) {
  while (!child.exited) {
    pollfd fds[3];
    nfds_t count = 0;
    int out_slot = -1;
    int err_slot = -1;
    int pid_slot = -1;
    if (child.out.valid()) {
      out_slot = static_cast<int>(count);
      fds[count++] = pollfd{child.out.get(), POLLIN, 0};
    }
    if (child.err.valid()) {
      err_slot = static_cast<int>(count);
      fds[count++] = pollfd{child.err.get(), POLLIN, 0};
    }
    const bool ask_for_exit = !child.pidfd.valid();
    if (!ask_for_exit) {
      pid_slot = static_cast<int>(count);
      fds[count++] = pollfd{child.pidfd.get(), POLLIN, 0};
    }

    auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    int timeout_ms = static_cast<int>(std::min<milliseconds::rep>(left, INT_MAX));
    if (ask_for_exit) timeout_ms = std::min(timeout_ms, kExitCheckIntervalMs);

    int ready = ::poll(fds, count, timeout_ms);
    if (ready < 0) {
      // Out of kernel memory or the like: back off instead of spinning.
      if (errno != EINTR) std::this_thread::sleep_for(milliseconds(kExitCheckIntervalMs));
      continue;
    }
    if (out_slot >= 0 && fds[out_slot].revents != 0) (void)ReadAvailable(child.out, child.out_buf, child.out_dropped);
    if (err_slot >= 0 && fds[err_slot].revents != 0) (void)ReadAvailable(child.err, child.err_buf, child.err_dropped);
    if (pid_slot >= 0 && fds[pid_slot].revents != 0) child.exited = true;
    if (ask_for_exit) child.exited = HasExited(child.pid);
  }
  FinishOutput(child);
  return true;
}

// The collected output of one stream for the log, with a note of what was left out.
std::string OutputText(const std::string& kept, std::size_t dropped) {
  if (dropped == 0) return kept;
  return kept + fmt::format("...({} more bytes not shown)", dropped);
}

// The error text for how the shell ended, or nothing if it succeeded.
std::optional<std::string> ExitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return fmt::format("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* description = ::sigdescr_np(sig);
    std::string text = description != nullptr ? description : fmt::format("signal {}", sig);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string result = "signal: " + text;
    if (WCOREDUMP(status)) result += " (core dumped)";
    return result;
  }
  return fmt::format("unexpected wait status {:#x}", status);
}

// Kills the shell's process group. The shell is its leader and still
// unreaped, so the group id cannot have been given to anyone else.
Status KillShell(const Child& child) {
  if (::kill(-child.pid, SIGKILL) == 0) return Ok();
#ifdef SYS_pidfd_send_signal
  if (child.pidfd.valid()) {
    if (::syscall(SYS_pidfd_send_signal, child.pidfd.get(), SIGKILL, nullptr, 0) == 0) return Ok();
    if (errno != ENOSYS) return Fail(ErrnoText(errno));
  }
#endif
  // Still unreaped here, so the pid cannot belong to anyone else yet.
  if (::kill(child.pid, SIGKILL) == 0) return Ok();
  return Fail(ErrnoText(errno));
}

}  // namespace

milliseconds DefaultCmdTimeout() { return kDefaultCmdTimeout; }

ShellOutcome RunShell(const std::string& text, const ShellExtras& extras, const CommandOptions& options) {
  ShellOutcome outcome;
  if (Running().Stopping()) {
    outcome.failure = "not run: the agent is stopping";
    return outcome;
  }
  auto started = StartShell(text, extras);
  if (!started.ok()) {
    outcome.failure = started.error().message();
    return outcome;
  }
  Child& child = *started;
  if (!Running().Add(child.pid, options.kind, text)) {
    (void)KillShell(child);
    child.out.Reset();
    child.err.Reset();
    (void)Reap(child);
    outcome.failure = "not run: the agent is stopping";
    return outcome;
  }
  const auto deadline = Clock::now() + options.timeout;

  if (Pump(child, deadline)) {
    Running().Remove(child.pid);
    auto status = Reap(child);
    outcome.failure =
        status.ok() ? ExitError(*status) : std::optional<std::string>("wait: " + ErrnoText(status.error()));
    outcome.out = OutputText(child.out_buf, child.out_dropped);
    outcome.err = OutputText(child.err_buf, child.err_dropped);
    return outcome;
  }

  outcome.timed_out = true;
  outcome.failure = "timed out";
  if (auto killed = KillShell(child); !killed.ok()) {
    logger::Errorf("Failed to kill timed out command: {}", killed.error().message());
  }
  // The killed shell is reaped at once; a job it left running keeps neither a thread nor a descriptor of ours.
  Running().Remove(child.pid);
  child.out.Reset();
  child.err.Reset();
  (void)Reap(child);
  return outcome;
}

void StopChecks() { Running().StopChecks(); }

void EndPostCommands(milliseconds grace) { Running().EndPostCommands(grace); }

bool ExecCommand(const std::string& shell_context, const CommandOptions& options) {
  if (shell_context.empty()) return true;
  logger::Infof("exec postShellCmd {}", shell_context);
  const ShellOutcome outcome = RunShell(shell_context, {.args = {}, .env = options.env}, options);
  if (outcome.timed_out) {
    logger::Errorf("Command timed out, postShellCmd: {}", shell_context);
  } else if (outcome.failure) {
    logger::Errorf("Command failed with error: {}\n stderr: {}", *outcome.failure, outcome.err);
  } else {
    logger::Infof("Command executed successfully.\nstdout: {} \nstderr: {}", outcome.out, outcome.err);
  }
  return !outcome.failure;
}

}  // namespace corvane::agent::command
