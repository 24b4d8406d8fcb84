#include "agent/command/command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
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

// Without a pidfd there is nothing to poll for the shell's exit, so the
// reaper wakes up this often to ask the kernel instead.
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

bool RunningCommands::Add(pid_t pid, CommandKind kind, const std::string& text) {
  MutexLock lock(mu_);
  if (stopping_) return false;
  shells_[pid] = Shell{kind, text};
  ++untold_;
  return true;
}

void RunningCommands::Told() {
  MutexLock lock(mu_);
  if (untold_ > 0 && --untold_ == 0) told_.notify_all();
}

std::size_t RunningCommands::Untold() const {
  MutexLock lock(mu_);
  return untold_;
}

bool RunningCommands::WaitUntilTold(milliseconds bound) {
  MutexLock lock(mu_);
  return lock.WaitFor(told_, bound, [&]() REQUIRES(mu_) { return untold_ == 0; });
}

void RunningCommands::Remove(pid_t pid) {
  MutexLock lock(mu_);
  shells_.erase(pid);
  if (stopping_) gone_.notify_all();
}

bool RunningCommands::Stopping() const {
  MutexLock lock(mu_);
  return stopping_;
}

std::size_t RunningCommands::Count() const {
  MutexLock lock(mu_);
  return shells_.size();
}

void RunningCommands::StopChecks(logger::Logger& log) {
  MutexLock lock(mu_);
  stopping_ = true;
  for (const auto& [pid, shell] : shells_) {
    if (shell.kind != CommandKind::kCheck) continue;
    log.Infof("stopping: killing the running checkCmd {} (process group {})", shell.text, pid);
    (void)::kill(-pid, SIGKILL);
  }
}

void RunningCommands::EndPostCommands(logger::Logger& log, milliseconds grace) {
  MutexLock lock(mu_);
  stopping_ = true;
  const auto posts = [this]() REQUIRES(mu_) {
    return std::count_if(shells_.begin(), shells_.end(),
                         [](const auto& entry) { return entry.second.kind == CommandKind::kPost; });
  };
  for (const auto& [pid, shell] : shells_) {
    if (shell.kind != CommandKind::kPost) continue;
    log.Infof("stopping: waiting up to {} ms for the running postShellCmd {} (process group {})", grace.count(),
              shell.text, pid);
  }
  if (posts() == 0) return;
  (void)lock.WaitFor(gone_, grace, [&]() REQUIRES(mu_) { return posts() == 0; });
  for (const auto& [pid, shell] : shells_) {
    log.Warnf("stopping: postShellCmd {} still running after {} ms; killing its process group {}", shell.text,
              grace.count(), pid);
    (void)::kill(-pid, SIGKILL);
  }
}

// One shell the reaper watches, from its start until its end is told.
struct ChildReaper::Watch {
  Child child;
  std::shared_ptr<RunningCommands> running;  // the list the shell is in until it is reaped
  logger::Logger* log = nullptr;             // the starter's, which outlives the command
  Clock::time_point deadline;
  bool timed_out = false;  // killed at the limit; its end is still to come
  Done done;
};

namespace {

// Epoll tags: the watch's number, and which of its descriptors spoke.
enum Slot : std::uint64_t { kExitSlot = 0, kOutSlot = 1, kErrSlot = 2 };
std::uint64_t Tag(std::uint64_t id, Slot slot) { return id << 2U | slot; }

}  // namespace

ChildReaper::ChildReaper(ThreadStarter start_thread) : start_thread_(std::move(start_thread)) {}

ChildReaper::~ChildReaper() {
  std::thread thread;
  {
    MutexLock lock(mu_);
    quit_ = true;
    thread = std::move(thread_);
  }
  Wake();
  if (thread.joinable()) thread.join();
}

ChildReaper& ChildReaper::Shared() {
  static auto* reaper = new ChildReaper();  // commands may still end on other threads at exit
  return *reaper;
}

Status ChildReaper::Ready() {
  MutexLock lock(mu_);
  return EnsureThreadLocked();
}

Status ChildReaper::EnsureThreadLocked() {
  if (thread_.joinable()) return Ok();
  if (!epoll_.valid()) {
    epoll_.Reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_.valid()) return Fail("epoll: " + ErrnoText(errno));
  }
  if (!wake_.valid()) {
    wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_.valid()) return Fail("eventfd: " + ErrnoText(errno));
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = 0;  // watch numbers start at 1
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event) != 0) {
      wake_.Reset();
      return Fail("epoll_ctl: " + ErrnoText(errno));
    }
  }
  auto thread = TryStartThread(start_thread_, [this] { Loop(); });
  if (!thread.ok()) return Fail(thread.error());
  thread_ = std::move(*thread);
  return Ok();
}

