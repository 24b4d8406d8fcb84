// Replacing a small file so that a reader never sees half of it: the text goes
// to "<path>.tmp", reaches the disk, and only then is renamed onto `path`.
//
//   if (auto st = WriteFileAtomically(dir + "/client_info.json", json, 0600); !st.ok()) log(st.error()->Error());
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "corvane/sdk_error.h"

namespace corvane {

inline constexpr const char* kTempFileSuffix = ".tmp";

// One attempt. Every failure is ErrCodeDiskError ("fail to open file %s to
// write", "unable to write all bytes
// to file %s", "fail to sync file %s", "fail to close file %s", "fail to chmod
// file %s", "fail to rename file %s to %s") and leaves no temporary file
// behind; the target keeps its previous content. An existing target gets
// `mode` before it is replaced.
SDKStatus WriteFileAtomically(const std::string& path, std::string_view text, mode_t mode);

}  // namespace corvane
