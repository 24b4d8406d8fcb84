/*
 * Gathers failure messages from the configuration checks. Add appends one message, and Merge
 * appends another collection's messages. ToStatus gives ok when there are none, the first message
 * alone when stopped, and otherwise all messages joined.
 */
#include "corvane/config/verify_errors.h"

#include <fmt/format.h>

namespace corvane {

// A stopped collection reports only its first message, even if more are added later.
VerifyErrors VerifyErrors::Stopped(std::string failure) {
  VerifyErrors errors;
  errors.failures_.push_back(std::move(failure));
  errors.stopped_ = true;
  return errors;
}

void VerifyErrors::Add(std::string failure) { failures_.push_back(std::move(failure)); }

void VerifyErrors::Add(const Status& check) {
  if (!check.ok()) failures_.push_back(check.error().message());
}

void VerifyErrors::Merge(const VerifyErrors& inner) {
  // Only the messages are taken; the inner collection's stopped flag is not carried over.
  failures_.insert(failures_.end(), inner.failures_.begin(), inner.failures_.end());
}

Status VerifyErrors::ToStatus() const {
  if (failures_.empty()) return Ok();
  if (stopped_) return Fail(failures_.front());
  return Fail(FormatAggregatedError(failures_));
}

}  // namespace corvane
