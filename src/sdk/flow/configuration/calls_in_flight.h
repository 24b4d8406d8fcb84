// CallsInFlight: what an owner waits for when its calls finish on gRPC's own
// threads.
//
// An asynchronous call's answer arrives on a transport thread, outside any
// TaskGroup, so closing the owner's group does not wait for it. Each such call
// enters before it is sent and its completion leaves once it has done all it
// does inline; CloseAndWait refuses new calls and waits for those under way,
// so nothing of the owner runs after its Destroy returns.
//
//   auto calls = std::make_shared<CallsInFlight>();
//   if (auto entry = calls->Enter()) {                   // refused once closed
//     stub->async()->Method(&context, &request, &response, [entry](grpc::Status) { ... });
//   }
//   ...
//   calls->CloseAndWait();                               // in Destroy
#pragma once

#include <condition_variable>
#include <memory>

#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"

namespace corvane::configuration {

class CallsInFlight : public std::enable_shared_from_this<CallsInFlight> {
 public:
  // Held while a call is under way; its end leaves.
  class Entry {
   public:
    explicit Entry(std::shared_ptr<CallsInFlight> calls) : calls_(std::move(calls)) {}
    ~Entry() { calls_->Leave(); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    std::shared_ptr<CallsInFlight> calls_;
  };

  // An entry, or null once closed.
  std::shared_ptr<Entry> Enter() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (closed_) return nullptr;
    ++in_flight_;
    return std::make_shared<Entry>(shared_from_this());
  }

  // Refuses new entries and waits until every entry has been let go.
  void CloseAndWait() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    closed_ = true;
    lock.Wait(none_left_, [this]() REQUIRES(mu_) { return in_flight_ == 0; });
  }

  // Refuses new entries without waiting (from inside work the entries wait for).
  void Close() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    closed_ = true;
  }

 private:
  void Leave() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (--in_flight_ == 0) none_left_.notify_all();
  }

  Mutex mu_;
  std::condition_variable none_left_;
  bool closed_ GUARDED_BY(mu_) = false;
  int in_flight_ GUARDED_BY(mu_) = 0;
};

}  // namespace corvane::configuration
