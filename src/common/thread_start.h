// Starting a thread as a fallible call.
//
// std::thread's constructor throws std::system_error when the process cannot
// have another thread (EAGAIN: the thread limit or memory is exhausted). Left
// alone, that exception ends the process. Every place that starts a thread goes
// through TryStartThread instead and decides what running without the thread
// means there: an error for its caller, a send kept for the next round, a
// command reported as failed.
//
// A new thread is named after the process, whoever starts it: Linux would
// otherwise hand it the starter's name, and a loop started from an executor
// callback would pass for one more "corvane-worker" in thread listings. A
// thread with a role of its own names itself once it runs.
//
// Components whose behaviour without a thread matters take a ThreadStarter in
// their options, so a test can make creation fail; an empty one starts threads
// for real.
//
//   auto thread = TryStartThread(options_.start_thread, [this] { Loop(); });
//   if (!thread.ok()) return Fail("cannot start the loop: " + thread.error().message());
//   thread_ = std::move(*thread);
#pragma once

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <new>
#include <stop_token>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "corvane/base/result.h"

namespace corvane {

// Starts a thread running `body`, or says why it could not.
using ThreadStarter = std::function<Result<std::thread>(std::function<void()> body)>;

namespace thread_start_internal {

inline void NameAfterProcess() {
  char name[16] = {};
  std::strncpy(name, program_invocation_short_name, sizeof(name) - 1);
  (void)pthread_setname_np(pthread_self(), name);
}

}  // namespace thread_start_internal

// Starts `body` on a new thread of type Thread (std::thread or std::jthread).
template <typename Thread = std::thread, typename Body>
Result<Thread> TryStartThread(Body&& body) {
  auto run = [](auto& fn, auto&&... args) {
    thread_start_internal::NameAfterProcess();
    return fn(std::forward<decltype(args)>(args)...);
  };
  // A std::jthread body may take the thread's stop token.
  auto named = [&] {
    if constexpr (std::is_invocable_v<std::decay_t<Body>&, std::stop_token>) {
      return [run, fn = std::forward<Body>(body)](std::stop_token stop) mutable { return run(fn, stop); };
    } else {
      return [run, fn = std::forward<Body>(body)]() mutable { return run(fn); };
    }
  }();
  try {
    return Thread(std::move(named));
  } catch (const std::system_error& e) {
    return Fail(Error(std::string("cannot start a thread: ") + e.what()));
  } catch (const std::bad_alloc&) {
    return Fail(Error("cannot start a thread: out of memory"));
  }
}

// Starts `body` through `starter`, or for real when it is empty.
inline Result<std::thread> TryStartThread(const ThreadStarter& starter, std::function<void()> body) {
  if (starter) return starter(std::move(body));
  return TryStartThread<std::thread>(std::move(body));
}

}  // namespace corvane