void ChildReaper::Wake() {
  const std::uint64_t one = 1;
  if (wake_.valid()) (void)!::write(wake_.get(), &one, sizeof one);
}

std::size_t ChildReaper::Watching() const { return watching_.load(); }

Status ChildReaper::Start(logger::Logger& log, const std::string& text, const ShellExtras& extras,
                          const CommandOptions& options, Done done) {
  if (auto ready = Ready(); !ready.ok()) return ready;
  ShellOutcome refused;
  std::shared_ptr<RunningCommands> running = Tracking();
  if (running->Stopping()) {
    refused.failure = "not run: the agent is stopping";
    done(std::move(refused));
    return Ok();
  }
  auto started = StartShell(text, extras);
  if (!started.ok()) {
    refused.failure = started.error().message();
    done(std::move(refused));
    return Ok();
  }
  Child& child = *started;
  if (!running->Add(child.pid, options.kind, text)) {
    (void)KillShell(child);
    child.out.Reset();
    child.err.Reset();
    (void)Reap(child);
    refused.failure = "not run: the agent is stopping";
    done(std::move(refused));
    return Ok();
  }
  for (UniqueFd* fd : {&child.out, &child.err}) {
    (void)::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  }
  auto watch = std::make_unique<Watch>();
  watch->child = std::move(child);
  watch->running = std::move(running);
  watch->log = &log;
  watch->deadline = Clock::now() + options.timeout;
  watch->done = std::move(done);
  ++watching_;
  {
    MutexLock lock(mu_);
    incoming_.push_back(std::move(watch));
  }
  Wake();
  return Ok();
}

void ChildReaper::Loop() {
  std::map<std::uint64_t, std::unique_ptr<Watch>> watches;
  std::uint64_t next_id = 1;
  std::vector<epoll_event> events(64);
  const auto watch_fd = [this](int fd, std::uint64_t tag) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = tag;
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) == 0;
  };
  while (true) {
    std::vector<std::unique_ptr<Watch>> fresh;
    bool quit = false;
    {
      MutexLock lock(mu_);
      fresh.swap(incoming_);
      quit = quit_;
    }
    for (auto& watch : fresh) {
      const std::uint64_t id = next_id++;
      Child& child = watch->child;
      // A descriptor epoll refuses is read once the shell has ended; a pidfd
      // it refuses is replaced by asking the kernel at short intervals.
      if (child.pidfd.valid() && !watch_fd(child.pidfd.get(), Tag(id, kExitSlot))) child.pidfd.Reset();
      (void)watch_fd(child.out.get(), Tag(id, kOutSlot));
      (void)watch_fd(child.err.get(), Tag(id, kErrSlot));
      watches.emplace(id, std::move(watch));
    }
    if (quit) {
      // Only a reaper of its own ends; the process's one runs until exit.
      for (auto& [id, watch] : watches) {
        (void)KillShell(watch->child);
        watch->timed_out = true;
      }
    }

    auto now = Clock::now();
    int timeout_ms = -1;
    for (const auto& [id, watch] : watches) {
      int wait_ms = kExitCheckIntervalMs;
      if (!watch->timed_out) {
        const auto left = std::chrono::ceil<milliseconds>(watch->deadline - now).count();
        wait_ms = static_cast<int>(std::clamp<milliseconds::rep>(left, 0, INT_MAX));
        if (!watch->child.pidfd.valid()) wait_ms = std::min(wait_ms, kExitCheckIntervalMs);
      } else if (watch->child.pidfd.valid()) {
        continue;  // killed: its pidfd tells when it is gone
      }
      timeout_ms = timeout_ms < 0 ? wait_ms : std::min(timeout_ms, wait_ms);
    }
    if (quit && watches.empty()) return;

    const int ready = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), timeout_ms);
    if (ready < 0 && errno != EINTR) std::this_thread::sleep_for(milliseconds(kExitCheckIntervalMs));
    for (int i = 0; i < ready; ++i) {
      const std::uint64_t tag = events[static_cast<std::size_t>(i)].data.u64;
      if (tag == 0) {
        std::uint64_t count = 0;
        (void)!::read(wake_.get(), &count, sizeof count);
        continue;
      }
      auto it = watches.find(tag >> 2U);
      if (it == watches.end()) continue;
      Child& child = it->second->child;
      switch (static_cast<Slot>(tag & 3U)) {
        case kExitSlot:
          child.exited = true;
          break;
        case kOutSlot:
          while (child.out.valid() && ReadAvailable(child.out, child.out_buf, child.out_dropped)) {
          }
          break;
        case kErrSlot:
          while (child.err.valid() && ReadAvailable(child.err, child.err_buf, child.err_dropped)) {
          }
          break;
      }
    }

    now = Clock::now();
    for (auto it = watches.begin(); it != watches.end();) {
      Watch& watch = *it->second;
      Child& child = watch.child;
      if (!child.pidfd.valid() && !child.exited) child.exited = HasExited(child.pid);
      if (!child.exited && !watch.timed_out && now >= watch.deadline) {
        if (auto killed = KillShell(child); !killed.ok()) {
          watch.log->Errorf("Failed to kill timed out command: {}", killed.error().message());
        }
        watch.timed_out = true;
        // A job the shell left running keeps none of our descriptors.
        child.out.Reset();
        child.err.Reset();
      }
      if (!child.exited) {
        ++it;
        continue;
      }
      ShellOutcome outcome;
      if (watch.timed_out) {
        watch.running->Remove(child.pid);
        child.out.Reset();
        child.err.Reset();
        (void)Reap(child);
        outcome.timed_out = true;
        outcome.failure = "timed out";
      } else {
        FinishOutput(child);
        watch.running->Remove(child.pid);
        auto status = Reap(child);
        outcome.failure =
            status.ok() ? ExitError(*status) : std::optional<std::string>("wait: " + ErrnoText(status.error()));
        outcome.out = OutputText(child.out_buf, child.out_dropped);
        outcome.err = OutputText(child.err_buf, child.err_dropped);
      }
      child.pidfd.Reset();
      Done done = std::move(watch.done);
      const std::shared_ptr<RunningCommands> running = std::move(watch.running);
      it = watches.erase(it);
      done(std::move(outcome));
      // Only now: `done` may log to its starter's log, which may go once this is told.
      --watching_;
      running->Told();
    }
  }
}

