// CallPool: the few threads on which the configuration flows make the calls
// that block (pulls with their retries, group listings).
//
// A pull waits for the centre's answer, up to the call's deadline when the
// centre goes silent. On the process's shared executor such waits would hold
// its workers, and the work of every other component would queue behind them
// until the pool grew. Here they hold at most kCallPoolThreads threads of
// their own; further pulls wait their turn while everything else goes on.
//
//   TaskGroup pulls(CallPool());     // a flow's blocking work
//   pulls.Post([&] { repo->Pull(); });
#pragma once

#include <cstddef>

#include "common/executor.h"

namespace corvane::configuration {

inline constexpr std::size_t kCallPoolThreads = 4;

// Started on first use and kept until the process ends; it never grows.
Executor& CallPool();

}  // namespace corvane::configuration
