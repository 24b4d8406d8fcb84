// DirWatcher: turns edits under ROOT into store scans.
//
// inotify reports writes, renames and deletions in every served directory
// (the store's scan adds a watch to each directory before listing it, so a
// directory created a moment ago is covered by the scan that follows its
// creation). An edit of files in a served group makes the store read just
// those files; anything else (directories, settings, the services file, a
// full event queue) makes it scan the whole tree. A periodic rescan catches
// whatever inotify cannot see: a full event queue, network file systems, or
// no inotify at all.
#pragma once

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "common/run_context.h"
#include "common/unique_fd.h"
#include "corvane/base/mutex.h"
#include "corvane/base/result.h"
#include "corvane/base/thread_annotations.h"
#include "devcentre/log.h"
#include "devcentre/store.h"

namespace corvane::devcentre {

class DirWatcher {
 public:
  // `rescan` zero: inotify only (falls back to one second if inotify is unavailable).
  DirWatcher(Store& store, std::chrono::nanoseconds rescan, Log& log);
  ~DirWatcher();
  DirWatcher(const DirWatcher&) = delete;
  DirWatcher& operator=(const DirWatcher&) = delete;

  // Sets up inotify, runs the first scan on the caller's thread, then watches;
  // fails when the watching thread cannot be started.
  [[nodiscard]] Status Start();
  void Stop();

 private:
  struct Events {
    bool scan_now = false;          // the whole tree
    std::set<std::string> changed;  // files to read now
    std::set<std::string> created;  // new files that may still be being written
  };

  void Run();
  void DrainEvents(Events& events);

  Store& store_;
  std::chrono::nanoseconds rescan_;
  Log& log_;
  Mutex dirs_mu_;
  std::map<int, std::string> dirs_ GUARDED_BY(dirs_mu_);  // watch descriptor -> directory
  UniqueFd inotify_;
  UniqueFd wake_;  // eventfd that interrupts poll() on Stop
  RunContext run_;
  std::thread thread_;
};

}  // namespace corvane::devcentre
