// Starting a thread as a fallible call.
//
// std::thread's constructor throws std::system_error when the process cannot
// have another thread (EAGAIN: the thread limit or memory is exhausted). Left
// alone, that exception ends the process. Every place that starts a thread goes
// through TryStartThread instead and decides what running without the thread
// means there: an error for its caller, a send kept for the next round, a
// command reported as failed.
//
// Components whose behaviour without a thread matters take a ThreadStarter in
// their options, so a test can make creation fail; an empty one starts threads
// for real.
//
//   auto thread = TryStartThread(options_.start_thread, [this] { Loop(); });
//   if (!thread.ok()) return Fail("cannot start the loop: " + thread.error().message());
//   thread_ = std::move(*thread);
#pragma once

#include <functional>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "corvane/base/result.h"

namespace corvane {

// Starts a thread running `body`, or says why it could not.
using ThreadStarter = std::function<Result<std::thread>(std::function<void()> body)>;

// Starts `body` on a new thread of type Thread (std::thread or std::jthread).
template <typename Thread = std::thread, typename Body>
Result<Thread> TryStartThread(Body&& body) {
  try {
    return Thread(std::forward<Body>(body));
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
