// A real process for end-to-end tests: started with its own working
// directory, standard output and error captured to files, signalled and
// waited for with a deadline. The destructor kills a process still running.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace corvane::testing {

class ChildProcess {
 public:
  // Runs `argv[0]` with `argv`, in `cwd`, output to `out_dir`/stdout and `out_dir`/stderr.
  ChildProcess(std::vector<std::string> argv, const std::string& cwd, const std::string& out_dir)
      : stdout_path_(out_dir + "/stdout"), stderr_path_(out_dir + "/stderr") {
    pid_ = ::fork();
    if (pid_ == 0) {
      sigset_t empty;
      sigemptyset(&empty);
      ::sigprocmask(SIG_SETMASK, &empty, nullptr);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }

  ~ChildProcess() {
    if (!status_ && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int ignored = 0;
      ::waitpid(pid_, &ignored, 0);
    }
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const { ::kill(pid_, sig); }

  // The exit status (or 128 + signal) once the process has ended, or nothing after `deadline`.
  std::optional<int> Wait(std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    WaitFor(
        [&] {
          if (status_) return true;
          int raw = 0;
          if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
          }
          return status_.has_value();
        },
        deadline);
    return status_;
  }

  std::string Stdout() const { return ReadFile(stdout_path_); }
  std::string Stderr() const { return ReadFile(stderr_path_); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string stdout_path_;
  std::string stderr_path_;
};

}  // namespace corvane::testing
