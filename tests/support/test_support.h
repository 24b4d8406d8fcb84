// Helpers shared by the tests: scratch directories, whole-file reads and
// waiting for a condition with a generous deadline instead of sleeping.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

namespace corvane::testing {

// Threads gRPC starts and retires on its own schedule (pollers, timers, the
// test server's pool); a leak of ours shows among the others.
inline bool IsGrpcThread(const std::string& name) {
  for (const char* prefix :
       {"grpc", "event_engine", "timer_manager", "default-executo", "resolver-execut", "nexting_thread"}) {
    if (name.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

inline int CountOwnThreads() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (!IsGrpcThread(name)) ++count;
  }
  return count;
}

// "name name ..." of the process's threads, for failure messages.
inline std::string ThreadNames() {
  std::string names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names += name + " ";
  }
  return names;
}

// Entries of a directory such as /proc/self/task or /proc/self/fd.
inline int CountEntries(const char* dir) {
  std::error_code ec;
  int count = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++count;
  }
  return count;
}

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& base = std::filesystem::temp_directory_path().string()) {
    std::string templ = base + "/corvane-test-XXXXXX";
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Replaces `path` in one step: the text goes to a hidden file beside it that is
// then renamed over it, so a reader (or a directory watcher) never sees it half
// written.
inline void ReplaceFile(const std::string& path, const std::string& text) {
  const std::filesystem::path target(path);
  std::filesystem::create_directories(target.parent_path());
  const std::string temp = (target.parent_path() / ("." + target.filename().string() + ".tmp")).string();
  std::ofstream(temp, std::ios::binary | std::ios::trunc) << text;
  std::filesystem::rename(temp, target);
}

// Polls `condition` until it holds or `deadline` passes; returns its last value.
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace corvane::testing