ShellOutcome RunShell(logger::Logger& log, const std::string& text, const ShellExtras& extras,
                      const CommandOptions& options) {
  struct Waiter {
    Mutex mu;
    std::condition_variable ended;
    std::optional<ShellOutcome> outcome GUARDED_BY(mu);
  };
  auto waiter = std::make_shared<Waiter>();
  auto started = ChildReaper::Shared().Start(log, text, extras, options, [waiter](ShellOutcome outcome) {
    MutexLock lock(waiter->mu);
    waiter->outcome = std::move(outcome);
    waiter->ended.notify_all();
  });
  if (!started.ok()) {
    ShellOutcome outcome;
    outcome.failure = started.error().message();
    return outcome;
  }
  MutexLock lock(waiter->mu);
  lock.Wait(waiter->ended, [&]() REQUIRES(waiter->mu) { return waiter->outcome.has_value(); });
  return std::move(*waiter->outcome);
}

void ChildReaper::Track(std::shared_ptr<RunningCommands> running) {
  MutexLock lock(mu_);
  tracking_ = running ? std::move(running) : own_commands_;
}

std::shared_ptr<RunningCommands> ChildReaper::Tracking() const {
  MutexLock lock(mu_);
  return tracking_;
}

void StopChecks(logger::Logger& log) { ChildReaper::Shared().Tracking()->StopChecks(log); }

void EndPostCommands(logger::Logger& log, milliseconds grace) {
  ChildReaper::Shared().Tracking()->EndPostCommands(log, grace);
}

bool LogCommandOutcome(logger::Logger& log, const std::string& shell_context, const ShellOutcome& outcome) {
  if (outcome.timed_out) {
    log.Errorf("Command timed out, postShellCmd: {}", shell_context);
  } else if (outcome.failure) {
    log.Errorf("Command failed with error: {}\n stderr: {}", *outcome.failure, outcome.err);
  } else {
    log.Infof("Command executed successfully.\nstdout: {} \nstderr: {}", outcome.out, outcome.err);
  }
  return !outcome.failure;
}

bool ExecCommand(logger::Logger& log, const std::string& shell_context, const CommandOptions& options) {
  if (shell_context.empty()) return true;
  log.Infof("exec postShellCmd {}", shell_context);
  return LogCommandOutcome(log, shell_context, RunShell(log, shell_context, {.args = {}, .env = options.env}, options));
}

}  // namespace corvane::agent::command
