// A mutex and a scoped lock that clang's thread-safety analysis understands
// (the standard library's are not annotated), with condition-variable waits
// on the scoped lock.
//
//   Mutex mu_;
//   std::condition_variable changed_;      // or std::condition_variable_any
//   bool ready_ GUARDED_BY(mu_) = false;
//
//   MutexLock lock(mu_);
//   lock.Wait(changed_, [&]() REQUIRES(mu_) { return ready_; });
//
// SharedMutex is the reader/writer form: WriterMutexLock holds it alone,
// ReaderMutexLock shares it with other readers (fields GUARDED_BY it may be
// read under either, written only under the writer's lock).
//
//   SharedMutex table_mu_;
//   std::map<K, V> table_ GUARDED_BY(table_mu_);
//
//   ReaderMutexLock lock(table_mu_);   // lookups
//   WriterMutexLock lock(table_mu_);   // changes
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "corvane/base/thread_annotations.h"

namespace corvane {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() {}

  // Lets go for a stretch of work that must run unlocked, and takes it back.
  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Waits on a std::condition_variable or std::condition_variable_any with the
  // arguments of its own wait (predicate, stop token, time-out); the lock is
  // released while waiting and held again on return.
  template <typename CondVar, typename... Args>
  auto Wait(CondVar& cv, Args&&... args) {
    return cv.wait(lock_, std::forward<Args>(args)...);
  }
  template <typename CondVar, typename... Args>
  auto WaitFor(CondVar& cv, Args&&... args) {
    return cv.wait_for(lock_, std::forward<Args>(args)...);
  }
  template <typename CondVar, typename... Args>
  auto WaitUntil(CondVar& cv, Args&&... args) {
    return cv.wait_until(lock_, std::forward<Args>(args)...);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  friend class WriterMutexLock;
  friend class ReaderMutexLock;
  std::shared_mutex mu_;
};

class SCOPED_CAPABILITY WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~WriterMutexLock() RELEASE() {}
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

 private:
  std::unique_lock<std::shared_mutex> lock_;
};

class SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : lock_(mu.mu_) {}
  ~ReaderMutexLock() RELEASE() {}
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

}  // namespace corvane
