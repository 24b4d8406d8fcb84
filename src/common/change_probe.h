// ChangeProbe: timestamps along the road of one file's change, for the
// propagation benchmarks only.
//
// When CORVANE_CHANGE_PROBE names a file at start-up, every Mark whose file
// name contains the text in CORVANE_CHANGE_PROBE_KEY appends one line
// "<step> <version> <monotonic ns>" to it; a benchmark reads the lines back
// and splits the propagation into its steps. Without the variable a Mark is a
// test of one flag set once at start-up: the shipped road pays nothing else.
//
//   ChangeProbe::Mark("renamed", record.FileName, record.Version);
//
// Version 0 means "the release the step works on is not known here"; the
// reader gives such a mark to the latest release seen before it.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvane {

class ChangeProbe {
 public:
  static bool On() { return on_; }
  // `step` is one word; `file` is matched against the probed key.
  static void Mark(std::string_view step, std::string_view file, std::uint64_t version) {
    if (on_) Record(step, file, version);
  }
  // A step that concerns every file at once (the watch that names them all).
  static void MarkEvery(std::string_view step) {
    if (on_) Record(step, {}, 0);
  }

 private:
  // An empty `file` passes whatever the key.
  static void Record(std::string_view step, std::string_view file, std::uint64_t version);
  static const bool on_;
};

}  // namespace corvane
