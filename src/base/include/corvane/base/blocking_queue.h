// BlockingQueue<T>: a bounded queue between one producer task and its readers.
//
// Put waits while the queue is full (a slow reader holds the producer up, by
// design); Get waits until an item arrives or the queue is closed. Close wakes
// everyone: later Puts are refused, Gets drain what is left and then report
// the end. Waits can also end through a std::stop_token or a time-out.
//
//   auto queue = std::make_shared<BlockingQueue<Event>>(64);
//   producer:  queue->Put(event);
//   reader:    while (auto event = queue->Get(stop)) Handle(*event);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <optional>
#include <stop_token>

#include "corvane/base/mutex.h"

namespace corvane {

template <typename T>
class BlockingQueue {
 public:
  explicit BlockingQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // Waits for room; false when the queue was closed or `stop` was requested first.
  bool Put(T item, std::stop_token stop = {}) {
    MutexLock lock(mu_);
    if (!lock.Wait(not_full_, stop, [&]() REQUIRES(mu_) { return closed_ || items_.size() < capacity_; })) {
      return false;
    }
    if (closed_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Adds without waiting; false when full or closed.
  bool TryPut(T item) {
    MutexLock lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // The next item; nothing once the queue is closed and empty, or when `stop` is requested.
  std::optional<T> Get(std::stop_token stop = {}) {
    MutexLock lock(mu_);
    if (!lock.Wait(not_empty_, stop, [&]() REQUIRES(mu_) { return closed_ || !items_.empty(); })) return std::nullopt;
    return PopLocked();
  }

  // As Get, but gives up after `timeout`.
  template <typename Rep, typename Period>
  std::optional<T> GetFor(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    MutexLock lock(mu_);
    if (!lock.WaitFor(not_empty_, stop, timeout, [&]() REQUIRES(mu_) { return closed_ || !items_.empty(); })) {
      return std::nullopt;
    }
    return PopLocked();
  }

  void Close() {
    MutexLock lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool closed() const {
    MutexLock lock(mu_);
    return closed_;
  }
  std::size_t size() const {
    MutexLock lock(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  std::optional<T> PopLocked() REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  const std::size_t capacity_;
  mutable Mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace corvane
