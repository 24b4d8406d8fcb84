// BlockingLane: a few threads of their own for work that waits on the disk in bursts.
//
// The first writes of thousands of files at start each spend milliseconds in
// fsync. On the shared executor they would hold its few workers one write
// after the other, so the syncs never overlap and every other component's
// work queues behind them. A lane runs up to `limit` such jobs at once on
// threads it starts when work arrives; a thread leaves as soon as no job is
// queued, so an idle lane has no thread at all.
//
// Jobs are posted through a Jobs handle, the owner's share of the lane (as a
// TaskGroup is of the executor): Close() refuses new jobs, drops the owner's
// queued ones and waits for its running ones. Close() must not be called from
// one of the owner's own jobs.
//
//   BlockingLane lane({.limit = 8});
//   BlockingLane::Jobs jobs(lane);
//   if (!jobs.Post([=] { WriteDurably(file); strand->Post(finish); })) WriteHere(file);
//   ...
//   jobs.Close();  // in Stop: nothing of the owner runs on the lane once this returns
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"

namespace corvane {

class BlockingLane {
 public:
  using Task = std::function<void()>;

  struct Options {
    // Jobs running at once (and so threads at most).
    std::size_t limit = 8;
  };

  explicit BlockingLane(Options options);
  // Waits for the lane's threads to leave; every Jobs handle must be closed by then.
  ~BlockingLane();
  BlockingLane(const BlockingLane&) = delete;
  BlockingLane& operator=(const BlockingLane&) = delete;

  class Jobs;

 private:
  // Kept by the lane's threads too: the last one to leave may outlive the lane.
  struct Shared {
    explicit Shared(Options o) : options(o) {}
    const Options options;
    Mutex mu;
    std::condition_variable changed;  // a job ended, or a thread left
    std::deque<std::pair<const Jobs*, Task>> queue GUARDED_BY(mu);
    // Per handle with work in the lane: its jobs queued and running.
    struct Count {
      std::size_t queued = 0;
      std::size_t running = 0;
    };
    std::map<const Jobs*, Count> counts GUARDED_BY(mu);
    std::size_t threads GUARDED_BY(mu) = 0;
  };

  static void Run(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_;
};

class BlockingLane::Jobs {
 public:
  explicit Jobs(BlockingLane& lane) : lane_(lane.shared_) {}
  ~Jobs() { Close(); }
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;

  // Queues `job`. False, with `job` left to the caller, when the handle is
  // closed or the lane has no thread and cannot start one: the caller runs it elsewhere.
  bool Post(Task& job);
  void Close();

 private:
  friend class BlockingLane;
  std::shared_ptr<Shared> lane_;
  bool closed_ GUARDED_BY(lane_->mu) = false;
};

}  // namespace corvane
