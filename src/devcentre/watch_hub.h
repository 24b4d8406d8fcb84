// WatchHub: the long polls that are waiting for a newer release.
//
// A waiting watch is a record here, not a thread: the store completes it when
// a scan publishes a matching change, one timer thread completes it with "no
// change" when its hold time ends, and the call's cancellation removes it.
// Exactly one of these removes a waiter, and only the remover calls its
// completion, so every call is answered once.
//
//   WatchHub hub(std::chrono::seconds(30));
//   if (auto st = hub.Start(); !st.ok()) return st;
//   uint64_t id = hub.Add(files, [](std::optional<WatchEvent> e) { ...answer... });
//   ...
//   hub.Close();   // answers everyone still waiting, refuses new waiters
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/run_context.h"
#include "corvane/base/mutex.h"
#include "corvane/base/result.h"
#include "corvane/base/thread_annotations.h"
#include "devcentre/names.h"

namespace corvane::devcentre {

struct WatchedFile {
  FileKey key;
  std::uint64_t known_version = 0;
};

// A release change as a watch reports it.
struct WatchEvent {
  FileKey key;
  std::uint64_t version = 0;
  std::string md5;
  std::string release_name;
  bool deleted = false;
};

// Whether a client that knows `known` must hear about a file now at
// `version`. An ended release counts only for a client that held a release:
// telling a client that never had the file would make it fetch in a loop.
inline bool IsNewerFor(std::uint64_t known, std::uint64_t version, bool deleted) {
  return deleted ? known > 0 && known < version : known < version;
}

class WatchHub {
 public:
  // nullopt: the hold time ended (or the centre is stopping) without a change.
  using Done = std::function<void(std::optional<WatchEvent>)>;
  using Completion = std::pair<Done, std::optional<WatchEvent>>;

  explicit WatchHub(std::chrono::nanoseconds hold);
  ~WatchHub();
  WatchHub(const WatchHub&) = delete;
  WatchHub& operator=(const WatchHub&) = delete;

  // Starts the timer thread; fails when the process cannot have another thread.
  [[nodiscard]] Status Start();
  // Answers every waiter with "no change" and ends the timer thread.
  void Close();

  // Registers a waiter and returns its id (never 0). After Close it returns 0
  // and leaves `done` untouched for the caller to answer. The caller has
  // checked that nothing is newer yet, holding the lock under which changes
  // are matched.
  std::uint64_t Add(std::vector<WatchedFile> files, Done&& done);
  // True when the waiter was still waiting; it is then gone and will not be completed.
  bool Cancel(std::uint64_t id);

  // Removes the waiters that one of `changes` concerns and returns their
  // completions, each with the first of its files (in its own order) that
  // changed. The caller runs them after releasing its locks.
  std::vector<Completion> Match(const std::vector<WatchEvent>& changes);

  std::size_t WaitingCount() const;

 private:
  struct Waiter {
    std::vector<WatchedFile> files;
    std::chrono::steady_clock::time_point deadline;
    Done done;
  };

  void Run();

  const std::chrono::nanoseconds hold_;
  mutable Mutex mu_;
  std::map<std::uint64_t, Waiter> waiters_ GUARDED_BY(mu_);
  std::uint64_t next_id_ GUARDED_BY(mu_) = 1;
  bool closed_ GUARDED_BY(mu_) = false;
  RunContext run_;
  std::thread timer_;
};

}  // namespace corvane::devcentre
