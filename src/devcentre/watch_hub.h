// WatchHub: the long polls that are waiting for a newer release.
//
// A waiting watch is a record here, not a thread: the store completes it when
// a scan publishes a matching change, one timer thread completes it with "no
// change" when its hold time ends, and the call's cancellation removes it.
// Exactly one of these removes a waiter, and only the remover calls its
// completion, so every call is answered once.
//
// Waiters are indexed by the files they hold, so a change costs the waiters
// that hold its file, not every waiter and every file they watch. How many
// waiters may be held at once is bounded; past the bound Add refuses.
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
#include <unordered_map>
#include <unordered_set>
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

// A held watch costs little, but every one of them is a call the server keeps
// open; a client that leaks calls must not take all of the centre's memory.
inline constexpr std::size_t kDefaultMaxWatches = 10000;

class WatchHub {
 public:
  // nullopt: the hold time ended (or the centre is stopping) without a change.
  using Done = std::function<void(std::optional<WatchEvent>)>;
  using Completion = std::pair<Done, std::optional<WatchEvent>>;

  // What Add returns when `max_waiters` are already held.
  static constexpr std::uint64_t kFull = ~std::uint64_t{0};

  explicit WatchHub(std::chrono::nanoseconds hold, std::size_t max_waiters = kDefaultMaxWatches);
  ~WatchHub();
  WatchHub(const WatchHub&) = delete;
  WatchHub& operator=(const WatchHub&) = delete;

  // Starts the timer thread; fails when the process cannot have another thread.
  [[nodiscard]] Status Start();
  // Answers every waiter with "no change" and ends the timer thread.
  void Close();

  // Registers a waiter and returns its id (never 0). After Close it returns 0,
  // and kFull when the bound is reached; both leave `done` untouched for the
  // caller to answer. The caller has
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
  std::size_t max_waiters() const { return max_waiters_; }

 private:
  struct Waiter {
    std::vector<WatchedFile> files;
    std::chrono::steady_clock::time_point deadline;
    Done done;
  };
  struct FileKeyHash {
    std::size_t operator()(const FileKey& key) const noexcept;
  };
  using Waiters = std::map<std::uint64_t, Waiter>;

  // Drops the waiter from the file index and the map; gives its completion.
  Done RemoveLocked(Waiters::iterator it) REQUIRES(mu_);
  void Run();

  const std::chrono::nanoseconds hold_;
  const std::size_t max_waiters_;
  mutable Mutex mu_;
  // By id. Every waiter has the same hold time, so id order is deadline order.
  Waiters waiters_ GUARDED_BY(mu_);
  // File -> the waiters that hold it.
  std::unordered_map<FileKey, std::unordered_set<std::uint64_t>, FileKeyHash> by_file_ GUARDED_BY(mu_);
  std::uint64_t next_id_ GUARDED_BY(mu_) = 1;
  bool closed_ GUARDED_BY(mu_) = false;
  RunContext run_;
  std::thread timer_;
};

}  // namespace corvane::devcentre
