// HealthBoard: the failure states of one client context and the observer that
// hears their changes. Components report every outcome; the board passes on
// only the changes, so a state failing on every retry is reported once.
//
//   auto board = HealthBoardOf(ctx.ValueCtx);     // null outside a context
//   if (board) board->Report(HealthState::kCentreUnreachable, true, error->Error());
//   if (board) board->Report(HealthState::kCentreUnreachable, false);
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"
#include "corvane/config_file.h"
#include "corvane/health.h"

namespace corvane {

class ValueContext;

class HealthBoard {
 public:
  // Notes an outcome; the observer hears it only when the state changes.
  void Report(HealthState state, bool failing, std::string cause = {}) EXCLUDES(mu_);
  // Replaces the observer and tells the new one of every state failing now.
  void SetObserver(HealthObserver observer) EXCLUDES(mu_);
  [[nodiscard]] bool Failing(HealthState state) const EXCLUDES(mu_);

 private:
  struct Entry {
    bool failing = false;
    std::string cause;
  };
  // Held while the observer runs, so changes reach it one at a time and in order.
  mutable Mutex mu_;
  std::array<Entry, kHealthStateCount> states_ GUARDED_BY(mu_);
  HealthObserver observer_ GUARDED_BY(mu_);
};

// The innermost cause of `error`: the text at the end of its cause chain, or its own detail.
std::string RootCause(const SDKErrorPtr& error);
// A failed fetch as callers see it; an absent error gives a FetchFailure that did not fail.
FetchFailure FetchFailureOf(const SDKErrorPtr& error);

// The board a context keeps in `values`, or null.
std::shared_ptr<HealthBoard> HealthBoardOf(const ValueContext* values);

}  // namespace corvane
