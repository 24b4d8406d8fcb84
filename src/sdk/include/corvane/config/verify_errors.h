/// @file
/// VerifyErrors: the failures one configuration check found, in the order found.
///
/// Sections collect the failures of their records into one flat list, so the
/// tree reports a single aggregate whatever the nesting:
/// @code
/// "2 errors occurred:\n\t* first\n\t* second\n\n".
/// @endcode
/// A record that stops at its first failure reports that failure plainly
/// (a Status); merging it adds one line.
///
/// @code
/// VerifyErrors errs;
/// errs.Merge(server_connector.Check());   // an aggregate: merged flat
/// errs.Add(api.Verify());                 // a plain check
/// return errs.ToStatus();
/// @endcode
#pragma once

#include <string>
#include <vector>

#include "corvane/base/aggregate_error.h"
#include "corvane/base/export.h"
#include "corvane/base/result.h"

namespace corvane {

/// The failures a settings check collects, every one of them rather than the first.
class CORVANE_EXPORT VerifyErrors {
 public:
  /// A check that ended early: it reads as the failure alone, not as an aggregate.
  static VerifyErrors Stopped(std::string failure);

  /// Adds one failure text.
  void Add(std::string failure);
  /// Adds the failure of a plain check; a passed check adds nothing.
  void Add(const Status& check);
  /// Adds every failure of a nested check.
  void Merge(const VerifyErrors& inner);

  /// True when nothing failed.
  bool Empty() const { return failures_.empty(); }
  /// The failures in the order they were found.
  const std::vector<std::string>& Failures() const { return failures_; }

  /// Ok when nothing failed; otherwise the aggregate text (or the plain failure of a stopped check).
  Status ToStatus() const;

 private:
  std::vector<std::string> failures_;
  bool stopped_ = false;
};

}  // namespace corvane
