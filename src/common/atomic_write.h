// Replacing a file so that a reader never sees half of it: the content goes to a
// temporary file beside the target, reaches the disk, and only then is renamed
// onto the target. The one copy of this sequence in the code base; callers
// choose the temporary name, the mode and how the content is produced, and
// turn the failed step into their own error text.
//
//   AtomicWriteOptions options{.temp_path = path + ".tmp", .mode = 0600};
//   auto st = ReplaceFileAtomically(path, options, WriteText(json));
//   if (!st.ok()) Log(st.error().cause.message());   // st.error().step says which step failed
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "corvane/base/result.h"

namespace corvane {

enum class AtomicWriteStep { kOpen, kFill, kSync, kClose, kChmod, kRename };

struct AtomicWriteError {
  AtomicWriteStep step;
  Error cause;  // "<operation> <path>: <reason>", or the fill function's own error
};

struct AtomicWriteOptions {
  std::string temp_path;
  mode_t mode = 0666;  // of the new file, before the umask
  // O_EXCL instead of O_TRUNC: for unique temporary names, where an existing
  // file means somebody else's write.
  bool exclusive = false;
  // Give an existing target `mode` before it is replaced (a missing one needs none).
  bool chmod_target = false;
};

// Writes the temporary file's content; `temp_path` names it in errors.
using AtomicFill = std::function<Status(int fd, const std::string& temp_path)>;

// A fill that writes `text` (which must outlive the call).
AtomicFill WriteText(std::string_view text);

// Every failure leaves no temporary file behind and the target as it was.
Result<void, AtomicWriteError> ReplaceFileAtomically(const std::string& path, const AtomicWriteOptions& options,
                                                     const AtomicFill& fill);

// The same inside the directory `dir_fd` (from OpenParentDir): `name` and
// `options.temp_path` are names in it, so a directory swapped meanwhile cannot
// redirect the write. A link at `name` is replaced, never written through.
Result<void, AtomicWriteError> ReplaceFileAtomicallyAt(int dir_fd, const std::string& name,
                                                       const AtomicWriteOptions& options, const AtomicFill& fill);

}  // namespace corvane
